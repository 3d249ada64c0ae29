#pragma once
// What every copy of an Answer shares: the one answer, and whether the asker withdrew the
// question. Any thread; its own mutex.
#include <functional>
#include <mutex>

#include "core/api/values.h"

namespace lumvex {

struct Answer::State {
  State(std::function<void(bool)> d, TransferId transfer)
      : deliver(std::move(d)), transfer_id(transfer) {}
  // Every copy of the Answer gone without a word: the question counts as declined.
  ~State() { answer(false); }

  void answer(bool yes) {
    std::function<void(bool)> to;
    {
      std::lock_guard lock(mutex);
      to = std::move(deliver);
      deliver = nullptr;
    }
    if (to) to(yes);
  }

  // The asker no longer waits: runs the answerer's reaction once, on the caller's thread.
  void withdraw() {
    std::function<void()> then_run;
    {
      std::lock_guard lock(mutex);
      if (withdrawn) return;
      withdrawn = true;
      then_run = std::move(then);
    }
    if (then_run) then_run();
  }

  std::function<void(bool)> deliver;
  const TransferId transfer_id;
  std::mutex mutex;  // guards the rest: the answerer and the asker are on two threads
  bool withdrawn = false;
  std::function<void()> then;
};

}  // namespace lumvex
