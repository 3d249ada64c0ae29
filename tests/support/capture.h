#pragma once
// What the program prints, captured for a test to read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumvex::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Redirects fd 1 (or 2) into a pipe for the life of the object and collects the lines:
// for the tests whose behaviour is a line the program prints.
class StdoutCapture {
 public:
  explicit StdoutCapture(int fd = 1) : fd_(fd) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_ = dup(fd_);
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    dup2(fds[1], fd_);
    close(fds[1]);
    read_fd_ = fds[0];
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = read(read_fd_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        text_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
    });
  }
  ~StdoutCapture() {
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_, fd_);
    close(saved_);
    reader_.join();
    close(read_fd_);
    if (::testing::Test::HasFailure())
      std::fprintf(fd_ == 1 ? stderr : stdout, "--- captured output ---\n%s", text_.c_str());
  }
  // Every line printed so far (by any thread, before this call).
  std::vector<std::string> lines() {
    // A marker through the same pipe: once it is read, everything before it is too.
    std::fflush(stdout);
    std::string marker = "\x01sync " + std::to_string(++syncs_) + "\n";
    if (write(fd_, marker.data(), marker.size()) < 0) std::abort();
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 5s, [&] { return text_.find(marker) != std::string::npos; });
    seen_ = text_.size();
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text_.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (text_[start] != '\x01') out.push_back(text_.substr(start, nl - start));
    }
    return out;
  }
  // Waits until a whole line equal to `line` (or starting with it, when `prefix`) was printed.
  bool wait_line(const std::string& line, bool prefix = false,
                 std::chrono::milliseconds limit = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto& l : lines()) {
        if (prefix ? l.rfind(line, 0) == 0 : l == line) return true;
      }
      // Only output that came after what lines() looked at: a line that arrived between
      // that look and this wait must not be slept through.
      std::unique_lock lock(mutex_);
      if (!cv_.wait_until(lock, deadline, [&] { return text_.size() > seen_; })) return false;
    }
  }
  // Lines that mention `needle`.
  std::vector<std::string> lines_with(const std::string& needle) {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  int fd_ = 1;
  int saved_ = -1, read_fd_ = -1;
  int syncs_ = 0;
  std::size_t seen_ = 0;  // of text_, at the last lines()
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string text_;
};

// The same for standard error, where failures are printed.
struct StderrCapture : StdoutCapture {
  StderrCapture() : StdoutCapture(2) {}
};

}  // namespace lumvex::test
