#include "core/support/file_handles.h"

#include <cerrno>
#include <limits>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include "core/support/errors.h"

namespace lumvex {

FilePtr open_for_reading(const std::filesystem::path& path) {
#ifdef _WIN32
  FilePtr file(std::fopen(path.string().c_str(), "rbN"));  // not inherited by child processes
#else
  FilePtr file(std::fopen(path.string().c_str(), "rbe"));  // close-on-exec
#endif
  if (!file) throw_file_error(errno, "Cannot open", path);
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  return file;
}

#ifndef _WIN32
namespace {

// Floor division: a time before 1970 keeps its nanoseconds within [0, 1e9), as timespec wants.
timespec timespec_of(std::int64_t ns) {
  constexpr std::int64_t BILLION = 1000000000;
  std::int64_t seconds = ns / BILLION;
  std::int64_t rest = ns % BILLION;
  if (rest < 0) {
    rest += BILLION;
    --seconds;
  }
  timespec t{};
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = static_cast<long>(rest);
  return t;
}

}  // namespace

std::optional<std::int64_t> modification_time_ns(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  // Beyond about 292 years from 1970 the nanoseconds no longer fit: such a time stays here.
  constexpr std::int64_t LIMIT = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  if (info.st_mtim.tv_sec > LIMIT || info.st_mtim.tv_sec < -LIMIT) return std::nullopt;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

bool set_modification_time_ns(const std::filesystem::path& path, std::int64_t ns) {
  const timespec times[2] = {{0, UTIME_NOW}, timespec_of(ns)};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool set_modification_time_ns(int fd, std::int64_t ns) {
  const timespec times[2] = {{0, UTIME_NOW}, timespec_of(ns)};
  return ::futimens(fd, times) == 0;
}
#else
// Not built here: times do not travel from or to Windows yet.
std::optional<std::int64_t> modification_time_ns(const std::filesystem::path&) {
  return std::nullopt;
}

bool set_modification_time_ns(const std::filesystem::path&, std::int64_t) {
  return false;
}
#endif

}  // namespace lumvex
