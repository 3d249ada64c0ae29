/*
 * Prints whole lines to stdout or stderr; one mutex serves both streams, so lines from different
 * threads do not mix, and each is flushed at once.
 */
#include "core/api/console.h"

#include <cstdio>
#include <mutex>

namespace lumvex {

namespace {

void write_line(std::FILE* stream, const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

void console_line(const std::string& line) {
  write_line(stdout, line);
}

void error_line(const std::string& line) {
  write_line(stderr, line);
}

}  // namespace lumvex
