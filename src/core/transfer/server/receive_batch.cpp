// Receiving a batch: several files and folders offered as one transfer.
#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <variant>

#include "core/api/console.h"
#include "core/net/async_util.h"
#include "core/net/connect.h"
#include "core/net/link.h"
#include "core/storage/batch_tree.h"
#include "core/storage/checksum.h"
#include "core/support/asio.h"
#include "core/support/errors.h"
#include "core/support/file_handles.h"
#include "core/support/file_names.h"
#include "core/transfer/client/client_shared.h"
#include "core/transfer/file_stream.h"
#include "core/transfer/resume.h"
#include "core/transfer/served_peer.h"
#include "core/transfer/server/server_state.h"
#include "core/transfer/transfer.h"
#include "core/transfer/transfer_tracker.h"
#include "core/wire/replies.h"

// GCC 12 pairs a coroutine frame's class-specific operator delete with the global operator
// new that Asio's frame allocator falls back to, and reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace fs = std::filesystem;

namespace lumvex {

// From this many folders above a file on, its folders are walked on a worker: a path of a
// few levels is quicker walked than handed over, the deepest take milliseconds.
constexpr long DEEP_PATH_COMPONENTS = 64;

namespace {

// Every file written into a folder changed its time: the folders' own are set once their
// files are in, the deepest first, since setting a folder's time changes nothing above it.
// On a worker: a batch may hold many folders.
asio::awaitable<void> set_folder_times(BatchLanding& landing, const std::vector<FileInfo>& files) {
  std::vector<const FileInfo*> timed;
  for (const FileInfo& f : files)
    if (f.is_dir && f.mtime_ns) timed.push_back(&f);
  if (timed.empty()) co_return;
  const auto depth = [](const FileInfo* f) {
    return std::count(f->name.begin(), f->name.end(), '/');
  };
  std::stable_sort(timed.begin(), timed.end(),
                   [&](const FileInfo* a, const FileInfo* b) { return depth(a) > depth(b); });
  auto set_times = run_blocking([&landing, &timed] {
    for (const FileInfo* f : timed) landing.set_folder_time(f->name, *f->mtime_ns);
  });
  co_await std::move(set_times);
}

// The files of a BATCH_OFFER, or the reason it cannot be taken.
std::variant<std::vector<FileInfo>, std::string> files_of_offer(const Json& payload,
                                                                std::int64_t& total,
                                                                const fs::path& landing,
                                                                const Features& agreed) {
  if (!payload.is_object() || !payload.contains("files") || !payload["files"].is_array())
    return std::string("Invalid batch: no list of files");
  const Json& size = payload.contains("total_size") ? payload["total_size"] : Json();
  if (!size.is_number_integer() || size.get<std::int64_t>() < 0)
    return std::string("Invalid batch: 'total_size' must be a whole number of bytes");
  total = size.get<std::int64_t>();
  const Json& list = payload["files"];
  if (list.size() > MAX_BATCH_ENTRIES)
    return "Too many files in one batch (" + std::to_string(list.size()) + ")";
  std::vector<FileInfo> files;
  files.reserve(list.size());
  try {
    for (const auto& item : list) files.push_back(file_info_from_dict(item, agreed));
  } catch (const ProtocolError& error) {
    return std::string(error.what());
  }
  if (auto refusal = batch_refusal(files, total, landing)) return *refusal;
  return files;
}

BatchQuestion question_about(const std::vector<FileInfo>& files, std::int64_t total) {
  BatchQuestion question;
  question.total_size = total;
  std::set<std::string> top_folders;
  for (const auto& f : files) {
    const auto slash = f.name.find('/');
    if (slash != std::string::npos || f.is_dir) top_folders.insert(f.name.substr(0, slash));
    if (f.is_dir) continue;
    ++question.files;
    if (question.first_names.size() < 3) question.first_names.push_back(final_component(f.name));
  }
  question.folders = top_folders.size();
  return question;
}

}  // namespace

asio::awaitable<void> TransferService::_receive_batch(Link& socket, const Peer& peer,
                                                      Json& payload) {
  std::int64_t total = 0;
  std::error_code ec;
  fs::path landing_folder = fs::absolute(config.config().downloads_dir, ec);
  if (ec) landing_folder = config.config().downloads_dir;
  auto parsed = files_of_offer(payload, total, landing_folder, peer.agreed);
  std::optional<std::string> resume_id;
  try {
    resume_id = offered_resume_id(payload, peer.agreed);
  } catch (const ProtocolError& error) {
    parsed = std::string(error.what());
  }
  // The offer as read is several times the size of what is kept of it (a hundred thousand
  // entries: tens of MiB), and the question may stay open a while.
  payload = Json();
  if (auto* refusal = std::get_if<std::string>(&parsed)) {
    console_line("Error handling client " + peer.label + ": " + *refusal);
    co_await write_message(socket,
                           make_message(MessageType::FILE_REJECT, one_member("reason", *refusal)),
                           limits.stream_stall);
    throw EndConnection();  // as after a refused single offer
  }
  auto files = std::get<std::vector<FileInfo>>(std::move(parsed));
  for (auto& f : files) std::string().swap(f.path);  // the sender's own; never used here
  const BatchQuestion question = question_about(files, total);

  auto list = std::make_shared<BatchList>();
  list->reserve(files.size());
  for (const auto& f : files) list->push_back({f.name, f.size, f.is_dir});
  std::string title;
  if (question.folders == 1 && files.front().name.find('/') != std::string::npos) {
    const std::string top = files.front().name.substr(0, files.front().name.find('/'));
    const bool one_top = std::all_of(files.begin(), files.end(), [&](const FileInfo& f) {
      return f.name.rfind(top + "/", 0) == 0 || f.name == top;
    });
    if (one_top) title = top;
  }
  if (title.empty())
    title = std::to_string(question.files) + (question.files == 1 ? " file" : " files");
  // A batch this side kept part of goes on where it stopped, without asking again: the
  // files verified here stay, the interrupted one goes on from its kept bytes.
  TransferId id = new_transfer_id();
  std::optional<BatchLanding> landing;
  KeptReceive kept_batch;
  std::set<std::string> done;
  std::optional<BatchPartial> kept_partial;  // the interrupted file's data, checked
  std::optional<ResumableReceive> kept_stream;
  std::string list_digest;
  if (resume_id) {
    std::vector<std::pair<std::string, std::int64_t>> listed;
    for (const auto& f : files) listed.emplace_back(f.name, f.is_dir ? -1 : f.size);
    list_digest = batch_list_digest(listed);
    auto find = _kept_for(resume_id, peer);
    std::optional<KeptReceive> kept = co_await std::move(find);
    const std::string rid = resume_id ? *resume_id : std::string();
    if (kept) {
      bool going_on = kept->batch && kept->list_digest == list_digest &&
                      kept->downloads == landing_folder.string();
      try {
        if (going_on) {
          landing.emplace(config.config().downloads_dir);
          for (const auto& [name, top] : kept->tops)
            going_on = going_on && landing->adopt_top(name, top);
          landing->count_loose(kept->loose);
        }
      } catch (const FileError&) {
        going_on = false;
      }
      if (going_on) {
        kept_batch = *kept;
        done.insert(kept->done.begin(), kept->done.end());
        // Published just before the end, before the record said so.
        for (const auto& f : files)
          if (!f.is_dir && !done.count(f.name) && f.mtime_ns &&
              landing->holds(f.name, f.size, *f.mtime_ns)) {
            done.insert(f.name);
            kept_batch.done.push_back(f.name);
          }
        const auto& k = kept->file;
        const bool offered = k && std::any_of(files.begin(), files.end(), [&](const FileInfo& f) {
                               return !f.is_dir && f.name == k->name && f.size == k->size;
                             });
        if (offered && k->bytes > 0 && !done.count(k->name)) {
          try {
            BatchPartial reopened =
                landing->reopen_partial(k->name, fs::path(k->partial).filename().string());
            auto verify = run_blocking(
                [&reopened, file = *k, kind = peer.agreed.digest()] {
                  return verify_kept(reopened.file(), file, kind);
                });
            kept_stream = co_await std::move(verify);
            if (kept_stream) kept_partial.emplace(std::move(reopened));
          } catch (const FileError&) {
            kept_stream.reset();
          }
        }
        id = impl_->take_kept_row(rid, id);  // the same row goes on
      } else {
        landing.reset();
        impl_->resume->post([rid](ResumeStore& store) { store.discard(rid); });
      }
    }
  }
  const TransferService::Impl::Receiving receiving(
      impl_->receiving, resume_id, socket.socket(),
      kept_from_peer(resume_id ? *resume_id : std::string(), peer.id, peer.name, peer.security));
  if (resume_id && kept_batch.resume_id.empty()) {
    kept_batch = kept_from_peer(*resume_id, peer.id, peer.name, peer.security);
    kept_batch.batch = true;
    kept_batch.list_digest = list_digest;
    kept_batch.downloads = landing_folder.string();
  }
  kept_batch.title = title;
  kept_batch.total_size = total;
  const bool going_on = landing.has_value();

  TransferRecord record = new_record(id, TransferDirection::receive, peer.name, peer.ip, title);
  describe_batch(record, list, title, total, question.files);
  record.encrypted = peer.security.encrypted;
  const bool auto_accept =
      going_on || config.config().auto_accept || _accepts_automatically(peer);
  record.state = auto_accept ? TransferState::transferring : TransferState::asking;
  TrackedTransfer tracker(_table(), std::move(record));
  tracker.peer_says_cancel(peer.agreed.cancel);

  std::function<void(Answer)> ask;
  if (on_batch_request) {
    ask = [this, sender = sender_of(peer), &question](Answer answer) {
      on_batch_request(sender, question, std::move(answer));
    };
  }
  Json accept = Json::object();
  if (resume_id) {
    Json named = Json::array();
    for (const auto& f : files)
      if (!f.is_dir && done.count(f.name)) named.push_back(f.name);
    accept["done"] = std::move(named);
    if (kept_stream) {
      Json partial = Json::object();
      partial["name"] = kept_batch.file->name;
      partial["offset"] = kept_stream->offset;
      accept["partial"] = std::move(partial);
    }
  }
  if (!co_await _answer_offer(socket, tracker, auto_accept, ask, std::move(accept))) co_return;

  auto& rec = tracker.record();
  std::int64_t done_before = 0;
  std::size_t finished = 0;
  std::exception_ptr failure;
  std::optional<std::string> own_failure;  // our side failed: the reason the sender is told
  Outcome outcome;
  // What a resume needs: the batch's record, saved now and then while it lands and once
  // where it stopped; and the file arriving now, whose data stays after a cut.
  std::optional<BatchPartial> partial;
  std::int64_t kept_files_bytes = 0;  // of the files verified here
  for (const auto& f : files)
    if (!f.is_dir && done.count(f.name)) kept_files_bytes += f.size;
  auto last_saved = std::chrono::steady_clock::now();
  const auto save = [&](bool now) {
    const auto at = std::chrono::steady_clock::now();
    if (!resume_id || (!now && at - last_saved < CHECKPOINT_INTERVAL)) return;
    last_saved = at;
    kept_batch.tops = landing->top_folders();
    kept_batch.loose = landing->loose_files();
    kept_batch.kept_bytes = kept_files_bytes + (kept_batch.file ? kept_batch.file->bytes : 0);
    impl_->resume->post([record = kept_batch](ResumeStore& store) { store.keep(record); });
  };
  try {
    if (!landing) landing.emplace(config.config().downloads_dir);
    // Every folder first, so that the tree is whole when the sender has its last answer. On
    // a worker: a hundred thousand of them take seconds, and the loop serves everyone.
    // The landing is the worker's until it is done.
    std::string making;  // the folder being made, for the reason when it fails
    auto make_folders = run_blocking([&landing, &files, &making] {
      for (const FileInfo& f : files) {
        if (!f.is_dir) continue;
        making = f.name;
        landing->make_folder(f.name);
      }
      making.clear();
    });
    if (std::any_of(files.begin(), files.end(), [](const FileInfo& f) { return f.is_dir; })) {
      try {
        co_await std::move(make_folders);
      } catch (...) {
        rec.current_file = making;
        throw;
      }
    }
    // The folders get their times before the last file's answer, so that the batch is
    // finished here when the sender hears it is.
    std::size_t last_file = files.size();
    for (std::size_t i = 0; i < files.size(); ++i)
      if (!files[i].is_dir && !done.count(files[i].name)) last_file = i;
    bool folder_times_set = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const FileInfo& f = files[i];
      if (f.is_dir) continue;
      if (done.count(f.name)) {
        // Verified here in an earlier attempt: the sender does not send it again.
        done_before += f.size;
        rec.files_finished = ++finished;
        continue;
      }
      rec.current_file = f.name;
      ChunkProgress progress = [&](std::int64_t done, std::int64_t) {
        if (peer.agreed.cancel) tracker.check_stop();
        tracker.progress(done_before + done, total);
        if (on_transfer_progress)
          on_transfer_progress({f.name, done_before + done, total, peer.name, false});
      };
      // A file we cannot create is still read off the wire, so the rest can follow.
      partial.reset();
      std::optional<std::string> refused;
      FilePtr sink;
      std::optional<ResumableReceive> resumable;
      std::int64_t offset = 0;
      try {
        if (kept_partial && kept_batch.file && kept_batch.file->name == f.name) {
          partial = std::move(kept_partial);
          kept_partial.reset();
          resumable = std::move(kept_stream);
          offset = resumable->offset;
        } else if (std::count(f.name.begin(), f.name.end(), '/') < DEEP_PATH_COMPONENTS) {
          partial.emplace(landing->create_partial(f.name));
        } else {
          // Walking a deep path takes a while: a worker does it, as it made the folders.
          auto create = run_blocking([&landing, &f] { return landing->create_partial(f.name); });
          BatchPartial made = co_await std::move(create);
          partial.emplace(std::move(made));
        }
        sink = offset ? partial->file().open_stream_at(offset) : partial->open_stream();
        if (resume_id && !resumable) {
          resumable.emplace();
          resumable->hash = Digest(peer.agreed.digest());
        }
      } catch (const FileError& error) {
        refused = "Cannot save " + f.name + ": " + error.code().message();
        partial.reset();
        resumable.reset();
        offset = 0;
        sink.reset(std::fopen("/dev/null", "wbe"));
        if (!sink) throw;
      }
      if (resumable) {
        kept_batch.file = KeptFile{f.name, f.size, partial->path().string(), offset, {}, {}};
        resumable->on_checkpoint = [&](const StreamCheckpoint& at) {
          kept_batch.file->bytes = at.bytes;
          kept_batch.file->digest_state = at.hash.state();
          kept_batch.file->check = at.check;
          save(false);
        };
      } else {
        kept_batch.file.reset();
      }
      const fs::path shown = partial ? partial->path() : fs::path(f.name);
      auto receive = receive_into_file(socket, std::move(sink), shown, f.size - offset, progress,
                                       limits.stream_stall, peer.agreed.cancel,
                                       resumable ? &*resumable : nullptr, peer.agreed.digest());
      std::string digest = co_await std::move(receive);
      std::optional<std::string> expected = f.checksum;
      if (peer.agreed.late_digest && !expected) {
        auto told = co_await with_timeout(read_message(socket, peer.agreed), limits.stream_stall);
        if (!told) throw PeerClosedError("Expected FILE_DIGEST, got None");
        expected = digest_from_message(*told, peer.agreed.digest());
      }
      if (!refused && expected && !expected->empty() && *expected != digest) {
        refused = "Checksum mismatch";
      }
      if (refused) {
        partial.reset();  // the data goes
        rec.failed_files.push_back({i, *refused == "Checksum mismatch"
                                           ? Outcome::because(Reason::checksum_mismatch)
                                           : Outcome::because(Reason::cannot_write, *refused)});
        Json error = Json::object();
        error["name"] = f.name;
        error["error"] = *refused;
        if (i == last_file) {
          auto set_times = set_folder_times(*landing, files);
          co_await std::move(set_times);
          folder_times_set = true;
        }
        co_await write_message(socket, make_message(MessageType::FILE_ERROR, std::move(error)),
                               limits.stream_stall);
      } else {
        const fs::path saved = landing->publish(*partial);
        if (f.mtime_ns) set_modification_time_ns(saved, *f.mtime_ns);
        if (resume_id) {
          kept_batch.done.push_back(f.name);
          kept_batch.file.reset();
          kept_files_bytes += f.size;
          save(false);
        }
        if (saved.filename().string() != final_component(f.name))
          rec.saved_names.push_back({i, saved.filename().string()});
        if (i == last_file) {
          auto set_times = set_folder_times(*landing, files);
          co_await std::move(set_times);
          folder_times_set = true;
        }
        co_await write_message(socket,
                               make_message(MessageType::FILE_COMPLETE, one_member("name", f.name)),
                               limits.stream_stall);
      }
      done_before += f.size;
      rec.files_finished = ++finished;
      tracker.report_soon();
    }
    rec.current_file.clear();
    if (!folder_times_set) {
      auto set_times = set_folder_times(*landing, files);
      co_await std::move(set_times);
    }
    outcome = outcome_with_failures(rec);
  } catch (const FileError& error) {
    // Our disk, mid-file: the sender hears why, and the batch ends here.
    failure = std::current_exception();
    own_failure = "Cannot save " + rec.current_file + ": " + error.code().message();
    outcome = tracker.outcome_of_error(Step::streaming, limits.stream_stall, false);
  } catch (...) {
    failure = std::current_exception();
    outcome = tracker.outcome_of_error(Step::streaming, limits.stream_stall, false);
  }
  // What arrived stays, whatever ended the batch: the record shows where. After a cut the
  // file arriving then stays too, hidden, for the sender to go on with.
  if (landing) rec.local_path = landing->shown_path().string();
  const bool keep = resume_id && landing && failure && !tracker.cancel_requested() &&
                    (outcome.reason == Reason::connection_lost ||
                     outcome.reason == Reason::no_answer);
  if (keep) {
    if (partial && kept_batch.file && kept_batch.file->bytes > 0) {
      partial->file().keep();
    } else {
      kept_batch.file.reset();
    }
    // Even with no byte of a file here yet, the folders it made are where it goes on.
    if (kept_files_bytes > 0 || kept_batch.file || !landing->top_folders().empty()) {
      save(true);
      rec.kept_bytes = kept_batch.kept_bytes;
    } else {
      const std::string rid = *resume_id;
      impl_->resume->post([rid](ResumeStore& store) { store.forget_kept(rid); });
    }
  } else if (resume_id) {
    const std::string rid = *resume_id;
    impl_->resume->post([rid](ResumeStore& store) { store.forget_kept(rid); });
  }
  partial.reset();
  tracker.finish(outcome);
  if (keep && rec.kept_bytes > 0) impl_->kept[tracker.id()] = {*resume_id, tracker.record()};
  if (!failure) {
    if (on_transfer_complete) on_transfer_complete(rec.local_path, outcome.ok());
    co_return;
  }
  if (tracker.cancel_requested()) {
    co_await end_with_cancel(socket, peer.agreed.cancel);
    throw EndConnection();
  }
  if (!own_failure) std::rethrow_exception(failure);
  co_await write_message(socket,
                         make_message(MessageType::FILE_ERROR, one_member("error", *own_failure)),
                         limits.stream_stall);
  co_await drain(socket.socket(), RECEIVE_DRAIN_LIMIT);
  std::rethrow_exception(failure);
}

}  // namespace lumvex
