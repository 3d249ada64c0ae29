/*
 * Watches a socket with a repeating timer and cancels its pending operations once a whole window
 * has moved too few bytes. The constructor arms the timer, and each firing samples the running
 * byte count and arms it again until the stream expires or the guard is destroyed.
 */
#include "core/net/stall_guard.h"

#include <algorithm>
#include <string>
#include <system_error>

namespace lumvex {

StallGuard::StallGuard(asio::ip::tcp::socket& socket, std::chrono::milliseconds window,
                       std::size_t min_rate)
    : state_(std::make_shared<State>(socket, window, min_rate)) {
  arm(state_);
}

StallGuard::~StallGuard() {
  // A pending handler still shares the state after the guard is gone; the null socket makes it
  // return even if cancel() comes too late.
  state_->socket = nullptr;
  state_->timer.cancel();
}

TimeoutError StallGuard::error() const {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(state_->window).count();
  const std::string span = seconds > 0 ? " for " + std::to_string(seconds) + " s" : "";
  if (state_->in_window == 0) return TimeoutError("no data moved" + span);
  return TimeoutError("only " + std::to_string(state_->in_window) + " bytes moved" + span);
}

// One timer per stream, a few steps per window: progress itself costs an addition.
void StallGuard::arm(const std::shared_ptr<State>& state) {
  state->timer.expires_after(std::max(state->window / TICKS, std::chrono::milliseconds(1)));
  state->timer.async_wait([state](error_code ec) {
    if (ec || !state->socket) return;
    std::rotate(state->seen.begin(), state->seen.begin() + 1, state->seen.end());
    state->seen.back() = state->moved;
    if (++state->steps >= TICKS) {
      // seen.front() is the count a whole window ago (0 at the start of the stream).
      const std::size_t in_window = state->moved - state->seen.front();
      // With 1024 bytes a second over 60000 ms, 61440 bytes are needed; the floor of 1 makes an
      // idle window fail at any rate.
      const auto needed = static_cast<std::size_t>(std::max<long long>(
          1, static_cast<long long>(state->min_rate) * state->window.count() / 1000));
      if (in_window < needed) {
        state->in_window = in_window;
        state->expired = true;
        error_code ignored;
        state->socket->cancel(ignored);
        return;
      }
    }
    arm(state);
  });
}

}  // namespace lumvex
