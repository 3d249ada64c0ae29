#pragma once
// The minimum-rate deadline shared by frame writes (protocol.cpp) and chunk streams
// (file_stream.cpp). Not a public API.
#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <system_error>

#include "core/net/async_util.h"
#include "core/support/asio.h"

namespace lumvex {

// A stream or a reply is given up when it moves less than STREAM_MIN_RATE bytes a second
// over this long: the longest wait the exchange already allows (an answer to an offer).
// Judged over the whole window, so a slow link that moves in bursts keeps going, and a
// peer that drips a byte now and then to hold the connection does not.
constexpr std::chrono::milliseconds STREAM_STALL_LIMIT{60000};
constexpr std::size_t STREAM_MIN_RATE = 1024;

// Gives up a stream that moves too little: when, over the last `window`, fewer than
// `min_rate` bytes a second moved (none at all counts too), the socket's pending operations
// are cancelled, and rethrow() turns the error they end with into a TimeoutError. The
// window is judged as a whole, so bursts with pauses between them are fine as long as the
// window's total is. Lives on the socket's executor, like the stream it watches.
class StallGuard {
  using Clock = std::chrono::steady_clock;

 public:
  StallGuard(asio::ip::tcp::socket& socket, std::chrono::milliseconds window,
             std::size_t min_rate = STREAM_MIN_RATE);
  ~StallGuard();
  StallGuard(const StallGuard&) = delete;
  StallGuard& operator=(const StallGuard&) = delete;

  // Called as bytes move: costs an addition, no timer work.
  void progress(std::size_t bytes) { state_->moved += bytes; }
  bool expired() const { return state_->expired; }
  TimeoutError error() const;
  // In a catch block: the guard's own error when it ended the stream, else the caught one.
  [[noreturn]] void rethrow() const {
    if (expired()) throw error();
    throw;
  }
  // A completion condition for asio::async_read and async_write that reports every partial
  // transfer as progress, so a large block that trickles in still counts as it comes.
  auto counting() {
    return [this, reported = std::size_t(0)](const error_code& ec,
                                             std::size_t total) mutable -> std::size_t {
      progress(total - reported);
      reported = total;
      return ec ? 0 : 65536;
    };
  }

 private:
  // The window is looked at in TICKS steps; the counts at the last TICKS + 1 steps say what
  // moved over a whole window.
  static constexpr int TICKS = 4;
  struct State {
    State(asio::ip::tcp::socket& s, std::chrono::milliseconds w, std::size_t rate)
        : socket(&s), timer(s.get_executor()), window(w), min_rate(rate) {}
    asio::ip::tcp::socket* socket;
    asio::steady_timer timer;
    std::chrono::milliseconds window;
    std::size_t min_rate;
    std::size_t moved = 0;
    std::array<std::size_t, TICKS + 1> seen{};  // `moved` at the last steps, oldest first
    int steps = 0;
    std::size_t in_window = 0;  // what moved over the window that ended the stream
    bool expired = false;
  };
  static void arm(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace lumvex
