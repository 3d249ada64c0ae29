#pragma once
// Which thread may call what. The program has three: the GUI thread, the network loop's
// thread and Avahi's poll thread. Each class says in its header which one calls it, and
// these checks hold it to that in debug builds and in test builds (LUMVEX_THREAD_CHECKS);
// a violation aborts with the function's name.
#include <source_location>

namespace lumvex {

#if !defined(NDEBUG) || defined(LUMVEX_THREAD_CHECKS)
inline constexpr bool THREAD_CHECKS = true;
#else
inline constexpr bool THREAD_CHECKS = false;
#endif

// True on the thread that runs a NetworkLoop (set by run_async_loop).
bool on_network_loop();

[[noreturn]] void thread_check_failed(const char* expected, const std::source_location& where);

// The caller runs on a network loop's thread.
inline void assert_in_loop(const std::source_location& where = std::source_location::current()) {
  if constexpr (THREAD_CHECKS) {
    if (!on_network_loop()) thread_check_failed("the network loop", where);
  }
}

// The caller does not run on the network loop: it may block, or wait for the loop.
inline void assert_off_loop(const std::source_location& where = std::source_location::current()) {
  if constexpr (THREAD_CHECKS) {
    if (on_network_loop()) thread_check_failed("a thread other than the network loop", where);
  }
}

}  // namespace lumvex
