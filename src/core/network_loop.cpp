/*
 * Runs an io_context on one background thread; the work guard keeps run() from returning while
 * idle, so stop() is what ends it.
 */
#include "network_loop.h"

namespace lumvex {

NetworkLoop::NetworkLoop() : guard_(asio::make_work_guard(context_)) {}

NetworkLoop::~NetworkLoop() {
  stop();
  if (thread_.joinable()) {
    // A thread cannot join itself: join() would throw here.
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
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
  loop.context_.run();
}

}  // namespace lumvex
