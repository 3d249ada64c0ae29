#pragma once
// Cross-thread outcomes for a window that may be destroyed before they arrive.
#include <QPointer>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/api/values.h"

namespace lumvex {

// Lets the network loop emit a window's signals only while the window lives. The window
// detaches the guard first thing in its destructor; detaching waits for an emission under
// way, so a task never emits on a freed object. Tasks hold the guard by shared_ptr, so it
// outlives the window.
template <typename Signals>
class SignalGuard {
 public:
  explicit SignalGuard(Signals* target) : target_(target) {}

  // Runs `emit_fn(signals)` when the window still lives; returns whether it did.
  template <typename F>
  bool emit(F&& emit_fn) {
    std::lock_guard lock(mutex_);
    if (!target_) return false;
    emit_fn(target_.data());
    return true;
  }

  void detach() {
    std::lock_guard lock(mutex_);
    target_.clear();
  }

 private:
  std::mutex mutex_;
  QPointer<Signals> target_;
};

// Lets through only the reports that change what a display shows (a tenth of a percent)
// and the last one, so that a large transfer sends the GUI thread at most about a thousand
// reports however small its chunks.
class ProgressThrottle {
 public:
  bool should_report(const TransferProgress& p) {
    const std::int64_t step = p.total_bytes > 0 ? p.bytes_transferred * 1000 / p.total_bytes : 1000;
    if (step == last_step_ && p.bytes_transferred < p.total_bytes) return false;
    last_step_ = step;
    return true;
  }

 private:
  std::int64_t last_step_ = -1;
};

}  // namespace lumvex
