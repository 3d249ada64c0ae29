// What a connection costs before its greeting is done: the first message is small both
// ways, its buffer grows only with what arrived, and encrypted greetings from one address
// take their turn instead of the loop's whole time.
#include <atomic>

#include "core/net/link.h"
#include "core/storage/identity.h"
#include "core/support/asio.h"
#include "core/transfer/transfer.h"
#include "support/test_support.h"

namespace lumvex::test {
namespace {

// A header of exactly `length` bytes around `payload`, padded inside a "pad" member.
std::string padded_frame(MessageType type, Json payload, std::size_t length) {
  payload["pad"] = "";
  Json header = Json::object();
  header["version"] = 1;
  header["type"] = static_cast<int>(type);
  header["payload"] = std::move(payload);
  std::string text = header.dump();
  text.insert(text.size() - 3, length - text.size(), ' ');  // inside the pad's quotes
  return raw_frame(text);
}

Json hello_payload(const std::string& id, const std::string& name) {
  Json hello = Json::object();
  hello["device_id"] = id;
  hello["device_name"] = name;
  return hello;
}

// Resident memory of this process, in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

class GreetingLimitsTest : public TwoDevicesTest {
 protected:
  GreetingLimitsTest() : TwoDevicesTest("Server", "Client") {}
  int start_server() {
    run_on(*loop, server->start_server());
    return server->listening_port();
  }
};

TEST_F(GreetingLimitsTest, TheFirstHeaderEachWayIsSmall) {
  const int port = start_server();
  const std::string pong = frame(MessageType::PONG);
  struct Case {
    std::size_t hello_length;
    bool answered;
  };
  for (const Case& c :
       {Case{MAX_GREETING_HEADER_SIZE, true}, Case{MAX_GREETING_HEADER_SIZE + 1, false}}) {
    SCOPED_TRACE(c.hello_length);
    RawClient peer(port);
    peer.send(padded_frame(MessageType::HELLO, hello_payload("peer-1", "Peer"), c.hello_length));
    if (c.answered) {
      auto ack = peer.recv_message();
      ASSERT_TRUE(ack && ack->type == MessageType::HELLO_ACK);
      // Once greeted, a long header is an ordinary one.
      peer.send(padded_frame(MessageType::PING, Json::object(), 1 << 20));
      EXPECT_EQ(peer.recv_frame_bytes(), pong);
    } else {
      EXPECT_TRUE(peer.closed_by_peer());
      EXPECT_TRUE(capture->wait_line("Error handling client " + peer.label() +
                                     ": Greeting too large: a header of 65537 bytes announced, "
                                     "at most 65536"));
    }
  }

  // The client holds the answer to its greeting to the same size.
  for (const std::size_t ack_length : {MAX_GREETING_HEADER_SIZE, MAX_GREETING_HEADER_SIZE + 1}) {
    SCOPED_TRACE(ack_length);
    ScriptedServer scripted([&](RawClient& c) {
      c.recv_message();
      c.send(padded_frame(MessageType::HELLO_ACK, hello_payload("srv", "Scripted"), ack_length));
      c.closed_by_peer();
    });
    Device device;
    device.id = "dev";
    device.name = "Box";
    device.host = "127.0.0.1";
    device.port = scripted.port();
    const Outcome outcome = run_on(*loop, client->ping_device(device));
    if (ack_length <= MAX_GREETING_HEADER_SIZE) {
      EXPECT_TRUE(outcome.ok()) << outcome.detail;
    } else {
      EXPECT_FALSE(outcome.ok());
      EXPECT_NE(outcome.detail.find("Greeting too large"), std::string::npos) << outcome.detail;
    }
  }
}

TEST_F(GreetingLimitsTest, AnAnnouncedGreetingHoldsOnlyWhatArrived) {
  const int port = start_server();
  constexpr int N = 200;
  std::vector<std::unique_ptr<RawClient>> peers;
  for (int i = 0; i < N; ++i) peers.push_back(std::make_unique<RawClient>(port));
  ASSERT_TRUE(eventually([&] { return capture->lines_with("Connection from").size() == N; }));
  std::this_thread::sleep_for(100ms);
  const std::size_t before = resident_bytes();
  for (auto& p : peers) p->send(length_prefix(MAX_GREETING_HEADER_SIZE) + "{\"version\"");
  std::this_thread::sleep_for(300ms);
  const std::size_t grown = resident_bytes() - std::min(before, resident_bytes());
  // Allocated from the announced length, the greetings would hold 12.5 MiB. Under TSan every
  // allocation brings shadow memory of several times its size, so there the figure says
  // nothing about the buffers.
#ifndef __SANITIZE_THREAD__
  EXPECT_LT(grown, 4u << 20) << grown;
#else
  (void)grown;
#endif
  // Each is still served once the rest of it comes.
  const std::string hello =
      padded_frame(MessageType::HELLO, hello_payload("peer-1", "Peer"), MAX_GREETING_HEADER_SIZE);
  peers.front()->send(hello.substr(4 + 10));
  auto ack = peers.front()->recv_message();
  EXPECT_TRUE(ack && ack->type == MessageType::HELLO_ACK);
}

// ---------------------------------------------------------------- encrypted greetings

// Peers that greet with tls, run on a loop of their own so that their side of each
// handshake does not take the server's time.
class EncryptedPeers {
 public:
  EncryptedPeers(const Identity& identity, std::string id)
      : tls_(make_tls_context(identity.certificate_pem, identity.key_pem)), id_(std::move(id)) {
    loop_.start();
  }
  // Starts `n` connections at once, each greeting, handshaking and asking PING; returns how
  // many got their PONG once all ended.
  int greet_and_ping(int port, int n) {
    std::atomic<int> answered{0}, ended{0};
    for (int i = 0; i < n; ++i) {
      asio::co_spawn(loop_.context(), one(port), [&](std::exception_ptr error, bool pong) {
        if (!error && pong) ++answered;
        ++ended;
      });
    }
    for (int i = 0; i < 6000 && ended < n; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ended, n) << "connections still open after a minute";
    return answered;
  }

 private:
  asio::awaitable<bool> one(int port) {
    Link link(co_await asio::this_coro::executor);
    co_await link.socket().async_connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
        asio::use_awaitable);
    Json hello = hello_payload(id_, "Peer");
    hello["features"] = Json::array({"tls"});
    co_await write_message(link, make_message(MessageType::HELLO, hello));
    auto ack = co_await read_message(link);
    if (!ack || ack->type != MessageType::HELLO_ACK) co_return false;
    co_await link.start_tls(tls_, true);
    // Inside TLS each side says its greeting again before anything else.
    co_await write_message(link, make_message(MessageType::SEALED_HELLO, hello));
    auto sealed = co_await read_message(link, Features{.tls = true});
    if (!sealed || sealed->payload != ack->payload) co_return false;
    co_await write_message(link, make_message(MessageType::PING));
    auto pong = co_await read_message(link);
    co_return pong && pong->type == MessageType::PONG;
  }

  NetworkLoop loop_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::string id_;
};

TEST_F(GreetingLimitsTest, EncryptedGreetingsFromOneAddressTakeTurns) {
  // A burst of 4, then 20 a second: 24 handshakes cannot all be done within a second.
  server->limits.tls_handshake_burst = 4;
  server->limits.tls_handshakes_per_second = 20;
  const int port = start_server();
  EncryptedPeers peers(client->identity(), home->config->config().device_id);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(peers.greet_and_ping(port, 24), 24) << "each waits its turn, none is refused";
  EXPECT_GE(std::chrono::steady_clock::now() - began, 950ms);
  EXPECT_TRUE(capture->lines_with("Error handling client").empty());
  EXPECT_TRUE(capture->lines_with("timeout").empty());
}

TEST_F(GreetingLimitsTest, TwoHundredEncryptedGreetingsAtOnceAreAllAnswered) {
  const int port = start_server();
  EncryptedPeers peers(client->identity(), home->config->config().device_id);
  EXPECT_EQ(peers.greet_and_ping(port, 200), 200);
  EXPECT_TRUE(capture->lines_with("Error handling client").empty());
  EXPECT_TRUE(capture->lines_with("Refusing").empty());
  EXPECT_TRUE(capture->lines_with("timeout").empty());
}

}  // namespace
}  // namespace lumvex::test
