#pragma once
// Files and bytes for tests.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace lumvex::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// n bytes that differ from block to block, and from seed to seed, so that a misplaced or
// mixed-up block shows.
inline std::string pattern_bytes(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// Runs a Python snippet with `input` on stdin and returns its stdout.
inline std::string python(const std::string& code, const std::string& input) {
  const std::string tag = std::to_string(::getpid());
  const fs::path in = fs::temp_directory_path() / ("lumvex-py-in-" + tag);
  const fs::path script = fs::temp_directory_path() / ("lumvex-py-" + tag + ".py");
  write_file(in, input);
  write_file(script, code);
  const std::string cmd = "python3 " + script.string() + " < " + in.string();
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

}  // namespace lumvex::test
