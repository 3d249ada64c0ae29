// Sending one file, or what the user chose as one transfer.
#include <filesystem>

#include "core/api/console.h"
#include "core/api/threads.h"
#include "core/net/async_util.h"
#include "core/net/connect.h"
#include "core/net/link.h"
#include "core/storage/checksum.h"
#include "core/support/asio.h"
#include "core/support/crypto.h"
#include "core/support/errors.h"
#include "core/support/file_handles.h"
#include "core/transfer/client/client_shared.h"
#include "core/transfer/file_stream.h"
#include "core/transfer/resume.h"
#include "core/transfer/sealed_greeting.h"
#include "core/transfer/server/server_state.h"
#include "core/transfer/transfer.h"
#include "core/transfer/transfer_tracker.h"
#include "core/wire/replies.h"

// GCC 12 pairs a coroutine frame's class-specific operator delete with the global operator
// new that Asio's frame allocator falls back to, and reports a mismatch that is not there
// (both sides are Asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace fs = std::filesystem;

namespace lumvex {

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
  auto resume = _resume_state(device, {file_path});
  try {
    EarlyChecksum early;
    // A std::function of its own: GCC 12 destroys a temporary made inside a co_await
    // expression twice.
    std::function<void()> take_checksum = [&] {
      try {
        early.digest = small_file_checksum(file_path, DigestKind::sha256);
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
                                      early, *agreed, tracker, step, {}, resume.get());
    } else {
      outcome = Outcome::because(Reason::unreachable, NO_GREETING);
    }
  } catch (...) {
    if (!tracker.cancel_requested())
      console_line("Error sending file to " + device.name + ": " + describe_current_error());
    outcome = tracker.outcome_of_error(step, _limit_at(step, limits.offer_reply), true);
  }
  co_await end_connection(socket, tracker.cancel_requested());
  _settle_resume(std::move(resume), outcome);
  tracker.finish(outcome);
  co_return outcome;
}

std::unique_ptr<TransferService::SendResumeState> TransferService::_resume_state(
    const Device& device, const std::vector<std::string>& paths) {
  if (!extensions || !features.resume) return nullptr;
  auto state = std::make_unique<SendResumeState>();
  state->key = send_key(
      device.id.empty() ? device.host + ":" + std::to_string(device.port) : device.id, paths);
  // The same files to the same device twice at once: the second goes on its own.
  if (!impl_->sending.insert(state->key).second) return nullptr;
  state->sending = &impl_->sending;
  return state;
}

void TransferService::_settle_resume(std::unique_ptr<SendResumeState> state,
                                     const Outcome& outcome) {
  if (!state) return;
  if (!may_resume_after(outcome)) {
    impl_->resume->post([key = state->key](ResumeStore& store) { store.forget(key); });
  } else if (state->record) {
    impl_->resume->post([record = *state->record](ResumeStore& store) { store.remember(record); });
  }
}

namespace {

// The record of an earlier attempt when every file is as it was then; otherwise a new one
// under a new resume id, so that the receiver starts again.
SentResume record_for(std::optional<SentResume> found, const std::string& key,
                      const std::vector<std::filesystem::path>& paths) {
  std::vector<SentFile> files;
  for (const auto& p : paths) {
    auto identity = identity_of(p);
    files.push_back({p.string(), identity ? *identity : FileIdentity{}, {}});
  }
  const std::int64_t now = ChecksumCache::system_now_ns();
  const std::int64_t oldest =
      now - std::chrono::duration_cast<std::chrono::nanoseconds>(RESUME_KEPT_FOR).count();
  bool same = found && found->files.size() == files.size() && found->created_ns >= oldest;
  for (std::size_t i = 0; same && i < files.size(); ++i)
    same = found->files[i].path == files[i].path && files[i].identity.inode != 0 &&
           found->files[i].identity == files[i].identity;
  if (same) return std::move(*found);
  return SentResume{key, new_resume_id(), now, std::move(files)};
}

}  // namespace

asio::awaitable<SentResume> TransferService::_load_resume(
    const std::string& key, std::vector<std::filesystem::path> paths) {
  // Saved before the offer goes: a sender killed outright still goes on with its resume id
  // next time (hashing what the receiver has again, for want of the states).
  auto load = impl_->resume->run([key, paths](ResumeStore& store) {
    SentResume record = record_for(store.sent(key), key, paths);
    store.remember(record);
    return record;
  });
  co_return co_await std::move(load);
}

asio::awaitable<Outcome> TransferService::_send_body(
    Link& socket, const Device& device, const std::string& file_path,
    const ProgressCallback& progress_callback, const OfferSentCallback& offer_sent,
    const EarlyChecksum& early, const Features& agreed, TrackedTransfer& tracker, Step& step,
    BatchPosition position, SendResumeState* resume) {
  fs::path path(file_path);
  FileInfo info;
  tracker.peer_says_cancel(agreed.cancel);
  if (early.error) std::rethrow_exception(early.error);
  // With late-digest the data is hashed as it streams and the digest follows the data; a
  // peer without it needs the checksum in the offer. Not a conditional expression: GCC 12
  // destroys its co_await result twice.
  // The early checksum is SHA-256: hashed while the greeting was under way, before the
  // digest was agreed.
  if (agreed.late_digest) {
    info.checksum.reset();
  } else if (early.digest && agreed.digest() == DigestKind::sha256) {
    info.checksum = *early.digest;
  } else {
    info.checksum = co_await whole_file_checksum(path, agreed.digest());
  }
  info.name = path.filename().string();
  info.size = static_cast<std::int64_t>(fs::file_size(path));
  info.path = file_path;
  info.is_dir = false;
  if (agreed.mtime) info.mtime_ns = modification_time_ns(path);
  if (position.total < 0) tracker.record().size = info.size;
  Json offer = Json::object();
  offer["file"] = to_dict(info);
  if (!agreed.resume) resume = nullptr;
  if (resume) {
    auto load = _load_resume(resume->key, {path});
    resume->record = co_await std::move(load);
    offer["resume_id"] = resume->record->resume_id;
  }
  co_await write_message(socket, make_message(MessageType::FILE_OFFER, std::move(offer)));
  tracker.offer_out();
  if (offer_sent) offer_sent();

  step = Step::asking;
  auto answer = co_await with_timeout(read_message(socket), limits.offer_reply);
  if (!answer) {
    console_line("No response");
    co_return Outcome::because(Reason::connection_lost, "closed without answering");
  }
  if (Outcome taken = outcome_of_offer_answer(*answer); !taken) co_return taken;

  // A receiver that kept part of the file says from where the rest goes.
  std::optional<ResumableSend> resumable;
  if (resume) {
    SentFile& file = resume->record->files.front();
    resumable.emplace();
    resumable->offset = accepted_offset(answer->payload, info.size);
    resumable->hash = state_below(file, resumable->offset, agreed.digest());
    resumable->on_state = [&file](std::int64_t bytes, const Digest& state) {
      add_state(file, bytes, state);
    };
  }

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
  auto stream =
      storing_result(send_file(socket, path, info.size, progress, agreed.streamed_digest(),
                               limits.stream_stall, resumable ? &*resumable : nullptr),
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
  } catch (const system_error&) {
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
  auto resume = _resume_state(device, paths);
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
                                     tracker, step, resume.get());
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
  _settle_resume(std::move(resume), outcome);
  tracker.finish(outcome);
  co_return outcome;
}

}  // namespace lumvex
