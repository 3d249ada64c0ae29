// Browsing another device: listing its folders and downloading its files.
#include <filesystem>

#include "core/api/console.h"
#include "core/api/threads.h"
#include "core/net/async_util.h"
#include "core/net/link.h"
#include "core/storage/checksum.h"
#include "core/support/asio.h"
#include "core/support/crypto.h"
#include "core/support/errors.h"
#include "core/support/file_names.h"
#include "core/transfer/client/client_shared.h"
#include "core/transfer/file_stream.h"
#include "core/transfer/sealed_greeting.h"
#include "core/transfer/transfer.h"
#include "core/transfer/transfer_tracker.h"
#include "core/wire/replies.h"

// GCC 12 pairs a coroutine frame's class-specific operator delete with the global operator
// new that Asio's frame allocator falls back to, and reports a mismatch that is not there
// (both sides are Asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace fs = std::filesystem;

namespace lumvex {

asio::awaitable<Result<Json>> TransferService::list_remote_dir(
    Device device, std::string path,
    std::function<void(std::chrono::milliseconds reply_limit)> request_sent) {
  assert_in_loop();
  Link socket(co_await asio::this_coro::executor);
  Result<Json> listing;
  Step step = Step::connecting;
  try {
    if (co_await _open(socket, device, limits.connect, limits.hello_reply, step)) {
      Json request = Json::object();
      request["path"] = path;
      co_await write_message(socket,
                             make_message(MessageType::LIST_DIR_REQUEST, std::move(request)));
      step = Step::asking;
      if (request_sent) request_sent(limits.list_reply);
      auto reply = co_await with_timeout(read_message(socket), limits.list_reply);
      if (auto payload = listing_from_reply(reply))
        listing = std::move(*payload);
      else
        listing = outcome_of_reply(reply);
    } else {
      listing = Outcome::because(Reason::unreachable, NO_GREETING);
    }
  } catch (...) {
    console_line("Error listing remote dir: " + describe_current_error());
    listing = outcome_of_current_error(step, _limit_at(step, limits.list_reply), false);
  }
  close_quietly(socket.socket());
  co_return listing;
}

asio::awaitable<Result<RemoteListing>> TransferService::list_remote_folder(
    Device device, std::string path,
    std::function<void(std::chrono::milliseconds reply_limit)> request_sent) {
  Result<Json> raw =
      co_await list_remote_dir(std::move(device), std::move(path), std::move(request_sent));
  if (!raw) co_return Result<RemoteListing>(raw.outcome());
  co_return Result<RemoteListing>(remote_listing_of(*raw));
}

asio::awaitable<Result<std::string>> TransferService::download_from_device(
    Device device, std::string remote_path, ProgressCallback progress_callback, TransferId id) {
  assert_in_loop();
  TransferRecord record = _record_for(device, id, TransferDirection::download, remote_path);
  record.remote_path = remote_path;
  TrackedTransfer tracker(_table(), std::move(record));

  Link socket(co_await asio::this_coro::executor);
  tracker.stop_with(socket.socket());
  Step step = Step::connecting;
  Result<std::string> saved;
  bool says_cancel = false;
  try {
    std::optional<Features> agreed =
        co_await _open(socket, device, limits.connect, limits.hello_reply, step);
    if (agreed) {
      says_cancel = agreed->cancel;
      tracker.record().encrypted = socket.encrypted();
      saved = co_await _download_body(socket, device, remote_path, progress_callback, *agreed,
                                      tracker, step);
    } else {
      saved = Outcome::because(Reason::unreachable, NO_GREETING);
    }
  } catch (...) {
    if (!tracker.cancel_requested())
      console_line("Error downloading from " + device.name + ": " + describe_current_error());
    saved = tracker.outcome_of_error(step, _limit_at(step, limits.download_reply), false);
  }
  // Our direction is quiet while the data comes: CANCEL can go at any point.
  if (tracker.cancel_requested() && says_cancel && socket.is_open()) co_await say_cancel(socket);
  co_await end_connection(socket, tracker.cancel_requested());
  if (saved) tracker.record().local_path = *saved;
  tracker.finish(saved.outcome());
  co_return saved;
}

asio::awaitable<Result<std::string>> TransferService::_download_body(
    Link& socket, const Device& device, const std::string& remote_path,
    const ProgressCallback& progress_callback, const Features& agreed, TrackedTransfer& tracker,
    Step& step) {
  Json request = Json::object();
  request["path"] = remote_path;
  co_await write_message(socket,
                         make_message(MessageType::FILE_DOWNLOAD_REQUEST, std::move(request)));
  step = Step::asking;
  auto reply = co_await with_timeout(read_message(socket), limits.download_reply);
  std::optional<FileInfo> started = download_start_from_reply(reply);
  if (!started) co_return Result<std::string>(outcome_of_reply(reply));
  FileInfo info = std::move(*started);
  std::string name = final_component(info.name);
  tracker.record().file_name = name;
  tracker.record().size = info.size;

  step = Step::streaming;
  tracker.set_state(TransferState::transferring);
  tracker.peer_says_cancel(agreed.cancel);
  // Where the uploader reads CANCEL, a cancel stops our reading and says so; it does not
  // end the stream bare.
  if (agreed.cancel) tracker.stop_reading(socket.socket());
  ChunkProgress progress = [&](std::int64_t done, std::int64_t total) {
    if (agreed.cancel) tracker.check_stop();
    tracker.progress(done, total);
    if (progress_callback) progress_callback({info.name, done, total, device.name, false});
  };
  fs::path folder = config.config().downloads_dir;
  auto [partial, digest] = co_await receive_partial(socket, folder, name, info.size, progress,
                                                    limits.stream_stall, agreed.cancel,
                                                    agreed.digest());
  tracker.set_state(TransferState::verifying);
  if (tracker.cancel_requested())  // the data goes with `partial`
    co_return Result<std::string>(Outcome::because(Reason::cancelled_by_you));
  // A server with late-digest hashed while it streamed: its digest follows the data.
  if (agreed.late_digest && !info.checksum) {
    auto told = co_await with_timeout(read_message(socket, agreed), limits.stream_stall);
    if (!told) co_return Result<std::string>(tracker.peer_stopped());
    info.checksum = digest_from_message(*told, agreed.digest());
  }
  // The digest belongs to the stream and has the stream's limit: only now is it finished.
  step = Step::finishing;
  close_quietly(socket.socket());
  // A mismatch leaves nothing: the partial file goes with `partial`.
  if (info.checksum && !info.checksum->empty() && *info.checksum != digest)
    co_return Result<std::string>(Outcome::because(Reason::checksum_mismatch));
  co_return Result<std::string>(partial.publish(name).string());
}

}  // namespace lumvex
