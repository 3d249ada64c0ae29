// Batches end to end between two services on loopback, and hostile batches written by hand:
// what lands where, one question per batch, a file's failure kept to that file, cancels,
// and the fall-back to one offer per file for a device of the base protocol.
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>

#include "core/storage/batch_tree.h"
#include "core/support/crypto.h"
#include "core/support/file_handles.h"
#include "core/transfer/transfer.h"
#include "core/wire/replies.h"
#include "support/test_support.h"

namespace lumvex::test {
namespace {

std::string batch_frame(const std::vector<FileInfo>& files, std::int64_t total) {
  Json list = Json::array();
  for (const auto& f : files) list.push_back(to_dict(f));
  Json payload = Json::object();
  payload["files"] = std::move(list);
  payload["total_size"] = total;
  return frame(MessageType::BATCH_OFFER, payload);
}

FileInfo entry(const std::string& name, std::int64_t size, bool is_dir = false) {
  return FileInfo{name, size, name, std::nullopt, is_dir};
}

// Every path under `root`, relative, folders with a trailing "/", sorted.
std::vector<std::string> tree_of(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).generic_string();
    if (it->is_directory()) rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class BatchTest : public TwoDevicesTest {
 protected:
  BatchTest() : TwoDevicesTest("Desk", "Laptop") {}
  void SetUp() override {
    TwoDevicesTest::SetUp();
    server->on_transfer_update = [this](const TransferRecord& r) {
      std::lock_guard lock(mutex);
      if (r.finished()) received.push_back(r);
    };
  }
  int start_server() {
    run_on(*loop, server->start_server());
    return server->listening_port();
  }
  std::optional<TransferRecord> last_received() {
    std::lock_guard lock(mutex);
    if (received.empty()) return std::nullopt;
    return received.back();
  }
  // A folder "Photos" with files in two levels, an empty folder and a loose file beside it.
  std::vector<std::string> make_selection() {
    const fs::path photos = home->dir / "Photos";
    write_file(photos / "2024" / "a.jpg", pattern_bytes(3 * CHUNK_SIZE + 5, 1));
    write_file(photos / "2024" / "b.jpg", "");
    write_file(photos / "c.txt", "notes");
    fs::create_directories(photos / "empty");
    write_file(home->dir / "loose.txt", "loose");
    return {photos.string(), (home->dir / "loose.txt").string()};
  }

  std::mutex mutex;
  std::vector<TransferRecord> received;
};

// One question for the whole batch; the folders kept under a new top folder, empty ones
// too; loose files beside it; a second batch of the same folder under a free name.
TEST_F(BatchTest, FoldersArriveWholeAfterOneQuestion) {
  std::atomic<int> questions{0};
  BatchQuestion asked;
  server->on_batch_request = [&](const Device& sender, const BatchQuestion& q, Answer a) {
    EXPECT_EQ(sender.name, "Laptop");
    asked = q;
    ++questions;
    a(true);
  };
  server->on_transfer_request = [&](const Device&, const FileInfo&, Answer a) {
    ADD_FAILURE() << "asked per file";
    a(false);
  };
  const int port = start_server();
  const auto selection = make_selection();
  EXPECT_TRUE(run_on(
      *loop, client->send_paths_to_device(loopback_device(port, "desk", "Desk"), selection)));
  EXPECT_EQ(questions.load(), 1);
  EXPECT_EQ(batch_summary(asked), "4 files (192.0 KB): a.jpg, b.jpg, c.txt and 1 more");
  EXPECT_EQ(asked.folders, 1u);
  const std::vector<std::string> expected{"Photos/",           "Photos/2024/", "Photos/2024/a.jpg",
                                          "Photos/2024/b.jpg", "Photos/c.txt", "Photos/empty/",
                                          "loose.txt"};
  EXPECT_EQ(tree_of(server_home->downloads), expected);
  EXPECT_EQ(read_file(server_home->downloads / "Photos/2024/a.jpg"),
            read_file(home->dir / "Photos/2024/a.jpg"));
  EXPECT_TRUE(eventually([&] { return last_received().has_value(); }));
  auto record = last_received();
  ASSERT_TRUE(record && record->is_batch());
  EXPECT_EQ(record->state, TransferState::done);
  EXPECT_EQ(record->files_total, 4u);
  EXPECT_EQ(record->files_finished, 4u);

  // Again: the folder lands beside the first under a free name, the file too.
  EXPECT_TRUE(run_on(
      *loop, client->send_paths_to_device(loopback_device(port, "desk", "Desk"), selection)));
  EXPECT_TRUE(fs::exists(server_home->downloads / "Photos_1/2024/a.jpg"));
  EXPECT_TRUE(fs::is_directory(server_home->downloads / "Photos_1/empty"));
  EXPECT_TRUE(fs::exists(server_home->downloads / "loose_1.txt"));
}

// Between lumvex devices every file and folder of a batch keeps its time, the top folder
// too, though writing the files into the folders changed theirs on the way. A device that
// did not agree on times (a batch without them, or the base protocol's one offer per file)
// gets the batch as before, and its files are as new as their arrival.
TEST_F(BatchTest, FilesAndFoldersKeepTheirTimes) {
  server_home->set_auto_accept(true);
  const int port = start_server();
  const auto selection = make_selection();
  // Deepest first, each a second apart: setting one changes nothing above it.
  const std::vector<std::string> paths{"Photos/2024/a.jpg", "Photos/2024/b.jpg", "Photos/2024",
                                       "Photos/c.txt",      "Photos/empty",      "Photos",
                                       "loose.txt"};
  std::map<std::string, std::int64_t> times;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    times[paths[i]] = 981173106123456789 - static_cast<std::int64_t>(i) * 1000000001;
    ASSERT_TRUE(set_modification_time_ns(home->dir / paths[i], times[paths[i]]));
  }
  times["Photos"] = -1;  // before 1970, by a nanosecond
  ASSERT_TRUE(set_modification_time_ns(home->dir / "Photos", -1));
  struct Case {
    const char* what;
    bool extensions;
    bool mtime;
  };
  for (const Case& c : {Case{"lumvex", true, true}, Case{"batch without times", true, false},
                        Case{"base protocol", false, false}}) {
    SCOPED_TRACE(c.what);
    server->extensions = c.extensions;
    server->features.mtime = c.mtime;
    fs::remove_all(server_home->downloads);
    const std::int64_t before = *modification_time_ns(home->dir);  // a moment ago, at most
    ASSERT_TRUE(run_on(
        *loop, client->send_paths_to_device(loopback_device(port, "desk", "Desk"), selection)));
    for (const auto& [path, time] : times) {
      SCOPED_TRACE(path);
      // One offer per file: the files land side by side, and no folder travels.
      fs::path landed = path;
      if (!c.extensions) {
        if (fs::is_directory(home->dir / path)) continue;
        landed = landed.filename();
      }
      const auto kept = modification_time_ns(server_home->downloads / landed);
      ASSERT_TRUE(kept);
      if (c.mtime) {
        EXPECT_EQ(*kept, time);
      } else {
        EXPECT_GE(*kept, before);
      }
    }
  }
}

// A device of the base protocol gets one offer per file, each asked on its own; a no to
// one file is reported for that file and the rest still go.
TEST_F(BatchTest, ABaseProtocolDeviceIsAskedPerFile) {
  server->extensions = false;
  std::vector<std::string> offered;
  server->on_transfer_request = [&](const Device&, const FileInfo& f, Answer a) {
    offered.push_back(f.name);
    a(f.name != "c.txt");
  };
  const int port = start_server();
  const auto selection = make_selection();
  std::vector<TransferRecord> sent;
  client->on_transfer_update = [&](const TransferRecord& r) {
    if (r.finished()) sent.push_back(r);
  };
  Outcome outcome =
      run_on(*loop, client->send_paths_to_device(loopback_device(port, "desk", "Desk"), selection));
  EXPECT_EQ(outcome.reason, Reason::failed);
  EXPECT_EQ(outcome.detail, "1 of 4 files did not arrive");
  EXPECT_EQ(offered, (std::vector<std::string>{"a.jpg", "b.jpg", "c.txt", "loose.txt"}));
  EXPECT_EQ(server_home->downloaded(), (std::vector<std::string>{"a.jpg", "b.jpg", "loose.txt"}));
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].failed_files.size(), 1u);
  EXPECT_EQ((*sent[0].batch)[sent[0].failed_files[0].index].name, "Photos/c.txt");
  EXPECT_EQ(sent[0].failed_files[0].outcome.reason, Reason::declined);
}

// Cancel stops the batch from either side: the files already verified stay, the one moving
// goes with its partial data, and each side reads who stopped it.
TEST_F(BatchTest, CancelKeepsWhatArrivedAndDropsThePartialFile) {
  server_home->set_auto_accept(true);
  const int port = start_server();
  const fs::path set = home->dir / "Set";
  write_file(set / "1-small.txt", "small");
  write_file(set / "2-big.bin", pattern_bytes(std::size_t{64} << 20, 2));
  for (bool receiver_cancels : {true, false}) {
    SCOPED_TRACE(receiver_cancels ? "receiver cancels" : "sender cancels");
    received.clear();
    // Each side cancels from its own per-block progress, on the loop, once the second file
    // is moving: nothing left to chance about when the cancel lands.
    std::atomic<bool> cancelled{false};
    std::atomic<TransferId> receiving{0};
    server->on_transfer_update = [&](const TransferRecord& r) {
      if (r.is_batch()) receiving = r.id;
      std::lock_guard lock(mutex);
      if (r.finished()) received.push_back(r);
    };
    auto past_the_first_file = [](std::int64_t done) { return done > 5 + (1 << 20); };
    server->on_transfer_progress = [&](const TransferProgress& p) {
      if (receiver_cancels && past_the_first_file(p.bytes_transferred) && !cancelled.exchange(true))
        server->cancel(receiving);
    };
    const TransferId sending = TransferService::new_transfer_id();
    ProgressCallback sender_progress = [&](const TransferProgress& p) {
      if (!receiver_cancels && past_the_first_file(p.bytes_transferred) &&
          !cancelled.exchange(true))
        client->cancel(sending);
    };
    Outcome outcome =
        run_on(*loop, client->send_paths_to_device(loopback_device(port, "desk", "Desk"),
                                                   {set.string()}, sender_progress, sending));
    EXPECT_TRUE(cancelled.load());
    EXPECT_EQ(outcome.reason,
              receiver_cancels ? Reason::cancelled_by_peer : Reason::cancelled_by_you);
    EXPECT_TRUE(eventually([&] { return last_received().has_value(); }));
    EXPECT_EQ(last_received()->outcome.reason,
              receiver_cancels ? Reason::cancelled_by_you : Reason::cancelled_by_peer);
    EXPECT_EQ(tree_of(server_home->downloads),
              (std::vector<std::string>{"Set/", "Set/1-small.txt"}));
    fs::remove_all(server_home->downloads);
  }
}

class RawBatchTest : public BatchTest {
 protected:
  std::unique_ptr<RawClient> greet(int port) {
    auto raw = std::make_unique<RawClient>(port);
    Json hello = Json::object();
    hello["device_id"] = "peer-1";
    hello["device_name"] = "Peer";
    hello["features"] = Json::parse(R"(["batch", "late-digest"])");
    raw->send(frame(MessageType::HELLO, hello));
    auto ack = raw->recv_message();
    EXPECT_TRUE(ack && ack->type == MessageType::HELLO_ACK);
    return raw;
  }
};

// A batch that breaks any rule is refused as a whole, with its reason, before anything is
// written or anybody is asked.
TEST_F(RawBatchTest, HostileBatchesAreRefusedWhole) {
  std::atomic<int> questions{0};
  server->on_batch_request = [&](const Device&, const BatchQuestion&, Answer a) {
    ++questions;
    a(true);
  };
  const int port = start_server();
  const std::string long_name(256, 'x');
  // Within the batch's own limit, but not below the downloads folder.
  std::string deep_path;
  while (deep_path.size() + 201 < MAX_PATH_BYTES) deep_path += std::string(200, 'd') + "/";
  deep_path += std::string(MAX_PATH_BYTES - deep_path.size(), 'e');
  struct Case {
    const char* what;
    std::vector<FileInfo> files;
    std::int64_t total;
  };
  const std::vector<Case> cases = {
      {"parent", {entry("ok.txt", 1), entry("../escape.txt", 1)}, 2},
      {"deep parent", {entry("a/../../escape.txt", 1)}, 1},
      {"absolute", {entry("/etc/passwd", 1)}, 1},
      {"empty component", {entry("a//b", 1)}, 1},
      {"dot", {entry("a/./b", 1)}, 1},
      {"trailing slash", {entry("a/", 1)}, 1},
      {"control character", {entry("a\x01.txt", 1)}, 1},
      {"component too long", {entry("a/" + long_name, 1)}, 1},
      {"path too long", {entry(std::string(2100, 'a') + "/" + std::string(2100, 'b'), 1)}, 1},
      {"too long once landed", {entry(deep_path, 0, true)}, 0},
      {"duplicate", {entry("a.txt", 1), entry("a.txt", 1)}, 2},
      {"below a file", {entry("a", 1), entry("a/b", 1)}, 2},
      {"total too small", {entry("a", 5)}, 4},
      {"total too large", {entry("a", 5)}, 6},
      {"no entries", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto raw = greet(port);
    raw->send(batch_frame(c.files, c.total));
    auto reply = raw->recv_message();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, MessageType::FILE_REJECT);
    EXPECT_FALSE(reply_text(reply).empty()) << dump_wire(reply->payload);
    raw->send(frame(MessageType::PING));
    EXPECT_TRUE(raw->closed_by_peer());  // nothing more is taken from such a peer
  }
  EXPECT_EQ(questions.load(), 0);
  EXPECT_FALSE(fs::exists(server_home->downloads) && !fs::is_empty(server_home->downloads));
  // Too many entries, counted before anything else.
  std::vector<FileInfo> many(100001, entry("x", 0));
  for (std::size_t i = 0; i < many.size(); ++i) many[i].name = "f" + std::to_string(i);
  auto raw = greet(port);
  raw->send(batch_frame(many, 0));
  auto reply = raw->recv_message(20000ms);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, MessageType::FILE_REJECT);
}

// A file whose digest does not match is reported for that file and removed; the files
// around it arrive; a sender that leaves mid-file takes only that file's partial data.
TEST_F(RawBatchTest, AFailedFileStaysWithThatFile) {
  server_home->set_auto_accept(true);
  const int port = start_server();
  const std::string a = pattern_bytes(CHUNK_SIZE + 7, 1), b = "bad", c = "fine";
  auto raw = greet(port);
  raw->send(batch_frame(
      {entry("Set/a", static_cast<std::int64_t>(a.size())), entry("Set/b", 3), entry("Set/c", 4)},
      static_cast<std::int64_t>(a.size()) + 7));
  auto accept = raw->recv_message();
  ASSERT_TRUE(accept && accept->type == MessageType::FILE_ACCEPT);
  for (const auto& [content, digest] :
       {std::pair{a, sha256_hex(a)}, std::pair{b, sha256_hex("other")},
        std::pair{c, sha256_hex(c)}}) {
    raw->send(chunk_stream(content));
    raw->send(frame(MessageType::FILE_DIGEST, one_member("checksum", digest)));
  }
  std::vector<std::string> answers;
  for (int i = 0; i < 3; ++i) {
    auto reply = raw->recv_message();
    ASSERT_TRUE(reply);
    answers.push_back(dump_wire(reply->payload));
  }
  EXPECT_EQ(answers, (std::vector<std::string>{R"({"name": "Set/a"})",
                                               R"({"name": "Set/b", "error": "Checksum mismatch"})",
                                               R"({"name": "Set/c"})"}));
  EXPECT_EQ(tree_of(server_home->downloads), (std::vector<std::string>{"Set/", "Set/a", "Set/c"}));
  EXPECT_TRUE(eventually([&] { return last_received().has_value(); }));
  auto record = last_received();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->outcome.detail, "1 of 3 files did not arrive");
  ASSERT_EQ(record->failed_files.size(), 1u);
  EXPECT_EQ(record->failed_files[0].index, 1u);

  // The sender goes in the middle of the second file: the first stays, nothing else does.
  received.clear();
  fs::remove_all(server_home->downloads);
  auto leaving = greet(port);
  leaving->send(
      batch_frame({entry("Two/a", 4), entry("Two/b", static_cast<std::int64_t>(a.size()))},
                  4 + static_cast<std::int64_t>(a.size())));
  ASSERT_TRUE(leaving->recv_message());
  leaving->send(chunk_stream("four"));
  leaving->send(frame(MessageType::FILE_DIGEST, one_member("checksum", sha256_hex("four"))));
  ASSERT_TRUE(leaving->recv_message());
  leaving->send(chunk_stream(a).substr(0, 1000));
  leaving->shutdown_write();
  EXPECT_TRUE(leaving->closed_by_peer());
  EXPECT_TRUE(eventually([&] { return last_received().has_value(); }));
  EXPECT_EQ(last_received()->outcome.reason, Reason::cancelled_by_peer);
  EXPECT_EQ(tree_of(server_home->downloads), (std::vector<std::string>{"Two/", "Two/a"}));
}

// A sender that has every answer finds the whole tree, empty folders listed after the
// last file included; and while a batch's many folders are made, the server answers others.
TEST_F(RawBatchTest, EveryFolderStandsBeforeTheLastAnswerAndTheirMakingBlocksNobody) {
  server_home->set_auto_accept(true);
  const int port = start_server();
  auto other = greet(port);  // another device, greeted before the batch comes

  // Half of the folders listed before the file, half after it.
  constexpr int FOLDERS = 30000;
  std::vector<FileInfo> files;
  for (int i = 0; i < FOLDERS; ++i) {
    if (i == FOLDERS / 2) files.push_back(entry("Set/a", 4));
    files.push_back(entry("Set/e" + std::to_string(i), 0, true));
  }
  auto raw = greet(port);
  raw->send(batch_frame(files, 4));
  auto accept = raw->recv_message();
  ASSERT_TRUE(accept && accept->type == MessageType::FILE_ACCEPT);

  other->send(frame(MessageType::PING));
  auto pong = other->recv_message();
  ASSERT_TRUE(pong && pong->type == MessageType::PONG);
  const fs::path middle = server_home->downloads / "Set" / ("e" + std::to_string(FOLDERS / 2 - 1));
  EXPECT_FALSE(fs::exists(middle)) << "the loop waited for the folders before it answered";

  raw->send(chunk_stream("four"));
  raw->send(frame(MessageType::FILE_DIGEST, one_member("checksum", sha256_hex("four"))));
  auto answer = raw->recv_message(20000ms);
  ASSERT_TRUE(answer && answer->type == MessageType::FILE_COMPLETE);
  for (int i = 0; i < FOLDERS; ++i) {
    const fs::path made = server_home->downloads / "Set" / ("e" + std::to_string(i));
    ASSERT_TRUE(fs::is_directory(made)) << made;
  }
}

}  // namespace
}  // namespace lumvex::test
