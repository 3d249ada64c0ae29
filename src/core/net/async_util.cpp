#include "core/net/async_util.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace lumvex {

asio::awaitable<bool> ends_before(asio::awaitable<void> op, asio::awaitable<void> watch) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, e0, e1] = co_await asio::experimental::make_parallel_group(
                             asio::co_spawn(ex, std::move(op), asio::deferred),
                             asio::co_spawn(ex, std::move(watch), asio::deferred))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (e0) std::rethrow_exception(e0);
    co_return true;
  }
  // A watch that failed was cut off with its socket (a stall limit, a cancel): the failure
  // `op` met at the same time says more about what happened.
  if (e1) std::rethrow_exception(e0 ? e0 : e1);
  // The watch woke for the same event that failed `op` (a reset wakes both, and the first
  // call to see it takes the error with it): `op`'s error is the only trace left of it.
  if (e0) {
    try {
      std::rethrow_exception(e0);
    } catch (const system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
    }
  }
  co_return false;
}

asio::awaitable<void> both(asio::awaitable<void> a, asio::awaitable<void> b) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, e0, e1] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(a), asio::deferred),
          asio::co_spawn(ex, std::move(b), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  const std::exception_ptr errors[] = {e0, e1};
  for (std::size_t i : order)
    if (errors[i]) std::rethrow_exception(errors[i]);
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool* pool = new asio::thread_pool(BLOCKING_POOL_THREADS);
  return *pool;
}

void settle_blocking_pool(std::chrono::milliseconds limit) {
  constexpr int WORKERS = BLOCKING_POOL_THREADS;
  struct Barrier {
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
  };
  auto barrier = std::make_shared<Barrier>();
  for (int i = 0; i < WORKERS; ++i) {
    asio::post(blocking_pool(), [barrier, limit] {
      std::unique_lock lock(barrier->mutex);
      ++barrier->arrived;
      barrier->cv.notify_all();
      // Held until every worker is here: then none is still busy with an earlier job.
      barrier->cv.wait_for(lock, limit, [&] { return barrier->arrived >= WORKERS; });
    });
  }
  std::unique_lock lock(barrier->mutex);
  barrier->cv.wait_for(lock, limit, [&] { return barrier->arrived >= WORKERS; });
}

}  // namespace lumvex
