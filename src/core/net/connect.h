#pragma once
// Opening the TCP connections of the client operations and the health monitor.
#include <chrono>
#include <string>

#include "core/support/asio.h"

namespace lumvex {

// Connects `socket` to host:port. An address is used as it is; a host name is looked up on
// a thread of its own, so a caller's deadline can abandon a lookup that hangs (asio's
// resolver cannot be cancelled once the system lookup runs). Throws std::invalid_argument
// for a port outside 1..65535.
asio::awaitable<void> connect_to(asio::ip::tcp::socket& socket, const std::string& host, int port);

// Frames and blocks go out in separate writes; without this, small exchanges stall on
// Nagle's algorithm meeting the peer's delayed ACK.
void set_no_delay(asio::ip::tcp::socket& socket);

// Reads and drops whatever the peer still sends, until it closes or `limit` passes. Ending
// a connection this way, after closing our sending half, lets the peer read our end of
// stream instead of meeting a reset: that is how it tells "stopped" from "lost".
asio::awaitable<void> drain(asio::ip::tcp::socket& socket,
                            std::chrono::steady_clock::duration limit);

// Completes when the peer sends something or closes (anything there is to read).
// Reads nothing: what came stays for the next read. Meant to be raced against a stream.
asio::awaitable<void> until_readable(asio::ip::tcp::socket& socket);

// Completes only when the peer has closed the connection or it broke; data the peer sends
// meanwhile is left alone, and the watch goes on behind it. Meant to be raced against a
// wait that reads nothing, such as a user's answer.
asio::awaitable<void> until_peer_left(asio::ip::tcp::socket& socket);

// True when the peer has already closed its sending half or the connection broke; looks
// without waiting and without reading.
bool peer_has_left(asio::ip::tcp::socket& socket);

}  // namespace lumvex
