#include "core/net/connect.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/net/async_util.h"
#include "core/support/asio.h"

#ifndef _WIN32
#include <sys/socket.h>
#endif
#ifdef __linux__
#include <poll.h>
#endif

namespace lumvex {

using tcp = asio::ip::tcp;

asio::awaitable<void> connect_to(tcp::socket& socket, const std::string& host, int port) {
  if (port <= 0 || port > 65535) throw std::invalid_argument("port out of range");
  const auto service_port = static_cast<unsigned short>(port);
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    co_await socket.async_connect({address, service_port}, asio::use_awaitable);
    co_return;
  }
  using Lookup = std::pair<error_code, std::vector<tcp::endpoint>>;
  auto found = AsyncValue<Lookup>::create(co_await asio::this_coro::executor);
  // Detached on purpose: a system lookup that hangs (an unreachable DNS server) cannot be
  // cancelled, and joining it would hold the caller past its deadline. The thread owns
  // copies of everything it touches; when the caller has given up, its answer lands in an
  // AsyncValue nobody waits for.
  std::thread([found, host, service_port] {
    asio::io_context private_context;
    tcp::resolver resolver(private_context);
    error_code error;
    Lookup lookup;
    for (const auto& entry : resolver.resolve(host, std::to_string(service_port), error))
      lookup.second.push_back(entry.endpoint());
    lookup.first = error;
    found->set(std::move(lookup));
  }).detach();
  Lookup lookup = co_await found->wait();
  if (lookup.first) throw system_error(lookup.first);
  co_await asio::async_connect(socket, lookup.second, asio::use_awaitable);
}

asio::awaitable<void> drain(tcp::socket& socket, std::chrono::steady_clock::duration limit) {
  auto body = [&socket]() -> asio::awaitable<void> {
    std::vector<char> scratch(65536);
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch),
                                                     asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
    }
  };
  try {
    co_await with_timeout(body(), limit);
  } catch (const TimeoutError&) {
  }
}

asio::awaitable<void> until_readable(tcp::socket& socket) {
  co_await socket.async_wait(tcp::socket::wait_read, asio::use_awaitable);
}

bool peer_has_left(tcp::socket& socket) {
#ifndef _WIN32
  char byte;
  const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
#else
  (void)socket;
  return false;
#endif
}

// True when the peer closed its sending half or the connection broke, even behind data it
// sent that nobody read yet.
bool hung_up_behind_data(tcp::socket& socket) {
#ifdef __linux__
  pollfd p{socket.native_handle(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
#else
  (void)socket;
  return false;
#endif
}

// How often a watch whose peer spoke looks again whether the peer is still there.
constexpr auto HANG_UP_CHECK = std::chrono::milliseconds(250);

asio::awaitable<void> until_peer_left(tcp::socket& socket) {
  error_code ec;
  co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw system_error(ec);
  if (ec || peer_has_left(socket)) co_return;
  // The peer spoke instead: what it said stays for the next read, and the socket reads as
  // ready from now on. Its leaving is still news: look for it now and then.
  asio::steady_timer pause(socket.get_executor());
  for (;;) {
    if (hung_up_behind_data(socket)) co_return;
    pause.expires_after(HANG_UP_CHECK);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

void set_no_delay(tcp::socket& socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
}

}  // namespace lumvex
