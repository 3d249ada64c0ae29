#pragma once
// Digests of whole files (SHA-256 as 64 lowercase hexadecimal digits, XXH3-128 as 32).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/support/asio.h"
#include "core/support/crypto.h"

namespace lumvex {

// The digest of a file, computed on a worker thread so the network loop keeps running.
asio::awaitable<std::string> calculate_checksum(const std::filesystem::path& path,
                                                DigestKind kind = DigestKind::sha256);
// The same, on the calling thread.
std::string calculate_checksum_blocking(const std::filesystem::path& path,
                                        DigestKind kind = DigestKind::sha256);

// What tells one version of a file from another without reading it: the device and inode,
// the size, and the modification and change times to the nanosecond. Restoring a file's
// modification time after a change still moves its change time.
struct FileIdentity {
  std::uint64_t device = 0, inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0, changed_ns = 0;
  auto operator<=>(const FileIdentity&) const = default;
};
// The identity of the file at `path` (links followed), or nothing when it cannot be read.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

// Checksums of unchanged files, for this process's life, of each kind apart. A file changed less than `settle`
// ago is not remembered: its times may not yet show a change made within the same clock
// tick. Any thread.
class ChecksumCache {
 public:
  // The wall clock, in nanoseconds since the epoch: the time files' times are compared with.
  using Clock = std::function<std::int64_t()>;
  static std::int64_t system_now_ns();

  explicit ChecksumCache(std::chrono::milliseconds settle = std::chrono::seconds(2),
                         std::size_t capacity = 16384, Clock now = system_now_ns)
      : settle_(settle), capacity_(capacity), now_(std::move(now)) {}
  // Another clock from now on; tests move time on instead of waiting for files to settle.
  void set_clock(Clock now);
  std::optional<std::string> find(const FileIdentity& identity, DigestKind kind) const;
  // Remembers `digest` for a file that had `before` when its hashing began and still has
  // it; nothing when the file changed meanwhile or too recently.
  void remember(const FileIdentity& before, const std::filesystem::path& path, DigestKind kind,
                const std::string& digest);
  void clear();

 private:
  std::chrono::milliseconds settle_;
  std::size_t capacity_;
  mutable std::mutex mutex_;  // guards the clock and the digests
  Clock now_;
  std::map<std::pair<FileIdentity, DigestKind>, std::string> digests_;
};
// The one the transfer code uses.
ChecksumCache& checksum_cache();

// Files up to this size are hashed on the loop itself: a hop to the worker pool and back
// costs more than hashing 1 MiB (about a millisecond), and small files are the common case.
constexpr std::uintmax_t INLINE_CHECKSUM_LIMIT = 1u << 20;
// The checksum of any file: a small one hashed here, a larger one on a worker; an unchanged
// file's from checksum_cache().
asio::awaitable<std::string> whole_file_checksum(const std::filesystem::path& path,
                                                 DigestKind kind);
// The checksum of a file up to INLINE_CHECKSUM_LIMIT, computed here; nothing for a larger
// one. Throws FileError when the file cannot be read. Uses checksum_cache() too.
std::optional<std::string> small_file_checksum(const std::filesystem::path& path,
                                               DigestKind kind);

}  // namespace lumvex
