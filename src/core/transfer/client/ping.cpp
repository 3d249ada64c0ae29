// Asking another device what it speaks, and whether it answers.
#include <filesystem>

#include "core/api/threads.h"
#include "core/net/async_util.h"
#include "core/net/link.h"
#include "core/support/asio.h"
#include "core/transfer/client/client_shared.h"
#include "core/transfer/sealed_greeting.h"
#include "core/transfer/transfer.h"
#include "core/transfer/transfer_tracker.h"

// GCC 12 pairs a coroutine frame's class-specific operator delete with the global operator
// new that Asio's frame allocator falls back to, and reports a mismatch that is not there
// (both sides are Asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace fs = std::filesystem;

namespace lumvex {

asio::awaitable<std::optional<Features>> TransferService::probe_features(Device device) {
  assert_in_loop();
  Link socket(co_await asio::this_coro::executor);
  std::optional<Features> agreed;
  Step step = Step::connecting;
  try {
    agreed = co_await _open(socket, device, limits.ping_connect, limits.ping_reply, step);
  } catch (...) {
    agreed.reset();
  }
  close_quietly(socket.socket());
  co_return agreed;
}

asio::awaitable<Outcome> TransferService::ping_device(Device device) {
  Result<std::string> answered = co_await greet_device(std::move(device));
  co_return answered.outcome();
}

asio::awaitable<Result<std::string>> TransferService::greet_device(Device device) {
  assert_in_loop();
  Link socket(co_await asio::this_coro::executor);
  Result<std::string> answer = Outcome::because(Reason::unreachable, NO_GREETING);
  Step step = Step::connecting;
  try {
    std::string name;
    if (co_await _open(socket, device, limits.ping_connect, limits.ping_reply, step, {}, &name))
      answer = std::move(name);
  } catch (...) {
    // Why it failed is what the user asked for ("connection refused", "timed out").
    answer = outcome_of_current_error(
        step, step == Step::connecting ? limits.ping_connect : limits.ping_reply, false);
  }
  close_quietly(socket.socket());
  co_return answer;
}

}  // namespace lumvex
