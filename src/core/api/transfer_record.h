#pragma once
// What the desktop side learns about a transfer: how an operation ended (Outcome, with the
// reason in words a person can act on) and the running record of each send, receive,
// download and served download (TransferRecord). Plain values, copied across threads.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumvex {

using TransferId = std::uint64_t;

// Why a transfer did not finish. `none` is success.
enum class Reason {
  none,
  declined,           // the other side said no; detail: its reason when it gave more than no
  no_answer,          // a wait ran out; detail: how long it was ("60 s")
  unreachable,        // no connection; detail: "connection refused", "timed out", "name not found"
  connection_lost,    // the connection broke mid-way; detail: how
  checksum_mismatch,  // the data arrived damaged
  cannot_read,        // the local file could not be read; detail: the system's reason
  cannot_write,       // the downloads folder could not be written; detail: the system's reason
  disk_full,          // no space left where the file was being written
  cancelled_by_you,
  cancelled_by_peer,
  access_denied,     // the other side refused to be browsed
  not_found,         // the other side has no such file or folder
  peer_failed,       // the other side reported a failure of its own; detail: its words
  unexpected_reply,  // what the other side sent failed this side's own checks; detail: which
  stopped_waiting,   // the sender left while this side was still asking its user
  identity_changed,  // the other side's certificate does not match its pin, or it stopped
                     // encrypting after it once did: refused before anything moved
  identity_refused,  // the other side pinned another identity for this device
  failed,            // anything else; detail: the error's description
};

// How one transfer or request ended. Converts to true only on success.
struct Outcome {
  Reason reason = Reason::none;
  std::string detail;

  bool ok() const { return reason == Reason::none; }
  explicit operator bool() const { return ok(); }
  bool cancelled() const {
    return reason == Reason::cancelled_by_you || reason == Reason::cancelled_by_peer ||
           reason == Reason::stopped_waiting;
  }
  // Something the user would want to look at (damage, disks, lost connections), as opposed
  // to the other side's choice or a device that is simply away.
  bool serious() const;

  static Outcome success() { return {}; }
  static Outcome because(Reason reason, std::string detail = {}) {
    return {reason, std::move(detail)};
  }
};

// The words for an outcome that did not succeed, as they follow "Failed to send x: ".
// `peer` is the other device's name, `file` the file's name, `upload` whether this side
// sent the data. Examples: "Bob declined", "Bob did not answer within 60 s",
// "Bob cannot be reached (connection refused)", "Bob cancelled receiving report.pdf".
std::string describe(const Outcome& outcome, const std::string& peer, const std::string& file,
                     bool upload);

enum class TransferDirection {
  send,      // this side offered a file
  receive,   // another device offered one to this side
  download,  // this side fetched a file from another device
  upload,    // another device fetched a file from this side
};

// True when this side sends the data.
inline bool is_upload(TransferDirection d) {
  return d == TransferDirection::send || d == TransferDirection::upload;
}

enum class TransferState {
  asking,        // this side's user is being asked whether to accept
  waiting,       // connecting, preparing, or waiting for the other side to answer
  transferring,  // data is moving
  verifying,     // all data moved; checksums and the final name are being settled
  // A send that failed in a way time may mend and waits to be tried again under the same
  // id: at `retry_at`, or, without one, when the user says so (a send left waiting when
  // lumvex last quit). Its outcome is the last try's.
  retrying,
  done,
  declined,
  failed,
  cancelled,
};

inline bool is_finished(TransferState s) {
  return s == TransferState::done || s == TransferState::declined || s == TransferState::failed ||
         s == TransferState::cancelled;
}

// The state a finished transfer takes for an outcome.
TransferState final_state(const Outcome& outcome);

// What the user is told when a device's identity no longer matches what was pinned.
std::string identity_changed_text(const std::string& name);

// One entry of a batch: a file, or a folder that has no files of its own.
struct BatchEntry {
  std::string name;  // relative path, "/" between components: "Photos/2024/a.jpg"
  std::int64_t size = 0;
  bool is_dir = false;
};
// A batch's entries in the order its files travel. Never changes once made, so every copy
// of a record shares one list however many files it holds.
using BatchList = std::vector<BatchEntry>;

// A file of a batch that did not arrive, and why.
struct FileFailure {
  std::size_t index = 0;  // into the BatchList
  Outcome outcome;
};

// A received file of a batch that landed under another name than the one it was sent
// under, because that name was taken: "report_1.pdf" for "report.pdf".
struct SavedName {
  std::size_t index = 0;  // into the BatchList
  std::string name;       // the file's own name as saved, no folders
};

// What a receiving user is asked about a batch: enough for one sentence, not the whole list.
struct BatchQuestion {
  std::size_t files = 0;
  std::size_t folders = 0;  // top entries that are folders
  std::int64_t total_size = 0;
  std::vector<std::string> first_names;  // the first few files' own names, no folders
};

// "12 files (340.2 MB): a.jpg, b.jpg, c.jpg and 9 more"; "1 file (2.0 KB): a.jpg".
std::string batch_summary(const BatchQuestion& question);

// One transfer as the desktop side shows it. Sent whole on every change.
struct TransferRecord {
  TransferId id = 0;
  TransferDirection direction = TransferDirection::send;
  std::string peer_name;
  std::string peer_address;  // the address used or seen, "host" or "ip"
  std::string peer_id;       // the other device's id when known (sends and downloads)
  int peer_port = 0;         // the other device's port (sends and downloads)
  std::string file_name;     // the file's own name, no folders
  // This side's file: the file sent, or where a received or downloaded file was saved
  // (empty until it is whole and verified under its final name).
  std::string local_path;
  std::string remote_path;  // the file's path on the other device (downloads)
  std::int64_t size = 0;
  std::int64_t bytes_done = 0;
  double rate = 0;  // bytes per second, smoothed; 0 when not moving
  TransferState state = TransferState::waiting;
  Outcome outcome;  // meaningful once finished
  // A send whose offer is out: the receiver is deciding whether to take it.
  bool offered = false;
  std::chrono::steady_clock::time_point started{};
  // Whether its connection runs inside TLS; nothing until the greeting told.
  std::optional<bool> encrypted;
  // A receive that stopped part-way and keeps what arrived, hidden, for its sender to go on
  // from there when it sends again (within a day): the bytes kept. 0: nothing is kept.
  std::int64_t kept_bytes = 0;

  // ---- batches: several files and folders in one transfer ----
  // Its entries; null for a transfer of one file. `file_name` then names the batch as a
  // whole: its one top folder ("Photos") or "12 files". `size` and `bytes_done` count the
  // whole batch; `local_path` is the top folder, or the downloads folder for loose files.
  std::shared_ptr<const BatchList> batch;
  std::size_t files_total = 1;     // files, not folders
  std::size_t files_finished = 0;  // files that have their answer, in the batch's order
  std::vector<FileFailure> failed_files;
  // Received files saved under another name, in the batch's order.
  std::vector<SavedName> saved_names;
  std::string current_file;  // the relative path of the file moving now

  bool is_batch() const { return batch != nullptr; }
  bool finished() const { return is_finished(state); }
  bool upload() const { return is_upload(direction); }
  // The files of a received batch that arrived whole and verified and stay, however the
  // batch ended.
  std::size_t files_kept() const {
    if (upload() || !is_batch() || files_finished < failed_files.size()) return 0;
    return files_finished - failed_files.size();
  }
  // describe() of this record's outcome.
  std::string reason_text() const;
  // Seconds left at the current rate, or nothing when that cannot be told.
  std::optional<std::int64_t> seconds_left() const;

  // ---- sends that try again by themselves ----
  // The try this is, or the one that comes next while `retrying`, counting from 1.
  int attempt = 1;
  // When the next try starts, while `retrying`; nothing: when the user says so.
  std::optional<std::chrono::steady_clock::time_point> retry_at;
};

// Whether a send that ended so is worth trying again by itself: the connection broke, the
// device was away, or a wait ran out that was not the receiver's user deciding on the offer
// (someone who did not answer is not asked again and again). Declines, refusals, damage,
// cancels, identity problems and local file errors are for a person to look at.
bool worth_retrying(const TransferRecord& finished);

// A new record of a transfer with a peer: its id, direction, the peer as
// far as it is known, and the file's name.
TransferRecord new_record(TransferId id, TransferDirection direction, std::string peer_name,
                          std::string peer_address, std::string file_name);

// The text with its first letter in upper case, to stand as a sentence of its own.
std::string capitalized(std::string text);

// Sizes for people: "512 B", "1.5 KB", "12.3 MB", "1.0 GB" (1 KB = 1024 bytes).
std::string human_size(std::int64_t bytes);

}  // namespace lumvex
