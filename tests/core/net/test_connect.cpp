#include <stdexcept>

#include "core/net/connect.h"
#include "support/capture.h"
#include "support/files.h"
#include "support/loop.h"
#include "support/sockets.h"

namespace lumvex::test {
namespace {

// Addresses connect directly; names go through the lookup thread ("localhost" is answered
// from the hosts file, never the network).
TEST(Connect, ByAddressAndByName) {
  NetworkLoop loop;
  loop.start();
  asio::ip::tcp::acceptor acceptor(loop.context(), {asio::ip::make_address("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();
  for (std::string host : {"127.0.0.1", "localhost"}) {
    asio::ip::tcp::socket socket(loop.context());
    EXPECT_NO_THROW(run_on(loop, connect_to(socket, host, port))) << host;
    EXPECT_TRUE(socket.is_open()) << host;
  }
  asio::ip::tcp::socket socket(loop.context());
  EXPECT_THROW(run_on(loop, connect_to(socket, "127.0.0.1", 70000)), std::invalid_argument);
}

}  // namespace
}  // namespace lumvex::test
