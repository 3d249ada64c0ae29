// Batches: many files and folders in one transfer. To a lumvex device that agreed on
// `batch` they go as one BATCH_OFFER, one question and one connection, with every file's
// answer read while the next file streams; to a device of the base protocol they go as one
// offer per file on the same connection, each asked on its own.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <variant>

#include "core/api/console.h"
#include "core/net/async_util.h"
#include "core/net/link.h"
#include "core/storage/batch_tree.h"
#include "core/storage/checksum.h"
#include "core/support/asio.h"
#include "core/support/errors.h"
#include "core/support/file_handles.h"
#include "core/transfer/client/client_shared.h"
#include "core/transfer/file_stream.h"
#include "core/transfer/resume.h"
#include "core/transfer/served_peer.h"
#include "core/transfer/transfer.h"
#include "core/transfer/transfer_tracker.h"
#include "core/wire/replies.h"

// GCC 12 pairs a coroutine frame's class-specific operator delete with the global operator
// new that Asio's frame allocator falls back to, and reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace fs = std::filesystem;

namespace lumvex {

// ---------------------------------------------------------------- what goes

namespace {

// The name a chosen path goes under: its own last component ("/home/a/Photos/" → "Photos").
std::string top_name_of(const fs::path& chosen) {
  fs::path normal = chosen.lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  std::string name = normal.filename().string();
  if (name.empty() || name == "/" || name == "." || name == "..") name = "Files";
  return name;
}

// A second chosen item of the same name goes as "Photos (2)": the receiver takes no two
// entries of one path.
std::string unused_top_name(const std::string& name, std::set<std::string>& used) {
  std::string candidate = name;
  for (int n = 2; !used.insert(candidate).second; ++n) {
    const fs::path p(name);
    const bool folder_like = p.extension().empty() || p.stem().empty();
    candidate = folder_like
                    ? name + " (" + std::to_string(n) + ")"
                    : p.stem().string() + " (" + std::to_string(n) + ")" + p.extension().string();
  }
  return candidate;
}

[[noreturn]] void cannot_read(std::error_code ec, const fs::path& path) {
  throw FileError(ec, "Cannot read '" + path.string() + "'");
}

// Fails unless the file can be opened for reading now: a batch that cannot be sent whole
// says so before anything goes.
void check_readable(const fs::path& path) {
  FilePtr file(std::fopen(path.string().c_str(), "rb"));
  if (!file) cannot_read(std::error_code(errno, std::generic_category()), path);
}

void add_folder(const fs::path& folder, const std::string& top, OutgoingBatch& batch) {
  std::vector<std::pair<std::string, fs::path>> files;
  std::vector<std::pair<std::string, fs::path>> folders;
  std::set<std::string> has_content;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) cannot_read(ec, folder);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) cannot_read(ec, folder);
    const fs::path& path = it->path();
    std::string relative = top + "/" + path.lexically_relative(folder).generic_string();
    std::error_code status_ec;
    const bool link = it->is_symlink(status_ec);
    const auto status = fs::status(path, status_ec);
    if (status_ec) continue;  // a dangling link: nothing to send
    if (fs::is_directory(status)) {
      // A linked folder is not followed: it may lead back up and never end.
      if (link) continue;
      folders.emplace_back(relative, path);
    } else if (fs::is_regular_file(status)) {
      files.emplace_back(std::move(relative), path);
    }
  }
  if (ec) cannot_read(ec, folder);
  for (const auto& [relative, path] : files) {
    for (auto slash = relative.rfind('/'); slash != std::string::npos && slash > 0;
         slash = relative.rfind('/', slash - 1)) {
      if (!has_content.insert(relative.substr(0, slash)).second) break;
    }
  }
  for (const auto& [relative, path] : folders) {
    for (auto slash = relative.rfind('/'); slash != std::string::npos && slash > 0;
         slash = relative.rfind('/', slash - 1)) {
      if (!has_content.insert(relative.substr(0, slash)).second) break;
    }
  }
  // A stable order: the receiver sees the files as a listing shows them.
  std::sort(files.begin(), files.end());
  std::sort(folders.begin(), folders.end());
  if (files.empty() && folders.empty()) {
    batch.entries.push_back({top, folder, 0, true});
    return;
  }
  batch.full_folders.push_back({top, folder, 0, true});
  for (auto& [relative, path] : folders) {
    if (has_content.count(relative)) {
      batch.full_folders.push_back({relative, path, 0, true});
    } else {
      batch.entries.push_back({relative, path, 0, true});
    }
  }
  for (auto& [relative, path] : files) {
    check_readable(path);
    std::error_code size_ec;
    const auto size = fs::file_size(path, size_ec);
    if (size_ec) cannot_read(size_ec, path);
    batch.entries.push_back({std::move(relative), path, static_cast<std::int64_t>(size), false});
  }
}

}  // namespace

OutgoingBatch collect_batch(const std::vector<std::string>& paths) {
  OutgoingBatch batch;
  std::set<std::string> used;
  std::size_t top_folders = 0;
  for (const auto& chosen : paths) {
    const fs::path path(chosen);
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec) cannot_read(ec, path);
    const std::string top = unused_top_name(top_name_of(path), used);
    if (fs::is_directory(status)) {
      ++top_folders;
      batch.title = top;
      add_folder(path, top, batch);
    } else {
      check_readable(path);
      const auto size = fs::file_size(path, ec);
      if (ec) cannot_read(ec, path);
      batch.entries.push_back({top, path, static_cast<std::int64_t>(size), false});
    }
  }
  auto list = std::make_shared<BatchList>();
  list->reserve(batch.entries.size());
  for (const auto& e : batch.entries) {
    list->push_back({e.relative, e.size, e.is_dir});
    if (!e.is_dir) {
      batch.total_size += e.size;
      ++batch.files;
    }
  }
  batch.list = std::move(list);
  // One top folder names the batch; anything else is counted.
  if (!(top_folders == 1 && paths.size() == 1)) {
    batch.title = std::to_string(batch.files) + (batch.files == 1 ? " file" : " files");
  }
  return batch;
}

bool OutgoingBatch::single_file() const {
  return entries.size() == 1 && !entries[0].is_dir;
}

std::size_t OutgoingBatch::top_folders() const {
  std::set<std::string> tops;
  for (const auto& e : entries) {
    const auto slash = e.relative.find('/');
    if (slash != std::string::npos || e.is_dir) tops.insert(e.relative.substr(0, slash));
  }
  return tops.size();
}

// ---------------------------------------------------------------- sending, batch

namespace {

// What a receiver that kept part of a batch says it has: the files it verified (positions in
// `file_index`), and the one it holds part of with the bytes it holds (`partial` past the
// end when none). Throws ProtocolError for names that are not files of the batch.
struct KeptOfBatch {
  std::set<std::size_t> done;
  std::size_t partial = SIZE_MAX;
  std::int64_t offset = 0;
};
KeptOfBatch kept_of_batch(const Json& payload, const OutgoingBatch& batch,
                          const std::vector<std::size_t>& file_index) {
  KeptOfBatch kept;
  if (!payload.is_object()) return kept;
  std::map<std::string, std::size_t> position;
  for (std::size_t n = 0; n < file_index.size(); ++n)
    position.emplace(batch.entries[file_index[n]].relative, n);
  const auto find = [&](const Json& name) {
    auto it = name.is_string() ? position.find(name.get<std::string>()) : position.end();
    if (it == position.end())
      throw ProtocolError("The answer names no file of the batch: " + dump_wire(name));
    return it->second;
  };
  if (auto d = payload.find("done"); d != payload.end()) {
    if (!d->is_array()) throw ProtocolError("Invalid list of files done in the answer");
    for (const auto& name : *d) kept.done.insert(find(name));
  }
  if (auto p = payload.find("partial"); p != payload.end()) {
    if (!p->is_object() || !p->contains("name"))
      throw ProtocolError("Invalid partial file in the answer");
    kept.partial = find((*p)["name"]);
    if (kept.done.count(kept.partial))
      throw ProtocolError("The answer names a file done and partial");
    kept.offset = accepted_offset(*p, batch.entries[file_index[kept.partial]].size);
  }
  return kept;
}

}  // namespace

asio::awaitable<Outcome> TransferService::_send_batch(
    Link& socket, const Device& device, const OutgoingBatch& batch,
    const ProgressCallback& progress_callback, const OfferSentCallback& offer_sent,
    const Features& agreed, TrackedTransfer& tracker, Step& step, SendResumeState* resume) {
  // The files' own paths stay here: the receiver learns only the relative names.
  Json files = Json::array();
  std::vector<std::size_t> file_index;  // the BatchList index of each file, in order
  for (std::size_t i = 0; i < batch.entries.size(); ++i) {
    const auto& e = batch.entries[i];
    FileInfo info;
    info.name = e.relative;
    info.size = e.size;
    info.path = e.relative;
    info.is_dir = e.is_dir;
    if (agreed.mtime) info.mtime_ns = modification_time_ns(e.local);
    if (!e.is_dir) {
      file_index.push_back(i);
      if (!agreed.late_digest)
        info.checksum = co_await whole_file_checksum(e.local, agreed.digest());
    }
    files.push_back(to_dict(info));
  }
  // A folder with something in it travels only for its time: an entry of its own after
  // the files (a folder entry above others only repeats them), so that the receiver's
  // first entry, which names the batch, stays what it is without times.
  if (agreed.mtime) {
    for (const auto& e : batch.full_folders) {
      FileInfo info;
      info.name = e.relative;
      info.path = e.relative;
      info.is_dir = true;
      info.mtime_ns = modification_time_ns(e.local);
      files.push_back(to_dict(info));
    }
  }
  Json offer = Json::object();
  offer["files"] = std::move(files);
  offer["total_size"] = batch.total_size;
  if (!agreed.resume) resume = nullptr;
  if (resume) {
    std::vector<fs::path> locals;
    for (std::size_t i : file_index) locals.push_back(batch.entries[i].local);
    auto load = _load_resume(resume->key, std::move(locals));
    resume->record = co_await std::move(load);
    offer["resume_id"] = resume->record->resume_id;
  }
  const std::string frame = make_message(MessageType::BATCH_OFFER, std::move(offer)).to_bytes();
  if (frame.size() - 4 > MAX_HEADER_SIZE)
    co_return Outcome::because(Reason::failed, "too many files for one transfer (" +
                                                   std::to_string(batch.entries.size()) + ")");
  co_await write_frame(socket, frame, limits.stream_stall);
  tracker.offer_out();
  if (offer_sent) offer_sent();

  step = Step::asking;
  auto answer = co_await with_timeout(read_message(socket, agreed), limits.offer_reply);
  if (!answer) co_return Outcome::because(Reason::connection_lost, "closed without answering");
  if (Outcome taken = outcome_of_offer_answer(*answer); !taken) co_return taken;
  // A receiver that kept part of the batch names the files it has and where the
  // interrupted one goes on.
  std::set<std::size_t> skipped;  // into file_index
  std::optional<ResumableSend> resumed;
  std::size_t resumed_at = file_index.size();
  if (resume) {
    const auto kept = kept_of_batch(answer->payload, batch, file_index);
    skipped = kept.done;
    if (kept.partial < file_index.size()) {
      resumed_at = kept.partial;
      resumed.emplace();
      resumed->offset = kept.offset;
      resumed->hash = state_below(resume->record->files[resumed_at], kept.offset, agreed.digest());
    }
  }
  std::vector<std::size_t> streamed;  // the files that travel now, into file_index
  for (std::size_t n = 0; n < file_index.size(); ++n)
    if (!skipped.count(n)) streamed.push_back(n);

  step = Step::streaming;
  tracker.set_state(TransferState::transferring);
  tracker.peer_says_cancel(agreed.cancel);
  // A receiver that reads CANCEL hears our cancel from it, after a whole block.
  if (agreed.cancel) tracker.stop_at_block(socket.socket());
  bool at_block = false;  // stopped by our cancel between two blocks
  auto& record = tracker.record();
  std::int64_t done_before = 0;  // bytes of the files already streamed
  std::size_t answered = 0;
  std::optional<Outcome> ended;  // how the receiver ended the batch early, when it did
  asio::steady_timer answer_wait(socket.get_executor());

  // The writer streams every file without waiting; the reader takes each file's answer as
  // it comes. Either failing stops the other.
  for (std::size_t n : skipped) done_before += batch.entries[file_index[n]].size;
  record.files_finished = skipped.size();
  auto writer = [&]() -> asio::awaitable<void> {
    for (std::size_t n : streamed) {
      const auto& e = batch.entries[file_index[n]];
      record.current_file = e.relative;
      ChunkProgress progress = [&](std::int64_t done, std::int64_t) {
        if (agreed.cancel) tracker.check_stop();
        tracker.progress(done_before + done, batch.total_size);
        if (progress_callback)
          progress_callback(
              {record.file_name, done_before + done, batch.total_size, device.name, true});
      };
      // Every file keeps states of its hash as it goes, for a later attempt.
      std::optional<ResumableSend> states;
      if (n == resumed_at) states = std::move(resumed);
      if (resume && !states) states.emplace();
      if (states) {
        SentFile& file = resume->record->files[n];
        states->on_state = [&file](std::int64_t bytes, const Digest& state) {
          add_state(file, bytes, state);
        };
      }
      auto stream = send_file(socket, e.local, e.size, progress, agreed.streamed_digest(),
                              limits.stream_stall, states ? &*states : nullptr);
      std::string digest = co_await std::move(stream);
      if (agreed.late_digest) {
        co_await write_message(
            socket, make_message(MessageType::FILE_DIGEST, one_member("checksum", digest)),
            limits.stream_stall);
      }
      done_before += e.size;
    }
    record.current_file.clear();
    step = Step::finishing;
    tracker.set_state(TransferState::verifying);
    // Everything is out: the answers still missing must come within the usual wait, each.
    while (answered < streamed.size()) {
      const std::size_t before = answered;
      answer_wait.expires_after(limits.complete_reply);
      error_code ec;
      co_await answer_wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (answered == before && answered < streamed.size()) throw TimeoutError();
    }
  };
  auto reader = [&]() -> asio::awaitable<void> {
    while (answered < streamed.size()) {
      auto reply = co_await read_message(socket, agreed);
      if (!reply) {
        ended = tracker.peer_stopped();
        throw EndConnection();
      }
      const bool complete = reply->type == MessageType::FILE_COMPLETE;
      const Json* named = reply->payload.is_object() && reply->payload.contains("name")
                              ? &reply->payload["name"]
                              : nullptr;
      if ((!complete && reply->type != MessageType::FILE_ERROR) || !named) {
        // Not about one file: the receiver stopped the whole batch and says why.
        ended = outcome_of_reply(reply);
        throw EndConnection();
      }
      const std::size_t index = file_index[streamed[answered]];
      if (!named->is_string() || named->get<std::string>() != batch.entries[index].relative)
        throw ProtocolError("Answer for an unexpected file: " + dump_wire(*named));
      if (!complete) {
        record.failed_files.push_back({index, outcome_of_reply(reply)});
        console_line("Error sending " + batch.entries[index].relative + ": " + reply_text(reply));
      }
      ++answered;
      record.files_finished = skipped.size() + answered;
      tracker.report_soon();
      answer_wait.cancel();
    }
  };
  // Each in its own statement: GCC 12 destroys temporaries made in a co_await twice.
  auto writing = writer();
  auto reading = reader();
  auto together = both(std::move(writing), std::move(reading));
  std::exception_ptr write_failure;
  try {
    co_await std::move(together);
  } catch (const EndConnection&) {
  } catch (const CancelledHere&) {
    at_block = true;
  } catch (const FileError&) {
    throw;  // our own file: our reason stands
  } catch (const system_error&) {
    write_failure = std::current_exception();
  }
  if (tracker.cancel_requested()) {
    if (at_block) co_await say_cancel(socket);
    co_return Outcome::because(Reason::cancelled_by_you);
  }
  if (ended) co_return *ended;
  if (write_failure) {
    // A receiver that stopped says why before it closes; its reason beats our "Broken pipe".
    const ReasonAfterFailure after = co_await reason_after_failure(socket, agreed);
    if (after.told) co_return outcome_of_reply(after.told);
    if (after.closed) co_return tracker.peer_stopped();
    std::rethrow_exception(write_failure);
  }
  co_return outcome_with_failures(record);
}

// ---------------------------------------------------------------- sending, one by one

asio::awaitable<Outcome> TransferService::_send_one_by_one(
    Link& socket, const Device& device, const OutgoingBatch& batch,
    const ProgressCallback& progress_callback, const OfferSentCallback& offer_sent,
    const Features& agreed, TrackedTransfer& tracker, Step& step) {
  auto& record = tracker.record();
  std::int64_t before = 0;
  std::size_t finished = 0;
  for (std::size_t i = 0; i < batch.entries.size(); ++i) {
    const auto& e = batch.entries[i];
    if (e.is_dir) continue;  // an empty folder has no way to travel here
    record.current_file = e.relative;
    EarlyChecksum none;
    const std::string local = e.local.string();
    // Only the first offer tells the caller; made here, not in the co_await expression (GCC
    // 12 destroys a temporary made there twice).
    OfferSentCallback told;
    if (finished == 0) told = offer_sent;
    const BatchPosition position{before, batch.total_size};
    auto body = _send_body(socket, device, local, progress_callback, told, none, agreed, tracker,
                           step, position);
    Outcome outcome = co_await std::move(body);
    record.files_finished = ++finished;
    before += e.size;
    if (outcome.reason == Reason::declined) {
      record.failed_files.push_back({i, outcome});
      tracker.report();
      continue;  // each file is asked on its own: a no to one is not a no to the rest
    }
    if (!outcome) co_return outcome;
    tracker.progress(before, batch.total_size);
  }
  record.current_file.clear();
  co_return outcome_with_failures(record);
}

}  // namespace lumvex
