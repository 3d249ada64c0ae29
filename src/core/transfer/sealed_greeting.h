#pragma once
// The greeting repeated inside TLS. HELLO and HELLO_ACK travel in the clear, before the
// handshake: a man in the middle could rewrite a name or an id there and still relay the
// encrypted part untouched. Once encrypted, each side says again exactly what it said in
// the clear (SEALED_HELLO), and each compares what it hears with what it heard; any
// difference ends the connection. The names shown beside a verified device are the ones
// said inside TLS. Network loop only, like the link.
#include <chrono>

#include "core/support/asio.h"
#include "core/support/json_text.h"

namespace lumvex {

class Link;

// Writes `said` (this side's clear greeting payload) as SEALED_HELLO, reads the other
// side's, and checks it against `heard` (the clear payload read from the other side).
// Throws IdentityChangedError naming `name` on a difference, TimeoutError after `limit`.
asio::awaitable<void> exchange_sealed_greetings(Link& link, const Json& said, const Json& heard,
                                                const std::string& name,
                                                std::chrono::milliseconds limit);

}  // namespace lumvex
