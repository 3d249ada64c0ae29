#pragma once
// Shared fixtures for the core tests: a throw-away HOME, a loopback socket pair, and
// Python's json module as an independent oracle for the text forms.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace lumvex::test {

namespace fs = std::filesystem;

// Points HOME at a fresh temporary folder for the life of the object.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (fs::temp_directory_path() / "lumvex-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    ::setenv("HOME", old_home_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  std::string old_home_;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// n bytes that differ from block to block, so a misplaced block shows.
inline std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  unsigned x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// Runs a Python snippet with `input` on stdin and returns its stdout.
inline std::string python(const std::string& code, const std::string& input) {
  fs::path in = fs::temp_directory_path() / ("lumvex-py-in-" + std::to_string(::getpid()));
  fs::path script = fs::temp_directory_path() / ("lumvex-py-" + std::to_string(::getpid()) + ".py");
  write_file(in, input);
  write_file(script, code);
  std::string cmd = "python3 " + script.string() + " < " + in.string();
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  fs::remove(in);
  fs::remove(script);
  return out;
}

// Two connected loopback sockets on one io_context.
struct SocketPair {
  asio::io_context io;
  asio::ip::tcp::socket a{io};
  asio::ip::tcp::socket b{io};
  SocketPair() {
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    a.connect(acc.local_endpoint());
    acc.accept(b);
  }
  // Runs the coroutine to completion and returns its result (rethrows its error).
  template <typename Awaitable>
  auto run(Awaitable aw) {
    auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
    io.restart();
    io.run();
    return fut.get();
  }
};

}  // namespace lumvex::test
