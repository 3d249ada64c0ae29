/*
 * Runs a send in a loop until it succeeds, fails for good, is cancelled or runs out of time. While
 * a try runs, the service's records come in through pass(), which forwards progress but holds a
 * finished record back in the shared Entry; send() then reports the end as final or as waiting.
 * cancel() and retry_now() reach a waiting send through the timer pointer in that Entry. It all
 * runs on the network loop, so the map has no lock.
 */
#include "core/transfer/send_retrying.h"

#include <algorithm>
#include <utility>

#include "core/api/threads.h"
#include "core/transfer/transfer.h"

namespace lumvex {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds RetryPolicy::wait_before(int attempt) const {
  if (waits.empty()) return std::chrono::milliseconds(0);
  // Try 2 takes waits[0], 5 seconds by default; try 5 takes waits[3], one minute, and so does
  // every later one.
  const auto index = static_cast<std::size_t>(std::max(attempt - 2, 0));
  return waits[std::min(index, waits.size() - 1)];
}

struct SendRetries::Entry {
  int attempt = 1;
  // The current try's latest record; once finished, held back until it is known whether
  // another try follows.
  std::optional<TransferRecord> last;
  asio::steady_timer* wait = nullptr;  // while waiting for the next try
  bool cancelled = false;
};

SendRetries::SendRetries(TransferService& service, RetryPolicy policy)
    : policy(std::move(policy)), service_(service) {}

void SendRetries::_report(const TransferRecord& record) const {
  if (report) report(record);
}

void SendRetries::pass(const TransferRecord& record) {
  assert_in_loop();
  auto it = sends_.find(record.id);
  if (it == sends_.end()) return _report(record);
  Entry& entry = *it->second;
  TransferRecord counted = record;
  counted.attempt = entry.attempt;
  entry.last = counted;
  if (!counted.finished()) _report(counted);
}

asio::awaitable<Outcome> SendRetries::send(Device device, std::vector<std::string> paths,
                                           TransferId id, int first_attempt) {
  assert_in_loop();
  auto entry = std::make_shared<Entry>();
  entry->attempt = std::max(first_attempt, 1);
  sends_[id] = entry;
  std::optional<Clock::time_point> first_failure;
  Outcome outcome;
  for (;;) {
    // Cleared so that the finished record of the previous try cannot be taken for this one's.
    entry->last.reset();
    // The task in its own statement: GCC 12 destroys a temporary made inside a co_await
    // expression twice.
    auto attempt = service_.send_paths_to_device(device, paths, {}, id);
    outcome = co_await std::move(attempt);
    // The service always reports how a send ended; should it not, the outcome stands in.
    TransferRecord finished = entry->last && entry->last->finished()
                                  ? *entry->last
                                  : new_record(id, TransferDirection::send, device.name,
                                               device.host, paths.empty() ? "" : paths.front());
    finished.outcome = outcome;
    finished.state = final_state(outcome);
    finished.attempt = entry->attempt;
    const auto now = Clock::now();
    if (!first_failure) first_failure = now;
    const auto wait = policy.wait_before(entry->attempt + 1);
    // The coming wait counts too: with the defaults, a failure 29.5 minutes after the first and a
    // wait of one minute make 30.5, over the limit of 30, so no further try starts.
    if (entry->cancelled || !worth_retrying(finished) ||
        now + wait - *first_failure > policy.give_up_after) {
      _report(finished);
      break;
    }
    ++entry->attempt;
    TransferRecord waiting = finished;
    waiting.state = TransferState::retrying;
    waiting.rate = 0;
    waiting.attempt = entry->attempt;
    waiting.retry_at = now + wait;
    _report(waiting);
    if (on_waiting) on_waiting(waiting, wait);

    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    entry->wait = &timer;
    error_code ignored;
    // Both cancel() and retry_now() end this wait early through the same timer; the error is
    // ignored, and entry->cancelled tells the two apart.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    entry->wait = nullptr;
    if (entry->cancelled) {
      outcome = Outcome::because(Reason::cancelled_by_you);
      TransferRecord stopped = waiting;
      stopped.retry_at.reset();
      stopped.outcome = outcome;
      stopped.state = final_state(outcome);
      _report(stopped);
      break;
    }
  }
  auto it = sends_.find(id);
  // A later send under the same id may have replaced the entry, so only this send's own is
  // removed.
  if (it != sends_.end() && it->second == entry) sends_.erase(it);
  co_return outcome;
}

bool SendRetries::cancel(TransferId id) {
  assert_in_loop();
  auto it = sends_.find(id);
  if (it == sends_.end()) return false;
  Entry& entry = *it->second;
  entry.cancelled = true;
  // The timer pointer is set only between tries; during one, the service has to stop the send, and
  // the flag keeps another try from following.
  if (entry.wait)
    entry.wait->cancel();
  else
    service_.cancel(id);
  return true;
}

bool SendRetries::retry_now(TransferId id) {
  assert_in_loop();
  auto it = sends_.find(id);
  if (it == sends_.end() || !it->second->wait) return false;
  it->second->wait->cancel();
  return true;
}

}  // namespace lumvex
