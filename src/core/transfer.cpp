#include "transfer.h"

#include <asio/error.hpp>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "crypto.h"
#include "transfer_internal.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace lumvex {

void Answer::operator()(bool yes) const {
  if (state_) state_->value->set(yes);
}

TransferService::TransferService(ConfigManager& config_manager)
    : config(config_manager), impl_(std::make_unique<Impl>()) {}

TransferService::~TransferService() = default;

int TransferService::listening_port() const {
  return impl_->shared->port.load();
}

std::string address_pair(const tcp::endpoint& endpoint) {
  return "('" + endpoint.address().to_string() + "', " + std::to_string(endpoint.port()) + ")";
}

std::string describe_error(const std::exception& error) {
  return error.what();
}

std::string describe_current_error() {
  try {
    throw;
  } catch (const std::exception& error) {
    return describe_error(error);
  } catch (...) {
    return "unknown error";
  }
}

std::string numbered_name(const std::string& name, int counter) {
  if (counter == 0) return name;
  auto dot = name.rfind('.');
  std::string stem = name, suffix;
  if (dot != std::string::npos && dot != 0 && dot != name.size() - 1) {
    stem = name.substr(0, dot);
    suffix = name.substr(dot);
  }
  return stem + "_" + std::to_string(counter) + suffix;
}

fs::path next_free_name(const fs::path& folder, const std::string& name, int& counter) {
  for (;; ++counter) {
    fs::path candidate = folder / numbered_name(name, counter);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

namespace {

// Longest name most file systems take for one component, in bytes.
constexpr std::size_t MAX_COMPONENT_BYTES = 255;

// ".{name}.lumvex-part", with the name cut (at a character boundary) where the whole would
// be longer than a file system takes.
std::string partial_name_for(const std::string& name) {
  const std::size_t room = MAX_COMPONENT_BYTES - 1 - std::char_traits<char>::length(PARTIAL_SUFFIX);
  std::string kept = name;
  if (kept.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;
    kept.resize(cut);
  }
  return "." + kept + PARTIAL_SUFFIX;
}

}  // namespace

PartialFile PartialFile::create(const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  const std::string base = partial_name_for(name);
  for (int counter = 0;; ++counter) {
    // ".report.pdf.lumvex-part", ".report.pdf_1.lumvex-part"... for receives of one name at once
    std::string candidate = base;
    if (counter > 0) candidate.insert(base.size() - std::char_traits<char>::length(PARTIAL_SUFFIX),
                                      "_" + std::to_string(counter));
    const fs::path path = folder / candidate;
    // Only a file this call created may become the object's: the object removes its file.
    PartialFile partial;
#ifndef _WIN32
    // O_EXCL: never an existing entry, nor through a symbolic link.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw FileError(errno, std::generic_category(), "Cannot create '" + path.string() + "'");
    }
    ::flock(fd, LOCK_EX | LOCK_NB);
    partial.lock_fd_ = fd;
#else
    std::FILE* f = std::fopen(path.string().c_str(), "wbx");
    if (!f) {
      if (errno == EEXIST) continue;
      throw FileError(errno, std::generic_category(), "Cannot create '" + path.string() + "'");
    }
    std::fclose(f);
#endif
    partial.path_ = path;
    return partial;
  }
}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : path_(std::move(other.path_)), lock_fd_(std::exchange(other.lock_fd_, -1)) {
  other.path_.clear();
}

PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    other.path_.clear();
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

PartialFile::~PartialFile() { discard(); }

void PartialFile::discard() {
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove(path_, ec);
    path_.clear();
  }
#ifndef _WIN32
  if (lock_fd_ >= 0) ::close(lock_fd_);
#endif
  lock_fd_ = -1;
}

std::FILE* PartialFile::open_stream() {
#ifndef _WIN32
  // A descriptor of its own for the writer: the lock stays with ours until we let go.
  int fd = ::dup(lock_fd_);
  std::FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "wb");
  if (!f && fd >= 0) ::close(fd);
#else
  std::FILE* f = std::fopen(path_.string().c_str(), "r+b");
#endif
  if (!f) throw FileError(errno, std::generic_category(), "Cannot write '" + path_.string() + "'");
  return f;
}

fs::path PartialFile::publish(const std::string& name) {
  const fs::path folder = path_.parent_path();
  int counter = 0;
  for (;; ++counter) {
    fs::path target = next_free_name(folder, name, counter);
#ifdef __linux__
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      path_.clear();
      discard();
      return target;
    }
    if (errno == EEXIST) continue;  // taken between our look and the move
    if (errno != EINVAL && errno != ENOSYS)
      throw FileError(errno, std::generic_category(), "Cannot save '" + target.string() + "'");
    // A file system without that flag: a hard link fails on an existing name just the same.
#endif
#ifndef _WIN32
    if (::link(path_.c_str(), target.c_str()) == 0) {
      ::unlink(path_.c_str());
      path_.clear();
      discard();
      return target;
    }
    if (errno == EEXIST) continue;
    throw FileError(errno, std::generic_category(), "Cannot save '" + target.string() + "'");
#else
    if (::MoveFileExW(path_.wstring().c_str(), target.wstring().c_str(), 0)) {
      path_.clear();
      discard();
      return target;
    }
    if (::GetLastError() == ERROR_ALREADY_EXISTS || ::GetLastError() == ERROR_FILE_EXISTS)
      continue;
    throw FileError(EIO, std::generic_category(), "Cannot save '" + target.string() + "'");
#endif
  }
}

void remove_stale_partials(const fs::path& folder) {
  // A receive in progress holds the lock on its partial file; a killed process holds nothing.
  remove_unheld_files(folder, [](const std::string& name) { return is_partial_name(name); });
}

asio::awaitable<std::pair<PartialFile, std::string>> receive_partial(
    tcp::socket& socket, const fs::path& folder, const std::string& name, std::int64_t size,
    ChunkProgress progress, std::chrono::milliseconds stall_limit) {
  PartialFile partial = PartialFile::create(folder, name);
  std::FILE* stream = partial.open_stream();
  // On any failure `partial` removes its file as the error leaves this frame.
  std::string digest =
      co_await receive_into_file(socket, stream, partial.path(), size, progress, stall_limit);
  co_return std::pair{std::move(partial), std::move(digest)};
}

asio::awaitable<std::string> whole_file_checksum(const fs::path& path) {
  if (auto digest = small_file_checksum(path)) co_return *digest;
  co_return co_await calculate_checksum(path);
}

std::optional<std::string> small_file_checksum(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) throw std::system_error(ec, "Cannot open '" + path.string() + "'");
  if (size > INLINE_CHECKSUM_LIMIT) return std::nullopt;
  // One reused block: a fresh large buffer per small file costs more than its hashing.
  static thread_local std::vector<char> block(CHUNK_SIZE);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) {
    throw std::system_error(errno, std::generic_category(), "Cannot open '" + path.string() + "'");
  }
  Sha256 hash;
  std::size_t n;
  while ((n = std::fread(block.data(), 1, block.size(), file.get())) > 0)
    hash.update(block.data(), n);
  if (std::ferror(file.get())) {
    throw std::system_error(errno, std::generic_category(), "Cannot read '" + path.string() + "'");
  }
  return hash.hex_digest();
}

void set_no_delay(tcp::socket& socket) {
  // Frames and blocks go out in separate writes; without this, small exchanges stall on
  // Nagle's algorithm meeting the peer's delayed ACK.
  std::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
}

}  // namespace lumvex
