/*
 * Lets the copies of one Answer share a state, through which the first reply is delivered and the
 * asker can withdraw the question.
 */
#include "core/transfer/server/answer_state.h"
#include "core/api/values.h"

namespace lumvex {

void Answer::operator()(bool yes) const {
  if (state_) state_->answer(yes);
}

Answer Answer::to(std::function<void(bool)> deliver, TransferId transfer) {
  return Answer(std::make_shared<State>(std::move(deliver), transfer));
}

void Answer::withdraw(const Handle& question) {
  if (auto state = question.lock()) state->withdraw();
}

TransferId Answer::transfer_id() const {
  return state_ ? state_->transfer_id : 0;
}

void Answer::on_withdrawn(std::function<void()> then) const {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  if (state_->withdrawn) {
    // Unlocked first because the callback may call back into this Answer, and the mutex is not
    // recursive.
    lock.unlock();
    if (then) then();
    return;
  }
  state_->then = std::move(then);
}

bool Answer::withdrawn() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->withdrawn;
}

}  // namespace lumvex
