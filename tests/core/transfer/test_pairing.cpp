// Pairing two devices by a code both users compare: both pins confirmed only when both say
// the codes match; a device in the middle cannot make the two codes agree; a side that
// reveals another nonce than it committed to ends the exchange; a certificate whose own
// signature is broken never gets through the handshake.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <mutex>

#include "core/net/link.h"
#include "core/storage/identity.h"
#include "core/storage/trust.h"
#include "core/support/asio.h"
#include "core/support/crypto.h"
#include "core/transfer/pairing.h"
#include "core/transfer/sealed_greeting.h"
#include "support/temp_home.h"
#include "support/test_support.h"

namespace lumvex::test {
namespace {

using namespace asio::experimental::awaitable_operators;

// Fixes the shape of a pairing code, six decimal digits, and that swapping the two fingerprints or
// the two nonces gives another code. So both devices must pass their inputs in the same agreed
// order, whichever of them is computing.
TEST(PairingExchange, CodeDependsOnEveryInputAndOrder) {
  const std::string a(64, 'a'), b(64, 'b');
  const std::vector<std::uint8_t> n1(32, 1), n2(32, 2), n3(32, 3);
  const std::string code = pairing_code(a, b, n1, n2);
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(pairing_code(a, b, n1, n2), code) << "both sides compute the same";
  // Changing any one input moves the code (each with odds 10^-6 of not doing so).
  for (const std::string& other :
       {pairing_code(b, a, n1, n2), pairing_code(a, b, n2, n1), pairing_code(a, b, n3, n2),
        pairing_code(a, b, n1, n3), pairing_code(a, std::string(64, 'c'), n1, n2)})
    EXPECT_NE(other, code);
  EXPECT_EQ(grouped_code("042917"), "042 917");
  const std::string fingerprint = sha256_hex("x");
  // 64 hexadecimal digits make 16 groups of four, with 15 spaces between them: 79 characters. The
  // optional second argument limits how many groups are shown, so 2 gives the first eight digits
  // as two groups.
  EXPECT_EQ(grouped_fingerprint(fingerprint).size(), 16u * 4 + 15);
  EXPECT_EQ(grouped_fingerprint(fingerprint, 2),
            fingerprint.substr(0, 4) + " " + fingerprint.substr(4, 4));
}

// What one side's user saw and how its side ended.
struct Side {
  // Guards the other fields: the service's callbacks fill them in while another thread may be
  // polling or comparing them.
  std::mutex mutex;
  std::string code;
  // Keeping the Answer object here unanswered is what makes a user silent; the comparing thread of
  // the relay test later calls the first one in each list.
  std::vector<Answer> held;  // questions left open on purpose
  // Empty until this side reports its end, so it doubles as the flag that tests wait on.
  std::optional<Outcome> finished;
  std::string peer_name;
};

// Runs real pairings between two services over loopback, with both users scripted by client_says
// and server_says. The server reports through its two callbacks, while the client's outcome is
// simply what pair() returns.
class PairingTest : public TwoDevicesTest {
 protected:
  PairingTest() : TwoDevicesTest("Server", "Client") {}
  // Limits and callbacks are in place before start_server() runs, so no connection can arrive
  // while they are still unset.
  void SetUp() override {
    TwoDevicesTest::SetUp();
    // Short, because the cases with a silent user have to wait this limit out.
    server->limits.pair_question = 2s;
    client->limits.pair_question = 2s;
    // The answer is given with server_side.mutex held, and on_pair_finished takes the same
    // non-recursive mutex. This therefore relies on a() returning before that callback runs;
    // calling it from inside a() would deadlock.
    server->on_pair_request = [this](const Device& peer, const std::string& code, Answer a) {
      std::lock_guard lock(server_side.mutex);
      server_side.code = code;
      server_side.peer_name = peer.name;
      if (server_says)
        a(*server_says);
      else
        server_side.held.push_back(std::move(a));
    };
    server->on_pair_finished = [this](const Device&, const Outcome& outcome) {
      std::lock_guard lock(server_side.mutex);
      server_side.finished = outcome;
    };
    run_on(*loop, server->start_server());
  }
  // Port 0 stands for the server's own listening port. With another port the id and name remain
  // the server's, so the client believes it is dialling the server while it reaches the relay.
  Device target(int port = 0) {
    Device d;
    d.id = server_home->config->config().device_id;
    d.name = "Server";
    d.host = "127.0.0.1";
    d.port = port ? port : server->listening_port();
    return d;
  }
  // Blocks until the client's side has ended. The server's side may still be finishing then, which
  // is why tests wait for server_finished() before they look at its outcome.
  Outcome pair(int port = 0) {
    return run_on(*loop,
                  client->pair_with_device(target(port), [this](const std::string& code, Answer a) {
                    std::lock_guard lock(client_side.mutex);
                    client_side.code = code;
                    if (client_says)
                      a(*client_says);
                    else
                      client_side.held.push_back(std::move(a));
                  }));
  }
  // False for a device the store does not know as well as for one it knows but has not confirmed.
  bool confirmed(TransferService& by, const std::string& id) {
    auto known = by.trust().find(id);
    return known && known->confirmed;
  }
  std::string client_id() const { return home->config->config().device_id; }
  std::string server_id() const { return server_home->config->config().device_id; }
  // Returns a copy taken under the lock, so it can be polled while the callback writes.
  std::optional<Outcome> server_finished() {
    std::lock_guard lock(server_side.mutex);
    return server_side.finished;
  }

  // Both users say the codes match unless a test changes this; an empty value leaves the question
  // open in held. Each test gets a new fixture and so starts from true again.
  std::optional<bool> client_says = true, server_says = true;
  Side client_side, server_side;
};

// Checks the stores crosswise: each device must have pinned the other's certificate fingerprint,
// not its own.
TEST_F(PairingTest, BothConfirmedWhenBothUsersSayTheCodesMatch) {
  const Outcome outcome = pair();
  EXPECT_TRUE(outcome) << outcome.detail;
  ASSERT_TRUE(eventually([&] { return server_finished().has_value(); }));
  EXPECT_TRUE(*server_finished()) << server_finished()->detail;
  EXPECT_EQ(client_side.code, server_side.code);
  EXPECT_EQ(client_side.code.size(), 6u);
  EXPECT_EQ(server_side.peer_name, "Client");
  EXPECT_TRUE(confirmed(*client, server_id()));
  EXPECT_TRUE(confirmed(*server, client_id()));
  EXPECT_EQ(client->trust().find(server_id())->pin, server->identity().fingerprint);
  EXPECT_EQ(server->trust().find(client_id())->pin, client->identity().fingerprint);
  // Both met encrypted, and both menus say so.
  EXPECT_TRUE(client->trust().find(server_id())->encrypted);
  EXPECT_TRUE(server->trust().find(client_id())->encrypted);
  // The server's user confirmed a device it did not know: it is one of its devices now.
  const std::optional<Device> enrolled = server_home->config->get_device(client_id());
  ASSERT_TRUE(enrolled);
  EXPECT_EQ(enrolled->name, "Client");
  EXPECT_EQ(enrolled->host, "127.0.0.1");
}

// The four cases run one after another on the same two devices, which works because none of them
// may leave a confirmation behind. Each side's text is written from its own point of view: the
// side whose user refused or stayed silent reads "You", the other reads the peer's name.
TEST_F(PairingTest, AnyAnswerButMatchOnEitherSideConfirmsNothing) {
  struct Case {
    const char* what;
    std::optional<bool> client_says, server_says;  // nothing: never answers
    const char* client_hears;
    const char* server_hears;
  };
  const Case cases[] = {
      {"server differs", true, false, "Server says the codes differ", "You said the codes differ"},
      {"client differs", false, true, "You said the codes differ", "Client says the codes differ"},
      {"server silent", true, std::nullopt, "Server did not answer", "You did not answer in time"},
      {"client silent", std::nullopt, true, "You did not answer in time", "Client did not answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    client_says = c.client_says;
    server_says = c.server_says;
    {
      // Without this reset the wait below would succeed at once on the previous case's outcome and
      // compare the wrong text.
      std::lock_guard lock(server_side.mutex);
      server_side.finished.reset();
    }
    const Outcome outcome = pair();
    EXPECT_FALSE(outcome);
    EXPECT_EQ(outcome.detail, c.client_hears);
    ASSERT_TRUE(eventually([&] { return server_finished().has_value(); }));
    EXPECT_EQ(server_finished()->detail, c.server_hears);
    EXPECT_FALSE(confirmed(*client, server_id()));
    EXPECT_FALSE(confirmed(*server, client_id()));
    // A failed pairing must not enrol the client in the server's device list either, unlike the
    // successful one above.
    EXPECT_FALSE(server_home->config->get_device(client_id()));
  }
}

// Ends TLS on each side with a certificate of its own and pairs with each side on its own,
// as an attacker on the path would: it speaks the exchange correctly with both.
class PairingRelay {
 public:
  // Serves a single connection. The acceptor is a member with its own initializer, so it already
  // listens on a free port when the coroutine starts and port() is valid at once. The loop and the
  // identity are held by reference and must outlive the relay.
  PairingRelay(NetworkLoop& loop, int target, const Identity& own)
      : loop_(loop), target_(target), own_(own) {
    asio::co_spawn(loop_.context(), accept_one(), asio::detached);
  }
  // Closes the acceptor on the loop, where the accept runs, instead of from the test's thread. An
  // accept still pending ends with an error, which accept_one() swallows. The closure is a
  // temporary of the run_on call and run_on waits, so it outlives its coroutine.
  ~PairingRelay() {
    run_on(loop_, [this]() -> asio::awaitable<void> {
      error_code ec;
      acceptor_.close(ec);
      co_return;
    }());
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Here down leads to the client and up to the server. The plain greetings pass through
  // unchanged, then TLS ends at the relay on both links, and from there on it holds two separate
  // conversations.
  asio::awaitable<void> accept_one() {
    try {
      Link down(co_await acceptor_.async_accept(asio::use_awaitable));
      Link up(co_await asio::this_coro::executor);
      co_await up.socket().async_connect(
          {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(target_)},
          asio::use_awaitable);
      auto hello = co_await read_message(down);
      co_await write_message(up, *hello);
      auto ack = co_await read_message(up);
      co_await write_message(down, *ack);
      // The server's reply settles the features, and since it was passed on unchanged both links
      // go by the same set.
      const Features agreed = Features::from_json(ack->payload["features"]);
      auto tls = make_tls_context(own_.certificate_pem, own_.key_pem);
      // The relay is the TLS server toward the client and the TLS client toward the server. The &&
      // runs both handshakes together and goes on when both are done; if one throws, the other is
      // cancelled.
      co_await (down.start_tls(tls, false) && up.start_tls(tls, true));
      // Inside TLS it says each greeting again as it passed, to the side that expects it.
      co_await (exchange_sealed_greetings(down, ack->payload, hello->payload, "Client", 5s) &&
                exchange_sealed_greetings(up, hello->payload, ack->payload, "Server", 5s));
      // Read here, before either exchange starts, because both need it: pair_as_server takes the
      // payload as an argument, and the claim made toward the server comes from it.
      auto commit = co_await read_message(down, agreed);
      const PairingLimits limits{5s, 5s};
      const PairingQuestion yes = [](const std::string&, Answer a) { a(true); };
      // Toward the server it claims to be the client, as the client said inside TLS.
      const PairingClaim claim = claim_of(commit->payload);
      const std::string client = "Client", server = "Server";
      // Two independent exchanges, each using the relay's own fingerprint at its end. A code
      // depends on both fingerprints and both nonces, so the client and the server compute theirs
      // from different inputs.
      co_await (ignoring_result(pair_as_server(down, agreed, own_.fingerprint, commit->payload,
                                               client, yes, limits)) &&
                ignoring_result(
                    pair_as_client(up, agreed, own_.fingerprint, claim, server, yes, limits)));
    } catch (...) {
    }
  }

  NetworkLoop& loop_;
  int target_;
  const Identity& own_;
  asio::ip::tcp::acceptor acceptor_{loop_.context(), {asio::ip::make_address("127.0.0.1"), 0}};
};

// Passing rests on the two six-digit codes being different; by pure chance they would coincide
// about once in a million runs.
TEST_F(PairingTest, AManInTheMiddleCannotMakeTheCodesAgree) {
  TempHome attacker{"attacker"};
  const Identity own = load_or_create_identity(attacker.path() / "certs");
  PairingRelay relay(*loop, server->listening_port(), own);
  // Each user answers as people who compare their screens would.
  client_says.reset();
  server_says.reset();
  std::atomic<bool> done = false;
  // A thread of its own, because pair() blocks the test's thread until the questions are answered,
  // and both answers wait in held.
  std::thread compare([&] {
    while (!done) {
      {
        // Takes both mutexes in one step, which cannot deadlock, and compares only when both
        // questions have arrived, so an unset code is never compared.
        std::scoped_lock lock(client_side.mutex, server_side.mutex);
        if (!client_side.held.empty() && !server_side.held.empty()) {
          const bool same = client_side.code == server_side.code;
          client_side.held.front()(same);
          server_side.held.front()(same);
          return;
        }
      }
      // Not holding the locks: the loop takes them to hand over each question.
      std::this_thread::sleep_for(5ms);
    }
  });
  const Outcome outcome = pair(relay.port());
  // Lets the thread leave its loop if one of the questions never came; otherwise join() would
  // hang.
  done = true;
  compare.join();
  EXPECT_NE(client_side.code, "");
  EXPECT_NE(client_side.code, server_side.code);
  // Both sides read "You" because the relay itself answers yes on both links: each refusal came
  // from that side's own user.
  EXPECT_EQ(outcome.detail, "You said the codes differ");
  ASSERT_TRUE(eventually([&] { return server_finished().has_value(); }));
  EXPECT_EQ(server_finished()->detail, "You said the codes differ");
  EXPECT_FALSE(confirmed(*client, server_id()));
  EXPECT_FALSE(confirmed(*server, client_id()));
}

// Two ends of one connection, each with an identity of its own, encrypted.
struct TlsPair : SocketPair {
  // Members are initialized in this order, so home has to stand before the identities created
  // inside it. The feature set is written by hand because no greetings are exchanged here.
  TempHome home{"tls-pair"};
  Identity client_identity = load_or_create_identity(home.path() / "client");
  Identity server_identity = load_or_create_identity(home.path() / "server");
  Features agreed{.tls = true, .pair = true};
  TlsPair() {
    auto a_tls = make_tls_context(client_identity.certificate_pem, client_identity.key_pem);
    auto b_tls = make_tls_context(server_identity.certificate_pem, server_identity.key_pem);
    // End a is the TLS client and b the server. Both handshakes must run together, since each
    // waits for the other's messages.
    run_on(loop, a.start_tls(a_tls, true) && b.start_tls(b_tls, false));
  }
};

// Two lower-case digits for each byte, with the leading zero kept: 8 becomes "08", so a nonce of
// 32 bytes gives 64 characters.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char two[3];
  for (auto b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// A side that commits to one nonce and reveals another: the honest side ends the exchange
// before its user sees any code.
TEST(PairingExchange, ARevealThatBreaksItsCommitmentEndsIt) {
  const PairingLimits limits{5s, 5s};
  const std::vector<std::uint8_t> committed(32, 7), revealed(32, 8);
  // The question would be answered with yes, so only the check of the commitment can end these
  // exchanges, and the counter shows that it came first.
  std::atomic<int> asked = 0;
  const PairingQuestion ask = [&](const std::string&, Answer a) {
    ++asked;
    a(true);
  };
  {
    TlsPair pair;  // the server lies
    // Follows the server's order of messages: read the client's commitment, send its own, read the
    // client's nonce, then reveal. Only the last step is false, with bytes of 8 where the
    // commitment was made over bytes of 7.
    auto liar = [&]() -> asio::awaitable<void> {
      co_await read_message(pair.b, pair.agreed);
      co_await write_message(
          pair.b,
          make_message(MessageType::PAIR_COMMIT,
                       one_member("commitment", pairing_commitment(
                                                    committed, pair.server_identity.fingerprint))));
      co_await read_message(pair.b, pair.agreed);
      co_await write_message(
          pair.b, make_message(MessageType::PAIR_REVEAL, one_member("nonce", hex(revealed))));
    };
    Outcome outcome;
    const PairingClaim self{uuid4(), "Client", 1};
    const std::string server = "Server";
    auto honest = [&]() -> asio::awaitable<void> {
      outcome = co_await pair_as_client(pair.a, pair.agreed, pair.client_identity.fingerprint, self,
                                        server, ask, limits);
    };
    run_on(pair.loop, honest() && liar());
    EXPECT_EQ(outcome.reason, Reason::unexpected_reply);
  }
  {
    TlsPair pair;  // the client lies
    // The client's commitment never crosses the wire here: it is handed to pair_as_server as an
    // already received payload. What remains for the liar is to read the server's commitment and
    // reveal the wrong nonce.
    auto liar = [&]() -> asio::awaitable<void> {
      co_await read_message(pair.a, pair.agreed);  // the server's commitment
      co_await write_message(
          pair.a, make_message(MessageType::PAIR_REVEAL, one_member("nonce", hex(revealed))));
    };
    Json commit =
        one_member("commitment", pairing_commitment(committed, pair.client_identity.fingerprint));
    commit["device_id"] = uuid4();
    bool ended = false;
    const std::string client = "Client";
    auto honest = [&]() -> asio::awaitable<void> {
      // The server side reports the broken commitment by throwing, where the client side returns
      // an Outcome. It is caught inside the coroutine because an escaping exception would cancel
      // the other half of the && and leave run_on().
      try {
        co_await pair_as_server(pair.b, pair.agreed, pair.server_identity.fingerprint, commit,
                                client, ask, limits);
      } catch (const ProtocolError&) {
        ended = true;
      }
    };
    run_on(pair.loop, honest() && liar());
    EXPECT_TRUE(ended);
  }
  EXPECT_EQ(asked, 0) << "no code shown";
}

// The same certificate with one byte of its signature changed.
std::string with_broken_signature(const std::string& certificate_pem) {
  BIO* in = BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size()));
  X509* certificate = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  unsigned char* der = nullptr;
  const int n = i2d_X509(certificate, &der);
  X509_free(certificate);
  der[n - 1] ^= 0x01;  // the signature is the last field
  // d2i_X509 advances the pointer it is given, so a copy is passed and der still points to the
  // start for OPENSSL_free.
  const unsigned char* p = der;
  certificate = d2i_X509(nullptr, &p, n);
  OPENSSL_free(der);
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, certificate);
  X509_free(certificate);
  char* data = nullptr;
  // data points into the BIO's own memory, so the string must be copied out before BIO_free.
  const long size = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(out);
  return pem;
}

// The forged certificate keeps the public key that belongs to other.key_pem, so key and
// certificate still match and the self-signature is the only thing wrong. Both roles are tried,
// since client and server each have to check their peer.
TEST(PairingExchange, ACertificateWithABrokenSelfSignatureFailsTheHandshake) {
  TempHome home{"forged"};
  const Identity good = load_or_create_identity(home.path() / "good");
  const Identity other = load_or_create_identity(home.path() / "other");
  const std::string forged = with_broken_signature(other.certificate_pem);
  for (bool forger_is_server : {true, false}) {
    SCOPED_TRACE(forger_is_server ? "forging server" : "forging client");
    SocketPair pair;
    auto honest_tls = make_tls_context(good.certificate_pem, good.key_pem);
    auto forged_tls = make_tls_context(forged, other.key_pem);
    std::optional<std::string> honest_error;
    // Captures nothing and takes all it needs as parameters, which live in the coroutine's frame.
    // On failure it closes the socket, so the other end fails promptly instead of waiting out its
    // five seconds.
    auto side = [](Link& link, std::shared_ptr<asio::ssl::context> tls, bool as_client,
                   std::optional<std::string>* error) -> asio::awaitable<void> {
      try {
        co_await with_timeout(link.start_tls(tls, as_client), 5s);
      } catch (const std::exception& e) {
        if (error) *error = e.what();
        error_code ec;
        link.socket().close(ec);
      }
    };
    // End a always takes the TLS client's role, so the honest side is a when the forger is the
    // server, and b otherwise.
    Link& honest = forger_is_server ? pair.a : pair.b;
    Link& forger = forger_is_server ? pair.b : pair.a;
    run_on(pair.loop, side(honest, honest_tls, forger_is_server, &honest_error) &&
                          side(forger, forged_tls, !forger_is_server, nullptr));
    EXPECT_TRUE(honest_error);
    EXPECT_FALSE(honest.encrypted());
  }
}

}  // namespace
}  // namespace lumvex::test
