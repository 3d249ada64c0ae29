#include "core/net/network_loop.h"

#include "core/api/console.h"
#include "core/api/threads.h"
#include "core/net/async_util.h"
#include "core/support/errors.h"

namespace lumvex {

namespace detail {
extern thread_local bool network_loop_thread;
}

NetworkLoop::NetworkLoop() : guard_(asio::make_work_guard(context_)) {}

NetworkLoop::~NetworkLoop() {
  stop();
  // A loop is never destroyed on its own thread: that would be a handler destroying the
  // context it runs in.
  assert_off_loop();
  if (thread_.joinable()) thread_.join();
  // A worker may still be handing a result to this loop; the context must outlive that.
  settle_blocking_pool();
}

void NetworkLoop::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run_async_loop(*this); });
}

void NetworkLoop::stop() {
  context_.stop();
}

void run_async_loop(NetworkLoop& loop) {
  loop.thread_id_ = std::this_thread::get_id();
  detail::network_loop_thread = true;
  loop.context_.run();
}

void report_task_error(const char* name, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    error_line(std::string("Error in ") + name + ": " + describe_error(e));
  } catch (...) {
    error_line(std::string("Error in ") + name + ": unknown error");
  }
}

}  // namespace lumvex
