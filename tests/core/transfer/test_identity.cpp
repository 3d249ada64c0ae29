// Device identities between lumvex devices: the key pair each installation makes, the pins
// of trust.json, and what TLS with pins refuses: a changed certificate,
// a device that stops encrypting, a man in the middle.
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>

#include "core/net/link.h"
#include "core/storage/identity.h"
#include "core/storage/trust.h"
#include "core/support/asio.h"
#include "core/support/crypto.h"
#include "core/transfer/transfer.h"
#include "support/test_support.h"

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
  const std::string pinned = uuid4(), plain = uuid4();
  {
    TrustStore trust(file);
    trust.record_contact(pinned, a);
    trust.record_contact(pinned, b);  // a contact never moves a pin
    trust.record_contact(plain, "");
    EXPECT_FALSE(trust.set_auto_accept(plain, true)) << "only for a confirmed pin";
    EXPECT_FALSE(trust.set_auto_accept(pinned, true)) << "only for a confirmed pin";
    trust.confirm(pinned, a);
    EXPECT_TRUE(trust.set_auto_accept(pinned, true));
  }
  EXPECT_EQ(mode_of(file), 0600u);
  TrustStore again(file);
  EXPECT_EQ(again.find(pinned), (DeviceTrust{a, true, true, true, true, false}));
  EXPECT_EQ(again.find(plain), DeviceTrust{});
  again.forget(pinned);
  again.flush();
  EXPECT_FALSE(TrustStore(file).find(pinned));
  for (const auto& entry : fs::directory_iterator(home.path()))
    EXPECT_TRUE(entry.path().filename() == "trust.json" || entry.path().filename() == "certs" ||
                entry.path().filename() == ".trust.json.lock")
        << entry.path();
  write_file(file, "{\"devices\": [");
  EXPECT_FALSE(TrustStore(file).find(plain));
  EXPECT_TRUE(fs::exists(home.path() / "trust.json.damaged"));
}

// Between the client and the server: a relay that only copies bytes and keeps them, one
// that ends TLS on each side with a certificate of its own, or one that rewrites the clear
// greetings, as an attacker on the path would.
class Proxy {
 public:
  Proxy(NetworkLoop& loop, int target, std::shared_ptr<asio::ssl::context> own_tls,
        std::function<void(Json&)> rewrite_greeting = {})
      : loop_(loop),
        target_(target),
        own_tls_(std::move(own_tls)),
        rewrite_(std::move(rewrite_greeting)) {
    acceptor_.listen();
    asio::co_spawn(loop_.context(), accept_one(), asio::detached);
  }
  ~Proxy() {
    run_on(loop_, [this]() -> asio::awaitable<void> {
      error_code ec;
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
      if (own_tls_ || rewrite_) {
        // The greeting passes, rewritten or not; then, with a certificate of its own, each
        // side gets the proxy's.
        auto hello = co_await read_message(down);
        if (rewrite_) rewrite_(hello->payload);
        co_await write_message(up, *hello);
        auto ack = co_await read_message(up);
        if (rewrite_) rewrite_(ack->payload);
        co_await write_message(down, *ack);
        if (own_tls_) co_await (down.start_tls(own_tls_, false) && up.start_tls(own_tls_, true));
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
  std::function<void(Json&)> rewrite_;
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
    server->on_transfer_request = [this](const Sender& sender, const FileInfo&, Answer a) {
      ++questions;
      {
        std::lock_guard lock(mutex);
        asked = sender;
      }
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

  Sender last_asked() {
    std::lock_guard lock(mutex);
    return asked;
  }
  // Another installation that claims to be `id`, with a key pair of its own. It lives until
  // the loop has stopped, as every service.
  TransferService& impostor(const std::string& id) {
    impostor_homes.push_back(std::make_unique<ConfiguredHome>("Mallory"));
    AppConfig settings = impostor_homes.back()->config->config();
    settings.device_id = id;
    impostor_homes.back()->config->save_config(settings);
    impostors.push_back(std::make_unique<TransferService>(*impostor_homes.back()->config));
    return *impostors.back();
  }
  Outcome send_from(TransferService& sender, const std::string& name, Device to) {
    const fs::path file = home->dir / name;
    write_file(file, "content of " + name);
    return run_on(*loop, sender.send_file_to_device(to, file.string()));
  }
  void TearDown() override {
    TwoDevicesTest::TearDown();
    impostors.clear();
    impostor_homes.clear();
  }

  std::atomic<int> questions{0};
  std::mutex mutex;
  std::vector<std::string> refused;
  Sender asked;
  std::vector<std::unique_ptr<ConfiguredHome>> impostor_homes;
  std::vector<std::unique_ptr<TransferService>> impostors;
};

// The client pins the device its user picked at their first encrypted contact, and holds
// it to that pin; the server pins nobody who merely connects. A device with a new key is
// refused by the other side, whichever side it is, until the user forgets the identity.
TEST_F(TlsTest, PinsAreLearnedOnceAndHeldToUntilForgotten) {
  ASSERT_TRUE(send("one.txt"));
  const std::string server_id = server_home->config->config().device_id;
  const auto server_pin = client->trust().find(server_id);
  ASSERT_TRUE(server_pin);
  EXPECT_EQ(server_pin->pin, server->identity().fingerprint);
  EXPECT_TRUE(server_pin->encrypted && server_pin->speaks_tls);
  EXPECT_FALSE(server_pin->confirmed) << "first use is not a confirmation";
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
  EXPECT_TRUE(client->trust().find(server_id)->identity_changed) << "marked until forgotten";
  client->trust().flush();
  EXPECT_TRUE(TrustStore(client->trust().file()).find(server_id)->identity_changed);

  // The client forgets the old identity and pins the new one.
  client->trust().forget(server_id);
  EXPECT_TRUE(send("four.txt"));
  EXPECT_EQ(client->trust().find(server_id)->pin, server->identity().fingerprint);
  EXPECT_FALSE(client->trust().find(server_id)->identity_changed);
  EXPECT_FALSE(server->trust().find(client_id())) << "a connection pins nothing";

  // Now the client is reinstalled where the server had paired with it: the server refuses
  // it, tells its user, and tells the client why; its record of the pair stays as it was.
  server->trust().confirm(client_id(), client->identity().fingerprint);
  reinstall(home);
  client = std::make_unique<TransferService>(*home->config);
  const Outcome refused = send("five.txt");
  EXPECT_EQ(refused.reason, Reason::identity_refused);
  EXPECT_EQ(describe(refused, "Server", "five.txt", true),
            "Server does not recognise this device: it remembers another identity for it. If "
            "lumvex was reinstalled here, choose Forget Identity for this device on Server.");
  EXPECT_FALSE(fs::exists(server_home->downloads / "five.txt"));
  EXPECT_EQ(refusals(), std::vector<std::string>{"Client"});
  EXPECT_TRUE(server->trust().find(client_id())->confirmed);
  EXPECT_TRUE(capture->wait_line("Refused ('127.0.0.1', ", true));
  // Its status checks only greet: no news for the server's user.
  EXPECT_TRUE(run_on(*loop, client->ping_device(target())));
  EXPECT_EQ(refusals(), std::vector<std::string>{"Client"});
}

// A device that once encrypted and now answers, or connects, without tls is refused.
TEST_F(TlsTest, ADeviceThatStopsEncryptingIsRefused) {
  server->trust().confirm(client_id(), client->identity().fingerprint);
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
  EXPECT_FALSE(server->trust().set_auto_accept(client_id(), true)) << "nothing to rest on";
  // Only a pin its user confirmed carries the choices; a connection confirms nothing.
  server->trust().confirm(client_id(), client->identity().fingerprint);
  EXPECT_TRUE(server->trust().set_auto_accept(client_id(), true));
  EXPECT_TRUE(server->trust().set_allow_browse(client_id(), true));
  EXPECT_TRUE(send("second.txt"));
  EXPECT_TRUE(run_on(*loop, client->list_remote_dir(target(), server_home->dir.string())));
  EXPECT_EQ(questions, 2);
  EXPECT_TRUE(fs::exists(server_home->downloads / "second.txt"));
}

// Someone on the network greets first under another device's id (public: it is in every
// advertisement and greeting), with a key pair of its own, or under no device id at all.
TEST_F(TlsTest, AClaimedIdEarnsNothing) {
  TransferService& mallory = impostor(client_id());
  ASSERT_TRUE(send_from(mallory, "invoice.pdf.exe", target()));
  EXPECT_FALSE(server->trust().find(client_id())) << "a connection pins nothing";
  Sender sender = last_asked();
  EXPECT_EQ(sender.id, client_id());
  EXPECT_TRUE(sender.security.encrypted);
  EXPECT_FALSE(sender.security.verified) << "its question shows no lock";

  // The real device pairs, and its files are taken without asking from then on; the
  // impostor under its id is refused before anything moves.
  server->trust().confirm(client_id(), client->identity().fingerprint);
  ASSERT_TRUE(server->trust().set_auto_accept(client_id(), true));
  const int asked_before = questions;
  EXPECT_TRUE(send("real.txt"));
  EXPECT_EQ(questions, asked_before);
  EXPECT_EQ(send_from(mallory, "second.exe", target()).reason, Reason::identity_refused);
  EXPECT_FALSE(fs::exists(server_home->downloads / "second.exe"));

  // No device id: an unnamed sender, neither pinned nor stored, and no lock for it.
  ASSERT_TRUE(send_from(impostor("unknown"), "u.txt", target()));
  sender = last_asked();
  EXPECT_EQ(sender.id, "");
  EXPECT_FALSE(sender.security.verified);
  server->trust().flush();
  EXPECT_EQ(read_file(server->trust().file()).find("unknown"), std::string::npos);
  // A sender in the clear right after it is asked as one.
  client->features.tls = false;
  server->trust().forget(client_id());
  ASSERT_TRUE(send("clear.txt"));
  EXPECT_FALSE(last_asked().security.encrypted);
}

// A device enrolled by hand gets an id made up here; the one it announces at the first
// encrypted contact replaces it, once. Whatever answers at its address later under another
// id or key is refused, and so is a device enrolled under its own id that answers as
// another.
TEST_F(TlsTest, AnswersAreHeldToTheDeviceTheUserPicked) {
  Device by_hand = target();
  by_hand.id = uuid4();
  home->config->add_device(by_hand);
  client->trust().mark_local_id(by_hand.id);
  ASSERT_TRUE(run_on(*loop, client->ping_device(by_hand)));
  const std::string server_id = server_home->config->config().device_id;
  ASSERT_EQ(home->config->list_devices().size(), 1u);
  const Device enrolled = home->config->list_devices().front();
  EXPECT_EQ(enrolled.id, server_id) << "the announced id replaced the made-up one";
  EXPECT_FALSE(client->trust().find(by_hand.id));
  EXPECT_EQ(client->trust().find(server_id)->pin, server->identity().fingerprint);

  // A man in the middle at its address, with an id of its own: refused.
  TransferService& mallory = impostor(uuid4());
  run_on(*loop, mallory.start_server());
  Device at_mallory = enrolled;
  at_mallory.port = mallory.listening_port();
  EXPECT_EQ(run_on(*loop, client->ping_device(at_mallory)).reason, Reason::identity_changed);
  EXPECT_EQ(send_from(*client, "for-bob.txt", at_mallory).reason, Reason::identity_changed);
  EXPECT_FALSE(fs::exists(impostor_homes.back()->downloads / "for-bob.txt"));
  run_on(*loop, mallory.stop_server());

  // A device known by its own id (from its advertisement) never takes another.
  Device discovered = target();
  discovered.id = uuid4();
  home->config->add_device(discovered);
  const Outcome other = send_from(*client, "x.txt", discovered);
  EXPECT_EQ(other.reason, Reason::identity_changed);
  EXPECT_EQ(describe(other, "Server", "x.txt", false),
            "Server answered as another device. This can mean someone is between this "
            "computer and it.");
}

// A man in the middle strips "tls" from the greeting of a device known to encrypt (its
// advertisement said so), or rewrites a name in the clear greeting: refused either way.
TEST_F(TlsTest, TheGreetingCannotBeDowngradedOrRewritten) {
  const std::string server_id = server_home->config->config().device_id;
  client->trust().note_speaks_tls(server_id);
  server->extensions = false;  // what the client sees when "tls" was taken out on the way
  const Outcome stripped = send("clear.txt");
  EXPECT_EQ(stripped.reason, Reason::identity_changed);
  EXPECT_EQ(describe(stripped, "Server", "clear.txt", false),
            "Server answered without encryption, although it encrypts. This can mean someone "
            "is between this computer and it.");
  EXPECT_FALSE(fs::exists(server_home->downloads / "clear.txt"));
  server->extensions = true;

  for (const char* member : {"device_name", "device_id"}) {
    SCOPED_TRACE(member);
    Proxy rewriting(*loop, server->listening_port(), nullptr, [member](Json& greeting) {
      if (greeting.contains(member))
        greeting[member] = std::string(member) == "device_id" ? uuid4() : std::string("Your Bank");
    });
    const Outcome rewritten = send("rewritten.txt", rewriting.port());
    EXPECT_EQ(rewritten.reason, Reason::identity_changed);
    EXPECT_EQ(describe(rewritten, "Server", "rewritten.txt", false),
              "Server answered with a greeting that was changed on the way. This can mean "
              "someone is between this computer and it.");
    EXPECT_FALSE(fs::exists(server_home->downloads / "rewritten.txt"));
  }
}

// A device never seen encrypted that answers in the clear gets nothing of this side's
// before its user said yes; the transfer's record tells whether it went encrypted.
TEST_F(TlsTest, ASendInTheClearToADeviceNeverSeenEncryptedAsksFirst) {
  const std::string server_id = server_home->config->config().device_id;
  std::atomic<int> asked_clear{0};
  std::atomic<int> reply{0};  // 1 yes, 0 no, -1 keep the question open
  std::vector<Answer> kept;
  client->on_unencrypted_send = [&](const Device& device, Answer a) {
    ++asked_clear;
    EXPECT_EQ(device.id, server_id);
    if (reply == -1)
      kept.push_back(a);
    else
      a(reply == 1);
  };
  std::mutex records_mutex;
  std::map<std::string, std::optional<bool>> encrypted;  // by file name, last seen
  client->on_transfer_update = [&](const TransferRecord& r) {
    std::lock_guard lock(records_mutex);
    encrypted[r.file_name] = r.encrypted;
  };
  auto went_encrypted = [&](const std::string& name) {
    std::lock_guard lock(records_mutex);
    return encrypted[name];
  };

  server->extensions = false;  // a device that speaks only the base protocol
  EXPECT_EQ(send("no.txt").reason, Reason::cancelled_by_you);
  const fs::path folder = home->dir / "folder";
  write_file(folder / "a.txt", "a");
  write_file(folder / "b.txt", "b");
  EXPECT_EQ(run_on(*loop, client->send_paths_to_device(target(), {folder.string()})).reason,
            Reason::cancelled_by_you);
  EXPECT_EQ(asked_clear, 2);
  EXPECT_EQ(questions, 0) << "nothing was offered";
  for (const char* name : {"no.txt", "folder"})
    EXPECT_FALSE(fs::exists(server_home->downloads / name)) << name;

  reply = 1;
  EXPECT_TRUE(send("yes.txt"));
  EXPECT_EQ(asked_clear, 3);
  EXPECT_EQ(went_encrypted("yes.txt"), std::optional<bool>(false));
  EXPECT_TRUE(fs::exists(server_home->downloads / "yes.txt"));

  // The receiver gives up while this side's user thinks: the send says so.
  reply = -1;
  server->limits.server_idle = 300ms;
  const Outcome left = send("slow.txt");
  EXPECT_EQ(left.reason, Reason::connection_lost);
  EXPECT_EQ(left.detail, "closed while you were asked whether to send unencrypted");
  EXPECT_TRUE(kept.at(0).withdrawn());

  // The user chose not to be asked again for it; and this side not encrypting at all is
  // its own choice, asked about by nobody.
  reply = 0;
  client->trust().set_clear_allowed(server_id, true);
  EXPECT_TRUE(send("allowed.txt"));
  client->trust().forget(server_id);
  client->features.tls = false;
  EXPECT_TRUE(send("plain.txt"));
  client->features.tls = true;
  EXPECT_EQ(asked_clear, 4);

  // Encrypted, it is not asked, and once seen encrypted a clear answer is refused outright.
  server->extensions = true;
  EXPECT_TRUE(send("sealed.txt"));
  EXPECT_EQ(went_encrypted("sealed.txt"), std::optional<bool>(true));
  server->extensions = false;
  EXPECT_EQ(send("stripped.txt").reason, Reason::identity_changed);
  EXPECT_EQ(asked_clear, 4);
}

}  // namespace
}  // namespace lumvex::test
