// Receiving what another device offers: one file or a batch.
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

#include "core/api/console.h"
#include "core/net/async_util.h"
#include "core/net/connect.h"
#include "core/net/link.h"
#include "core/storage/batch_tree.h"
#include "core/storage/checksum.h"
#include "core/storage/shared_folders.h"
#include "core/support/crypto.h"
#include "core/support/errors.h"
#include "core/support/file_handles.h"
#include "core/support/file_names.h"
#include "core/transfer/file_stream.h"
#include "core/transfer/resume.h"
#include "core/transfer/sealed_greeting.h"
#include "core/transfer/served_peer.h"
#include "core/transfer/server/answer_state.h"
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

asio::awaitable<std::optional<KeptReceive>> TransferService::_kept_for(
    std::optional<std::string>& resume_id, const Peer& peer) {
  const std::string rid = *resume_id;
  if (auto now = impl_->receiving.find(rid); now != impl_->receiving.end()) {
    // Another device's transfer, or the same device twice at once: this one starts anew.
    if (!started_by(now->second.binding, peer.security, peer.id)) {
      resume_id.reset();
      co_return std::nullopt;
    }
    // The same sender again: its side of the connection that still runs here is gone (it
    // woke from sleep, or its retry came before this side noticed the cut). That connection
    // ends now and keeps what it has, and this one goes on with it.
    auto ended = now->second.ended;
    error_code ec;
    now->second.socket->shutdown(tcp::socket::shutdown_both, ec);
    try {
      auto wait = ended->wait();
      co_await with_timeout(std::move(wait), std::chrono::seconds(10));
    } catch (const TimeoutError&) {
      resume_id.reset();
      co_return std::nullopt;
    }
  }
  auto find = impl_->resume->run([rid](ResumeStore& store) { return store.kept(rid); });
  std::optional<KeptReceive> kept = co_await std::move(find);
  const std::int64_t oldest =
      ChecksumCache::system_now_ns() -
      std::chrono::duration_cast<std::chrono::nanoseconds>(RESUME_KEPT_FOR).count();
  if (kept && kept->created_ns < oldest) {
    // Kept for a day, however long this process has run.
    impl_->resume->post([rid](ResumeStore& store) { store.discard(rid); });
    co_return std::nullopt;
  }
  if (kept && !started_by(*kept, peer.security, peer.id)) {
    console_line("Error handling client " + peer.label +
                 ": it asked to go on with a transfer another device started");
    resume_id.reset();  // that device's data stays for it
    co_return std::nullopt;
  }
  co_return kept;
}

asio::awaitable<void> TransferService::_receive_offer(Link& socket, const Peer& peer,
                                                      const Json& payload) {
  if (!payload.is_object() || !payload.contains("file")) {
    throw ProtocolError("FILE_OFFER without 'file'");
  }
  // An offer we cannot take is refused with its reason, so the sender can tell its user.
  FileInfo info;
  std::optional<std::string> refusal;
  std::optional<std::string> resume_id;
  try {
    resume_id = offered_resume_id(payload, peer.agreed);
    info = file_info_from_dict(payload["file"], peer.agreed);
    info.name = final_component(info.name);
    if (info.name.size() > MAX_NAME_BYTES)
      throw ProtocolError("File name too long (" + std::to_string(info.name.size()) + " bytes)");
  } catch (const ProtocolError& error) {
    refusal = error.what();
  }
  if (refusal) {
    console_line("Error handling client " + peer.label + ": " + *refusal);
    co_await write_message(socket,
                           make_message(MessageType::FILE_REJECT, one_member("reason", *refusal)),
                           limits.stream_stall);
    // A peer that describes files so has nothing more to say here: it ends as any other
    // broken request does, only with its reason told first.
    throw EndConnection();
  }

  // A transfer this side kept part of goes on where it stopped, without asking again: its
  // user took it already. Only the device that started it may go on with it.
  std::optional<GoingOn> going_on;
  std::int64_t created_ns = 0;
  TransferId id = new_transfer_id();
  if (resume_id) {
    auto find = _kept_for(resume_id, peer);
    std::optional<KeptReceive> kept = co_await std::move(find);
    const std::string rid = resume_id ? *resume_id : std::string();
    if (kept) {
      std::optional<GoingOn> reopened;
      if (!kept->batch && kept->file && kept->file->name == info.name &&
          kept->file->size == info.size && kept->file->bytes > 0) {
        auto reopen = run_blocking([file = *kept->file, kind = peer.agreed.digest()] {
          return reopen_kept(file, kind);
        });
        reopened = co_await std::move(reopen);
      }
      if (reopened) {
        going_on = std::move(reopened);
        created_ns = kept->created_ns;
        id = impl_->take_kept_row(rid, id);  // the same row goes on
      } else {
        // Not the same file any more, or its data is damaged or gone: from the start.
        impl_->resume->post([rid](ResumeStore& store) { store.discard(rid); });
      }
    }
  }
  const TransferService::Impl::Receiving receiving(
      impl_->receiving, resume_id, socket.socket(),
      kept_from_peer(resume_id ? *resume_id : std::string(), peer.id, peer.name, peer.security));

  TransferRecord record = new_record(id, TransferDirection::receive, peer.name, peer.ip, info.name);
  record.size = info.size;
  record.encrypted = peer.security.encrypted;
  const bool auto_accept =
      going_on || config.config().auto_accept || _accepts_automatically(peer);
  record.state = auto_accept ? TransferState::transferring : TransferState::asking;
  if (going_on) record.bytes_done = going_on->resume.offset;
  TrackedTransfer tracker(_table(), std::move(record));
  tracker.peer_says_cancel(peer.agreed.cancel);

  std::function<void(Answer)> ask;
  if (on_transfer_request) {
    ask = [this, sender = sender_of(peer), &info](Answer question) {
      on_transfer_request(sender, info, std::move(question));
    };
  }
  Json accept = Json::object();
  if (resume_id) accept["offset"] = going_on ? going_on->resume.offset : 0;
  if (!co_await _answer_offer(socket, tracker, auto_accept, ask, std::move(accept))) co_return;

  ChunkProgress progress = [this, &info, &peer, &tracker](std::int64_t done, std::int64_t total) {
    if (peer.agreed.cancel) tracker.check_stop();
    tracker.progress(done, total);
    if (on_transfer_progress) on_transfer_progress({info.name, done, total, peer.name, false});
  };
  fs::path folder = config.config().downloads_dir;
  PartialFile partial;
  std::string digest;
  fs::path path;
  std::exception_ptr failure;
  Outcome outcome;
  // What a resume needs, saved while the data comes and once more where it stopped.
  std::optional<ResumableReceive> resumable;
  std::int64_t kept_bytes = 0;
  try {
    std::int64_t offset = 0;
    FilePtr sink;
    if (going_on) {
      partial = std::move(going_on->partial);
      resumable = std::move(going_on->resume);
      offset = resumable->offset;
      sink = partial.open_stream_at(offset);
    } else {
      partial = PartialFile::create(folder, info.name);
      sink = partial.open_stream();
      if (resume_id) {
        resumable.emplace();
        resumable->hash = Digest(peer.agreed.digest());
      }
    }
    if (resumable) {
      KeptReceive base = kept_from_peer(*resume_id, peer.id, peer.name, peer.security);
      if (created_ns) base.created_ns = created_ns;
      base.file = KeptFile{info.name, info.size, partial.path().string(), 0, {}, {}};
      base.title = info.name;
      base.total_size = info.size;
      resumable->on_checkpoint = [this, base, &kept_bytes](const StreamCheckpoint& at) {
        KeptReceive record = base;
        record.kept_bytes = at.bytes;
        record.file->bytes = at.bytes;
        record.file->digest_state = at.hash.state();
        record.file->check = at.check;
        kept_bytes = at.bytes;
        impl_->resume->post([record](ResumeStore& store) { store.keep(record); });
      };
    }
    auto task = receive_into_file(socket, std::move(sink), partial.path(), info.size - offset,
                                  progress, limits.stream_stall, peer.agreed.cancel,
                                  resumable ? &*resumable : nullptr, peer.agreed.digest());
    digest = co_await std::move(task);
    tracker.set_state(TransferState::verifying);
    // A sender with late-digest hashed while it streamed: its digest follows the data.
    std::optional<std::string> expected = info.checksum;
    bool sender_left = false;
    if (peer.agreed.late_digest && !expected) {
      auto told = co_await with_timeout(read_message(socket, peer.agreed), limits.stream_stall);
      if (told) {
        expected = digest_from_message(*told, peer.agreed.digest());
      } else {
        sender_left = true;
      }
    }
    if (expected && !expected->empty() && *expected != digest) {
      partial = PartialFile();  // the data goes; nothing ever held the real name
      outcome = Outcome::because(Reason::checksum_mismatch);
    } else if (tracker.cancel_requested()) {
      // Stopped here at the last step: the data goes, and the sender reads our end of stream.
      partial = PartialFile();
      outcome = Outcome::because(Reason::cancelled_by_you);
    } else if (sender_left || peer_has_left(socket.socket())) {
      // The sender cancelled after its last block (or, where a cancel is said, went away):
      // the data goes either way.
      partial = PartialFile();
      outcome = tracker.peer_stopped();
    } else {
      path = partial.publish(info.name);
      tracker.record().local_path = path.string();
      // Only once the data is whole under its own name; a time that will not stick costs
      // nothing of the file.
      if (info.mtime_ns) set_modification_time_ns(path, *info.mtime_ns);
    }
  } catch (...) {
    failure = std::current_exception();
    outcome = tracker.outcome_of_error(Step::streaming, limits.stream_stall, false);
  }
  // A cut (not a choice, nor a fault of the data or the disk) keeps what arrived for the
  // sender to go on with; anything else lets it go.
  const bool keep = resumable && failure && kept_bytes > 0 && !tracker.cancel_requested() &&
                    (outcome.reason == Reason::connection_lost ||
                     outcome.reason == Reason::no_answer);
  if (keep) {
    partial.keep();
    tracker.record().kept_bytes = kept_bytes;
  } else {
    partial = PartialFile();
    if (resume_id) {
      const std::string rid = *resume_id;
      impl_->resume->post([rid](ResumeStore& store) { store.forget_kept(rid); });
    }
  }
  tracker.finish(outcome);
  if (keep) impl_->kept[tracker.id()] = {*resume_id, tracker.record()};
  if (failure) {
    if (tracker.cancel_requested()) {
      // Our end of stream is out already (after CANCEL, where that is said); wait for the
      // sender to read it and close.
      co_await end_with_cancel(socket, peer.agreed.cancel);
      throw EndConnection();
    }
    try {
      std::rethrow_exception(failure);
    } catch (const FileError& error) {
      // Our disk, not the sender: say so before the connection ends.
      refusal = "Cannot save " + info.name + ": " + error.code().message();
    } catch (...) {
    }
    if (!refusal) std::rethrow_exception(failure);
    co_await write_message(socket,
                           make_message(MessageType::FILE_ERROR, one_member("error", *refusal)),
                           limits.stream_stall);
    // Let the sender finish its stream and read the reason, instead of meeting a reset.
    co_await drain(socket.socket(), RECEIVE_DRAIN_LIMIT);
    std::rethrow_exception(failure);
  }
  if (outcome.reason == Reason::cancelled_by_peer || outcome.reason == Reason::connection_lost)
    throw EndConnection();
  if (outcome.reason == Reason::cancelled_by_you) {
    co_await end_with_cancel(socket, peer.agreed.cancel);
    throw EndConnection();
  }
  if (!outcome) {
    co_await write_message(
        socket, make_message(MessageType::FILE_ERROR, one_member("error", "Checksum mismatch")),
        limits.stream_stall);
    co_return;
  }
  co_await write_message(
      socket, make_message(MessageType::FILE_COMPLETE, one_member("path", path.string())),
      limits.stream_stall);
  if (on_transfer_complete) on_transfer_complete(path.string(), true);
}

}  // namespace lumvex
