#include "core/storage/checksum.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

#include "core/net/async_util.h"
#include "core/support/crypto.h"
#include "core/support/errors.h"
#include "core/support/file_handles.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace lumvex {

namespace {

// Reads of a file being hashed: big enough that the calls cost nothing beside the hash.
constexpr std::size_t READ_BLOCK = 65536;

// The digest of everything `file` holds from where it stands, read in blocks of `block`'s
// size.
std::string hash_whole(std::FILE* file, std::vector<char>& block, const fs::path& path,
                       DigestKind kind) {
  Digest hash(kind);
  for (;;) {
    const std::size_t n = std::fread(block.data(), 1, block.size(), file);
    if (n == 0) {
      if (std::ferror(file)) throw_file_error(errno, "Cannot read", path);
      return hash.hex_digest();
    }
    hash.update(block.data(), n);
  }
}

#ifndef _WIN32
// Files at least this large are hashed with the read overlapped (below); for smaller ones
// a second thread costs more than it saves.
constexpr std::uintmax_t OVERLAPPED_HASH_MIN = 8u << 20;

// Two stages: a reader thread copies the file out of the page cache into a small ring of
// blocks while this thread hashes the blocks before them. The kernel's copy costs about a
// fifth of SHA-256's time; overlapped, the checksum runs at nearly the hash's own speed. The
// ring (4 x 128 KiB) stays in the second-level cache between the copy and the hash.
std::string hash_overlapped(int fd, const fs::path& path, DigestKind kind) {
  constexpr std::size_t BLOCK = 128 * 1024;
  constexpr std::size_t SLOTS = 4;
  std::vector<char> ring(BLOCK * SLOTS);
  std::array<ssize_t, SLOTS> lengths{};
  std::atomic<std::size_t> filled{0}, hashed{0};
  std::atomic<bool> abandon{false};
  int read_error = 0;

  // Brief yields first: each side's wait is shorter than a sleep and wake-up would take.
  auto wait_while = [](std::atomic<std::size_t>& counter, auto&& blocked) {
    for (int spins = 0;; ++spins) {
      std::size_t seen = counter.load(std::memory_order_acquire);
      if (!blocked(seen)) return;
      if (spins < 4096)
        std::this_thread::yield();
      else
        counter.wait(seen, std::memory_order_acquire);
    }
  };

  std::thread reader([&] {
    for (std::size_t next = 0;; ++next) {
      wait_while(hashed, [&](std::size_t done) { return next - done >= SLOTS && !abandon.load(); });
      if (abandon.load()) return;
      ssize_t n;
      do {
        n = ::read(fd, ring.data() + (next % SLOTS) * BLOCK, BLOCK);
      } while (n < 0 && errno == EINTR);
      if (n < 0) read_error = errno;
      lengths[next % SLOTS] = n;
      filled.store(next + 1, std::memory_order_release);
      filled.notify_one();
      if (n <= 0) return;
    }
  });

  Digest hash(kind);
  try {
    for (std::size_t next = 0;; ++next) {
      wait_while(filled, [&](std::size_t ready) { return ready == next; });
      const ssize_t n = lengths[next % SLOTS];
      if (n <= 0) break;
      hash.update(ring.data() + (next % SLOTS) * BLOCK, static_cast<std::size_t>(n));
      hashed.store(next + 1, std::memory_order_release);
      hashed.notify_one();
    }
  } catch (...) {
    abandon = true;
    hashed.fetch_add(SLOTS, std::memory_order_release);
    hashed.notify_one();
    reader.join();
    throw;
  }
  reader.join();
  if (read_error) throw_file_error(read_error, "Cannot read", path);
  return hash.hex_digest();
}
#endif

}  // namespace

std::string calculate_checksum_blocking(const fs::path& path, DigestKind kind) {
#ifndef _WIN32
  {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw_file_error(errno, "Cannot open", path);
    struct stat st {};
    if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uintmax_t>(st.st_size) >= OVERLAPPED_HASH_MIN) {
      ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
      return hash_overlapped(file.get(), path, kind);
    }
  }
#endif
  // 128 KiB reads: few system calls, and the block stays in cache between read and hash.
  std::vector<char> block(128 * 1024);
  return hash_whole(open_for_reading(path).get(), block, path, kind);
}

asio::awaitable<std::string> calculate_checksum(const fs::path& path, DigestKind kind) {
  // The task is made in its own statement: GCC 12 destroys a by-value argument created
  // inside a co_await expression twice.
  auto task = run_blocking([path, kind] { return calculate_checksum_blocking(path, kind); });
  co_return co_await std::move(task);
}

std::optional<FileIdentity> identity_of(const fs::path& path) {
#ifndef _WIN32
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::int64_t>(st.st_size);
  id.modified_ns = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.changed_ns = std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return id;
#else
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  auto modified = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  FileIdentity id;
  id.size = static_cast<std::int64_t>(size);
  id.modified_ns = modified.time_since_epoch().count();
  // No inode or change time to tell a rewrite from the original: nothing is remembered.
  id.changed_ns = -1;
  return id;
#endif
}

std::optional<std::string> ChecksumCache::find(const FileIdentity& identity,
                                               DigestKind kind) const {
  std::lock_guard lock(mutex_);
  auto it = digests_.find({identity, kind});
  if (it == digests_.end()) return std::nullopt;
  return it->second;
}

void ChecksumCache::remember(const FileIdentity& before, const fs::path& path, DigestKind kind,
                             const std::string& digest) {
  if (before.changed_ns < 0) return;
  auto after = identity_of(path);
  if (!after || *after != before) return;
  const auto settle_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(settle_).count();
  std::lock_guard lock(mutex_);
  const auto now_ns = now_();
  if (now_ns - before.changed_ns < settle_ns || now_ns - before.modified_ns < settle_ns) return;
  // Full: start over rather than keep bookkeeping for an order of use.
  if (digests_.size() >= capacity_) digests_.clear();
  digests_[{before, kind}] = digest;
}

std::int64_t ChecksumCache::system_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void ChecksumCache::set_clock(Clock now) {
  std::lock_guard lock(mutex_);
  now_ = std::move(now);
}

void ChecksumCache::clear() {
  std::lock_guard lock(mutex_);
  digests_.clear();
}

ChecksumCache& checksum_cache() {
  static ChecksumCache cache;
  return cache;
}

asio::awaitable<std::string> whole_file_checksum(const fs::path& path, DigestKind kind) {
  if (auto digest = small_file_checksum(path, kind)) co_return *digest;
  const auto before = identity_of(path);
  if (before) {
    if (auto known = checksum_cache().find(*before, kind)) co_return *known;
  }
  std::string digest = co_await calculate_checksum(path, kind);
  if (before) checksum_cache().remember(*before, path, kind, digest);
  co_return digest;
}

std::optional<std::string> small_file_checksum(const fs::path& path, DigestKind kind) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) throw FileError(ec, "Cannot open '" + path.string() + "'");
  if (size > INLINE_CHECKSUM_LIMIT) return std::nullopt;
  const auto before = identity_of(path);
  if (before) {
    if (auto known = checksum_cache().find(*before, kind)) return known;
  }
  // One reused block: a fresh large buffer per small file costs more than its hashing.
  static thread_local std::vector<char> block(READ_BLOCK);
  std::string digest = hash_whole(open_for_reading(path).get(), block, path, kind);
  if (before) checksum_cache().remember(*before, path, kind, digest);
  return digest;
}

}  // namespace lumvex
