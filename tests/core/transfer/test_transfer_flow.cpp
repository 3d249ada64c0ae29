// How transfers end: every record finishes, and each end reads with its true reason.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "core/support/crypto.h"
#include "core/transfer/transfer.h"
#include "core/transfer/transfer_tracker.h"
#include "support/test_support.h"

namespace lumvex::test {
namespace {

std::string ack_naming(const char* features) {
  Json p = Json::object();
  p["device_id"] = "srv";
  p["device_name"] = "Scripted";
  p["features"] = Json::parse(features);
  return frame(MessageType::HELLO_ACK, p);
}

// A record whose frame goes without a word (an exception unwound it) still ends, and the
// window stops showing it as moving.
TEST(TrackedTransferTest, ARecordLeftWithoutAnEndStillEnds) {
  for (bool cancelled : {false, true}) {
    auto table = std::make_shared<TransferTable>();
    std::vector<TransferRecord> reports;
    table->report = [&](const TransferRecord& r) { reports.push_back(r); };
    {
      TrackedTransfer tracker(
          table, new_record(7, TransferDirection::receive, "Alice", "127.0.0.1", "movie.mkv"));
      tracker.set_state(TransferState::transferring);
      if (cancelled) tracker.cancel();
    }
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(reports.back().finished()) << cancelled;
    EXPECT_EQ(reports.back().outcome.reason,
              cancelled ? Reason::cancelled_by_you : Reason::connection_lost);
    EXPECT_FALSE(table->cancel(7));  // gone from the running transfers
  }
}

class TransferFlowTest : public TwoDevicesTest {
 protected:
  TransferFlowTest() : TwoDevicesTest("Server", "Client") {}
  int start_real_server() {
    server_home->set_auto_accept(true);
    server->on_browse_request = [](const Device&, Answer a) { a(true); };
    run_on(*loop, server->start_server());
    return server->listening_port();
  }
};

// A file that exists but cannot be opened. Root opens any ordinary file, so there it is a
// write-only kernel attribute.
std::optional<fs::path> unreadable_file(const fs::path& folder) {
  if (::geteuid() != 0) {
    fs::path file = folder / "closed.txt";
    write_file(file, "secret");
    ::chmod(file.c_str(), 0);
    return file;
  }
  for (const char* candidate : {"/sys/bus/pci/rescan", "/sys/kernel/mm/ksm/run_never"}) {
    std::error_code ec;
    struct stat st {};
    if (::stat(candidate, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0444) == 0 &&
        fs::is_regular_file(candidate, ec))
      return fs::path(candidate);
  }
  return std::nullopt;
}

// A downloader hears why a file cannot be had, whether or not the digest follows the data.
TEST_F(TransferFlowTest, AnUnreadableDownloadIsRefusedWithItsReason) {
  auto file = unreadable_file(server_home->dir);
  if (!file) GTEST_SKIP() << "no file here that cannot be read";
  server_home->config->save_sharing({{"/"}, false});  // wherever that file is
  int port = start_real_server();
  const std::string name = file->filename().string();
  // The plain contact first: once this device is pinned, the server refuses it plain.
  for (bool extensions : {false, true}) {
    client->extensions = extensions;
    auto saved = run_on(*loop, client->download_from_device(loopback_device(port), file->string()));
    EXPECT_FALSE(saved);
    EXPECT_EQ(saved.outcome().reason, Reason::peer_failed) << extensions;
    EXPECT_EQ(saved.outcome().detail, "Cannot read " + name + ": Permission denied") << extensions;
    EXPECT_TRUE(home->downloaded().empty());
  }
}

// A digest that never comes after the data is the stream standing still: the reason names
// the stream's limit, the one that ran out.
TEST_F(TransferFlowTest, AMissingDigestReadsAsTheStreamsLimit) {
  client->limits.stream_stall = 400ms;
  client->limits.complete_reply = 150ms;
  const std::string content = pattern_bytes(1000);
  ScriptedServer scripted([&](RawClient& c) {
    c.recv_frame_bytes();
    c.send(ack_naming(R"(["late-digest"])"));
    c.recv_message();
    FileInfo info{"late.txt", 1000, "/srv/late.txt", std::nullopt, false};
    c.send(frame(MessageType::FILE_DOWNLOAD_START, one_member("file", to_dict(info))) +
           chunk_stream(content));
    c.recv_exact(1, 2000ms);  // no digest; until the client gives up
  });
  auto saved = run_on(*loop, client->download_from_device(loopback_device(scripted.port()), "/srv/late"));
  EXPECT_FALSE(saved);
  EXPECT_EQ(saved.outcome().reason, Reason::connection_lost);
  EXPECT_EQ(saved.outcome().detail, "nothing moved for 400 ms");
  EXPECT_TRUE(home->downloaded().empty());
}

// A sender's bare end of stream mid-file: between devices that say CANCEL it is a lost
// connection (the sender crashed, the cable went); a spec peer's reads as today, a cancel.
TEST_F(TransferFlowTest, ABareCloseMidFileIsALostConnectionWhereCancelIsSaid) {
  int port = start_real_server();
  const std::string content = pattern_bytes(200000);
  struct Case {
    const char* what;
    std::optional<const char*> features;  // the greeting's list; none: a spec peer
    bool says_cancel;                     // CANCEL after the first block, then the close
    Reason reason;
  } cases[] = {
      {"spec peer closes", std::nullopt, false, Reason::cancelled_by_peer},
      {"lumvex peer closes", R"(["cancel"])", false, Reason::connection_lost},
      {"lumvex peer cancels", R"(["cancel"])", true, Reason::cancelled_by_peer},
      // Type 18 from a peer that never agreed on it is a type out of place, not a cancel.
      {"spec peer sends type 18", std::nullopt, true, Reason::unexpected_reply},
  };
  std::mutex m;
  std::optional<TransferRecord> final_record;
  on_loop(*loop, [&] {
    server->on_transfer_update = [&](const TransferRecord& r) {
      std::lock_guard lock(m);
      if (r.finished()) final_record = r;
    };
  });
  for (const auto& c : cases) {
    {
      std::lock_guard lock(m);
      final_record.reset();
    }
    RawClient peer(port);
    Json hello = Json::object();
    hello["device_id"] = "peer-1";
    hello["device_name"] = "Alice";
    if (c.features) hello["features"] = Json::parse(*c.features);
    peer.send(frame(MessageType::HELLO, hello));
    auto ack = peer.recv_message();
    ASSERT_TRUE(ack) << c.what;
    EXPECT_EQ(ack->payload.contains("features"), c.features.has_value()) << c.what;
    FileInfo info{"holiday.mp4", 200000, "/x/holiday.mp4", sha256_hex(content), false};
    peer.send(frame(MessageType::FILE_OFFER, one_member("file", to_dict(info))));
    auto accept = peer.recv_message();
    ASSERT_TRUE(accept && accept->type == MessageType::FILE_ACCEPT) << c.what;
    peer.send(chunk_stream(content.substr(0, CHUNK_SIZE)));
    if (c.says_cancel) peer.send(frame(MessageType::CANCEL));
    peer.close_now();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(m);
      return final_record.has_value();
    })) << c.what;
    {
      std::lock_guard lock(m);
      EXPECT_EQ(final_record->outcome.reason, c.reason) << c.what;
    }
    EXPECT_TRUE(server_home->downloaded().empty()) << c.what;
  }
  on_loop(*loop, [&] { server->on_transfer_update = nullptr; });
}

// The same from the downloader's seat, and what our own cancel puts on the wire: CANCEL
// only to a peer that agreed on it; a spec peer sees exactly today's end of stream.
TEST_F(TransferFlowTest, DownloadsTellACancelFromALostConnection) {
  const std::string content = pattern_bytes(300000);
  FileInfo info{"holiday.mp4", 300000, "/srv/holiday.mp4", sha256_hex(content), false};
  const std::string start = frame(MessageType::FILE_DOWNLOAD_START, one_member("file", to_dict(info)));
  const std::string first_block = chunk_stream(content.substr(0, CHUNK_SIZE));
  struct Case {
    const char* what;
    bool lumvex;              // the server names "cancel" in its answer
    bool server_says_cancel;  // CANCEL after the first block
    bool we_cancel;           // our user cancels after the first block
    Reason reason;
  } cases[] = {
      {"spec server closes", false, false, false, Reason::cancelled_by_peer},
      {"lumvex server closes", true, false, false, Reason::connection_lost},
      {"lumvex server cancels", true, true, false, Reason::cancelled_by_peer},
      {"we cancel, spec server", false, false, true, Reason::cancelled_by_you},
      {"we cancel, lumvex server", true, false, true, Reason::cancelled_by_you},
  };
  for (const auto& c : cases) {
    std::string after_cancel;  // what the server read from us once we cancelled
    Result<std::string> saved;
    const TransferId id = TransferService::new_transfer_id();
    ProgressCallback moved = [&](const TransferProgress&) {
      if (c.we_cancel) client->cancel(id);
    };
    {
      ScriptedServer scripted([&](RawClient& peer) {
        auto hello = peer.recv_message();
        EXPECT_TRUE(hello &&
                    dump_wire(hello->payload["features"]).find("cancel") != std::string::npos);
        if (c.lumvex) {
          peer.send(ack_naming(R"(["cancel"])"));
        } else {
          Json p = Json::object();
          p["device_id"] = "srv";
          p["device_name"] = "Scripted";
          peer.send(frame(MessageType::HELLO_ACK, p));
        }
        peer.recv_message();
        peer.send(start + first_block);
        if (c.we_cancel) {
          // Everything until the client closes: no more data is coming from here.
          for (std::string more; !(more = peer.recv_exact(1, 3000ms)).empty();)
            after_cancel += more;
          return;
        }
        if (c.server_says_cancel) peer.send(frame(MessageType::CANCEL));
        peer.close_now();
      });
      saved = run_on(*loop, client->download_from_device(loopback_device(scripted.port()),
                                                         "/srv/holiday.mp4", moved, id));
    }  // the script has read everything once it is done
    EXPECT_EQ(saved.outcome().reason, c.reason) << c.what << ": " << saved.outcome().detail;
    if (c.we_cancel) {
      EXPECT_EQ(after_cancel, c.lumvex ? frame(MessageType::CANCEL) : std::string()) << c.what;
    }
    EXPECT_TRUE(home->downloaded().empty()) << c.what;
  }
}

// A received batch's record says which files landed under another name than they were sent
// under, and where what arrived stays.
TEST_F(TransferFlowTest, ABatchRecordsTheNamesItSavedUnder) {
  int port = start_real_server();
  write_file(server_home->downloads / "report.pdf", "older");
  write_file(home->dir / "out" / "notes.txt", "notes");
  write_file(home->dir / "out" / "report.pdf", "newer");
  std::mutex m;
  std::optional<TransferRecord> received;
  server->on_transfer_update = [&](const TransferRecord& r) {
    std::lock_guard lock(m);
    if (r.finished()) received = r;
  };
  const std::vector<std::string> paths{(home->dir / "out" / "notes.txt").string(),
                                       (home->dir / "out" / "report.pdf").string()};
  EXPECT_TRUE(run_on(*loop, client->send_paths_to_device(loopback_device(port), paths)));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return received.has_value();
  }));
  on_loop(*loop, [&] { server->on_transfer_update = nullptr; });
  const TransferRecord r = *received;
  ASSERT_TRUE(r.is_batch());
  ASSERT_EQ(r.saved_names.size(), 1u);
  EXPECT_EQ((*r.batch)[r.saved_names[0].index].name, "report.pdf");
  EXPECT_EQ(r.saved_names[0].name, "report_1.pdf");
  EXPECT_EQ(read_file(server_home->downloads / "report_1.pdf"), "newer");
  EXPECT_EQ(r.files_kept(), 2u);
}

// The questions offers raise: each goes when its sender goes, even one that spoke while it
// waited; none stays open for good; one address cannot open more than a few at once.
class QuestionTest : public TransferFlowTest {
 protected:
  void SetUp() override {
    TransferFlowTest::SetUp();
    server->on_transfer_request = [this](const Device&, const FileInfo&, Answer a) {
      std::lock_guard lock(m);
      held.push_back(std::move(a));
    };
    server->on_transfer_update = [this](const TransferRecord& r) {
      std::lock_guard lock(m);
      records[r.id] = r;
    };
    run_on(*loop, server->start_server());
    port = server->listening_port();
  }
  void TearDown() override {
    on_loop(*loop, [&] {
      std::lock_guard lock(m);
      held.clear();
      server->on_transfer_request = nullptr;
      server->on_transfer_update = nullptr;
    });
    TransferFlowTest::TearDown();
  }
  std::unique_ptr<RawClient> offer(const std::string& name) {
    auto peer = std::make_unique<RawClient>(port);
    peer->send_hello();
    peer->recv_message();
    FileInfo info{name, 3, "/x/" + name, sha256_hex("abc"), false};
    peer->send(frame(MessageType::FILE_OFFER, one_member("file", to_dict(info))));
    return peer;
  }
  std::size_t asked() {
    std::lock_guard lock(m);
    return held.size();
  }
  std::size_t withdrawn() {
    std::lock_guard lock(m);
    return std::count_if(held.begin(), held.end(), [](const Answer& a) { return a.withdrawn(); });
  }
  std::vector<Reason> endings() {
    std::lock_guard lock(m);
    std::vector<Reason> out;
    for (auto& [id, r] : records)
      if (r.finished()) out.push_back(r.outcome.reason);
    return out;
  }

  std::mutex m;
  std::vector<Answer> held;
  std::map<TransferId, TransferRecord> records;
  int port = 0;
};

TEST_F(QuestionTest, ASenderThatSpokeAndLeftTakesItsQuestionAlong) {
  auto peer = offer("a.txt");
  ASSERT_TRUE(eventually([&] { return asked() == 1; }));
  peer->send(frame(MessageType::PING));
  EXPECT_TRUE(peer->silent_for(300ms));  // the PING waits behind the question
  EXPECT_EQ(withdrawn(), 0u);
  peer->close_now();
  EXPECT_TRUE(eventually([&] { return withdrawn() == 1; }));
  EXPECT_TRUE(eventually([&] { return endings() == std::vector{Reason::stopped_waiting}; }));
}

TEST_F(QuestionTest, AnUnansweredQuestionEndsAsNo) {
  server->limits.question = 300ms;
  auto peer = offer("a.txt");
  auto reply = peer->recv_message(3000ms);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, MessageType::FILE_REJECT);
  EXPECT_EQ(reply->payload, one_member("reason", "User declined"));
  EXPECT_EQ(withdrawn(), 1u);
  EXPECT_TRUE(eventually([&] { return endings() == std::vector{Reason::declined}; }));
  // The connection goes on, as after any no.
  peer->send(frame(MessageType::PING));
  auto pong = peer->recv_message();
  EXPECT_TRUE(pong && pong->type == MessageType::PONG);
}

TEST_F(QuestionTest, OneAddressOpensOnlyAFewQuestionsAtOnce) {
  std::vector<std::unique_ptr<RawClient>> peers;
  for (int i = 0; i < 4; ++i) peers.push_back(offer("f" + std::to_string(i) + ".txt"));
  ASSERT_TRUE(eventually([&] { return asked() == 4; }));
  auto extra = offer("more.txt");
  auto reply = extra->recv_message();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, MessageType::FILE_REJECT);
  EXPECT_EQ(reply->payload, one_member("reason", "Too many offers waiting for an answer"));
  EXPECT_EQ(asked(), 4u);
  // One goes: a new offer is asked again.
  peers[0]->close_now();
  ASSERT_TRUE(eventually([&] { return withdrawn() == 1; }));
  auto next = offer("next.txt");
  EXPECT_TRUE(eventually([&] { return asked() == 5; }));
}

}  // namespace
}  // namespace lumvex::test
