#pragma once
// Small coroutine tools for the network loop: deadlines, values handed in from other
// threads, and blocking work moved off the loop.
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "core/support/asio.h"

namespace lumvex {

struct TimeoutError : std::runtime_error {
  explicit TimeoutError(const std::string& what = "timed out") : std::runtime_error(what) {}
};

// Runs `op`; when `limit` elapses first, cancels it and throws TimeoutError. Unlike
// asio's `||`, an error of `op` surfaces at once instead of waiting for the timer.
template <typename T>
asio::awaitable<T> with_timeout(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  if constexpr (std::is_void_v<T>) {
    auto [order, e0, e1] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, std::move(op), asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)e1;
    if (order[0] == 1) throw TimeoutError();
    if (e0) std::rethrow_exception(e0);
  } else {
    auto [order, e0, r0, e1] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, std::move(op), asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)e1;
    if (order[0] == 1) throw TimeoutError();
    if (e0) std::rethrow_exception(e0);
    co_return std::move(r0);
  }
}

// Runs `op` and `watch` together; whichever ends first cancels the other, and both have
// ended when this returns. True when `op` ended first (its error, if any, is thrown here);
// false when `watch` did. When `op` failed too, other than by the cancel, its error is
// thrown instead: the event that woke the watch is what failed it.
asio::awaitable<bool> ends_before(asio::awaitable<void> op, asio::awaitable<void> watch);

// Runs both to their end, unless one fails: then the other is cancelled and the first
// failure goes on.
asio::awaitable<void> both(asio::awaitable<void> a, asio::awaitable<void> b);

// `op` with its value dropped, for ends_before.
template <typename T>
asio::awaitable<void> ignoring_result(asio::awaitable<T> op) {
  (void)co_await std::move(op);
}

// `op` with its value kept in `out`, for ends_before.
template <typename T>
asio::awaitable<void> storing_result(asio::awaitable<T> op, T& out) {
  out = co_await std::move(op);
}

// Shared pool for blocking file work (whole-file checksums, the hash and write stages of
// a receive). Never destroyed: ending the process must not wait for a checksum in progress.
// Four threads: a receive keeps two busy, and a checksum of a large file must not hold up
// another transfer's stages.
constexpr int BLOCKING_POOL_THREADS = 4;
asio::thread_pool& blocking_pool();
// Waits, at most `limit`, until every job handed to the blocking pool before this call has
// returned. A worker that finished a job still posts its result to the loop that waits for
// it: a loop destroyed meanwhile would be touched after its end. Any thread but a worker's.
void settle_blocking_pool(std::chrono::milliseconds limit = std::chrono::seconds(5));

// Runs `fn` on the blocking pool and resumes the caller on its own executor.
template <typename F>
auto run_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // Each piece in its own statement: GCC 12 destroys temporaries with captures that are
  // created inside a co_await expression twice.
  auto body = [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); };
  auto task = asio::co_spawn(blocking_pool().get_executor(), std::move(body), asio::use_awaitable);
  co_return co_await std::move(task);
}

// A value produced once, from any thread, and awaited on the executor it was made for.
// set() after the value is taken, or twice, is harmless.
template <typename T>
class AsyncValue : public std::enable_shared_from_this<AsyncValue<T>> {
 public:
  static std::shared_ptr<AsyncValue> create(const asio::any_io_executor& ex) {
    return std::shared_ptr<AsyncValue>(new AsyncValue(ex));
  }

  void set(T value) {
    asio::post(timer_.get_executor(),
               [self = this->shared_from_this(), v = std::move(value)]() mutable {
                 if (self->value_) return;
                 self->value_ = std::move(v);
                 self->timer_.cancel();
               });
  }

  // Waits until set() delivered a value. Cancellation of the caller ends the wait with
  // an operation_aborted error.
  asio::awaitable<T> wait() {
    while (!value_) {
      error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (value_) break;
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none)
        throw system_error(asio::error::operation_aborted);
    }
    co_return *value_;
  }

  bool ready() const { return value_.has_value(); }

 private:
  explicit AsyncValue(const asio::any_io_executor& ex)
      : timer_(ex, std::chrono::steady_clock::time_point::max()) {}
  asio::steady_timer timer_;
  std::optional<T> value_;
};

}  // namespace lumvex
