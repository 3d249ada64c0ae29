#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "core/support/crypto.h"
#include "core/transfer/transfer.h"
#include "support/test_support.h"

namespace lumvex::test {
namespace {

std::string offer_frame(const std::string& name, const std::string& content,
                        std::optional<std::string> checksum) {
  FileInfo info;
  info.name = name;
  info.size = static_cast<std::int64_t>(content.size());
  info.path = "/elsewhere/" + name;
  info.checksum = std::move(checksum);
  Json payload = Json::object();
  payload["file"] = to_dict(info);
  return frame(MessageType::FILE_OFFER, payload);
}

const std::string PONG_BYTES = raw_frame(R"({"version": 1, "type": 31, "payload": {}})");
const std::string ACCEPT_BYTES = raw_frame(R"({"version": 1, "type": 11, "payload": {}})");
const std::string REJECT_BYTES =
    raw_frame(R"({"version": 1, "type": 12, "payload": {"reason": "User declined"}})");
const std::string DENIED_BYTES =
    raw_frame(R"({"version": 1, "type": 99, "payload": {"error": "Access denied"}})");

class TransferServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = std::make_unique<ConfiguredHome>("Server");
    capture = std::make_unique<StdoutCapture>();
    loop = std::make_unique<NetworkLoop>();
    loop->start();
    service = std::make_unique<TransferService>(*home->config);
  }
  void TearDown() override {
    quiesce_blocking_pool();
    // The loop goes first: its connections may still refer to the service.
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
  std::unique_ptr<RawClient> greet(const std::string& id = "peer-1",
                                   const std::string& name = "Peer") {
    auto client = std::make_unique<RawClient>(port);
    client->send_hello(id, name);
    auto ack = client->recv_message();
    EXPECT_TRUE(ack && ack->type == MessageType::HELLO_ACK);
    return client;
  }
  std::string error_line(const RawClient& c) { return "Error handling client " + c.label() + ": "; }

  std::unique_ptr<ConfiguredHome> home;
  std::unique_ptr<StdoutCapture> capture;
  std::unique_ptr<NetworkLoop> loop;
  std::unique_ptr<TransferService> service;
  int port = 0;
};

TEST_F(TransferServerTest, AnswersHelloAndPingWithExactBytesAndIgnoresOtherTypes) {
  start();
  EXPECT_TRUE(
      capture->wait_line("Transfer server listening on ('0.0.0.0', " + std::to_string(port) + ")"));
  RawClient client(port);
  client.send_hello();
  AppConfig settings = home->config->config();
  EXPECT_EQ(client.recv_frame_bytes(),
            raw_frame(R"({"version": 1, "type": 2, "payload": {"device_id": ")" +
                      settings.device_id + R"(", "device_name": "Server"}})"));
  // A second HELLO and messages only a server sends get no answer; the connection goes on.
  client.send(frame(MessageType::HELLO) + frame(MessageType::FILE_ACCEPT) +
              frame(MessageType::ERROR) + frame(MessageType::PING));
  EXPECT_EQ(client.recv_frame_bytes(), PONG_BYTES);
  EXPECT_TRUE(client.silent_for(100ms));
  EXPECT_TRUE(capture->wait_line("Connection from " + client.label()));
}

TEST_F(TransferServerTest, ConnectionWithoutHelloEndsWithoutAnswerOrErrorLine) {
  start();
  {
    RawClient probe(port);  // opened and closed at once, like the health monitor's probe
    probe.close_now();
  }
  RawClient pinger(port);
  pinger.send(frame(MessageType::PING));
  EXPECT_TRUE(pinger.closed_by_peer());
  RawClient half(port);
  half.send(frame(MessageType::HELLO).substr(0, 3));
  half.shutdown_write();
  EXPECT_TRUE(half.closed_by_peer());

  RawClient marker(port);  // the lines of the earlier connections are out by now
  marker.send(frame(MessageType::PING));
  EXPECT_TRUE(marker.closed_by_peer());
  for (auto& line : capture->lines()) {
    EXPECT_EQ(line.rfind("Error", 0), std::string::npos) << line;
    EXPECT_EQ(line.rfind("Connection timeout", 0), std::string::npos) << line;
  }
  EXPECT_EQ(capture->lines_with("Connection from").size(), 4u);
}

TEST_F(TransferServerTest, SilentPeersTimeOut) {
  service->limits.server_hello = 200ms;
  service->limits.server_idle = 300ms;
  start();
  RawClient mute(port);
  auto greeted = greet();
  EXPECT_TRUE(mute.closed_by_peer());
  EXPECT_TRUE(greeted->closed_by_peer());
  EXPECT_TRUE(capture->wait_line("Connection timeout from " + mute.label()));
  EXPECT_TRUE(capture->wait_line("Connection timeout from " + greeted->label()));
}

TEST_F(TransferServerTest, BadFramesEndTheConnectionWithAnErrorLine) {
  start();
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;  // empty: any description
  } cases[] = {
      {"type 7", raw_frame(R"({"version": 1, "type": 7, "payload": {}})"), ""},
      {"no type", raw_frame(R"({"version": 1, "payload": {}})"), ""},
      {"invalid JSON", raw_frame("{nope"), ""},
      {"header too large", length_prefix(MAX_HEADER_SIZE + 1), "Header too large"},
  };
  for (auto& c : cases) {
    auto client = greet();
    client->send(c.bytes);
    EXPECT_TRUE(client->closed_by_peer()) << c.what;
    if (c.error.empty()) {
      EXPECT_TRUE(capture->wait_line(error_line(*client), true)) << c.what;
    } else {
      EXPECT_TRUE(capture->wait_line(error_line(*client) + c.error)) << c.what;
    }
  }
}

TEST_F(TransferServerTest, OffersAreSavedUnderFreeNamesAndNeverOverwrite) {
  home->set_auto_accept(true);
  write_file(home->downloads / "report.pdf", "old");
  write_file(home->downloads / "report_1.pdf", "old");
  write_file(home->downloads / "archive.tar.gz", "old");
  write_file(home->downloads / ".bashrc", "old");
  write_file(home->downloads / "memo.", "old");
  fs::create_directory(home->downloads / "notes");
  fs::create_symlink(home->dir / "nowhere", home->downloads / "link.txt");  // dangling
  start();
  struct Case {
    std::string offered, saved;
  } cases[] = {
      {"report.pdf", "report_2.pdf"},
      {"archive.tar.gz", "archive.tar_1.gz"},
      {".bashrc", ".bashrc_1"},
      {"memo.", "memo._1"},
      {"notes", "notes_1"},
      {"link.txt", "link_1.txt"},
      {"a/b/c.txt", "c.txt"},
      {"../c.txt", "c_1.txt"},
      {"empty", "empty"},
  };
  auto client = greet();
  for (auto& c : cases) {
    std::string content = c.offered == "empty" ? "" : pattern_bytes(70000, c.saved.size());
    client->send(offer_frame(c.offered, content, sha256_hex(content)));
    EXPECT_EQ(client->recv_frame_bytes(), ACCEPT_BYTES) << c.offered;
    client->send(chunk_stream(content));
    Json complete = Json::object();
    complete["path"] = (home->downloads / c.saved).string();
    EXPECT_EQ(client->recv_frame_bytes(), frame(MessageType::FILE_COMPLETE, complete)) << c.offered;
    EXPECT_EQ(read_file(home->downloads / c.saved), content) << c.offered;
  }
  EXPECT_EQ(read_file(home->downloads / "report.pdf"), "old");
  EXPECT_TRUE(fs::is_symlink(home->downloads / "link.txt"));
  EXPECT_FALSE(fs::exists(home->dir / "nowhere"));
}

// The numbered name of a name as long as a file system takes is cut to fit: the verified
// data is kept, not thrown away at the last step.
TEST_F(TransferServerTest, ALongestNameTakenAlreadyLandsUnderAShortenedNumber) {
  home->set_auto_accept(true);
  const std::string longest = std::string(251, 'n') + ".pdf";
  write_file(home->downloads / longest, "old");
  start();
  const std::string content = pattern_bytes(70000);
  auto client = greet();
  client->send(offer_frame(longest, content, sha256_hex(content)));
  EXPECT_EQ(client->recv_frame_bytes(), ACCEPT_BYTES);
  client->send(chunk_stream(content));
  const fs::path saved = home->downloads / (std::string(249, 'n') + "_1.pdf");
  Json complete = Json::object();
  complete["path"] = saved.string();
  EXPECT_EQ(client->recv_frame_bytes(), frame(MessageType::FILE_COMPLETE, complete));
  EXPECT_EQ(read_file(saved), content);
  EXPECT_EQ(read_file(home->downloads / longest), "old");
}

TEST_F(TransferServerTest, DataWaitsUnderAHiddenPartialNameUntilVerified) {
  home->set_auto_accept(true);
  start();
  std::string content = pattern_bytes(300000);
  std::string stream = chunk_stream(content);
  auto client = greet();
  client->send(offer_frame("report.pdf", content, sha256_hex(content)));
  EXPECT_EQ(client->recv_frame_bytes(), ACCEPT_BYTES);
  client->send(stream.substr(0, 200000));
  // Half-way, only the hidden partial file exists: nothing looks whole that is not.
  EXPECT_TRUE(eventually(
      [&] { return home->downloaded() == std::vector<std::string>{".report.pdf.lumvex-part"}; }));
  client->send(stream.substr(200000));
  EXPECT_EQ(client->recv_message()->type, MessageType::FILE_COMPLETE);
  EXPECT_EQ(home->downloaded(), std::vector<std::string>{"report.pdf"});
  EXPECT_EQ(read_file(home->downloads / "report.pdf"), content);
}

TEST_F(TransferServerTest, ChecksumIsComparedExactlyAndOptional) {
  home->set_auto_accept(true);
  std::vector<TransferProgress> progress;
  std::vector<std::pair<std::string, bool>> completed;
  std::mutex mutex;
  service->on_transfer_progress = [&](const TransferProgress& p) {
    std::lock_guard lock(mutex);
    progress.push_back(p);
  };
  service->on_transfer_complete = [&](const std::string& path, bool ok) {
    std::lock_guard lock(mutex);
    completed.emplace_back(path, ok);
  };
  start();
  auto client = greet("peer-1", "Peer");
  std::string content = pattern_bytes(150000);
  std::string upper = sha256_hex(content);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));

  client->send(offer_frame("data.bin", content, upper));
  EXPECT_EQ(client->recv_frame_bytes(), ACCEPT_BYTES);
  client->send(chunk_stream(content));
  EXPECT_EQ(client->recv_frame_bytes(),
            raw_frame(R"({"version": 1, "type": 15, "payload": {"error": "Checksum mismatch"}})"));
  EXPECT_TRUE(home->downloaded().empty());

  for (std::optional<std::string> checksum :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    client->send(offer_frame("data.bin", content, checksum));
    EXPECT_EQ(client->recv_frame_bytes(), ACCEPT_BYTES);
    client->send(chunk_stream(content));
    auto reply = client->recv_message();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, MessageType::FILE_COMPLETE);
  }
  EXPECT_EQ(home->downloaded(), (std::vector<std::string>{"data.bin", "data_1.bin"}));

  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return completed.size() == 2;
  }));
  std::lock_guard lock(mutex);
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_EQ(completed[0], std::pair((home->downloads / "data.bin").string(), true));
  ASSERT_EQ(progress.size(), 9u);  // three blocks for each of three offers
  EXPECT_EQ(progress[2].bytes_transferred, 150000);
  EXPECT_EQ(progress[2].total_bytes, 150000);
  EXPECT_EQ(progress[2].file_name, "data.bin");
  EXPECT_EQ(progress[2].device_name, "Peer");
  EXPECT_FALSE(progress[2].is_upload);
  EXPECT_DOUBLE_EQ(progress[0].percent(), 65536.0 / 150000 * 100);
}

TEST_F(TransferServerTest, BrokenChunkStreamLeavesNoFile) {
  home->set_auto_accept(true);
  std::atomic<int> completions{0};
  service->on_transfer_complete = [&](const std::string&, bool) { ++completions; };
  start();
  std::string content = pattern_bytes(200000);
  std::string stream = chunk_stream(content);
  struct Case {
    const char* what;
    std::string tail;
    std::string error;
  } cases[] = {
      {"closed inside a block", stream.substr(0, 100000), ""},
      {"closed between blocks", stream.substr(0, 65536 + 58), "Expected FILE_CHUNK, got None"},
      {"PING instead of a block", stream.substr(0, 65536 + 58) + frame(MessageType::PING),
       "Expected FILE_CHUNK, got 30"},
  };
  for (auto& c : cases) {
    auto client = greet();
    client->send(offer_frame("big.bin", content, sha256_hex(content)));
    EXPECT_EQ(client->recv_frame_bytes(), ACCEPT_BYTES);
    client->send(c.tail);
    client->shutdown_write();
    EXPECT_TRUE(client->closed_by_peer()) << c.what;
    EXPECT_TRUE(capture->wait_line(error_line(*client) + c.error, c.error.empty())) << c.what;
    EXPECT_TRUE(home->downloaded().empty()) << c.what;
  }
  EXPECT_EQ(completions, 0);
}

TEST_F(TransferServerTest, HostileOffersAreRefusedWithTheirReasonWithoutAQuestion) {
  std::atomic<int> asked{0};
  service->on_transfer_request = [&](const Device&, const FileInfo&, Answer a) {
    ++asked;
    a(true);
  };
  start();
  struct Case {
    std::string name;
    std::string reason;  // start of the FILE_REJECT reason
  } cases[] = {
      {"..", "Invalid file name"},
      {".", "Invalid file name"},
      {"dir/", "Invalid file name"},
      {"", "Invalid file name"},
      {std::string("a\0b", 3), "Invalid file name"},
      // Refused as a batch refuses them, and quoted so that the line stays one line.
      {"esc\x1b[2J.txt", "Invalid file name: 'esc\\x1B[2J.txt'"},
      {"bell\a", "Invalid file name: 'bell\\x07'"},
      {"line\nbreak.txt", "Invalid file name: 'line\\x0Abreak.txt'"},
      {"cr\r.txt", "Invalid file name"},
      {std::string(256, 'n'), "File name too long (256 bytes)"},
  };
  // After the refusal the connection ends, as it does for any broken request: a peer that
  // goes on (here with a PING) gets nothing more.
  auto refused_and_closed = [&](RawClient& client, const std::string& reason,
                                const std::string& what) {
    auto reply = client.recv_message();
    ASSERT_TRUE(reply) << what;
    EXPECT_EQ(reply->type, MessageType::FILE_REJECT) << what;
    EXPECT_EQ(reply->payload["reason"].get<std::string>().rfind(reason, 0), 0u)
        << what << ": " << reply->payload.dump();
    EXPECT_TRUE(capture->wait_line(error_line(client) + reason, true)) << what;
    client.send(frame(MessageType::PING));
    EXPECT_TRUE(client.closed_by_peer()) << what;
  };
  for (auto& c : cases) {
    auto client = greet();
    client->send(offer_frame(c.name, "x", std::nullopt));
    refused_and_closed(*client, c.reason, c.name.substr(0, 20));
  }
  // Descriptions that are not ones, too.
  for (const char* described : {
           R"({"name": "a", "size": -1, "path": "a"})",
           R"({"name": "a", "path": "a"})",
           R"({"name": "a", "size": "1", "path": "a"})",
           R"({"name": 7, "size": 1, "path": "a"})",
           R"({"name": "a", "size": 1, "path": "a", "mode": 420})",
       }) {
    auto bad = greet();
    Json offer = Json::object();
    offer["file"] = Json::parse(described);
    bad->send(frame(MessageType::FILE_OFFER, offer));
    refused_and_closed(*bad, "Invalid file description", described);
  }
  // A name of 255 bytes is still a name.
  auto longest = greet();
  longest->send(offer_frame(std::string(255, 'n'), "x", std::nullopt));
  EXPECT_EQ(longest->recv_frame_bytes(), ACCEPT_BYTES);
  longest->close_now();

  auto client = greet();
  client->send(frame(MessageType::FILE_OFFER, Json::object()));  // no "file" at all
  EXPECT_TRUE(client->closed_by_peer());
  EXPECT_EQ(asked, 1);
}

TEST_F(TransferServerTest, StalledStreamsAndRepliesEndAfterTheDeadline) {
  home->set_auto_accept(true);
  service->limits.stream_stall = std::chrono::milliseconds(300);
  start();
  std::string content = pattern_bytes(200000);
  std::string stream = chunk_stream(content);
  Json huge = Json::object();
  huge["size"] = 150000;  // more than a block, less than the file
  const std::pair<const char*, std::string> quiet_after[] = {
      {"500 bytes, then silence", stream.substr(0, 500)},
      {"a block announced, then silence", frame(MessageType::FILE_CHUNK, huge)},
      {"nothing after the acceptance", ""},
  };
  for (auto& [what, sent] : quiet_after) {
    auto client = greet();
    client->send(offer_frame("big.bin", content, sha256_hex(content)));
    EXPECT_EQ(client->recv_frame_bytes(), ACCEPT_BYTES) << what;
    client->send(sent);
    EXPECT_TRUE(client->closed_by_peer(3000ms)) << what;
    EXPECT_TRUE(capture->wait_line("Connection timeout from " + client->label())) << what;
    EXPECT_TRUE(home->downloaded().empty()) << what;
  }
}

TEST_F(TransferServerTest, OfferIsDeclinedWithoutHook) {
  start();
  auto client = greet();
  client->send(offer_frame("a.txt", "abc", std::nullopt));
  EXPECT_EQ(client->recv_frame_bytes(), REJECT_BYTES);
  client->send(frame(MessageType::PING));  // the connection goes on
  EXPECT_EQ(client->recv_frame_bytes(), PONG_BYTES);
}

TEST_F(TransferServerTest, DroppedAnswerCountsAsNo) {
  service->on_transfer_request = [](const Device&, const FileInfo&, Answer) {};
  start();
  auto client = greet();
  client->send(offer_frame("a.txt", "abc", std::nullopt));
  EXPECT_EQ(client->recv_frame_bytes(), REJECT_BYTES);
}

TEST_F(TransferServerTest, OpenQuestionStallsOnlyItsOwnConnection) {
  std::mutex mutex;
  std::condition_variable asked_cv;
  std::optional<Answer> pending;
  Device asked_sender;
  FileInfo asked_file;
  service->on_transfer_request = [&](const Device& sender, const FileInfo& file, Answer a) {
    std::lock_guard lock(mutex);
    asked_sender = sender;
    asked_file = file;
    pending = std::move(a);
    asked_cv.notify_all();
  };
  start();
  auto offerer = greet("id-7", "Laptop");
  std::string content = pattern_bytes(1000);
  offerer->send(offer_frame("x/notes.txt", content, sha256_hex(content)));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(asked_cv.wait_for(lock, 5s, [&] { return pending.has_value(); }));
  }
  // While the question is open, other connections are served.
  auto other = greet();
  other->send(frame(MessageType::PING));
  EXPECT_EQ(other->recv_frame_bytes(), PONG_BYTES);
  EXPECT_TRUE(offerer->silent_for(100ms));

  EXPECT_EQ(asked_sender.name, "Laptop");
  EXPECT_EQ(asked_sender.id, "") << "an id that is no device id names nobody";
  EXPECT_EQ(asked_sender.host, "127.0.0.1");
  EXPECT_EQ(asked_sender.port, 0);
  EXPECT_EQ(asked_file.name, "notes.txt");  // the reduced name
  // Answered from another thread; a second answer does not count.
  std::thread([&] {
    std::lock_guard lock(mutex);
    (*pending)(true);
    (*pending)(false);
    pending.reset();
  }).join();
  EXPECT_EQ(offerer->recv_frame_bytes(), ACCEPT_BYTES);
  offerer->send(chunk_stream(content));
  auto done = offerer->recv_message();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->type, MessageType::FILE_COMPLETE);
  EXPECT_EQ(read_file(home->downloads / "notes.txt"), content);
}

TEST_F(TransferServerTest, SimultaneousOffersOfOneNameLandInDistinctFiles) {
  home->set_auto_accept(true);
  start();
  constexpr int N = 50;  // more than one address was once allowed to hold open
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::string> contents;
  for (int i = 0; i < N; ++i) {
    clients.push_back(greet());
    contents.push_back(pattern_bytes(100000, i + 1));
  }
  for (int i = 0; i < N; ++i) {
    clients[i]->send(offer_frame("same.txt", contents[i], sha256_hex(contents[i])));
  }
  for (int i = 0; i < N; ++i) EXPECT_EQ(clients[i]->recv_frame_bytes(), ACCEPT_BYTES);
  std::vector<std::thread> senders;
  for (int i = 0; i < N; ++i)
    senders.emplace_back([&, i] { clients[i]->send(chunk_stream(contents[i])); });
  for (auto& t : senders) t.join();
  std::set<std::string> paths;
  for (int i = 0; i < N; ++i) {
    auto done = clients[i]->recv_message();
    ASSERT_TRUE(done && done->type == MessageType::FILE_COMPLETE)
        << (done ? done->payload.dump() : "none");
    std::string path = done->payload["path"];
    paths.insert(path);
    EXPECT_EQ(read_file(path), contents[i]);
  }
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(N));
}

class BrowseTest : public TransferServerTest {
 protected:
  void allow_all() {
    service->on_browse_request = [](const Device&, Answer a) { a(true); };
  }
  Json list(RawClient& client, const Json& payload, std::chrono::milliseconds limit = 5000ms) {
    client.send(frame(MessageType::LIST_DIR_REQUEST, payload));
    auto reply = client.recv_message(limit);
    EXPECT_TRUE(reply);
    if (!reply) return {};
    Json out = Json::object();
    out["type"] = static_cast<int>(reply->type);
    out["payload"] = reply->payload;
    return out;
  }
  static Json path_payload(const std::string& path) {
    Json p = Json::object();
    p["path"] = path;
    return p;
  }
};

TEST_F(BrowseTest, ListingSortsByCodePointAndDescribesEachEntry) {
  allow_all();
  fs::path folder = home->dir / "share";
  write_file(folder / "B.txt", "123");
  fs::create_directories(folder / "a");
  fs::create_directory_symlink(folder / "a", folder / "c-link");
  fs::create_symlink(folder / "gone", folder / "d-dangling");
  write_file(folder / "\xc3\xa9t\xc3\xa9.txt", "12345");  // "été.txt"
  start();
  auto client = greet();
  Json reply = list(*client, path_payload(folder.string() + "//./"));
  std::string f = folder.string();
  Json expected = Json::parse(R"({"type": 21, "payload": {"path": ")" + f + R"(", "parent": ")" +
                              home->dir.string() + R"(", "entries": [
      {"name": "B.txt", "is_dir": false, "size": 3, "path": ")" +
                              f + R"(/B.txt"},
      {"name": "a", "is_dir": true, "size": 0, "path": ")" +
                              f + R"(/a"},
      {"name": "c-link", "is_dir": true, "size": 0, "path": ")" +
                              f + R"(/c-link"},
      {"name": "d-dangling", "is_dir": false, "size": 0, "path": ")" +
                              f + R"(/d-dangling"},
      {"name": "\u00e9t\u00e9.txt", "is_dir": false, "size": 5, "path": ")" +
                              f + R"(/\u00e9t\u00e9.txt"}]}})");
  EXPECT_EQ(reply, expected);
}

TEST_F(BrowseTest, RootHomeAndMissingFolders) {
  allow_all();
  home->config->save_sharing({{"/"}, false});  // the whole file system, for its root
  write_file(home->dir / "plain.txt", "x");
  start();
  auto client = greet();
  Json root = list(*client, path_payload("/"));
  EXPECT_EQ(root["payload"]["path"], "/");
  EXPECT_EQ(root["payload"]["parent"], "/");
  Json homes = list(*client, path_payload(""));
  EXPECT_EQ(homes["payload"]["path"], home->dir.string());
  EXPECT_EQ(list(*client, Json::object())["payload"]["path"], home->dir.string());
  const std::string not_found =
      raw_frame(R"({"version": 1, "type": 99, "payload": {"error": "Directory not found"}})");
  for (std::string path : {(home->dir / "plain.txt").string(), (home->dir / "nothing").string()}) {
    client->send(frame(MessageType::LIST_DIR_REQUEST, path_payload(path)));
    EXPECT_EQ(client->recv_frame_bytes(), not_found) << path;
  }
  Json bad = Json::object();
  bad["path"] = 5;
  Json reply = list(*client, bad);
  EXPECT_EQ(reply["type"], 99);
  EXPECT_TRUE(reply["payload"]["error"].is_string());
}

TEST_F(BrowseTest, HostileListings) {
  allow_all();
  // Names that are not UTF-8 are shown with U+FFFD, their folders too, never hidden.
  const fs::path odd = home->dir / "odd";
  write_file(odd / "bad\xff.txt", "x");
  write_file(odd / "dir\xfe" / "inner.txt", "y");
  write_file(odd / "good.txt", "z");
  // More entries than one frame can carry.
  const fs::path huge = home->dir / "huge";
  fs::create_directories(huge);
  const std::string long_name(200, 'f');
  for (int i = 0; i < 24000; ++i) std::ofstream(huge / (long_name + std::to_string(i)));
  start();
  auto client = greet();

  client->send(frame(MessageType::LIST_DIR_REQUEST, path_payload(odd.string())));
  std::string bytes = client->recv_frame_bytes();
  Message listed = Message::from_bytes(bytes.substr(4));
  ASSERT_EQ(listed.type, MessageType::LIST_DIR_RESPONSE);
  EXPECT_EQ(bytes, listed.to_bytes());  // the same bytes as writing the message whole
  std::vector<std::string> names;
  for (const Json& e : listed.payload["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names,
            (std::vector<std::string>{"bad\xef\xbf\xbd.txt", "dir\xef\xbf\xbd", "good.txt"}));

  // Tens of thousands of entries take a while to list in a sanitizer build.
  Json too_large = list(*client, path_payload(huge.string()), 60000ms);
  EXPECT_EQ(too_large["type"], 99);
  EXPECT_EQ(too_large["payload"]["error"], "Folder too large to list (24000 entries)");

  // A HOME whose own name is not UTF-8 still lists.
  const fs::path odd_home = home->dir / "h\xff";
  write_file(odd_home / "in-home.txt", "x");
  ::setenv("HOME", odd_home.c_str(), 1);
  Json at_home = list(*client, path_payload(""));
  ::setenv("HOME", home->dir.c_str(), 1);
  EXPECT_EQ(at_home["type"], 21);
  EXPECT_EQ(at_home["payload"]["entries"][0]["name"], "in-home.txt");

  // The connection is still usable after all of that.
  client->send(frame(MessageType::PING));
  EXPECT_EQ(client->recv_frame_bytes(), PONG_BYTES);
}

TEST_F(TransferServerTest, TooManyConnectionsFromOnePeerAreRefusedAtOnce) {
  service->limits.max_connections_per_address = 32;
  start();
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 32; ++i) held.push_back(std::make_unique<RawClient>(port));
  ASSERT_TRUE(capture->wait_line("Connection from " + held.back()->label()));
  for (int i = 0; i < 3; ++i) {
    RawClient extra(port);
    EXPECT_TRUE(extra.closed_by_peer(2000ms)) << i;
  }
  EXPECT_EQ(capture->lines_with("Refusing connections from 127.0.0.1").size(), 1u);
  // Those already open still work, and a freed place is taken again.
  held[0]->send_hello();
  EXPECT_EQ(held[0]->recv_message()->type, MessageType::HELLO_ACK);
  held.pop_back();
  EXPECT_TRUE(eventually([&] {
    RawClient again(port);
    again.send_hello();
    auto ack = again.recv_message(500ms);
    return ack && ack->type == MessageType::HELLO_ACK;
  }));
}

TEST_F(BrowseTest, BrowsingNeedsConsentPerPeer) {
  start();
  {  // no hook: denied, the connection goes on
    auto client = greet();
    client->send(frame(MessageType::LIST_DIR_REQUEST, path_payload("/")));
    EXPECT_EQ(client->recv_frame_bytes(), DENIED_BYTES);
    client->send(frame(MessageType::FILE_DOWNLOAD_REQUEST, path_payload("/etc/hostname")));
    EXPECT_EQ(client->recv_frame_bytes(), DENIED_BYTES);
    client->send(frame(MessageType::PING));
    EXPECT_EQ(client->recv_frame_bytes(), PONG_BYTES);
  }
}

TEST_F(BrowseTest, OneQuestionPerPeerSharedByWaitingRequests) {
  std::mutex mutex;
  std::vector<Device> asked;
  std::vector<Answer> answers;
  service->on_browse_request = [&](const Device& peer, Answer a) {
    std::lock_guard lock(mutex);
    asked.push_back(peer);
    answers.push_back(std::move(a));
  };
  start();
  // Consent is per address and device id; only device ids name a device.
  const std::string alpha = "6a1f9a47-0c8e-4a51-9e47-2f1b8b7f5c10";
  const std::string beta = "d2b3c4e5-6f70-4812-93a4-b5c6d7e8f901";
  auto first = greet(alpha, "Alpha");
  auto second = greet(alpha, "Alpha again");
  first->send(frame(MessageType::LIST_DIR_REQUEST, path_payload("")));
  second->send(frame(MessageType::LIST_DIR_REQUEST, path_payload("")));
  // The question may reach the hook late on a busy machine; nothing is answered before it.
  auto asked_count = [&] {
    std::lock_guard lock(mutex);
    return asked.size();
  };
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       asked_count() == 0 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(first->silent_for(200ms));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].id, alpha);
    EXPECT_EQ(asked[0].name, "Alpha");
    EXPECT_EQ(asked[0].host, "127.0.0.1");
    EXPECT_EQ(asked[0].port, 0);
    answers[0](true);
  }
  EXPECT_EQ(first->recv_message()->type, MessageType::LIST_DIR_RESPONSE);
  EXPECT_EQ(second->recv_message()->type, MessageType::LIST_DIR_RESPONSE);
  // Remembered for this peer; another device id is asked anew and may be refused.
  auto third = greet(alpha, "Alpha");
  EXPECT_EQ(list(*third, path_payload(""))["type"], 21);
  auto stranger = greet(beta, "Beta");
  stranger->send(frame(MessageType::FILE_DOWNLOAD_REQUEST, path_payload("/etc/hostname")));
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       asked_count() < 2 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(stranger->silent_for(100ms));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].id, beta);
    answers[1](false);
  }
  EXPECT_EQ(stranger->recv_frame_bytes(), DENIED_BYTES);
  EXPECT_EQ(list(*stranger, path_payload("/"))["payload"]["error"], "Access denied");
  std::lock_guard lock(mutex);
  EXPECT_EQ(asked.size(), 2u);
  answers.clear();
}

TEST_F(BrowseTest, ServesDownloadsAsAnnouncedChunkStreams) {
  allow_all();
  std::vector<TransferProgress> progress;
  std::mutex mutex;
  service->on_transfer_progress = [&](const TransferProgress& p) {
    std::lock_guard lock(mutex);
    progress.push_back(p);
  };
  std::string content = pattern_bytes(70000);
  write_file(home->dir / "share" / "file.bin", content);
  write_file(home->dir / "share" / "empty", "");
  start();
  auto client = greet("p", "Peer");
  const std::string not_found =
      raw_frame(R"({"version": 1, "type": 99, "payload": {"error": "File not found"}})");
  for (std::string path :
       {std::string(""), (home->dir / "share").string(), (home->dir / "share" / "none").string()}) {
    client->send(frame(MessageType::FILE_DOWNLOAD_REQUEST, path_payload(path)));
    EXPECT_EQ(client->recv_frame_bytes(), not_found) << path;
  }
  client->send(frame(MessageType::FILE_DOWNLOAD_REQUEST, Json::object()));
  EXPECT_EQ(client->recv_frame_bytes(), not_found);

  client->send(frame(MessageType::FILE_DOWNLOAD_REQUEST,
                     path_payload((home->dir / "share" / "empty").string())));
  FileInfo empty{"empty", 0, (home->dir / "share" / "empty").string(), sha256_hex(""), false};
  Json start_empty = Json::object();
  start_empty["file"] = to_dict(empty);
  EXPECT_EQ(client->recv_frame_bytes(), frame(MessageType::FILE_DOWNLOAD_START, start_empty));

  client->send(frame(MessageType::FILE_DOWNLOAD_REQUEST,
                     path_payload(home->dir.string() + "/./share//file.bin")));
  FileInfo info{"file.bin", 70000, (home->dir / "share" / "file.bin").string(), sha256_hex(content),
                false};
  Json start_full = Json::object();
  start_full["file"] = to_dict(info);
  EXPECT_EQ(client->recv_frame_bytes(), frame(MessageType::FILE_DOWNLOAD_START, start_full));
  EXPECT_EQ(client->recv_exact(chunk_stream(content).size()), chunk_stream(content));
  EXPECT_TRUE(client->silent_for(100ms));

  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return progress.size() == 2;
  }));
  std::lock_guard lock(mutex);
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[1].bytes_transferred, 70000);
  EXPECT_EQ(progress[1].device_name, "Peer");
  EXPECT_TRUE(progress[1].is_upload);
}

// A browsing device sees the shared folders and nothing else: not the rest of the file
// system, not hidden entries (unless shared), and never this installation's own folder,
// however the path is written or what a link points at.
class ScopeTest : public BrowseTest {
 protected:
  void SetUp() override {
    BrowseTest::SetUp();
    allow_all();
    write_file(home->dir / "docs" / "a.txt", "a");
    write_file(home->dir / ".ssh" / "id_ed25519", "secret");
    fs::create_directories(home->dir / "pics");
    fs::create_directory_symlink("/etc", home->dir / "etc-link");
    fs::create_directory_symlink(home->dir / ".ssh", home->dir / "ssh-link");
    fs::create_directory_symlink(home->config->folder(), home->dir / "cfg-link");
    fs::create_symlink(home->config->folder() / "certs" / "identity-key.pem",
                       home->dir / "key-link");
    fs::create_directory_symlink(home->dir / "docs", home->dir / "docs-link");
    fs::create_directory_symlink(home->dir / "docs", home->dir / ".dot-link");
    start();
    client = greet();
  }
  // The error a listing of `path` gets, or "" for a listing.
  std::string list_error(const std::string& path) {
    Json reply = list(*client, path_payload(path));
    return reply["type"] == 21 ? "" : reply["payload"].value("error", "?");
  }
  std::string download_error(const fs::path& path) {
    client->send(frame(MessageType::FILE_DOWNLOAD_REQUEST, path_payload(path.string())));
    auto reply = client->recv_message();
    if (!reply) return "no reply";
    if (reply->type != MessageType::FILE_DOWNLOAD_START) return reply->payload.value("error", "?");
    const std::int64_t size = reply->payload["file"]["size"];
    if (size > 0) client->recv_exact(chunk_stream(std::string(size, 'x')).size());
    return "";
  }
  std::vector<std::string> names(const std::string& path) {
    std::vector<std::string> out;
    const Json reply = list(*client, path_payload(path));
    for (const Json& e : reply["payload"]["entries"]) out.push_back(e["name"]);
    return out;
  }
  static void expect_listed(const std::vector<std::string>& listed,
                            std::initializer_list<const char*> shown,
                            std::initializer_list<const char*> left_out) {
    auto has = [&](const char* name) {
      return std::find(listed.begin(), listed.end(), name) != listed.end();
    };
    for (const char* name : shown) EXPECT_TRUE(has(name)) << name;
    for (const char* name : left_out) EXPECT_FALSE(has(name)) << name;
  }
  std::unique_ptr<RawClient> client;
};

TEST_F(ScopeTest, OnlySharedFoldersAreListedOrServed) {
  const std::string h = home->dir.string();
  const fs::path config = home->config->folder();
  struct Case {
    std::string path;
    std::string listing;   // the listing's error, "" for a listing
    std::string download;  // the download's error for a file in it ("" served)
    std::string file;
  };
  const std::string denied = "Access denied";
  const Case cases[] = {
      {"/", denied, denied, "/etc/passwd"},
      {"/etc", denied, denied, "/etc/passwd"},
      {h + "/../../etc", denied, denied, h + "/../../etc/passwd"},
      {h + "/docs/../../../etc", denied, denied, h + "/docs/../../../etc/passwd"},
      {h + "/no/such/../../../etc", denied, denied, h + "/no/such/../../../etc/passwd"},
      {h + "/etc-link", denied, denied, h + "/etc-link/passwd"},
      {h + "/.ssh", denied, denied, h + "/.ssh/id_ed25519"},
      {h + "/ssh-link", denied, denied, h + "/ssh-link/id_ed25519"},
      {h + "/.dot-link", denied, denied, h + "/.dot-link/a.txt"},
      {config.string(), denied, denied, (config / "config.json").string()},
      {h + "/cfg-link", denied, denied, h + "/cfg-link/trust.json"},
      {(config / "certs").string(), denied, denied, h + "/key-link"},
      {"/no/such/folder", denied, denied, "/no/such/file"},
      {h + "/docs", "", "", h + "/docs/a.txt"},
      {h + "/docs-link", "", "", h + "/docs-link/a.txt"},
      {h + "/no-such", "Directory not found", "File not found", h + "/no-such/a.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list_error(c.path), c.listing) << c.path;
    EXPECT_EQ(download_error(c.file), c.download) << c.file;
  }
  // Home is shared and is as far up as one can go: its own parent.
  Json at_home = list(*client, path_payload(""));
  EXPECT_EQ(at_home["payload"]["path"], h);
  EXPECT_EQ(at_home["payload"]["parent"], h);
  expect_listed(names(""), {"docs", "docs-link", "pics"},
                {".config", ".ssh", ".dot-link", "etc-link", "ssh-link", "cfg-link", "key-link"});

  // Hidden entries when shared; this installation's folder still never.
  home->config->save_sharing({{h}, true});
  expect_listed(names(""), {".config", ".ssh", ".dot-link", "ssh-link", "docs"},
                {"etc-link", "cfg-link", "key-link"});
  EXPECT_EQ(names(h + "/.config"), std::vector<std::string>{});
  EXPECT_EQ(download_error(home->dir / ".ssh" / "id_ed25519"), "");
  EXPECT_EQ(list_error(config.string()), denied);
  EXPECT_EQ(download_error(config / "certs" / "identity-key.pem"), denied);
  EXPECT_EQ(download_error(home->dir / "key-link"), denied);

  // The connection still serves after every refusal.
  client->send(frame(MessageType::PING));
  EXPECT_EQ(client->recv_frame_bytes(), PONG_BYTES);
}

// Without home among the shared folders, the empty path stands for the one shared folder,
// or for all of them side by side; with nothing shared there is nothing to ask about.
TEST_F(ScopeTest, EmptyPathWithoutHomeAndNothingShared) {
  const fs::path docs = home->dir / "docs", pics = home->dir / "pics";
  home->config->save_sharing({{docs.string()}, false});
  Json one = list(*client, path_payload(""));
  EXPECT_EQ(one["payload"]["path"], docs.string());
  EXPECT_EQ(one["payload"]["parent"], docs.string());
  EXPECT_EQ(list_error(home->dir.string()), "Access denied");

  home->config->save_sharing({{pics.string(), docs.string()}, false});
  Json both = list(*client, path_payload(""));
  EXPECT_EQ(both, Json::parse(R"({"type": 21, "payload": {"path": "", "parent": "", "entries": [
      {"name": "docs", "is_dir": true, "size": 0, "path": ")" +
                              docs.string() + R"("},
      {"name": "pics", "is_dir": true, "size": 0, "path": ")" +
                              pics.string() + R"("}]}})"));

  home->config->save_sharing({{}, false});
  std::atomic<int> asked{0};
  service->on_browse_request = [&](const Device&, Answer a) {
    ++asked;
    a(true);
  };
  auto stranger = greet("dev-new", "New");
  EXPECT_EQ(list(*stranger, path_payload(""))["payload"]["error"], "Access denied");
  stranger->send(
      frame(MessageType::FILE_DOWNLOAD_REQUEST, path_payload((docs / "a.txt").string())));
  EXPECT_EQ(stranger->recv_frame_bytes(), DENIED_BYTES);
  EXPECT_EQ(asked, 0);
}

}  // namespace
}  // namespace lumvex::test
