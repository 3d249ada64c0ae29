// Device identities between lumvex devices: the key pair each installation makes, the pins
// of trust.json, and what TLS with pins refuses: a changed certificate,
// a device that stops encrypting, a man in the middle.
#include <sys/stat.h>

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <mutex>

#include "core/identity.h"
#include "core/link.h"
#include "core/transfer.h"
#include "core/trust.h"
#include "test_support.h"

namespace lumvex::test {
namespace {

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(Identity, KeyAndPinsAreKeptAsPromised) {
  TempHome home{"identity"};
  const fs::path certs = home.path() / "certs";
  const Identity made = load_or_create_identity(certs);
  EXPECT_EQ(made.fingerprint.size(), 64u);
  EXPECT_EQ(load_or_create_identity(certs).fingerprint, made.fingerprint) << "kept, not remade";
  const fs::path key = certs / "identity-key.pem";
  EXPECT_EQ(mode_of(key), 0600u);
  ::chmod(key.c_str(), 0644);  // loosened by someone else
  load_or_create_identity(certs);
  EXPECT_EQ(mode_of(key), 0600u);
  write_file(key, "not a key");
  EXPECT_NE(load_or_create_identity(certs).fingerprint, made.fingerprint) << "an unusable pair";

  const std::string a(64, 'a'), b(64, 'b');

  // trust.json: 0600, written whole, read back; a damaged one is moved aside.
  const fs::path file = home.path() / "trust.json";
  {
    TrustStore trust(file);
    trust.record_contact("dev-1", a);
    trust.record_contact("dev-1", b);  // a contact never moves a pin
    trust.record_contact("plain", "");
    EXPECT_FALSE(trust.set_auto_accept("plain", true)) << "only for a pinned device";
    EXPECT_TRUE(trust.set_auto_accept("dev-1", true));
  }
  EXPECT_EQ(mode_of(file), 0600u);
  TrustStore again(file);
  EXPECT_EQ(again.find("dev-1"), (DeviceTrust{a, true, true, false}));
  EXPECT_EQ(again.find("plain"), (DeviceTrust{"", false, false, false}));
  again.forget("dev-1");
  EXPECT_FALSE(TrustStore(file).find("dev-1"));
  for (const auto& entry : fs::directory_iterator(home.path()))
    EXPECT_TRUE(entry.path().filename() == "trust.json" || entry.path().filename() == "certs")
        << entry.path();
  write_file(file, "{\"devices\": [");
  EXPECT_FALSE(TrustStore(file).find("plain"));
  EXPECT_TRUE(fs::exists(home.path() / "trust.json.damaged"));
}

// Between the client and the server: a relay that only copies bytes and keeps them, or one
// that ends TLS on each side with a certificate of its own, as an attacker on the path would.
class Proxy {
 public:
  Proxy(NetworkLoop& loop, int target, std::shared_ptr<asio::ssl::context> own_tls)
      : loop_(loop), target_(target), own_tls_(std::move(own_tls)) {
    acceptor_.listen();
    asio::co_spawn(loop_.context(), accept_one(), asio::detached);
  }
  ~Proxy() {
    run_on(loop_, [this]() -> asio::awaitable<void> {
      std::error_code ec;
      acceptor_.close(ec);
      co_return;
    }());
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  std::string captured() {
    std::lock_guard lock(mutex_);
    return captured_;
  }

 private:
  asio::awaitable<void> accept_one() {
    try {
      auto accepted = co_await acceptor_.async_accept(asio::use_awaitable);
      Link down(std::move(accepted));
      Link up(co_await asio::this_coro::executor);
      co_await up.socket().async_connect(
          {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(target_)},
          asio::use_awaitable);
      using namespace asio::experimental::awaitable_operators;
      if (own_tls_) {
        // The greeting passes as it is; then each side gets the proxy's own certificate.
        auto hello = co_await read_message(down);
        co_await write_message(up, *hello);
        auto ack = co_await read_message(up);
        co_await write_message(down, *ack);
        co_await (down.start_tls(own_tls_, false) && up.start_tls(own_tls_, true));
      }
      co_await (pump(down, up) || pump(up, down));
    } catch (...) {
    }
  }
  asio::awaitable<void> pump(Link& from, Link& to) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      std::size_t n = co_await from.async_read_some(asio::buffer(buffer), asio::use_awaitable);
      {
        std::lock_guard lock(mutex_);
        captured_.append(buffer.data(), n);
      }
      co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::use_awaitable);
    }
  }

  NetworkLoop& loop_;
  int target_;
  std::shared_ptr<asio::ssl::context> own_tls_;
  asio::ip::tcp::acceptor acceptor_{loop_.context(), {asio::ip::make_address("127.0.0.1"), 0}};
  std::mutex mutex_;
  std::string captured_;
};

class TlsTest : public TwoDevicesTest {
 protected:
  TlsTest() : TwoDevicesTest("Server", "Client") {}
  void SetUp() override {
    TwoDevicesTest::SetUp();
    make_server();
  }
  void make_server() {
    run_on(*loop, server->stop_server());
    server = std::make_unique<TransferService>(*server_home->config);
    server->on_transfer_request = [this](const Device&, const FileInfo&, Answer a) {
      ++questions;
      a(true);
    };
    server->on_browse_request = [this](const Device&, Answer a) {
      ++questions;
      a(true);
    };
    server->on_identity_refused = [this](const Device& peer) {
      std::lock_guard lock(mutex);
      refused.push_back(peer.name);
    };
    run_on(*loop, server->start_server());
  }
  // A new installation on the same device: same settings and id, a new key pair.
  void reinstall(std::unique_ptr<ConfiguredHome>& which) {
    fs::remove_all(which->config->folder() / "certs");
    fs::remove(which->config->folder() / "trust.json");
  }
  Device target(int port = 0) {
    Device d;
    d.id = server_home->config->config().device_id;
    d.name = "Server";
    d.host = "127.0.0.1";
    d.port = port ? port : server->listening_port();
    return d;
  }
  Outcome send(const std::string& name, int port = 0) {
    const fs::path file = home->dir / name;
    write_file(file, "content of " + name);
    return run_on(*loop, client->send_file_to_device(target(port), file.string()));
  }
  std::string client_id() const { return home->config->config().device_id; }
  std::vector<std::string> refusals() {
    std::lock_guard lock(mutex);
    return refused;
  }

  std::atomic<int> questions{0};
  std::mutex mutex;
  std::vector<std::string> refused;
};

// The first contact pins both certificates; later contacts must present them again. A
// device with a new key is refused by the other side, whichever side it is, until the
// user forgets the identity; then the next contact pins again.
TEST_F(TlsTest, PinsAreLearnedOnceAndHeldToUntilForgotten) {
  ASSERT_TRUE(send("one.txt"));
  const auto server_pin = client->trust().find(server_home->config->config().device_id);
  const auto client_pin = server->trust().find(client_id());
  ASSERT_TRUE(server_pin && client_pin);
  EXPECT_EQ(server_pin->pin, server->identity().fingerprint);
  EXPECT_EQ(client_pin->pin, client->identity().fingerprint);
  EXPECT_TRUE(server_pin->encrypted && client_pin->encrypted);
  EXPECT_TRUE(send("two.txt"));

  // The server is reinstalled: the client refuses it before the offer.
  reinstall(server_home);
  make_server();
  const Outcome changed = send("three.txt");
  EXPECT_EQ(changed.reason, Reason::identity_changed);
  EXPECT_EQ(describe(changed, "Server", "three.txt", true),
            "Server's identity has changed. This can mean someone is impersonating it. If "
            "Server was reinstalled, choose Forget Identity in its menu.");
  EXPECT_FALSE(fs::exists(server_home->downloads / "three.txt"));
  const std::string server_id = server_home->config->config().device_id;
  EXPECT_TRUE(client->trust().find(server_id)->identity_changed) << "marked until forgotten";
  EXPECT_TRUE(TrustStore(client->trust().file()).find(server_id)->identity_changed);

  // The client forgets the old identity and pins the new one; the new server has never
  // met the client, so it pins too.
  client->trust().forget(server_home->config->config().device_id);
  EXPECT_TRUE(send("four.txt"));
  EXPECT_EQ(client->trust().find(server_home->config->config().device_id)->pin,
            server->identity().fingerprint);
  EXPECT_FALSE(client->trust().find(server_id)->identity_changed);

  // Now the client is reinstalled: the server refuses it, tells its user, and tells the
  // client why.
  reinstall(home);
  client = std::make_unique<TransferService>(*home->config);
  const Outcome refused = send("five.txt");
  EXPECT_EQ(refused.reason, Reason::identity_refused);
  EXPECT_EQ(describe(refused, "Server", "five.txt", true),
            "Server does not recognise this device: it remembers another identity for it. If "
            "lumvex was reinstalled here, choose Forget Identity for this device on Server.");
  EXPECT_FALSE(fs::exists(server_home->downloads / "five.txt"));
  EXPECT_EQ(refusals(), std::vector<std::string>{"Client"});
  EXPECT_TRUE(server->trust().find(client_id())->identity_changed);
  EXPECT_TRUE(capture->wait_line("Refused ('127.0.0.1', ", true));
  // Its status checks only greet: no news for the server's user.
  EXPECT_TRUE(run_on(*loop, client->ping_device(target())));
  EXPECT_EQ(refusals(), std::vector<std::string>{"Client"});
}

// A device that once encrypted and now answers, or connects, without tls is refused.
TEST_F(TlsTest, ADeviceThatStopsEncryptingIsRefused) {
  ASSERT_TRUE(send("pinned.txt"));
  server->extensions = false;  // answers as the base protocol does
  EXPECT_EQ(send("a.txt").reason, Reason::identity_changed);
  const std::string server_id = server_home->config->config().device_id;
  EXPECT_TRUE(client->trust().find(server_id)->identity_changed);
  server->extensions = true;
  client->features.tls = false;  // greets without tls
  EXPECT_EQ(send("b.txt").reason, Reason::identity_refused);
  EXPECT_EQ(refusals(), std::vector<std::string>{"Client"});
  for (const char* name : {"a.txt", "b.txt"})
    EXPECT_FALSE(fs::exists(server_home->downloads / name)) << name;
  client->features.tls = true;
  EXPECT_TRUE(send("again.txt"));
  EXPECT_FALSE(client->trust().find(server_id)->identity_changed) << "the pinned one answered";
}

// What travels between two lumvex devices is encrypted; a proxy with a certificate of its
// own is refused once they know each other.
TEST_F(TlsTest, AManInTheMiddleSeesNothingAndIsRefused) {
  const std::string secret = "the quarterly figures, in clear text";
  write_file(home->dir / "secret.txt", secret);
  {
    Proxy relay(*loop, server->listening_port(), nullptr);
    EXPECT_TRUE(run_on(*loop, client->send_file_to_device(target(relay.port()),
                                                          (home->dir / "secret.txt").string())));
    EXPECT_EQ(read_file(server_home->downloads / "secret.txt"), secret);
    EXPECT_EQ(relay.captured().find(secret), std::string::npos);
    EXPECT_NE(relay.captured().find("\"tls\""), std::string::npos) << "the greeting is clear";
  }
  TempHome attacker_home{"attacker"};
  const Identity attacker = load_or_create_identity(attacker_home.path());
  Proxy intercepting(*loop, server->listening_port(),
                     make_tls_context(attacker.certificate_pem, attacker.key_pem));
  EXPECT_EQ(send("intercepted.txt", intercepting.port()).reason, Reason::identity_changed);
  EXPECT_FALSE(fs::exists(server_home->downloads / "intercepted.txt"));
  EXPECT_EQ(intercepting.captured().find("content of intercepted.txt"), std::string::npos)
      << "refused before the offer";
  // Refused by the client, the proxy had nothing to ask the server for: no news there.
  EXPECT_TRUE(refusals().empty());
}

// "Accept Files Automatically" and "Allow Browsing Without Asking" spare the questions for
// the verified device only.
TEST_F(TlsTest, PerDeviceChoicesSpareTheQuestions) {
  ASSERT_TRUE(send("first.txt"));
  ASSERT_TRUE(run_on(*loop, client->list_remote_dir(target(), server_home->dir.string())));
  EXPECT_EQ(questions, 2);
  make_server();  // browsing consent lasts only while the server runs
  EXPECT_TRUE(server->trust().set_auto_accept(client_id(), true));
  EXPECT_TRUE(server->trust().set_allow_browse(client_id(), true));
  EXPECT_TRUE(send("second.txt"));
  EXPECT_TRUE(run_on(*loop, client->list_remote_dir(target(), server_home->dir.string())));
  EXPECT_EQ(questions, 2);
  EXPECT_TRUE(fs::exists(server_home->downloads / "second.txt"));
}

}  // namespace
}  // namespace lumvex::test
