#pragma once
// What lets an interrupted transfer go on where it stopped, on both sides, kept in the
// config folder ("resume/") so that it outlives the process:
//  - a receiver keeps, per transfer, where its hidden partial file lies, how many bytes of
//    it count, the digest's state over exactly those bytes and a fast check of them as they
//    arrived, and who sent them;
//  - a sender keeps, per set of files sent to a device, the transfer's resume id, what its
//    files were (inode, size, times) and digest states at points of each file.
// Records live for a day. A damaged record counts as none. Blocking file work: callers on
// the network loop run it on a worker. Any thread; one lock per store.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/storage/checksum.h"

namespace lumvex {

// How long either side keeps what a resume needs.
constexpr std::chrono::hours RESUME_KEPT_FOR{24};

// A resume id: 128 random bits as 32 lowercase hex digits.
std::string new_resume_id();
bool is_resume_id(const std::string& text);

// One file's data kept by a receiver.
struct KeptFile {
  std::string name;      // as offered: the file's name, or its relative path in a batch
  std::int64_t size = 0;
  std::string partial;   // the partial file's full path
  std::int64_t bytes = 0;  // bytes of it that count
  std::string digest_state;  // Digest::state() after those bytes (of the stream's digest)
  std::string check;       // Xxh128 of those bytes as they arrived
};

// A batch's top folder as it landed here.
struct KeptTop {
  std::string local;  // its free name in the downloads folder
  std::uint64_t device = 0, inode = 0;
};

struct KeptReceive {
  std::string resume_id;
  std::string sender_id;           // the device id its greeting gave
  std::string sender_name;         // for the user
  std::string sender_fingerprint;  // its certificate when it encrypted, else empty
  std::int64_t created_ns = 0;     // wall clock, when the transfer was first accepted
  // A batch: the digest of its entries (batch_list_digest), where it lands, its top
  // folders, the files already verified here, and the one interrupted (when any bytes of
  // it count). A single file: only `file`.
  bool batch = false;
  std::string list_digest;
  std::string downloads;
  std::map<std::string, KeptTop> tops;
  std::vector<std::string> done;
  std::size_t loose = 0;  // loose files of the batch already published
  std::optional<KeptFile> file;
  // For the user: what it is called, its size, and how much of it is here.
  std::string title;
  std::int64_t total_size = 0;
  std::int64_t kept_bytes = 0;
};

struct SentFile {
  std::string path;
  FileIdentity identity;
  // Digest::state() after so many bytes of the file, in rising order, all of one kind.
  std::vector<std::pair<std::int64_t, std::string>> states;
};

struct SentResume {
  std::string key;        // what the sends of these files to this device share
  std::string resume_id;  // what the offer carries
  std::int64_t created_ns = 0;
  std::vector<SentFile> files;
};

class ResumeStore {
 public:
  // In `folder` ("…/resume"), made when first written.
  explicit ResumeStore(std::filesystem::path folder);

  std::optional<KeptReceive> kept(const std::string& resume_id) const;
  std::vector<KeptReceive> all_kept() const;
  void keep(const KeptReceive& record);
  // Removes the record and its partial file.
  void discard(const std::string& resume_id);
  // Removes only the record: its data was published, or went with its receive.
  void forget_kept(const std::string& resume_id);
  // Discards what is older than RESUME_KEPT_FOR, on both sides.
  void expire(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  std::optional<SentResume> sent(const std::string& key) const;
  void remember(const SentResume& record);
  void forget(const std::string& key);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path _received(const std::string& resume_id) const;
  std::filesystem::path _sent(const std::string& key) const;
  std::filesystem::path folder_;
  mutable std::mutex mutex_;  // one writer of a record at a time
};

// The key of a send of `paths` to the device `device` (its id, or its address where it has
// none): the same files sent to the same device again share it.
std::string send_key(const std::string& device, const std::vector<std::string>& paths);

// A digest of a batch's entries (names, sizes, folders), so that a resumed batch is the
// same batch.
std::string batch_list_digest(const std::vector<std::pair<std::string, std::int64_t>>& files);

}  // namespace lumvex
