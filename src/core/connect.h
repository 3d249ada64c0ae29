#pragma once
// Opening the TCP connections of the client operations and the health monitor.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <string>

namespace lumvex {

// Connects `socket` to host:port. An address is used as it is; a host name is looked up on
// a thread of its own, so a caller's deadline can abandon a lookup that hangs (asio's
// resolver cannot be cancelled once the system lookup runs). Throws std::invalid_argument
// for a port outside 1..65535.
asio::awaitable<void> connect_to(asio::ip::tcp::socket& socket, const std::string& host, int port);

// Frames and blocks go out in separate writes; without this, small exchanges stall on
// Nagle's algorithm meeting the peer's delayed ACK.
void set_no_delay(asio::ip::tcp::socket& socket);

}  // namespace lumvex
