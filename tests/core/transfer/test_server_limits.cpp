// The server under load and against peers that try to hold it: many connections from one
// address, a full house of idle ones, long headers, trickling streams, long names, and a
// listener that breaks.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "core/support/crypto.h"
#include "core/wire/replies.h"
#include "core/transfer/transfer.h"
#include "support/test_support.h"

namespace lumvex::test {
namespace {

const std::string PONG_BYTES = raw_frame(R"({"version": 1, "type": 31, "payload": {}})");
const std::string ACCEPT_BYTES = raw_frame(R"({"version": 1, "type": 11, "payload": {}})");

std::string offer_frame(const std::string& name, const std::string& content) {
  FileInfo info;
  info.name = name;
  info.size = static_cast<std::int64_t>(content.size());
  info.path = "/elsewhere/" + name;
  info.checksum = sha256_hex(content);
  return frame(MessageType::FILE_OFFER, one_member("file", to_dict(info)));
}

// A PING whose header is exactly `length` bytes, padded with an array of zeros (many small
// values, the slowest kind of JSON to parse) as long as a reader accepts more values, then
// with text.
std::string padded_ping(std::size_t length) {
  const std::string head = R"({"version": 1, "type": 30, "payload": {"pad": [0)";
  const std::string middle = R"(], "text": ")";
  const std::string tail = "\"}}";
  std::string header = head;
  header.reserve(length);
  // The header, its three members, the pad and the text are values too.
  for (std::size_t zeros = 1;
       zeros + 6 < MAX_JSON_VALUES && header.size() + 2 + middle.size() + tail.size() <= length;
       ++zeros)
    header += ",0";
  header += middle;
  header.append(length - header.size() - tail.size(), 'a');
  header += tail;
  return raw_frame(header);
}

// Resident memory of this process, in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The descriptor of this process's socket that listens on `port`, or -1.
int listening_descriptor(int port) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == port)
      return fd;
  }
  return -1;
}

// This process's descriptor of the TCP connection whose local port is `port`, or -1.
int connected_descriptor(int port) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int type = 0;
    socklen_t size = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == port)
      return fd;
  }
  return -1;
}

class ServerLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = std::make_unique<ConfiguredHome>("Server");
    capture = std::make_unique<StdoutCapture>();
    loop = std::make_unique<NetworkLoop>();
    loop->start();
    service = std::make_unique<TransferService>(*home->config);
  }
  void TearDown() override {
    set_header_memory_budget(0);
    quiesce_blocking_pool();
    loop.reset();
    service.reset();
    capture.reset();
    home.reset();
  }
  void start() {
    run_on(*loop, service->start_server());
    port = service->listening_port();
    ASSERT_NE(port, 0);
  }
  std::unique_ptr<RawClient> greet(const std::string& name = "Peer") {
    auto client = std::make_unique<RawClient>(port);
    client->send_hello("peer-1", name);
    auto ack = client->recv_message();
    EXPECT_TRUE(ack && ack->type == MessageType::HELLO_ACK);
    return client;
  }
  bool answers_ping(RawClient& client, std::chrono::milliseconds limit = 5000ms) {
    client.send(frame(MessageType::PING));
    return client.recv_frame_bytes(limit) == PONG_BYTES;
  }

  std::unique_ptr<ConfiguredHome> home;
  std::unique_ptr<StdoutCapture> capture;
  std::unique_ptr<NetworkLoop> loop;
  std::unique_ptr<TransferService> service;
  int port = 0;
};

// ---------------------------------------------------------------- connections

TEST_F(ServerLimitsTest, ManySimultaneousConnectionsFromOneAddressAreAllServed) {
  start();
  constexpr int N = 200;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < N; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    clients.back()->send_hello();
  }
  int answered = 0;
  for (auto& c : clients) {
    auto ack = c->recv_message();
    if (ack && ack->type == MessageType::HELLO_ACK && answers_ping(*c)) ++answered;
  }
  EXPECT_EQ(answered, N);
  EXPECT_TRUE(capture->lines_with("Refusing").empty());
}

TEST_F(ServerLimitsTest, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  service->limits.max_connections = 6;
  // Below the crowd: greetings keep their ordinary deadline in this test.
  service->limits.crowded_hello = 30s;
  std::mutex mutex;
  std::optional<Answer> question;
  service->on_transfer_request = [&](const Device&, const FileInfo&, Answer a) {
    std::lock_guard lock(mutex);
    question = std::move(a);
  };
  start();
  // A connection whose offer waits for its user: it carries a transfer, whatever its age.
  auto asking = greet();
  const std::string content = pattern_bytes(1000);
  asking->send(offer_frame("kept.txt", content));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return question.has_value();
  }));
  // Then five that only wait: three greeted, two that never greet.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(greet());
  for (int i = 0; i < 2; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(capture->wait_line("Connection from " + idle.back()->label()));
  }
  // Each newcomer is served; the connection that waited longest goes, oldest first.
  std::vector<std::unique_ptr<RawClient>> newcomers;
  for (int i = 0; i < 4; ++i) {
    newcomers.push_back(greet());
    EXPECT_TRUE(answers_ping(*newcomers.back())) << i;
    EXPECT_TRUE(idle[i]->closed_by_peer()) << i;
    EXPECT_TRUE(capture->wait_line("Closed idle connection from " + idle[i]->label() +
                                   ": too many connections open"))
        << i;
  }
  EXPECT_TRUE(idle[4]->silent_for(100ms));
  // The transfer went on through all of it.
  {
    std::lock_guard lock(mutex);
    (*question)(true);
  }
  EXPECT_EQ(asking->recv_frame_bytes(), ACCEPT_BYTES);
  asking->send(chunk_stream(content));
  auto done = asking->recv_message();
  EXPECT_TRUE(done && done->type == MessageType::FILE_COMPLETE);
}

TEST_F(ServerLimitsTest, GreetingsGetAShortDeadlineOnlyWhileTheServerIsCrowded) {
  service->limits.max_connections = 10;  // crowded from 8 on
  service->limits.crowded_hello = 300ms;
  start();
  auto greeted = greet();
  // Six of ten: not crowded; silent connections keep the ordinary deadline.
  std::vector<std::unique_ptr<RawClient>> quiet;
  for (int i = 0; i < 5; ++i) quiet.push_back(std::make_unique<RawClient>(port));
  EXPECT_TRUE(quiet[0]->silent_for(1000ms));
  // Eight of ten: crowded; every greeting older than the short deadline goes.
  for (int i = 0; i < 2; ++i) quiet.push_back(std::make_unique<RawClient>(port));
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(quiet[i]->closed_by_peer(3000ms)) << i;
    EXPECT_TRUE(capture->wait_line("Connection timeout from " + quiet[i]->label())) << i;
  }
  // A device that said hello is no greeting: it keeps its place.
  EXPECT_TRUE(answers_ping(*greeted));
}

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(256, before.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const long now = raise_open_file_limit();
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  if (after.rlim_cur != RLIM_INFINITY) {
    EXPECT_EQ(now, static_cast<long>(after.rlim_cur));
  }
}

// ---------------------------------------------------------------- a broken listener

TEST_F(ServerLimitsTest, ABrokenListenerIsReportedAndListensAgain) {
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<int> listening;
  service->on_listener_failed = [&](const std::string& reason) {
    std::lock_guard lock(mutex);
    failures.push_back(reason);
  };
  service->on_listening = [&](int p) {
    std::lock_guard lock(mutex);
    listening.push_back(p);
  };
  start();
  auto before = greet();
  const int fd = listening_descriptor(port);
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_RDWR);  // accepting on it fails from now on
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !listening.empty();
  }));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("Invalid argument"), std::string::npos) << failures[0];
    EXPECT_EQ(listening, std::vector<int>{port});
  }
  // Served again on the same port; the connection from before never noticed.
  auto after = greet();
  EXPECT_TRUE(answers_ping(*after));
  EXPECT_TRUE(answers_ping(*before));
}

// Moved to another port while it waits to listen again: the old port stays closed.
TEST_F(ServerLimitsTest, AListenerMovedWhileListeningAgainStaysMoved) {
  int moved_to = 0;
  {
    asio::io_context io;
    tcp::acceptor probe(io, {asio::ip::address_v4::any(), 0});
    moved_to = probe.local_endpoint().port();
  }
  std::mutex mutex;
  std::vector<int> listening;
  service->on_listener_failed = [&](const std::string&) {
    asio::co_spawn(loop->context(), service->move_listener(moved_to),
                   [](std::exception_ptr e) { EXPECT_FALSE(e) << "the move failed"; });
  };
  service->on_listening = [&](int p) {
    std::lock_guard lock(mutex);
    listening.push_back(p);
  };
  start();
  auto before = greet();
  const int fd = listening_descriptor(port);
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_RDWR);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !listening.empty();
  }));
  std::this_thread::sleep_for(1s);  // past the pauses before the old port's next tries
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(listening, std::vector<int>{moved_to});
  }
  EXPECT_EQ(listening_descriptor(port), -1) << "listening again on the old port";
  EXPECT_EQ(service->listening_port(), moved_to);
  port = moved_to;
  EXPECT_TRUE(answers_ping(*greet()));
  EXPECT_TRUE(answers_ping(*before));
}

// ---------------------------------------------------------------- names

TEST(GreetingName, IsCutAtACharacterBoundary) {
  const std::string e_acute = "\xc3\xa9", emoji = "\xf0\x9f\x98\x80";
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"abc", 5, "abc"},         {"abc", 2, "ab"},
      {"a" + e_acute, 2, "a"},   {"a" + e_acute, 3, "a" + e_acute},
      {emoji + emoji, 7, emoji}, {emoji, 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_utf8(c.text, c.max), c.expected) << c.text;
}

TEST_F(ServerLimitsTest, LongDeviceNamesAreCutBeforeAnyoneSeesThem) {
  home->set_auto_accept(false);
  std::mutex mutex;
  std::string asked;
  std::vector<std::string> progress_names;
  service->on_transfer_request = [&](const Device& sender, const FileInfo&, Answer a) {
    std::lock_guard lock(mutex);
    asked = sender.name;
    a(true);
  };
  service->on_transfer_progress = [&](const TransferProgress& p) {
    std::lock_guard lock(mutex);
    progress_names.push_back(p.device_name);
  };
  start();
  std::string name;
  // As long as a greeting may be: 10 000 é, six bytes each on the wire ("\u00e9").
  while (name.size() < 20000) name += "\xc3\xa9";
  auto client = greet(name);
  const std::string content = pattern_bytes(100);
  client->send(offer_frame("n.txt", content));
  EXPECT_EQ(client->recv_frame_bytes(), ACCEPT_BYTES);
  client->send(chunk_stream(content));
  auto done = client->recv_message();
  ASSERT_TRUE(done && done->type == MessageType::FILE_COMPLETE);
  std::lock_guard lock(mutex);
  EXPECT_EQ(asked, name.substr(0, MAX_DEVICE_NAME_BYTES));
  ASSERT_FALSE(progress_names.empty());
  EXPECT_EQ(progress_names[0], asked);
}

// ---------------------------------------------------------------- long headers

TEST_F(ServerLimitsTest, ALongestHeaderIsAnsweredWhileOthersAreServed) {
  start();
  auto big = greet();
  auto other = greet();
  big->send(padded_ping(MAX_HEADER_SIZE));
  // Every byte is on the server's side; a moment later the header is read and parsed.
  const int fd = connected_descriptor(big->local_port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(eventually([&] {
    int unacknowledged = -1;
    return ::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
  }));
  std::this_thread::sleep_for(50ms);
  // While it is parsed (a few tenths of a second), another connection is answered. Parsed
  // on the loop, the other's answer would wait until the long header's answer went out
  // with it.
  EXPECT_TRUE(answers_ping(*other));
  EXPECT_TRUE(big->nothing_arrived_yet()) << "the PING waited for the long header";
  EXPECT_EQ(big->recv_frame_bytes(20000ms), PONG_BYTES);
  EXPECT_TRUE(answers_ping(*big));
}

TEST_F(ServerLimitsTest, AnAnnouncedHeaderHoldsOnlyWhatArrived) {
  start();
  constexpr int N = 16;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < N; ++i) clients.push_back(greet());
  // Settle what serving a connection costs before measuring.
  EXPECT_TRUE(answers_ping(*clients.back()));
  const std::size_t before = resident_bytes();
  for (auto& c : clients) c->send(length_prefix(MAX_HEADER_SIZE) + std::string(1000, ' '));
  std::this_thread::sleep_for(300ms);
  const std::size_t grown = resident_bytes() - std::min(before, resident_bytes());
  // Sixteen headers allocated whole would be 160 MiB.
  EXPECT_LT(grown, 32u << 20) << grown;
  EXPECT_LE(header_memory_in_use(), N * (256u << 10));
  // Once they go, nothing stays held.
  clients.clear();
  EXPECT_TRUE(eventually([] { return header_memory_in_use() == 0; }));
}

TEST_F(ServerLimitsTest, AHeaderOverTheMemoryBudgetWaitsForRoom) {
  set_header_memory_budget(12u << 20);
  start();
  auto first = greet();
  auto second = greet();
  const std::string whole = padded_ping(MAX_HEADER_SIZE);
  const std::size_t held_back = 512 << 10;
  first->send(whole.substr(0, whole.size() - held_back));
  ASSERT_TRUE(eventually([] { return header_memory_in_use() >= MAX_HEADER_SIZE; }));
  // No room for a second long header: it waits, neither refused nor answered. (Its bytes
  // wait in the socket meanwhile, so they are sent beside the test.)
  std::thread sending([&] { second->send(whole); });
  EXPECT_TRUE(second->silent_for(500ms));
  // The first one finishes and makes room.
  first->send(whole.substr(whole.size() - held_back));
  EXPECT_EQ(first->recv_frame_bytes(20000ms), PONG_BYTES);
  sending.join();
  EXPECT_EQ(second->recv_frame_bytes(20000ms), PONG_BYTES);
  EXPECT_TRUE(capture->lines_with("Error handling client").empty());
}

// ---------------------------------------------------------------- trickling streams

TEST_F(ServerLimitsTest, AStreamMustKeepAMinimumRateOverTheWindow) {
  home->set_auto_accept(true);
  service->limits.stream_stall = 1000ms;  // at least 1 KiB over every second
  start();
  const std::string content = pattern_bytes(200000);
  const std::string stream = chunk_stream(content);

  // Tiny blocks, a few a second: something moves all the time, far too little.
  auto dripping = greet();
  dripping->send(offer_frame("drip.bin", content));
  ASSERT_EQ(dripping->recv_frame_bytes(), ACCEPT_BYTES);
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    for (int i = 0; i < 40 && !stop; ++i) {
      dripping->send(frame(MessageType::FILE_CHUNK, one_member("size", 10)) + "0123456789");
      std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_TRUE(capture->wait_line("Connection timeout from " + dripping->label(), false, 3500ms));
  stop = true;
  drip.join();

  // Bursts with pauses shorter than the window: slow, but a real link.
  auto bursty = greet();
  bursty->send(offer_frame("bursts.bin", content));
  ASSERT_EQ(bursty->recv_frame_bytes(), ACCEPT_BYTES);
  for (std::size_t at = 0; at < stream.size(); at += 40000) {
    bursty->send(stream.substr(at, 40000));
    std::this_thread::sleep_for(600ms);
  }
  auto done = bursty->recv_message();
  ASSERT_TRUE(done && done->type == MessageType::FILE_COMPLETE)
      << (done ? done->payload.dump() : "none");
  EXPECT_EQ(read_file(done->payload["path"].get<std::string>()), content);
}

TEST_F(ServerLimitsTest, ASlowDownloaderIsServedAsLongAsItKeepsTheRate) {
  service->on_browse_request = [](const Device&, Answer a) { a(true); };
  service->limits.stream_stall = 1000ms;
  start();
  const fs::path shared = home->dir / "share" / "big.bin";
  write_file(shared, pattern_bytes(900000));
  auto client = std::make_unique<RawClient>(port, 4096);
  client->send_hello();
  ASSERT_EQ(client->recv_message()->type, MessageType::HELLO_ACK);
  client->send(frame(MessageType::FILE_DOWNLOAD_REQUEST, one_member("path", shared.string())));
  ASSERT_EQ(client->recv_message()->type, MessageType::FILE_DOWNLOAD_START);
  // 40 KiB a second: slower than a block a second, far faster than the minimum.
  std::size_t got = 0;
  for (int i = 0; i < 30; ++i) {
    got += client->recv_exact(4096, 1000ms).size();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(capture->lines_with("Connection timeout").empty());
  EXPECT_EQ(got, 30u * 4096);
}

}  // namespace
}  // namespace lumvex::test
