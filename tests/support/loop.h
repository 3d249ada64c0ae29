#pragma once
// Running work on a network loop from a test, and waiting for it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "core/net/async_util.h"
#include "core/net/network_loop.h"
#include "core/support/asio.h"

namespace lumvex::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a coroutine on the loop and waits for its result (at most `limit`); rethrows its
// error. Run two sides of an exchange at once with `a() && b()` (awaitable_operators).
template <typename T>
T run_on(NetworkLoop& loop, asio::awaitable<T> op, std::chrono::seconds limit = 20s) {
  auto future = asio::co_spawn(loop.context(), std::move(op), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "operation did not finish";
    std::abort();  // a stuck operation would hang the whole run
  }
  return future.get();
}

// Runs `body` on the loop's thread and waits for it: for objects that live on the loop.
template <typename F>
void on_loop(NetworkLoop& loop, F body) {
  run_on(loop, [](F run) -> asio::awaitable<void> {
    run();
    co_return;
  }(std::move(body)));
}

// Waits until every job handed to the blocking pool before this call has returned. A
// NetworkLoop does this itself when destroyed; a test calls it where a worker's job must be
// over before it goes on.
inline void quiesce_blocking_pool() {
  settle_blocking_pool();
}

// Waits up to 5 s for `condition` (set by another thread) to hold.
template <typename F>
bool eventually(F condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

}  // namespace lumvex::test
