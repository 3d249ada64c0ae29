#pragma once
// The network loop: one io_context run by one background thread. Other threads hand it
// work with submit()/post() and never wait for the result. The object itself is made,
// started and stopped by one owner thread (the GUI thread in the program); submit(),
// post() and stop() are safe from any thread.
#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/support/asio.h"

namespace lumvex {

// The line for a submitted task that ended in an error: "Error in {name}: {reason}".
void report_task_error(const char* name, std::exception_ptr error);

class NetworkLoop {
 public:
  NetworkLoop();
  // Stops the loop and joins its thread. The program itself never destroys its loop:
  // it ends the process without waiting (see main).
  ~NetworkLoop();
  NetworkLoop(const NetworkLoop&) = delete;
  NetworkLoop& operator=(const NetworkLoop&) = delete;

  // Starts the background thread (run_async_loop). Idempotent.
  void start();
  // Thread-safe request to stop; the loop returns after the handler it is running.
  void stop();
  bool stopped() const { return context_.stopped(); }

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }
  bool in_loop_thread() const { return std::this_thread::get_id() == thread_id_.load(); }

  // Thread-safe: spawns the coroutine made by `make_task()` on the loop. An error that
  // escapes the task is printed as one line with the task's `name`; it never vanishes.
  // `name` must outlive the task (a literal).
  template <typename F>
  void submit(const char* name, F&& make_task) {
    asio::post(context_, [this, name, f = std::forward<F>(make_task)]() mutable {
      asio::co_spawn(context_, f(), [name](std::exception_ptr error) {
        if (error) report_task_error(name, error);
      });
    });
  }

  void post(std::function<void()> fn) { asio::post(context_, std::move(fn)); }

 private:
  friend void run_async_loop(NetworkLoop& loop);
  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};
};

// Body of the loop's thread: runs the context until stop().
void run_async_loop(NetworkLoop& loop);

// Runs the coroutine made by `make_task()` on the loop and blocks the calling thread until
// it has finished, returning its result or rethrowing its error. For tools and tests; never
// call it on the loop's own thread. The task lives in the frame of a coroutine parameter
// until it ends (GCC 12 mishandles temporaries with captures inside co_await expressions).
template <typename F>
auto run_and_wait(NetworkLoop& loop, F make_task) {
  using T = typename std::invoke_result_t<F>::value_type;
  std::promise<T> done;
  auto future = done.get_future();
  loop.submit("run_and_wait", [&make_task, &done]() -> asio::awaitable<void> {
    return [](F make, std::promise<T>* result) -> asio::awaitable<void> {
      try {
        if constexpr (std::is_void_v<T>) {
          co_await make();
          result->set_value();
        } else {
          result->set_value(co_await make());
        }
      } catch (...) {
        result->set_exception(std::current_exception());
      }
    }(make_task, &done);
  });
  return future.get();
}

}  // namespace lumvex
