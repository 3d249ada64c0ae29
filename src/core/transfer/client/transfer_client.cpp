// The client half of TransferService: one connection per operation, one request each.
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>

#include "core/net/async_util.h"
#include "core/storage/checksum.h"
#include "core/net/connect.h"
#include "core/support/crypto.h"
#include "core/support/errors.h"
#include "core/support/file_names.h"
#include "core/transfer/file_stream.h"
#include "core/net/link.h"
#include "core/api/console.h"
#include "core/wire/replies.h"
#include "core/transfer/sealed_greeting.h"
#include "core/api/threads.h"
#include "core/transfer/transfer.h"
#include "core/transfer/client/transfer_batch.h"
#include "core/transfer/transfer_tracker.h"

// GCC 12 pairs a coroutine frame's class-specific operator delete with the global operator
// new that Asio's frame allocator falls back to, and reports a mismatch that is not there
// (both sides are Asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace fs = std::filesystem;

namespace lumvex {

namespace {

asio::awaitable<void> connect_socket(tcp::socket& socket, std::string host, int port) {
  co_await connect_to(socket, host, port);
  set_no_delay(socket);
}

// The reason when the peer did not answer HELLO with HELLO_ACK.
constexpr const char* NO_GREETING = "no answer to the greeting";

void close_quietly(tcp::socket& socket) {
  std::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

asio::awaitable<void> end_connection(Link& socket, bool cancelled_here) {
  if (cancelled_here && socket.is_open()) {
    std::error_code ec;
    socket.socket().shutdown(tcp::socket::shutdown_send, ec);
    co_await drain(socket.socket(), CANCEL_DRAIN_LIMIT);
  }
  close_quietly(socket.socket());
}

}  // namespace

Outcome outcome_of_offer_answer(const Message& answer) {
  if (answer.type == MessageType::FILE_REJECT) {
    std::string reason = reply_text(answer);
    if (reason.empty()) reason = "Unknown";
    console_line("File rejected: " + reason);
    // A plain no needs no words; anything else the receiver said is its reason.
    const bool plain = reason == "User declined" || reason == "Unknown";
    return Outcome::because(Reason::declined, plain ? std::string() : reason);
  }
  if (answer.type == MessageType::ERROR) return outcome_of_reply(answer);
  if (answer.type != MessageType::FILE_ACCEPT)
    return Outcome::because(Reason::unexpected_reply, "unexpected answer to the offer");
  return Outcome::success();
}

asio::awaitable<ReasonAfterFailure> reason_after_failure(Link& socket, const Features& agreed) {
  ReasonAfterFailure after;
  try {
    after.told = co_await with_timeout(read_message(socket, agreed), std::chrono::seconds(1));
    after.closed = !after.told;
  } catch (...) {
    after.read_failure = std::current_exception();
  }
  co_return after;
}

asio::awaitable<std::optional<Features>> TransferService::_open(
    Link& socket, const Device& device, std::chrono::milliseconds connect_limit,
    std::chrono::milliseconds hello_limit, Step& step, const std::function<void()>& while_waiting) {
  step = Step::connecting;
  co_await with_timeout(connect_socket(socket.socket(), device.host, device.port), connect_limit);
  step = Step::greeting;
  AppConfig settings = config.config();
  Json hello = Json::object();
  hello["device_id"] = settings.device_id;
  hello["device_name"] = settings.device_name;
  if (extensions) hello["features"] = features.to_json();
  const Json said = hello;  // said again inside TLS
  std::optional<Message> reply;
  try {
    co_await write_message(socket, make_message(MessageType::HELLO, std::move(hello)));
    if (while_waiting) while_waiting();
    reply = co_await with_timeout(read_greeting(socket), hello_limit);
  } catch (const std::system_error& error) {
    // A peer that closes at once resets the connection when our HELLO reaches it: that is
    // a peer that closed, like a clean end of stream, not an error worth a line.
    if (error.code() != asio::error::connection_reset && error.code() != asio::error::broken_pipe) {
      throw;
    }
  }
  if (!reply || reply->type != MessageType::HELLO_ACK) co_return std::nullopt;
  // Only what we offered counts, whatever else the answer names.
  Features agreed;
  if (extensions && reply->payload.is_object()) {
    if (auto named = reply->payload.find("features"); named != reply->payload.end())
      agreed = Features::from_json(*named) & features;
  }
  if (agreed.tls) {
    co_await with_timeout(socket.start_tls(tls_context_, true), hello_limit);
    co_await exchange_sealed_greetings(socket, said, reply->payload, device.name, hello_limit);
  }
  _check_answer(socket, device, text_member(reply->payload, "device_id"));
  co_return agreed;
}

PeerSecurity TransferService::_check_answer(const Link& socket, const Device& device,
                                            const std::optional<std::string>& claimed_id) {
  PeerSecurity security;
  security.encrypted = socket.encrypted();
  security.fingerprint = socket.peer_fingerprint();
  if (!extensions || !features.tls || !is_device_id(device.id)) return security;
  const std::string someone_between = "This can mean someone is between this computer and it.";
  const std::optional<DeviceTrust> known = trust_->find(device.id);
  const bool same_id = claimed_id && *claimed_id == device.id;
  if (known && !known->pin.empty()) {
    // Another id, another key, or no encryption where it once encrypted: whatever answered
    // is not the device the user picked.
    if (!same_id || security.fingerprint != known->pin) {
      trust_->record_refusal(device.id);
      throw IdentityChangedError(
          identity_changed_text(device.name),
          security.encrypted
              ? std::string()
              : "answered without encryption, although it encrypted before. " + someone_between);
    }
    trust_->record_contact(device.id, security.fingerprint);
    security.verified = true;
    security.confirmed = known->confirmed;
    return security;
  }
  if (!security.encrypted) {
    if (known && known->speaks_tls) {
      throw IdentityChangedError(
          device.name + " answered without encryption, although it encrypts",
          "answered without encryption, although it encrypts. " + someone_between);
    }
    // Nothing to pin; the registry's device shows "not encrypted" from now on.
    if (config.get_device(device.id)) trust_->record_contact(device.id, "");
    return security;
  }
  std::string pinned_as = device.id;
  if (!same_id) {
    // A device enrolled by hand carries an id made up here until it says its own, once;
    // any other device that answers under another id is not the one the user picked.
    const bool adoptable = known && known->local_id && claimed_id && is_device_id(*claimed_id);
    if (!adoptable) {
      throw IdentityChangedError(device.name + " answered under another device's id",
                                 "answered as another device. " + someone_between);
    }
    if (!config.change_device_id(device.id, *claimed_id)) {
      throw IdentityChangedError(device.name + " answered as another enrolled device",
                                 "answered as another device you enrolled. " + someone_between);
    }
    trust_->adopt_id(device.id, *claimed_id);
    pinned_as = *claimed_id;
    console_line(device.name + " is known by the id it announced, " + pinned_as);
  }
  trust_->record_contact(pinned_as, security.fingerprint);
  security.verified = true;
  return security;
}

asio::awaitable<Outcome> TransferService::_may_send(Link& socket, const Device& device,
                                                    TrackedTransfer& tracker) {
  tracker.record().encrypted = socket.encrypted();
  tracker.report();
  // Without encryption of our own, clear is what the user chose; and a device seen
  // encrypted once never got this far in the clear (_check_answer refused it).
  if (socket.encrypted() || !extensions || !features.tls || !on_unencrypted_send)
    co_return Outcome::success();
  if (std::optional<DeviceTrust> known = trust_->find(device.id); known && known->clear_allowed)
    co_return Outcome::success();
  tracker.set_state(TransferState::asking);
  bool peer_left = false;
  // Named, not made in the co_await expression: GCC 12 destroys such a temporary twice.
  const std::function<void(Answer)> ask = [this, device](Answer a) {
    on_unencrypted_send(device, std::move(a));
  };
  const bool yes = co_await _ask_user(socket, tracker, ask, &peer_left);
  // The question took the cancel over; it goes back to the connection.
  tracker.stop_with(socket.socket());
  if (tracker.cancel_requested() || (!yes && !peer_left))
    co_return Outcome::because(Reason::cancelled_by_you);
  if (peer_left) {
    co_return Outcome::because(Reason::connection_lost,
                               "closed while you were asked whether to send unencrypted");
  }
  tracker.set_state(TransferState::waiting);
  co_return Outcome::success();
}

std::chrono::milliseconds TransferService::_limit_at(
    Step step, std::chrono::milliseconds request_limit) const {
  switch (step) {
    case Step::connecting:
      return limits.connect;
    case Step::greeting:
      return limits.hello_reply;
    case Step::asking:
      return request_limit;
    case Step::streaming:
      return limits.stream_stall;
    case Step::finishing:
      return limits.complete_reply;
  }
  return request_limit;
}

TransferRecord TransferService::_record_for(const Device& device, TransferId id,
                                            TransferDirection direction, const std::string& path) {
  TransferRecord record = new_record(id ? id : new_transfer_id(), direction, device.name,
                                     device.host, fs::path(path).filename().string());
  record.peer_id = device.id;
  record.peer_port = device.port;
  return record;
}

asio::awaitable<Outcome> TransferService::send_file_to_device(Device device, std::string file_path,
                                                              ProgressCallback progress_callback,
                                                              TransferId id,
                                                              OfferSentCallback offer_sent) {
  assert_in_loop();
  TransferRecord record = _record_for(device, id, TransferDirection::send, file_path);
  record.local_path = file_path;
  std::error_code size_ec;
  record.size = static_cast<std::int64_t>(fs::file_size(file_path, size_ec));
  if (size_ec) record.size = 0;
  TrackedTransfer tracker(_table(), std::move(record));

  Link socket(co_await asio::this_coro::executor);
  tracker.stop_with(socket.socket());
  Step step = Step::connecting;
  Outcome outcome;
  try {
    EarlyChecksum early;
    // A std::function of its own: GCC 12 destroys a temporary made inside a co_await
    // expression twice.
    std::function<void()> take_checksum = [&] {
      try {
        early.digest = small_file_checksum(file_path);
      } catch (...) {
        early.error = std::current_exception();
      }
    };
    std::optional<Features> agreed =
        co_await _open(socket, device, limits.connect, limits.hello_reply, step, take_checksum);
    if (agreed) {
      outcome = co_await _may_send(socket, device, tracker);
      if (outcome)
        outcome = co_await _send_body(socket, device, file_path, progress_callback, offer_sent,
                                      early, *agreed, tracker, step);
    } else {
      outcome = Outcome::because(Reason::unreachable, NO_GREETING);
    }
  } catch (...) {
    if (!tracker.cancel_requested())
      console_line("Error sending file to " + device.name + ": " + describe_current_error());
    outcome = tracker.outcome_of_error(step, _limit_at(step, limits.offer_reply), true);
  }
  co_await end_connection(socket, tracker.cancel_requested());
  tracker.finish(outcome);
  co_return outcome;
}

asio::awaitable<Outcome> TransferService::_send_body(
    Link& socket, const Device& device, const std::string& file_path,
    const ProgressCallback& progress_callback, const OfferSentCallback& offer_sent,
    const EarlyChecksum& early, const Features& agreed, TrackedTransfer& tracker, Step& step,
    BatchPosition position) {
  fs::path path(file_path);
  FileInfo info;
  tracker.peer_says_cancel(agreed.cancel);
  if (early.error) std::rethrow_exception(early.error);
  // With late-digest the data is hashed as it streams and the digest follows the data; a
  // peer without it needs the checksum in the offer. Not a conditional expression: GCC 12
  // destroys its co_await result twice.
  if (agreed.late_digest) {
    info.checksum.reset();
  } else if (early.digest) {
    info.checksum = *early.digest;
  } else {
    info.checksum = co_await whole_file_checksum(path);
  }
  info.name = path.filename().string();
  info.size = static_cast<std::int64_t>(fs::file_size(path));
  info.path = file_path;
  info.is_dir = false;
  if (position.total < 0) tracker.record().size = info.size;
  Json offer = Json::object();
  offer["file"] = to_dict(info);
  co_await write_message(socket, make_message(MessageType::FILE_OFFER, std::move(offer)));
  if (offer_sent) offer_sent();

  step = Step::asking;
  auto answer = co_await with_timeout(read_message(socket), limits.offer_reply);
  if (!answer) {
    console_line("No response");
    co_return Outcome::because(Reason::connection_lost, "closed without answering");
  }
  if (Outcome taken = outcome_of_offer_answer(*answer); !taken) co_return taken;

  step = Step::streaming;
  tracker.set_state(TransferState::transferring);
  // A file of a batch counts into the batch's figures.
  ChunkProgress progress = [&](std::int64_t done, std::int64_t total) {
    if (agreed.cancel) tracker.check_stop();
    if (position.total >= 0) {
      done += position.before;
      total = position.total;
    }
    tracker.progress(done, total);
    if (progress_callback) progress_callback({info.name, done, total, device.name, true});
  };
  // The receiver says nothing while the data moves, unless it stopped: it closed (its
  // user cancelled) or it failed on its side and says why. Either ends the stream at once.
  // Without late-digest the stream's own digest is not needed: the offer carried it.
  std::string digest;
  auto stream = storing_result(send_file(socket, path, info.size, progress,
                                         /*want_digest=*/agreed.late_digest, limits.stream_stall),
                               digest);
  auto watch = until_readable(socket.socket());
  bool streamed = false;
  bool at_block = false;  // stopped by our cancel between two blocks
  std::exception_ptr stream_failure;
  // A receiver that reads CANCEL hears our cancel from it; it comes after a whole block.
  if (agreed.cancel) tracker.stop_at_block(socket.socket());
  try {
    streamed = co_await ends_before(std::move(stream), std::move(watch));
  } catch (const CancelledHere&) {
    at_block = true;
  } catch (const FileError&) {
    throw;  // our own file: our reason stands
  } catch (const std::system_error&) {
    stream_failure = std::current_exception();
  }
  // Our own cancel, wherever it met the stream (or after its last block): nothing the
  // receiver says now changes that.
  if (tracker.cancel_requested()) {
    if (at_block) co_await say_cancel(socket);
    co_return Outcome::because(Reason::cancelled_by_you);
  }
  if (agreed.cancel) tracker.stop_with(socket.socket());
  if (stream_failure || !streamed) {
    // A receiver that stopped says why before it closes; its reason beats our "Broken pipe".
    const ReasonAfterFailure after = co_await reason_after_failure(socket, agreed);
    const auto& [told, closed, read_failure] = after;
    if (told && told->type == MessageType::FILE_COMPLETE) co_return Outcome::success();
    if (told) co_return outcome_of_reply(told);
    // A clean end of stream while our writes still went through is the receiver stopping
    // on purpose; after a failed write it is only what is left of a reset.
    if (closed && !stream_failure) co_return tracker.peer_stopped();
    if (stream_failure) std::rethrow_exception(stream_failure);
    if (read_failure) std::rethrow_exception(read_failure);
    co_return Outcome::because(Reason::connection_lost, "connection reset");
  }

  step = Step::finishing;
  tracker.set_state(TransferState::verifying);
  if (agreed.late_digest) {
    co_await write_message(socket,
                           make_message(MessageType::FILE_DIGEST, one_member("checksum", digest)),
                           limits.stream_stall);
  }
  auto result = co_await with_timeout(read_message(socket, agreed), limits.complete_reply);
  if (result && result->type == MessageType::FILE_COMPLETE) co_return Outcome::success();
  // Closed after the whole file without a word: the receiver stopped it at the last step
  // (or, where a stop is said, went away).
  if (!result) co_return tracker.peer_stopped();
  co_return outcome_of_reply(result);
}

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
                                                    limits.stream_stall, agreed.cancel);
  tracker.set_state(TransferState::verifying);
  if (tracker.cancel_requested())  // the data goes with `partial`
    co_return Result<std::string>(Outcome::because(Reason::cancelled_by_you));
  // A server with late-digest hashed while it streamed: its digest follows the data.
  if (agreed.late_digest && !info.checksum) {
    auto told = co_await with_timeout(read_message(socket, agreed), limits.stream_stall);
    if (!told) co_return Result<std::string>(tracker.peer_stopped());
    info.checksum = digest_from_message(*told);
  }
  // The digest belongs to the stream and has the stream's limit: only now is it finished.
  step = Step::finishing;
  close_quietly(socket.socket());
  // A mismatch leaves nothing: the partial file goes with `partial`.
  if (info.checksum && !info.checksum->empty() && *info.checksum != digest)
    co_return Result<std::string>(Outcome::because(Reason::checksum_mismatch));
  co_return Result<std::string>(partial.publish(name).string());
}

asio::awaitable<std::optional<Features>> TransferService::probe_features(Device device) {
  assert_in_loop();
  Link socket(co_await asio::this_coro::executor);
  std::optional<Features> agreed;
  Step step = Step::connecting;
  try {
    agreed = co_await _open(socket, device, limits.ping_connect, limits.ping_reply, step);
  } catch (...) {
    agreed.reset();
  }
  close_quietly(socket.socket());
  co_return agreed;
}

asio::awaitable<Outcome> TransferService::send_paths_to_device(Device device,
                                                               std::vector<std::string> paths,
                                                               ProgressCallback progress_callback,
                                                               TransferId id,
                                                               OfferSentCallback offer_sent) {
  assert_in_loop();
  if (paths.size() == 1) {
    std::error_code ec;
    if (!fs::is_directory(paths.front(), ec)) {
      auto single = send_file_to_device(device, paths.front(), progress_callback, id, offer_sent);
      co_return co_await std::move(single);
    }
  }
  TransferRecord record = _record_for(device, id, TransferDirection::send, "");
  record.file_name = paths.size() == 1 ? fs::path(paths.front()).filename().string()
                                       : std::to_string(paths.size()) + " items";
  record.local_path = paths.size() == 1 ? paths.front() : std::string();
  TrackedTransfer tracker(_table(), std::move(record));

  Link socket(co_await asio::this_coro::executor);
  tracker.stop_with(socket.socket());
  Step step = Step::connecting;
  Outcome outcome;
  try {
    // A folder of many thousand files takes a while to walk: not on the loop.
    auto walk = run_blocking([paths] { return collect_batch(paths); });
    OutgoingBatch batch = co_await std::move(walk);
    auto& rec = tracker.record();
    rec.batch = batch.list;
    rec.file_name = batch.title;
    rec.size = batch.total_size;
    rec.files_total = batch.files;
    tracker.report();
    std::optional<Features> agreed =
        co_await _open(socket, device, limits.connect, limits.hello_reply, step);
    if (agreed) {
      outcome = co_await _may_send(socket, device, tracker);
    } else {
      outcome = Outcome::because(Reason::unreachable, NO_GREETING);
    }
    if (!outcome) {
      // not sent: unreachable, or its user did not want it unencrypted
    } else if (agreed->batch) {
      outcome = co_await _send_batch(socket, device, batch, progress_callback, offer_sent, *agreed,
                                     tracker, step);
    } else {
      outcome = co_await _send_one_by_one(socket, device, batch, progress_callback, offer_sent,
                                          *agreed, tracker, step);
    }
  } catch (...) {
    if (!tracker.cancel_requested())
      console_line("Error sending files to " + device.name + ": " + describe_current_error());
    outcome = tracker.outcome_of_error(step, _limit_at(step, limits.offer_reply), true);
  }
  co_await end_connection(socket, tracker.cancel_requested());
  tracker.finish(outcome);
  co_return outcome;
}

asio::awaitable<Outcome> TransferService::ping_device(Device device) {
  assert_in_loop();
  Link socket(co_await asio::this_coro::executor);
  Outcome answer = Outcome::because(Reason::unreachable, NO_GREETING);
  Step step = Step::connecting;
  try {
    if (co_await _open(socket, device, limits.ping_connect, limits.ping_reply, step))
      answer = Outcome::success();
  } catch (...) {
    // Why it failed is what the user asked for ("connection refused", "timed out").
    answer = outcome_of_current_error(
        step, step == Step::connecting ? limits.ping_connect : limits.ping_reply, false);
  }
  close_quietly(socket.socket());
  co_return answer;
}

}  // namespace lumvex
