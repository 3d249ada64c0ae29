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
#include "core/wire/replies.h"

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
    Json greeting;
    if (co_await _open(socket, device, limits.ping_connect, limits.ping_reply, step, {}, &greeting))
      answer = greeting_name(greeting).value_or("");
  } catch (...) {
    // Why it failed is what the user asked for ("connection refused", "timed out").
    answer = outcome_of_current_error(
        step, step == Step::connecting ? limits.ping_connect : limits.ping_reply, false);
  }
  close_quietly(socket.socket());
  co_return answer;
}

asio::awaitable<std::optional<ScanAnswer>> TransferService::scan_probe(std::string host,
                                                                       int port) {
  assert_in_loop();
  Link socket(co_await asio::this_coro::executor);
  // No device id: nothing is checked against a pin, recorded or adopted for it. What
  // answered is only what it says it is until a real contact checks it.
  Device target;
  target.name = host;
  target.host = host;
  target.port = port;
  std::optional<ScanAnswer> found;
  Step step = Step::connecting;
  try {
    Json greeting;
    const std::optional<Features> agreed = co_await _open(
        socket, target, limits.scan_connect, limits.scan_reply, step, {}, &greeting);
    const std::optional<std::string> id = text_member(greeting, "device_id");
    if (agreed && id) {
      // A greeting answered by chance is not enough: a lumvex server also answers PING.
      co_await write_message(socket, make_message(MessageType::PING));
      auto read = with_timeout(read_message(socket, *agreed), limits.scan_reply);
      const std::optional<Message> pong = co_await std::move(read);
      if (pong && pong->type == MessageType::PONG) {
        found = ScanAnswer{host,
                           port,
                           *id,
                           greeting_name(greeting).value_or(""),
                           socket.encrypted(),
                           socket.peer_fingerprint()};
      }
    }
  } catch (...) {
    found.reset();
  }
  close_quietly(socket.socket());
  co_return found;
}

}  // namespace lumvex
