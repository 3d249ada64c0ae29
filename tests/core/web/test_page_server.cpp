/*
 * Drives a page server over loopback TCP with hand-built HTTP text, then checks the answers, the
 * files on disk and the reported transfer records. The fixture runs the server on a network loop
 * while the test body acts as a blocking client, so calls into the server are handed to the loop.
 * The server's callbacks store what they receive in vectors that a mutex guards, and since records
 * may arrive after the HTTP answer, tests poll for them. A typical path is offer, cookie and offer
 * id from the answer, then uploads using both. Two tests at the end check header, range, cookie,
 * label and URL helpers without a server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/support/asio.h"
#include "core/web/beast.h"
#include "core/web/http_values.h"
#include "core/web/page_server.h"
#include "support/configured_home.h"
#include "support/files.h"
#include "support/loop.h"

namespace lumvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace lumvex::test;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using Response = http::response<http::string_body>;

// A page server on its own loop, in a temporary home, and a plain HTTP client for it.
struct PageFixture : ::testing::Test {
  ConfiguredHome home{"Desk"};
  NetworkLoop loop;
  std::unique_ptr<PageServer> server;
  PageSession session;

  // Guards the vectors below: the server's callbacks fill them while the test body reads them. It
  // is not recursive, so a test holding it must not call last_record().
  std::mutex mutex;
  std::vector<TransferRecord> records;
  std::vector<BrowserVisitor> asked;
  std::vector<BatchQuestion> questions;
  // How the next questions are answered: yes, no, or left for the test (`pending`).
  enum class Reply { yes, no, hold } reply = Reply::yes;
  std::vector<Answer> pending;

  void SetUp() override {
    loop.start();
    on_loop(loop, [this] {
      // The server is built from the home's config and the virtual limits(). SetUp runs after
      // construction is complete, so an override in a derived fixture takes effect here, which it
      // would not in a constructor.
      server = std::make_unique<PageServer>(loop.executor(), *home.config, limits());
      server->on_transfer_update = [this](const TransferRecord& r) {
        std::lock_guard lock(mutex);
        records.push_back(r);
      };
      // Both callbacks are set before open(), so no request can arrive while they are missing.
      server->on_upload_request = [this](const BrowserVisitor& v, const BatchQuestion& q,
                                         Answer a) {
        std::lock_guard lock(mutex);
        asked.push_back(v);
        questions.push_back(q);
        // The answer is given with the mutex still held. This works only as long as the server
        // does not call either callback from inside the answer; doing so would lock the same mutex
        // twice.
        if (reply == Reply::hold)
          pending.push_back(std::move(a));
        else
          a(reply == Reply::yes);
      };
      session = server->open(0);
    });
  }
  // The order matters: close() needs a running loop, and the server is destroyed only after the
  // loop has stopped, so no handler runs alongside its destructor.
  void TearDown() override {
    on_loop(loop, [this] { server->close(); });
    loop.stop();
    server.reset();
  }
  virtual PageLimits limits() {
    PageLimits l;
    // Tests that pause while sending must stay well below this; keep_sending waits 50 ms between
    // pieces.
    l.idle = 2s;
    return l;
  }

  // The token is the first part of the path, with a slash on both sides: token "00ff" gives
  // "/00ff/", to which callers append "api/info" and the like.
  std::string base() const { return "/" + session.token + "/"; }

  // Sends `raw` as it stands and reads one response (nothing when the server closed first).
  std::optional<Response> exchange(const std::string& raw, tcp::socket* keep = nullptr) {
    // The context is never run, because the client uses blocking calls only. Without `keep` the
    // connection closes on return; with it the caller's socket is connected if needed and stays
    // open for more requests.
    asio::io_context io;
    tcp::socket own(io);
    tcp::socket& socket = keep ? *keep : own;
    if (!socket.is_open())
      socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(session.port)});
    // A server that answers early may close before all was written: its answer still counts.
    error_code ignored;
    asio::write(socket, asio::buffer(raw), ignored);
    return read_response(socket);
  }
  static std::optional<Response> read_response(tcp::socket& socket) {
    // The buffer lives for one call, so bytes that arrive after the first response are lost.
    // Callers that keep a socket must therefore read each answer before sending the next request.
    beast::flat_buffer buffer;
    Response response;
    error_code ec;
    http::read(socket, buffer, response, ec);
    // Any read error, a close before the response was complete included, becomes nothing, so
    // callers cannot tell the causes apart.
    if (ec) return std::nullopt;
    return response;
  }
  static std::string request(const std::string& method, const std::string& target,
                             const std::string& body = "", const std::string& headers = "") {
    // Every line in `headers` must end in CRLF itself, since the blank line is added right after
    // them. The fixed User-Agent is what makes the visitor labels in these tests read "Chrome on
    // Android".
    std::string r = method + " " + target +
                    " HTTP/1.1\r\nHost: test\r\nUser-Agent: Mozilla/5.0 "
                    "(Linux; Android 14) AppleWebKit/537.36 Chrome/126.0 Mobile Safari/537.36\r\n" +
                    headers;
    // An empty POST or PUT still says Content-Length: 0, while a GET without a body carries no
    // length at all.
    if (!body.empty() || method == "POST" || method == "PUT")
      r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
  }
  std::optional<Response> get(const std::string& path, const std::string& headers = "") {
    return exchange(request("GET", base() + path, "", headers));
  }
  // An offer of files (name, size); the cookie it set, if any, goes to `cookie`.
  std::optional<Response> offer(const std::vector<std::pair<std::string, std::int64_t>>& files,
                                const std::string& cookie = "") {
    // A non-empty `cookie` is sent with the request; one set by the answer is read from the
    // response with cookie_of(). The body for one file looks like {"files": [{"name": "a.txt",
    // "size": 3}]}.
    Json list = Json::array();
    for (const auto& [name, size] : files) list.push_back({{"name", name}, {"size", size}});
    const std::string body = Json{{"files", list}}.dump();
    return exchange(request("POST", base() + "api/offer", body,
                            "Content-Type: application/json\r\n" +
                                (cookie.empty() ? "" : "Cookie: lumvex_page=" + cookie + "\r\n")));
  }
  static std::string cookie_of(const Response& r) {
    // Only the part before the first semicolon is a name and value; the rest are attributes.
    // "lumvex_page=abc; HttpOnly" gives "abc", and a missing header gives an empty string.
    const std::string set(r[http::field::set_cookie]);
    return cookie_value(set.substr(0, set.find(';')), "lumvex_page").value_or("");
  }
  static std::string error_of(const Response& r) {
    // With exceptions turned off, a body that is not JSON parses to a discarded value, which is no
    // object, so the result is an empty string and the comparison in the test fails readably.
    const auto body = Json::parse(r.body(), nullptr, false);
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : "";
  }
  std::optional<Response> upload(const std::string& offer_id, int index, const std::string& data,
                                 const std::string& cookie) {
    // `index` is the file's place in the offer, counted from 0. The announced length is that of
    // `data`, so passing data of another size tests the size check.
    return exchange(request("PUT", base() + "upload/" + offer_id + "/" + std::to_string(index),
                            data, "Cookie: lumvex_page=" + cookie + "\r\n"));
  }
  // Opens the upload of the offer's first file, `size` bytes announced, none sent yet.
  void start_upload(tcp::socket& socket, const std::string& offer_id, const std::string& cookie,
                    std::int64_t size) {
    socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(session.port)});
    asio::write(socket, asio::buffer("PUT " + base() + "upload/" + offer_id +
                                     "/0 HTTP/1.1\r\nHost: t\r\nCookie: lumvex_page=" + cookie +
                                     "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"));
  }
  // Sends data in pieces, a moment apart, until `enough` holds: progress is reported as data
  // keeps coming, a few times a second.
  template <typename F>
  static void keep_sending(tcp::socket& socket, F enough) {
    // At most 100 pieces of 65,536 bytes are sent, 6,553,600 in all, so an upload announced as
    // 10,000,000 bytes cannot complete here. With a smaller one, `enough` must hold before the
    // announced size is reached.
    const std::string piece(64 * 1024, 'd');
    for (int i = 0; i < 100 && !enough(); ++i) {
      error_code ec;
      asio::write(socket, asio::buffer(piece), ec);
      if (ec) {
        // After a failed write the server's answer may still be waiting to be read, and it
        // explains more than the socket error does.
        auto answer = read_response(socket);
        ADD_FAILURE() << "the server stopped reading: "
                      << (answer ? std::string(answer->body()) : ec.message());
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    // A fatal assertion in a helper leaves only the helper; the calling test carries on.
    ASSERT_TRUE(enough());
  }
  // Returns a copy made under the lock, or a default record when nothing was reported yet, so it
  // can be polled from the start.
  TransferRecord last_record() {
    std::lock_guard lock(mutex);
    return records.empty() ? TransferRecord{} : records.back();
  }
  std::vector<std::string> partials() const {
    std::vector<std::string> found;
    // The error code keeps a folder that cannot be opened from throwing; it then counts as holding
    // no partial files.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home.downloads, ec))
      if (e.path().filename().string().find(".lumvex-part") != std::string::npos)
        found.push_back(e.path().filename());
    return found;
  }
};

TEST_F(PageFixture, OnlyTheTokenOpensThePageAndGuessesAreCut) {
  // The good requests come first, because after the guesses below even the right token is refused
  // for this address.
  auto page = get("");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->result(), http::status::ok);
  EXPECT_NE(page->body().find("Not encrypted: use on a network you trust"), std::string::npos);
  const std::string policy(page->base()["Content-Security-Policy"]);
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(policy.find("script-src 'sha256-"), std::string::npos);
  EXPECT_EQ(page->base()["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(page->base()[http::field::cache_control], "no-store");
  EXPECT_EQ(page->base()["Referrer-Policy"], "no-referrer");
  // Without this header a browser does not let scripts of other sites read the answer.
  EXPECT_TRUE(page->base()[http::field::access_control_allow_origin].empty());

  // The token without its closing slash is redirected, not treated as a guess: ten wrong guesses
  // still fit after it.
  auto bare = exchange(request("GET", "/" + session.token));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->result(), http::status::permanent_redirect);
  EXPECT_EQ(bare->base()[http::field::location], base());

  // Wrong tokens, tricks included, learn nothing; past ten a minute the address is refused.
  std::string wrong = session.token;
  // Changes one character to a different one and keeps the length, so only the token's value is
  // wrong.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  // Exactly ten entries, as many as are answered with 404. An eleventh entry would get 429 and
  // fail the loop, so a new guess must replace an old one.
  const std::vector<std::string> guesses = {"/",
                                            "/" + wrong + "/",
                                            "/" + session.token.substr(0, 31) + "/",
                                            "/../" + session.token + "/",
                                            "/" + session.token + "x/",
                                            "/%2e%2e/",
                                            "/" + wrong + "/api/info",
                                            "/favicon.ico",
                                            "/" + session.token.substr(1) + "/",
                                            "/" + session.token + "0/"};
  for (const auto& target : guesses) {
    auto r = exchange(request("GET", target));
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->result(), http::status::not_found) << target;
    EXPECT_TRUE(r->body().empty()) << target;
  }
  // The eleventh guess within the minute is the first to be cut.
  auto cut = exchange(request("GET", "/" + wrong + "/"));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->result(), http::status::too_many_requests);
  // The right token is refused too: the block is on the address, and all clients here share the
  // loopback one.
  auto after = get("api/info");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->result(), http::status::too_many_requests);
}

TEST_F(PageFixture, AnAcceptedBrowserSendsFilesThatLandWholeUnderFreeNames) {
  // Takes the name a.txt beforehand, so the upload must land as a_1.txt and leave this content
  // alone.
  write_file(home.downloads / "a.txt", "old");
  // The text in `b` is 11 bytes long, the size given as a literal in the offer; change both
  // together.
  const std::string a = pattern_bytes(300'000, 1), b = "second file";
  auto offered = offer({{"a.txt", static_cast<std::int64_t>(a.size())}, {"b.bin", 11}});
  ASSERT_TRUE(offered);
  ASSERT_EQ(offered->result(), http::status::ok) << offered->body();
  {
    // The lock is confined to this block because last_record() takes the same mutex further down.
    std::lock_guard lock(mutex);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(visitor_label(asked[0]), "a browser at 127.0.0.1 (Chrome on Android)");
    // 300,000 + 11 bytes divided by 1024 is 292.98, shown as 293.0 KB.
    EXPECT_EQ(batch_summary(questions[0]), "2 files (293.0 KB): a.txt and b.bin");
  }
  const std::string cookie = cookie_of(*offered);
  ASSERT_EQ(cookie.size(), 32u);
  const std::string set(offered->base()[http::field::set_cookie]);
  EXPECT_NE(set.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set.find("SameSite=Strict"), std::string::npos);
  const std::string id = Json::parse(offered->body())["offer"];

  // Another browser (no cookie) cannot use the offer.
  auto stranger = upload(id, 0, a, "0123456789abcdef0123456789abcdef");
  // The stranger's cookie has the same length as a real one, so it is refused for its value and
  // not for its shape.
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->result(), http::status::forbidden);

  auto first = upload(id, 0, a, cookie);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->result(), http::status::ok) << first->body();
  // The answer carries the name the file got on disk, which may differ from the one offered.
  EXPECT_EQ(Json::parse(first->body())["name"], "a_1.txt");
  auto second = upload(id, 1, b, cookie);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->result(), http::status::ok) << second->body();
  EXPECT_EQ(read_file(home.downloads / "a_1.txt"), a);
  EXPECT_EQ(read_file(home.downloads / "b.bin"), b);
  EXPECT_EQ(read_file(home.downloads / "a.txt"), "old");
  // The record covers the whole offer, so it is done only after the second file, and it may be
  // reported after the HTTP answer has been read.
  ASSERT_TRUE(eventually([&] { return last_record().state == TransferState::done; }));
  const TransferRecord done = last_record();
  EXPECT_EQ(done.direction, TransferDirection::receive);
  EXPECT_EQ(done.peer_name, "a browser at 127.0.0.1 (Chrome on Android)");
  EXPECT_EQ(done.files_finished, 2u);
  EXPECT_NE(done.id, 0u);

  // A sent file is not taken twice; the same browser's next offer needs no question.
  auto again = upload(id, 0, a, cookie);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->result(), http::status::conflict);
  auto next = offer({{"c.txt", 1}}, cookie);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->result(), http::status::ok);
  std::lock_guard lock(mutex);
  // Still one question after two offers: the cookie stands for the earlier yes.
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_TRUE(partials().empty());
}

TEST_F(PageFixture, RefusalsSayWhyAndLeaveNothingBehind) {
  reply = Reply::no;
  auto declined = offer({{"a.txt", 3}});
  ASSERT_TRUE(declined);
  EXPECT_EQ(declined->result(), http::status::forbidden);
  EXPECT_EQ(error_of(*declined), "The person at Desk declined.");
  // No cookie after a no, so the browser has nothing that would let a later offer skip the
  // question.
  EXPECT_TRUE(cookie_of(*declined).empty());
  ASSERT_TRUE(eventually([&] { return last_record().state == TransferState::declined; }));

  struct Case {
    const char* what;
    std::string body;
    std::string error;
  } bad_offers[] = {
      {"not JSON", "{files", "The offer is not understood here."},
      {"no files", R"({"files": []})", "The offer names no files."},
      {"dot-dot", R"({"files": [{"name": "..", "size": 1}]})",
       "The name \"..\" cannot be used for a file here."},
      {"partial form", R"({"files": [{"name": ".x.lumvex-part", "size": 1}]})",
       "The name \".x.lumvex-part\" cannot be used for a file here."},
      {"negative", R"({"files": [{"name": "a", "size": -1}]})",
       "A file's size in the offer is not a size."},
      {"size as text", R"({"files": [{"name": "a", "size": "1"}]})",
       "The offer is not understood here."},
  };
  // `reply` is still no during this loop. Getting 400 instead of 403 shows that a malformed offer
  // is turned down for its content, whatever the person would have answered.
  for (const auto& c : bad_offers) {
    auto r = exchange(request("POST", base() + "api/offer", c.body));
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->result(), http::status::bad_request) << c.what;
    EXPECT_EQ(error_of(*r), c.error) << c.what;
  }
  // A folder in the name keeps only its last part.
  reply = Reply::yes;
  auto tricked = offer({{"../../etc/passwd", 4}});
  ASSERT_TRUE(tricked);
  ASSERT_EQ(tricked->result(), http::status::ok);
  const std::string cookie = cookie_of(*tricked);
  const std::string id = Json::parse(tricked->body())["offer"];

  // The size must be the offered one, said up front.
  auto longer = upload(id, 0, "12345", cookie);
  // A refused upload does not use up the file's place in the offer: index 0 is tried twice in vain
  // and then succeeds with the right four bytes.
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->result(), http::status::bad_request);
  EXPECT_EQ(error_of(*longer), "The size sent (5 bytes) is not the size offered (4 bytes).");
  // Written out by hand because request() adds a Content-Length to every PUT. The chunk is
  // malformed as well, but the missing length is what the answer names.
  auto chunked = exchange("PUT " + base() + "upload/" + id +
                          "/0 HTTP/1.1\r\nHost: t\r\n"
                          "Cookie: lumvex_page=" +
                          cookie +
                          "\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "9\r\n123\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->result(), http::status::length_required);
  auto fine = upload(id, 0, "root", cookie);
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->result(), http::status::ok);
  EXPECT_EQ(read_file(home.downloads / "passwd"), "root");

  on_loop(loop, [this] { server->set_receiving(false); });
  // The cookie of an accepted browser does not help while receiving is switched off.
  auto closed = offer({{"a.txt", 3}}, cookie);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->result(), http::status::forbidden);
  EXPECT_EQ(error_of(*closed), "Desk is not receiving files right now.");
  on_loop(loop, [this] { server->set_receiving(true); });
  // 2^52 bytes are 2^22 GB of 2^30 bytes each, hence the 4194304.0 in the message.
  auto huge = offer({{"big.iso", std::int64_t(1) << 52}}, cookie);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->result(), http::status::insufficient_storage);
  // rfind with position 0 tests for a prefix. The rest of the message is left open because the
  // free space depends on the machine.
  EXPECT_EQ(error_of(*huge).rfind("Not enough free space on Desk: 4194304.0 GB needed, ", 0), 0u)
      << error_of(*huge);
  EXPECT_TRUE(partials().empty());
}

TEST_F(PageFixture, HostileRequestsGetAPlainAnswerAndTheConnectionEnds) {
  // The requests are raw text because request() builds only well-formed ones.
  struct Case {
    const char* what;
    std::string raw;
    std::optional<http::status> status;  // nothing: closed without an answer
  } cases[] = {
      {"overlong header",
       "GET " + base() + " HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(20'000, 'a') + "\r\n\r\n",
       http::status::request_header_fields_too_large},
      {"not HTTP", "HELLO THERE\r\n\r\n", http::status::bad_request},
      {"bad length",
       "POST " + base() + "api/offer HTTP/1.1\r\nHost: t\r\nContent-Length: 12x\r\n\r\n",
       http::status::bad_request},
      {"two lengths",
       "POST " + base() +
           "api/offer HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       http::status::bad_request},
      {"chunked offer",
       "POST " + base() +
           "api/offer HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
           "zz\r\nabc\r\n",
       http::status::length_required},
      {"wrong method", "DELETE " + base() + "api/info HTTP/1.1\r\nHost: t\r\n\r\n",
       http::status::method_not_allowed},
      {"offer too large",
       "POST " + base() + "api/offer HTTP/1.1\r\nHost: t\r\nContent-Length: 3000000\r\n\r\n" +
           std::string(3'000'000, ' '),
       http::status::payload_too_large},
  };
  for (const auto& c : cases) {
    // Each case gets a connection of its own. For the three-megabyte offer the server may answer
    // from the header alone and close, which is why exchange() ignores write errors.
    auto r = exchange(c.raw);
    if (!c.status) {
      EXPECT_FALSE(r && r->result() == http::status::ok) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->result(), *c.status) << c.what << ": " << r->body();
  }
  // The server still serves.
  auto info = get("api/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->result(), http::status::ok);
}

TEST_F(PageFixture, ACancelHereMidUploadDropsThePartialFileAndTellsThePage) {
  auto offered = offer({{"big.bin", 10'000'000}});
  ASSERT_TRUE(offered);
  ASSERT_EQ(offered->result(), http::status::ok);
  const std::string cookie = cookie_of(*offered);
  const std::string id = Json::parse(offered->body())["offer"];
  // This socket stays open to the end of the test, so the upload ends through the cancel and not
  // through a lost connection.
  asio::io_context io;
  tcp::socket socket(io);
  start_upload(socket, id, cookie, 10'000'000);
  // Takes at least eight pieces: seven are 458,752 bytes, eight are 524,288. The partial file
  // surely exists by then.
  keep_sending(socket, [&] { return last_record().bytes_done >= 500'000; });
  ASSERT_EQ(partials().size(), 1u);
  const TransferId transfer = last_record().id;
  on_loop(loop, [&] { EXPECT_TRUE(server->cancel(transfer)); });
  ASSERT_TRUE(eventually([&] { return last_record().state == TransferState::cancelled; }));
  EXPECT_EQ(last_record().outcome.reason, Reason::cancelled_by_you);
  // Waited for separately, because the file may disappear a moment after the record says
  // cancelled.
  EXPECT_TRUE(eventually([&] { return partials().empty(); }));
  // The page asks why its upload broke, and a browser's replay of it hears the same.
  auto state = get("api/offer/" + id, "Cookie: lumvex_page=" + cookie + "\r\n");
  ASSERT_TRUE(state);
  const auto files = Json::parse(state->body())["files"];
  EXPECT_EQ(files[0]["state"], "cancelled");
  EXPECT_EQ(files[0]["message"], "Cancelled on Desk.");
  auto replay = upload(id, 0, std::string(10'000'000, 'x'), cookie);
  // The replay has exactly the offered size, so the conflict comes from the cancelled state and
  // not from the size check.
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->result(), http::status::conflict);
  EXPECT_EQ(error_of(*replay), "Cancelled on Desk.");
}

TEST_F(PageFixture, ABrowserThatStopsSendingLeavesNoPartialFile) {
  // The second file is there to show, at the end, what becomes of the rest of an offer when one
  // upload breaks off.
  auto offered = offer({{"big.bin", 5'000'000}, {"next.bin", 3}});
  ASSERT_TRUE(offered);
  const std::string cookie = cookie_of(*offered);
  const std::string id = Json::parse(offered->body())["offer"];
  {
    // Leaving this block destroys the socket in the middle of the upload, which is how the
    // browser's disappearance is played.
    asio::io_context io;
    tcp::socket socket(io);
    start_upload(socket, id, cookie, 5'000'000);
    keep_sending(socket, [&] { return last_record().bytes_done >= 100'000; });
  }
  ASSERT_TRUE(eventually([&] { return is_finished(last_record().state); }));
  EXPECT_EQ(last_record().outcome.reason, Reason::cancelled_by_peer);
  EXPECT_TRUE(eventually([&] { return partials().empty(); }));
  // The three bytes match the offered size, so the refusal means that the whole offer ended with
  // the broken upload.
  auto rest = upload(id, 1, "abc", cookie);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->result(), http::status::conflict);
}

TEST_F(PageFixture, SharedFilesDownloadWholeOrByRange) {
  const fs::path folder = home.dir / "Photos";
  fs::create_directories(folder / "2024");
  write_file(folder / "2024" / "a.jpg", pattern_bytes(1000, 3));
  // A file with the partial mark in its name must not be offered for download: the listing below
  // has two entries, not three.
  write_file(folder / ".b.jpg.lumvex-part", "partial");
  // The escapes spell two accented letters in UTF-8, two bytes each. A hex escape swallows all hex
  // digits that follow it, so take care when changing the next character.
  const fs::path loose = home.dir / "r\xc3\xa9sum\xc3\xa9 \"final\".pdf";
  write_file(loose, "0123456789");
  run_on(loop, server->share({folder, loose}));

  auto info = get("api/info");
  ASSERT_TRUE(info);
  const auto listed = Json::parse(info->body());
  EXPECT_EQ(listed["device"], "Desk");
  EXPECT_EQ(listed["receive"], true);
  ASSERT_EQ(listed["shared"].size(), 2u);
  // Paths in the listing start with the shared folder's own name and do not reveal where it lies
  // on this computer.
  EXPECT_EQ(listed["shared"][0]["path"], "Photos/2024/a.jpg");
  EXPECT_EQ(listed["shared"][0]["size"], 1000);
  const std::string loose_id = listed["shared"][1]["id"];

  auto whole = get("files/" + loose_id);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->result(), http::status::ok);
  EXPECT_EQ(whole->body(), "0123456789");
  // The plain name replaces each non-ASCII byte and each quote with an underscore, so one accented
  // letter becomes two. The second form keeps the real name, percent-encoded.
  EXPECT_EQ(whole->base()[http::field::content_disposition],
            "attachment; filename=\"r__sum__ _final_.pdf\"; "
            "filename*=UTF-8''r%C3%A9sum%C3%A9%20%22final%22.pdf");
  EXPECT_EQ(whole->base()[http::field::accept_ranges], "bytes");

  // The file has ten bytes, numbered 0 to 9. "-2" means the last two, 8 to 9; an end of 100 is cut
  // to 9; a start of 10 is past the end and gets 416. Several ranges or another unit are ignored,
  // and the whole file is sent with status 200.
  struct Case {
    const char* range;
    http::status status;
    std::string body;
    std::string content_range;
  } ranges[] = {
      {"bytes=2-4", http::status::partial_content, "234", "bytes 2-4/10"},
      {"bytes=7-", http::status::partial_content, "789", "bytes 7-9/10"},
      {"bytes=-2", http::status::partial_content, "89", "bytes 8-9/10"},
      {"bytes=5-100", http::status::partial_content, "56789", "bytes 5-9/10"},
      {"bytes=10-", http::status::range_not_satisfiable, "", "bytes */10"},
      {"bytes=1-2,4-5", http::status::ok, "0123456789", ""},
      {"items=1-2", http::status::ok, "0123456789", ""},
  };
  for (const auto& c : ranges) {
    auto r = get("files/" + loose_id, std::string("Range: ") + c.range + "\r\n");
    ASSERT_TRUE(r) << c.range;
    EXPECT_EQ(r->result(), c.status) << c.range;
    EXPECT_EQ(r->body(), c.body) << c.range;
    // A header that is absent reads as empty, so the empty entries in the table check that no
    // Content-Range was sent.
    EXPECT_EQ(std::string(r->base()[http::field::content_range]), c.content_range) << c.range;
  }
  // HEAD says the size and sends nothing; the parser must be told it is a HEAD answer.
  {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(session.port)});
    asio::write(socket, asio::buffer(request("HEAD", base() + "files/" + loose_id)));
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    // Without this the read would wait for the ten bytes that Content-Length announces.
    parser.skip(true);
    http::read(socket, buffer, parser);
    EXPECT_EQ(parser.get().result(), http::status::ok);
    EXPECT_EQ(parser.get()[http::field::content_length], "10");
  }
  auto gone = get("files/999");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->result(), http::status::not_found);
  // Directions are seen from this computer, so a browser's download is recorded as an upload.
  ASSERT_TRUE(eventually([&] {
    const auto r = last_record();
    return r.direction == TransferDirection::upload && r.state == TransferState::done;
  }));
}

TEST_F(PageFixture, ClosingTheSessionEndsItsTokenAndConnections) {
  const std::string old = session.token;
  on_loop(loop, [this] { server->close(); });
  asio::io_context io;
  tcp::socket socket(io);
  error_code ec;
  // The overload with an error code is needed, since the other one would throw on the refusal
  // expected here. `session` still holds the port of the closed session.
  socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(session.port)}, ec);
  EXPECT_TRUE(ec) << "the listener should be gone";
  on_loop(loop, [this] { session = server->open(0); });
  EXPECT_NE(session.token, old);
  // On the reopened server the old token is answered like any wrong one.
  auto stale = exchange(request("GET", "/" + old + "/"));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->result(), http::status::not_found);
}

struct CrowdedPage : PageFixture {
  // Keeps the base limits and lowers only this one, so that a few sockets are enough to reach it.
  PageLimits limits() override {
    PageLimits l = PageFixture::limits();
    l.connections_per_address = 4;
    return l;
  }
};

TEST_F(CrowdedPage, AnAddressHoldsOnlySoManyConnectionsAndTheNextIsServedOnceOneCloses) {
  asio::io_context io;
  const tcp::endpoint server_at{asio::ip::address_v4::loopback(),
                                static_cast<unsigned short>(session.port)};
  std::vector<std::unique_ptr<tcp::socket>> open;
  for (int i = 0; i < 4; ++i) {
    open.push_back(std::make_unique<tcp::socket>(io));
    open.back()->connect(server_at);
  }
  // The first four keep alive and are answered; a fifth is closed unread.
  for (auto& socket : open) {
    // These sockets are already connected, so exchange() does not connect again and leaves them
    // open, which keeps all four places taken.
    auto r = exchange(request("GET", base() + "api/info"), socket.get());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result(), http::status::ok);
  }
  EXPECT_FALSE(exchange(request("GET", base() + "api/info")));
  // Destroying the socket closes it, but the place is free only once the server has noticed.
  // Attempts made before that get no response, hence the polling and the check of `r`.
  open.pop_back();
  ASSERT_TRUE(eventually([&] {
    auto r = exchange(request("GET", base() + "api/info"));
    return r && r->result() == http::status::ok;
  }));
}

TEST(HttpValues, NamesRangesAndCookies) {
  EXPECT_EQ(content_disposition("a b.txt"),
            "attachment; filename=\"a b.txt\"; filename*=UTF-8''a%20b.txt");
  // CR and LF each become an underscore, so a file name cannot begin a header line of its own.
  EXPECT_EQ(content_disposition("x\r\nSet-Cookie: a=b"),
            "attachment; filename=\"x__Set-Cookie: a=b\"; "
            "filename*=UTF-8''x%0D%0ASet-Cookie%3A%20a%3Db");
  // An empty name falls back to "download" in the plain form, while the encoded form stays empty.
  EXPECT_EQ(content_disposition(""), "attachment; filename=\"download\"; filename*=UTF-8''");
  // The last zero bytes select nothing, which cannot be satisfied. The malformed ranges after it,
  // reversed, too large for 64 bits or with a sign, are ignored and mean the whole file.
  EXPECT_EQ(parse_range("bytes=-0", 10).kind, RangeRequest::Kind::unsatisfiable);
  EXPECT_EQ(parse_range("bytes=5-3", 10).kind, RangeRequest::Kind::whole);
  EXPECT_EQ(parse_range("bytes=99999999999999999999-", 10).kind, RangeRequest::Kind::whole);
  EXPECT_EQ(parse_range("bytes=+1-2", 10).kind, RangeRequest::Kind::whole);
  EXPECT_EQ(cookie_value("a=1; lumvex_page=xyz; b=2", "lumvex_page"), "xyz");
  // The cookie's name must match in full; ending in the wanted name is not enough.
  EXPECT_EQ(cookie_value("xlumvex_page=1", "lumvex_page"), std::nullopt);
}

TEST(BrowserVisitors, TheUserAgentNamesBrowserAndSystem) {
  // These agents overlap: the Edge one also names Chrome and Safari, and the Chrome one names
  // Safari. The more specific name has to win, and for the iPhone, iOS has to win over the "Mac OS
  // X" in its text.
  struct Case {
    const char* agent;
    const char* label;
  } cases[] = {
      {"Mozilla/5.0 (Android 14; Mobile; rv:126.0) Gecko/126.0 Firefox/126.0",
       "a browser at 10.0.0.2 (Firefox on Android)"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
       "Gecko) Version/17.5 Mobile/15E148 Safari/604.1",
       "a browser at 10.0.0.2 (Safari on iOS)"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/126.0.0.0 Safari/537.36 Edg/126.0.0.0",
       "a browser at 10.0.0.2 (Edge on Windows)"},
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 "
       "Safari/537.36",
       "a browser at 10.0.0.2 (Chrome on Linux)"},
      {"curl/7.88.1", "a browser at 10.0.0.2 (curl)"},
      {"", "a browser at 10.0.0.2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(visitor_label(visitor_from_user_agent("10.0.0.2", c.agent)), c.label) << c.agent;
  // Only the token and the port are set, which is all these URLs need.
  PageSession session;
  session.token = "00ff";
  session.port = 52638;
  EXPECT_EQ(page_url(session, "192.168.1.20"), "http://192.168.1.20:52638/00ff/");
  // An IPv6 address goes in brackets, since its colons could not be told from the one before the
  // port.
  EXPECT_EQ(page_url(session, "fe80::1"), "http://[fe80::1]:52638/00ff/");
}

}  // namespace
}  // namespace lumvex
