/*
 * Runs the deadline on a State shared with the timer's handler, so it can outlive the guard.
 * Expiry is recorded before the socket is cancelled, so the failing operation finds it set.
 */
#include "stall_guard.h"

#include <string>
#include <system_error>

namespace lumvex {

StallGuard::StallGuard(asio::ip::tcp::socket& socket, std::chrono::milliseconds limit)
    : state_(std::make_shared<State>(socket, limit)) {
  arm(state_);
}

StallGuard::~StallGuard() {
  // Cancelling cannot recall a handler already queued; the null socket makes it return.
  state_->socket = nullptr;
  state_->timer.cancel();
}

TimeoutError StallGuard::error() const {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(state_->limit).count();
  return TimeoutError(seconds > 0 ? "no data moved for " + std::to_string(seconds) + " s"
                                  : std::string("no data moved"));
}

// One timer per stream, moved on only when it fires: progress itself costs a clock read.
void StallGuard::arm(const std::shared_ptr<State>& state) {
  state->timer.expires_at(state->last + state->limit);
  state->timer.async_wait([state](std::error_code ec) {
    if (ec || !state->socket) return;
    // With a 60 s limit and progress at 50 s, the firing at 60 s waits again until 110 s.
    if (Clock::now() < state->last + state->limit) return arm(state);
    state->expired = true;
    std::error_code ignored;
    state->socket->cancel(ignored);
  });
}

}  // namespace lumvex
