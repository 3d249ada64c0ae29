// Serving a download of a shared file.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/support/asio.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "core/net/async_util.h"
#include "core/net/connect.h"
#include "core/net/link.h"
#include "core/storage/batch_tree.h"
#include "core/storage/checksum.h"
#include "core/storage/shared_folders.h"
#include "core/support/crypto.h"
#include "core/support/errors.h"
#include "core/transfer/file_stream.h"
#include "core/transfer/sealed_greeting.h"
#include "core/transfer/served_peer.h"
#include "core/transfer/server/answer_state.h"
#include "core/transfer/server/server_state.h"
#include "core/transfer/transfer.h"
#include "core/transfer/transfer_tracker.h"

// GCC 12 pairs a coroutine frame's class-specific operator delete with the global operator
// new that Asio's frame allocator falls back to, and reports a mismatch that is not there
// (both sides are Asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace fs = std::filesystem;

namespace lumvex {

namespace {

// What ends a served stream early: anything a downloader that says CANCEL sends, or the
// end of stream of one that does not. Chosen in a plain function: assigning one awaitable
// over another leaks the first one's frame, and GCC 12 mishandles coroutine temporaries in
// a conditional expression.
asio::awaitable<void> watch_downloader(tcp::socket& socket, bool says_cancel) {
  if (says_cancel) return until_readable(socket);
  return until_peer_left(socket);
}

}  // namespace

asio::awaitable<void> TransferService::_serve_download(Link& socket, const Peer& peer,
                                                       const Json& payload) {
  std::string path;
  if (auto requested = payload.is_object() ? payload.find("path") : payload.end();
      payload.is_object() && requested != payload.end() && requested->is_string()) {
    path = requested->get<std::string>();
  }
  std::optional<fs::path> source;
  if (!path.empty()) {
    // In its own statement: GCC 12 destroys a lambda made inside a co_await expression twice.
    auto check = run_blocking([path, sharing = config.sharing(), own_folder = config.folder()] {
      return ShareScope(sharing, own_folder).resolve(path);
    });
    source = co_await std::move(check);
    if (!source) {
      co_await write_message(socket,
                             make_message(MessageType::ERROR, one_member("error", ACCESS_DENIED)),
                             limits.stream_stall);
      co_return;
    }
  }
  std::error_code ec;
  if (!source || !fs::is_regular_file(fs::status(*source, ec))) {
    co_await write_message(socket,
                           make_message(MessageType::ERROR, one_member("error", "File not found")),
                           limits.stream_stall);
    co_return;
  }
  FileInfo info;
  info.path = normal_form(path);
  info.name = fs::path(info.path).filename().string();
  info.is_dir = false;

  TransferRecord record =
      new_record(new_transfer_id(), TransferDirection::upload, peer.name, peer.ip, info.name);
  record.local_path = info.path;
  record.encrypted = peer.security.encrypted;
  record.state = TransferState::waiting;
  TrackedTransfer tracker(_table(), std::move(record));
  tracker.stop_with(socket.socket());

  std::optional<std::string> unreadable;
  const bool late_digest = peer.agreed.late_digest;
  try {
    // Read through the path that was checked, not the one asked for.
    info.size = static_cast<std::int64_t>(fs::file_size(*source));
    tracker.record().size = info.size;
    // With late-digest nothing reads the file before the data goes: a file that cannot be
    // opened must still be refused with its reason, not by a stream that breaks off.
    check_readable(*source);
    // With late-digest the digest follows the data, hashed as it streams.
    if (!late_digest) info.checksum = co_await whole_file_checksum(*source, peer.agreed.digest());
  } catch (const std::system_error& error) {
    unreadable = "Cannot read " + info.name + ": " + error.code().message();
    tracker.finish(Outcome::because(Reason::cannot_read, error.code().message()));
  }
  if (unreadable) {
    co_await write_message(socket,
                           make_message(MessageType::ERROR, one_member("error", *unreadable)),
                           limits.stream_stall);
    co_return;
  }
  co_await write_message(
      socket, make_message(MessageType::FILE_DOWNLOAD_START, one_member("file", to_dict(info))),
      limits.stream_stall);

  tracker.set_state(TransferState::transferring);
  ChunkProgress progress = [this, &info, &peer, &tracker](std::int64_t done, std::int64_t total) {
    if (peer.agreed.cancel) tracker.check_stop();
    tracker.progress(done, total);
    if (on_transfer_progress) on_transfer_progress({info.name, done, total, peer.name, true});
  };
  // Exactly the size announced; a file that shrank meanwhile ends the connection, so the
  // downloader fails at once. Without late-digest nobody reads the digest of what was
  // streamed: no hash pass. The downloader closing mid-way is its user cancelling: the
  // stream stops at once. The stream starts only when awaited: everything it refers to
  // must outlive this line.
  std::string digest;
  auto stream = storing_result(send_file(socket, *source, info.size, progress,
                                         peer.agreed.streamed_digest(), limits.stream_stall),
                               digest);
  // A downloader that says CANCEL says it before it closes: anything it sends ends the
  // stream, and is read after.
  const bool says_cancel = peer.agreed.cancel;
  tracker.peer_says_cancel(says_cancel);
  if (says_cancel) tracker.stop_at_block(socket.socket());
  auto watch = watch_downloader(socket.socket(), says_cancel);
  bool streamed = false;
  bool at_block = false;  // stopped by our cancel between two blocks
  std::exception_ptr failure;
  Outcome outcome;
  try {
    streamed = co_await ends_before(std::move(stream), std::move(watch));
    if (!streamed) outcome = Outcome::because(Reason::cancelled_by_peer);
  } catch (const CancelledHere&) {
    at_block = true;
    outcome = Outcome::because(Reason::cancelled_by_you);
  } catch (...) {
    failure = std::current_exception();
    outcome = tracker.outcome_of_error(Step::streaming, limits.stream_stall, true);
  }
  if (!streamed && !failure && !at_block && says_cancel && !tracker.cancel_requested()) {
    std::optional<Message> told;
    try {
      told = co_await with_timeout(read_message(socket, peer.agreed), REASON_LIMIT);
    } catch (...) {
    }
    outcome = told && told->type == MessageType::CANCEL
                  ? Outcome::because(Reason::cancelled_by_peer)
                  : tracker.peer_stopped();
  }
  tracker.finish(outcome);
  if (tracker.cancel_requested()) {
    co_await end_with_cancel(socket, at_block);
    throw EndConnection();
  }
  if (failure) std::rethrow_exception(failure);
  if (!streamed) throw EndConnection();
  if (late_digest) {
    co_await write_message(socket,
                           make_message(MessageType::FILE_DIGEST, one_member("checksum", digest)),
                           limits.stream_stall);
  }
}

}  // namespace lumvex
