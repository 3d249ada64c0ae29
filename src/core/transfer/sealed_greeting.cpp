/*
 * Sends this side's clear greeting again over the link, then requires the peer's repeat to equal
 * the one heard earlier; a mismatch, a close or a timeout ends the exchange with an exception.
 */
#include "core/transfer/sealed_greeting.h"

#include "core/net/async_util.h"
#include "core/support/errors.h"
#include "core/net/link.h"
#include "core/wire/protocol.h"
#include "core/api/transfer_record.h"

namespace lumvex {

asio::awaitable<void> exchange_sealed_greetings(Link& link, const Json& said, const Json& heard,
                                                const std::string& name,
                                                std::chrono::milliseconds limit) {
  // Both sides write first and then read: one round trip, and neither waits on the other.
  co_await write_message(link, make_message(MessageType::SEALED_HELLO, said), limit);
  Features tls;
  tls.tls = true;
  // The read gets a fresh limit, so the whole exchange may take about twice that.
  auto sealed = co_await with_timeout(read_message(link, tls), limit);
  if (!sealed) throw PeerClosedError("Connection closed during the greeting");
  // A message of another type counts as a changed greeting too.
  if (sealed->type != MessageType::SEALED_HELLO || sealed->payload != heard) {
    throw IdentityChangedError(
        "The greeting of " + name + " was changed on the way",
        "answered with a greeting that was changed on the way. This can mean someone is "
        "between this computer and it.");
  }
}

}  // namespace lumvex
