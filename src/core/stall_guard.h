#pragma once
// The no-progress deadline shared by frame writes (protocol.cpp) and chunk streams
// (file_stream.cpp). Not a public API.
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "async_util.h"

namespace lumvex {

// Gives up a stream that stopped moving: when `limit` passes without progress(), the
// socket's pending operations are cancelled, and rethrow() turns the error they end with
// into a TimeoutError. Lives on the socket's executor, like the stream it watches.
class StallGuard {
  using Clock = std::chrono::steady_clock;

 public:
  StallGuard(asio::ip::tcp::socket& socket, std::chrono::milliseconds limit);
  ~StallGuard();
  StallGuard(const StallGuard&) = delete;
  StallGuard& operator=(const StallGuard&) = delete;

  // Called for every block that moved: costs a clock read, no timer work.
  void progress() { state_->last = Clock::now(); }
  bool expired() const { return state_->expired; }
  TimeoutError error() const;
  // In a catch block: the guard's own error when it ended the stream, else the caught one.
  [[noreturn]] void rethrow() const {
    if (expired()) throw error();
    throw;
  }

 private:
  struct State {
    State(asio::ip::tcp::socket& s, std::chrono::milliseconds l)
        : socket(&s), timer(s.get_executor()), limit(l), last(Clock::now()) {}
    asio::ip::tcp::socket* socket;
    asio::steady_timer timer;
    std::chrono::milliseconds limit;
    Clock::time_point last;
    bool expired = false;
  };
  static void arm(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace lumvex
