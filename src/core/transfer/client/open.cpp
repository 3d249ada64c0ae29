// Opening a connection to another device: connecting, the greeting, the question before a
// clear send, and ending it.
#include <filesystem>

#include "core/api/console.h"
#include "core/net/async_util.h"
#include "core/net/connect.h"
#include "core/net/link.h"
#include "core/storage/checksum.h"
#include "core/support/asio.h"
#include "core/support/errors.h"
#include "core/transfer/client/client_shared.h"
#include "core/transfer/file_stream.h"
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

asio::awaitable<void> connect_socket(tcp::socket& socket, std::string host, int port) {
  co_await connect_to(socket, host, port);
  set_no_delay(socket);
}

void close_quietly(tcp::socket& socket) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

asio::awaitable<void> end_connection(Link& socket, bool cancelled_here) {
  if (cancelled_here && socket.is_open()) {
    error_code ec;
    socket.socket().shutdown(tcp::socket::shutdown_send, ec);
    co_await drain(socket.socket(), CANCEL_DRAIN_LIMIT);
  }
  close_quietly(socket.socket());
}

Outcome outcome_of_offer_answer(const Message& answer) {
  if (answer.type == MessageType::FILE_REJECT) {
    std::string reason = reply_text(answer);
    if (reason.empty()) reason = "Unknown";
    console_line("File rejected: " + reason);
    // A plain no needs no words; anything else the receiver said is its reason.
    const bool plain = reason == "User declined" || reason == "Unknown";
    return Outcome::because(Reason::declined, plain ? std::string() : reason);
  }
  if (answer.type == MessageType::ERROR) return outcome_of_reply(answer);
  if (answer.type != MessageType::FILE_ACCEPT)
    return Outcome::because(Reason::unexpected_reply, "unexpected answer to the offer");
  return Outcome::success();
}

asio::awaitable<ReasonAfterFailure> reason_after_failure(Link& socket, const Features& agreed) {
  ReasonAfterFailure after;
  try {
    after.told = co_await with_timeout(read_message(socket, agreed), std::chrono::seconds(1));
    after.closed = !after.told;
  } catch (...) {
    after.read_failure = std::current_exception();
  }
  co_return after;
}

asio::awaitable<std::optional<Features>> TransferService::_open(
    Link& socket, const Device& device, std::chrono::milliseconds connect_limit,
    std::chrono::milliseconds hello_limit, Step& step, const std::function<void()>& while_waiting,
    Json* greeting) {
  step = Step::connecting;
  co_await with_timeout(connect_socket(socket.socket(), device.host, device.port), connect_limit);
  step = Step::greeting;
  AppConfig settings = config.config();
  Json hello = Json::object();
  hello["device_id"] = settings.device_id;
  hello["device_name"] = settings.device_name;
  if (extensions) hello["features"] = features.to_json();
  const Json said = hello;  // said again inside TLS
  std::optional<Message> reply;
  try {
    co_await write_message(socket, make_message(MessageType::HELLO, std::move(hello)));
    if (while_waiting) while_waiting();
    reply = co_await with_timeout(read_greeting(socket), hello_limit);
  } catch (const system_error& error) {
    // A peer that closes at once resets the connection when our HELLO reaches it: that is
    // a peer that closed, like a clean end of stream, not an error worth a line.
    if (error.code() != asio::error::connection_reset && error.code() != asio::error::broken_pipe) {
      throw;
    }
  }
  if (!reply || reply->type != MessageType::HELLO_ACK) co_return std::nullopt;
  // Only what we offered counts, whatever else the answer names.
  Features agreed;
  if (extensions && reply->payload.is_object()) {
    if (auto named = reply->payload.find("features"); named != reply->payload.end())
      agreed = Features::from_json(*named) & features;
  }
  if (agreed.tls) {
    co_await with_timeout(socket.start_tls(tls_context_, true), hello_limit);
    co_await exchange_sealed_greetings(socket, said, reply->payload, device.name, hello_limit);
  }
  _check_answer(socket, device, text_member(reply->payload, "device_id"));
  if (greeting) *greeting = reply->payload;
  co_return agreed;
}

PeerSecurity TransferService::_check_answer(const Link& socket, const Device& device,
                                            const std::optional<std::string>& claimed_id) {
  PeerSecurity security;
  security.encrypted = socket.encrypted();
  security.fingerprint = socket.peer_fingerprint();
  if (!extensions || !features.tls || !is_device_id(device.id)) return security;
  const std::string someone_between = "This can mean someone is between this computer and it.";
  const std::optional<DeviceTrust> known = trust_->find(device.id);
  const bool same_id = claimed_id && *claimed_id == device.id;
  if (known && !known->pin.empty()) {
    // Another id, another key, or no encryption where it once encrypted: whatever answered
    // is not the device the user picked.
    if (!same_id || security.fingerprint != known->pin) {
      trust_->record_refusal(device.id);
      throw IdentityChangedError(
          identity_changed_text(device.name),
          security.encrypted
              ? std::string()
              : "answered without encryption, although it encrypted before. " + someone_between);
    }
    trust_->record_contact(device.id, security.fingerprint);
    security.verified = true;
    security.confirmed = known->confirmed;
    return security;
  }
  if (!security.encrypted) {
    if (known && known->speaks_tls) {
      throw IdentityChangedError(
          device.name + " answered without encryption, although it encrypts",
          "answered without encryption, although it encrypts. " + someone_between);
    }
    // Nothing to pin; the registry's device shows "not encrypted" from now on.
    if (config.get_device(device.id)) trust_->record_contact(device.id, "");
    return security;
  }
  std::string pinned_as = device.id;
  if (!same_id) {
    // A device enrolled by hand carries an id made up here until it says its own, once;
    // any other device that answers under another id is not the one the user picked.
    const bool adoptable = known && known->local_id && claimed_id && is_device_id(*claimed_id);
    if (!adoptable) {
      throw IdentityChangedError(device.name + " answered under another device's id",
                                 "answered as another device. " + someone_between);
    }
    if (!config.change_device_id(device.id, *claimed_id)) {
      throw IdentityChangedError(device.name + " answered as another enrolled device",
                                 "answered as another device you enrolled. " + someone_between);
    }
    trust_->adopt_id(device.id, *claimed_id);
    pinned_as = *claimed_id;
    console_line(device.name + " is known by the id it announced, " + pinned_as);
  }
  trust_->record_contact(pinned_as, security.fingerprint);
  security.verified = true;
  return security;
}

asio::awaitable<Outcome> TransferService::_may_send(Link& socket, const Device& device,
                                                    TrackedTransfer& tracker) {
  tracker.record().encrypted = socket.encrypted();
  tracker.report();
  // Without encryption of our own, clear is what the user chose; and a device seen
  // encrypted once never got this far in the clear (_check_answer refused it).
  if (socket.encrypted() || !extensions || !features.tls || !on_unencrypted_send)
    co_return Outcome::success();
  if (std::optional<DeviceTrust> known = trust_->find(device.id); known && known->clear_allowed)
    co_return Outcome::success();
  tracker.set_state(TransferState::asking);
  bool peer_left = false;
  // Named, not made in the co_await expression: GCC 12 destroys such a temporary twice.
  const std::function<void(Answer)> ask = [this, device](Answer a) {
    on_unencrypted_send(device, std::move(a));
  };
  const bool yes = co_await _ask_user(socket, tracker, ask, &peer_left);
  // The question took the cancel over; it goes back to the connection.
  tracker.stop_with(socket.socket());
  if (tracker.cancel_requested() || (!yes && !peer_left))
    co_return Outcome::because(Reason::cancelled_by_you);
  if (peer_left) {
    co_return Outcome::because(Reason::connection_lost,
                               "closed while you were asked whether to send unencrypted");
  }
  tracker.set_state(TransferState::waiting);
  co_return Outcome::success();
}

std::chrono::milliseconds TransferService::_limit_at(
    Step step, std::chrono::milliseconds request_limit) const {
  switch (step) {
    case Step::connecting:
      return limits.connect;
    case Step::greeting:
      return limits.hello_reply;
    case Step::asking:
      return request_limit;
    case Step::streaming:
      return limits.stream_stall;
    case Step::finishing:
      return limits.complete_reply;
  }
  return request_limit;
}

TransferRecord TransferService::_record_for(const Device& device, TransferId id,
                                            TransferDirection direction, const std::string& path) {
  TransferRecord record = new_record(id ? id : new_transfer_id(), direction, device.name,
                                     device.host, fs::path(path).filename().string());
  record.peer_id = device.id;
  record.peer_port = device.port;
  return record;
}

}  // namespace lumvex
