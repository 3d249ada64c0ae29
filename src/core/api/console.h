#pragma once
// The one path for every line the program prints. Each line is written whole and flushed
// at once: standard output is often a pipe, and a line stuck in a buffer is lost when the
// process is killed. Safe from any thread; lines never interleave.
#include <string>

namespace lumvex {

// What the program reports as it works: transfers, discovery, start-up.
void console_line(const std::string& line);
// What went wrong, on standard error.
void error_line(const std::string& line);

}  // namespace lumvex
