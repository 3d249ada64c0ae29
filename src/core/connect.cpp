#include "connect.h"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "async_util.h"

namespace lumvex {

using tcp = asio::ip::tcp;

asio::awaitable<void> connect_to(tcp::socket& socket, const std::string& host, int port) {
  if (port <= 0 || port > 65535) throw std::invalid_argument("port out of range");
  const auto service_port = static_cast<unsigned short>(port);
  std::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    co_await socket.async_connect({address, service_port}, asio::use_awaitable);
    co_return;
  }
  using Lookup = std::pair<std::error_code, std::vector<tcp::endpoint>>;
  auto found = AsyncValue<Lookup>::create(co_await asio::this_coro::executor);
  // Detached on purpose: a system lookup that hangs (an unreachable DNS server) cannot be
  // cancelled, and joining it would hold the caller past its deadline. The thread owns
  // copies of everything it touches; when the caller has given up, its answer lands in an
  // AsyncValue nobody waits for.
  std::thread([found, host, service_port] {
    asio::io_context private_context;
    tcp::resolver resolver(private_context);
    std::error_code error;
    Lookup lookup;
    for (const auto& entry : resolver.resolve(host, std::to_string(service_port), error))
      lookup.second.push_back(entry.endpoint());
    lookup.first = error;
    found->set(std::move(lookup));
  }).detach();
  Lookup lookup = co_await found->wait();
  if (lookup.first) throw std::system_error(lookup.first);
  co_await asio::async_connect(socket, lookup.second, asio::use_awaitable);
}

void set_no_delay(tcp::socket& socket) {
  std::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
}

}  // namespace lumvex
