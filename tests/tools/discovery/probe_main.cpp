// Stand-in for `lumvex-peer serve --discovery` until the test peer carries discovery:
// a bare listener on the configured port (so that other devices' health monitors find
// this one online) plus discovery with its printed hook calls. Runs until SIGINT/SIGTERM.
#include <asio/ip/tcp.hpp>
#include <csignal>
#include <cstring>
#include <iostream>

#include "discovery_serve.h"

using namespace lumvex;

namespace {

void accept_and_close(asio::ip::tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](std::error_code ec, asio::ip::tcp::socket) {
    if (!ec) accept_and_close(acceptor);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "serve") != 0 || std::strcmp(argv[2], "--discovery") != 0) {
    std::cerr << "usage: " << argv[0] << " serve --discovery [--health-interval SECONDS]"
              << std::endl;
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  ConfigManager config;
  NetworkLoop loop;
  loop.start();
  asio::ip::tcp::acceptor acceptor(loop.context());
  try {
    asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::any(),
                                     static_cast<unsigned short>(config.config().port));
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
  } catch (const std::exception& e) {
    std::cerr << "cannot listen: " << e.what() << std::endl;
    return 1;
  }
  loop.post([&] { accept_and_close(acceptor); });
  std::cout << "listening on " << config.config().port << std::endl;

  auto discovery = start_printing_discovery(config, loop, health_interval_option(argc, argv, 3));
  int sig = 0;
  sigwait(&signals, &sig);
  discovery->stop();
  std::cout << "stopped" << std::endl;
  std::_Exit(0);  // never wait for the loop, as the program itself does
}
