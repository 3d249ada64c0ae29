#pragma once
// Owners for the operating system's file handles. Every descriptor and every std::FILE*
// the core opens lives in one of these from the moment it exists, so that no error path,
// thrown or returned, can leak one.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace lumvex {

struct FileCloser {
  void operator()(std::FILE* file) const {
    if (file) std::fclose(file);
  }
};
// A stream closed when its owner goes. Where the result of closing matters (a file just
// written), close it by hand: std::fclose(file.release()).
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// `path` opened for reading, unbuffered: its readers read in large blocks themselves.
// Throws FileError.
FilePtr open_for_reading(const std::filesystem::path& path);

// The modification time of `path` in nanoseconds since 1970 (negative before), of a symbolic
// link itself rather than what it leads to; nothing when it cannot be read.
std::optional<std::int64_t> modification_time_ns(const std::filesystem::path& path);
// Gives `path` (a link itself, never what it leads to) that modification time; its access
// time becomes now: the file was last touched here when it arrived. False when the system
// refuses; nothing is thrown, since a time that could not be kept loses no data.
bool set_modification_time_ns(const std::filesystem::path& path, std::int64_t ns);

#ifndef _WIN32
// The same for an open file or folder.
bool set_modification_time_ns(int fd, std::int64_t ns);

// A POSIX file descriptor, closed when its owner goes. -1 holds nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over; where the result of closing matters: ::close(fd.release()).
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};
#endif

}  // namespace lumvex
