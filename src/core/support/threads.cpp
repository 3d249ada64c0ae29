/*
 * Answers from a per-thread flag, initially false, whether the caller is on the network loop, and
 * aborts after reporting a failed thread check.
 */
#include "core/api/threads.h"

#include <cstdlib>
#include <string>

#include "core/api/console.h"

namespace lumvex {

namespace detail {
thread_local bool network_loop_thread = false;
}

bool on_network_loop() {
  return detail::network_loop_thread;
}

void thread_check_failed(const char* expected, const std::source_location& where) {
  error_line(std::string("Thread check failed: ") + where.function_name() + " (" +
             where.file_name() + ":" + std::to_string(where.line()) + ") must run on " + expected);
  std::abort();
}

}  // namespace lumvex
