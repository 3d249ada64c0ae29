// Pairing with another device: the client operation, and the server's side of it. The
// exchange itself is in pairing.cpp; here it meets the connection, the pins and the registry.
#include <cctype>

#include "core/api/console.h"
#include "core/api/threads.h"
#include "core/net/async_util.h"
#include "core/net/connect.h"
#include "core/net/link.h"
#include "core/support/asio.h"
#include "core/support/crypto.h"
#include "core/support/errors.h"
#include "core/transfer/pairing.h"
#include "core/transfer/served_peer.h"
#include "core/transfer/transfer.h"
#include "core/transfer/transfer_tracker.h"
#include "core/wire/replies.h"

// GCC 12 pairs a coroutine frame's class-specific operator delete with the global operator
// new that Asio's frame allocator falls back to, and reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lumvex {
namespace {

// An outcome whose detail is the whole sentence a person reads, as the exchange's own are.
Outcome in_words(const Outcome& outcome, const std::string& peer) {
  std::string text = describe(outcome, peer, "", true);
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return Outcome::because(outcome.reason, std::move(text));
}

}  // namespace

asio::awaitable<Outcome> TransferService::pair_with_device(
    Device device, std::function<void(const std::string& code, Answer answer)> on_code) {
  assert_in_loop();
  Link socket(co_await asio::this_coro::executor);
  Step step = Step::connecting;
  Outcome outcome;
  try {
    std::optional<Features> agreed =
        co_await _open(socket, device, limits.connect, limits.hello_reply, step);
    if (!agreed) {
      outcome =
          in_words(Outcome::because(Reason::unreachable, "no answer to the greeting"), device.name);
    } else if (!agreed->tls || !agreed->pair) {
      outcome = Outcome::because(Reason::failed,
                                 device.name + " cannot pair: it does not offer encrypted pairing");
    } else {
      step = Step::asking;
      const AppConfig settings = config.config();
      const int port = listening_port();
      const PairingClaim self{settings.device_id, settings.device_name,
                              port ? port : settings.port};
      outcome = co_await pair_as_client(socket, *agreed, identity_->fingerprint, self, device.name,
                                        on_code, {limits.hello_reply, limits.pair_question});
      if (outcome) trust_->confirm(device.id, socket.peer_fingerprint());
      console_line(outcome ? "Paired with " + device.name
                           : "Pairing with " + device.name + " ended: " + outcome.detail);
    }
  } catch (...) {
    console_line("Error pairing with " + device.name + ": " + describe_current_error());
    outcome = in_words(outcome_of_current_error(step, limits.hello_reply, false), device.name);
  }
  error_code ec;
  socket.socket().shutdown(tcp::socket::shutdown_both, ec);
  socket.socket().close(ec);
  co_return outcome;
}

asio::awaitable<void> TransferService::_serve_pairing(Link& socket, const Peer& peer,
                                                      const Json& payload) {
  const PairingClaim claim = claim_of(payload);
  // Said again inside the encrypted connection: a greeting rewritten on the way cannot make
  // this side confirm a pin under another device's id.
  if (claim.device_id != peer.id || !is_device_id(claim.device_id))
    throw ProtocolError("PAIR_COMMIT names another device than the greeting");
  Device device;
  device.id = claim.device_id;
  device.name = claim.device_name;
  device.host = peer.ip;
  device.port = claim.port;
  if (!on_pair_request) {
    co_await write_message(
        socket,
        make_message(MessageType::ERROR, one_member("error", "Pairing is not possible here")),
        limits.stream_stall);
    throw EndConnection();
  }
  PairingQuestion ask = [this, device](const std::string& code, Answer answer) {
    if (on_pair_request) on_pair_request(device, code, std::move(answer));
  };
  const Outcome outcome =
      co_await pair_as_server(socket, peer.agreed, identity_->fingerprint, payload, device.name,
                              ask, {limits.hello_reply, limits.pair_question});
  if (outcome) {
    trust_->confirm(device.id, socket.peer_fingerprint());
    // Paired inside TLS: the device's last contact was encrypted, whichever side began.
    trust_->record_contact(device.id, socket.peer_fingerprint());
    // The user confirmed this device: a stranger becomes one of the devices listed here.
    if (!config.get_device(device.id)) {
      try {
        auto enrol = run_blocking([this, device] { config.add_device(device); });
        co_await std::move(enrol);
      } catch (...) {
        console_line("Cannot add " + device.name + " to the devices: " + describe_current_error());
      }
    }
  }
  console_line(outcome ? "Paired with " + device.name + " " + peer.label
                       : "Pairing with " + device.name + " " + peer.label +
                             " ended: " + outcome.detail);
  if (on_pair_finished) on_pair_finished(device, outcome);
  throw EndConnection();
}

}  // namespace lumvex
