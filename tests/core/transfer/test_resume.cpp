// Transfers between lumvex devices that go on where a cut left them.
#include <gtest/gtest.h>

#include <limits>
#include <mutex>

#include "core/storage/resume_store.h"
#include "core/support/file_names.h"
#include "core/support/json_text.h"
#include "core/transfer/transfer.h"
#include "support/test_support.h"

namespace lumvex::test {
namespace {

constexpr std::size_t SIZE = 6 << 20;
constexpr std::size_t UNCUT = std::numeric_limits<std::size_t>::max();

class ResumeTest : public TwoDevicesTest {
 protected:
  ResumeTest() : TwoDevicesTest("Desk", "Laptop") {}
  void SetUp() override {
    TwoDevicesTest::SetUp();
    server_home->set_auto_accept(true);
    server->on_transfer_update = [this](const TransferRecord& r) {
      std::lock_guard lock(mutex_);
      if (r.direction == TransferDirection::receive) receives_[r.id] = r;
    };
    run_on(*loop, server->start_server());
    port = server->listening_port();
    local = home->dir / "in.bin";
    content = pattern_bytes(SIZE);
    write_file(local, content);
  }
  // Sends `local` through a proxy that cuts after `limit` bytes towards the receiver;
  // returns how it ended and the bytes that went.
  std::pair<Outcome, std::size_t> send(TransferService& from, std::size_t limit = UNCUT) {
    CuttingProxy proxy(port, /*cut_upstream=*/true, limit);
    Outcome outcome =
        run_on(*loop, from.send_file_to_device(loopback_device(proxy.port()), local.string()));
    return {outcome, proxy.upstream()};
  }
  // Cuts a send at `fraction` of the file; returns what the receiver kept.
  TransferRecord cut_at(double fraction) {
    {
      std::lock_guard lock(mutex_);
      receives_.clear();  // only this cut's receive counts
    }
    auto [outcome, sent] = send(*client, static_cast<std::size_t>(SIZE * fraction));
    EXPECT_EQ(outcome.reason, Reason::connection_lost) << describe(outcome, "Desk", "in.bin", true);
    TransferRecord kept;
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mutex_);
      for (const auto& [id, r] : receives_)
        if (r.finished() && r.kept_bytes > 0) kept = r;
      return kept.kept_bytes > 0;
    }));
    quiesce_blocking_pool();  // the record is on disk
    return kept;
  }
  fs::path received_records() const {
    return server_home->dir / ".config" / "lumvex" / "resume" / "received";
  }
  std::vector<fs::path> partials() const {
    std::vector<fs::path> out;
    for (const auto& name : server_home->downloaded())
      if (is_partial_name(name)) out.push_back(server_home->downloads / name);
    return out;
  }

  std::vector<TransferRecord> receives() {
    std::lock_guard lock(mutex_);
    std::vector<TransferRecord> out;
    for (const auto& [id, r] : receives_) out.push_back(r);
    return out;
  }

  int port = 0;
  fs::path local;
  std::string content;

 private:
  std::mutex mutex_;
  std::map<TransferId, TransferRecord> receives_;
};

// Cut early or late, the next send carries only the rest, and the file is whole and right;
// also where the attempt that goes on checks with the other digest than the one cut (a
// sender that changed its mind about xxh3 in between).
TEST_F(ResumeTest, ASendGoesOnWhereTheCutLeftIt) {
  struct Case {
    double fraction;
    bool cut_xxh3, resumed_xxh3;
  };
  for (auto [fraction, cut_xxh3, resumed_xxh3] :
       {Case{0.3, true, true}, Case{0.9, true, true}, Case{0.9, false, false},
        Case{0.5, false, true}, Case{0.5, true, false}}) {
    SCOPED_TRACE(std::to_string(fraction) + (cut_xxh3 ? " xxh3" : " sha256") + " then " +
                 (resumed_xxh3 ? "xxh3" : "sha256"));
    client->features.xxh3 = cut_xxh3;
    const TransferRecord kept = cut_at(fraction);
    client->features.xxh3 = resumed_xxh3;
    EXPECT_GT(kept.kept_bytes, static_cast<std::int64_t>(SIZE * fraction) - (2 << 20));
    EXPECT_EQ(kept.state, TransferState::failed);
    EXPECT_EQ(partials().size(), 1u);

    auto [outcome, sent] = send(*client);
    ASSERT_TRUE(outcome) << describe(outcome, "Desk", "in.bin", true);
    const std::size_t rest = SIZE - static_cast<std::size_t>(kept.kept_bytes);
    EXPECT_LT(sent, rest + SIZE / 100 + (64 << 10)) << fraction;
    EXPECT_EQ(read_file(server_home->downloads / "in.bin"), content);
    quiesce_blocking_pool();
    EXPECT_EQ(server_home->downloaded(), std::vector<std::string>{"in.bin"});
    EXPECT_TRUE(fs::is_empty(received_records()));
    fs::remove(server_home->downloads / "in.bin");
  }
}

// A sender back from sleep (its connection gone on its side, still held here, where nothing
// noticed yet) goes on at once: the connection it left ends and keeps what it has.
TEST_F(ResumeTest, ASenderBackFromSleepTakesOverTheConnectionItLeft) {
  // The receiver keeps its own limits, far longer. The whole file may fit in the buffers on
  // the way: then the sender waits for the answer instead.
  client->limits.stream_stall = 300ms;
  client->limits.complete_reply = 300ms;
  auto frozen = std::make_unique<CuttingProxy>(port, /*cut_upstream=*/true, SIZE / 2, /*hold=*/true);
  const Outcome stalled =
      run_on(*loop, client->send_file_to_device(loopback_device(frozen->port()), local.string()));
  EXPECT_FALSE(stalled.ok());
  auto [outcome, sent] = send(*client);
  ASSERT_TRUE(outcome) << describe(outcome, "Desk", "in.bin", true);
  EXPECT_LT(sent, SIZE - SIZE / 4);
  EXPECT_EQ(read_file(server_home->downloads / "in.bin"), content);
  frozen.reset();
  quiesce_blocking_pool();
  EXPECT_EQ(server_home->downloaded(), std::vector<std::string>{"in.bin"});
}

// A file changed since the cut goes again from its first byte, and arrives as it is now.
TEST_F(ResumeTest, AChangedFileStartsAgain) {
  cut_at(0.5);
  std::string changed = pattern_bytes(SIZE, 7);
  write_file(local, changed);
  auto [outcome, sent] = send(*client);
  ASSERT_TRUE(outcome);
  EXPECT_GE(sent, SIZE);
  EXPECT_EQ(read_file(server_home->downloads / "in.bin"), changed);
}

// Another device that presents the resume id learns nothing of what was kept and sends
// everything; the data stays for the device that started it, which goes on with it later.
TEST_F(ResumeTest, OnlyTheDeviceThatStartedItGoesOn) {
  const TransferRecord kept = cut_at(0.6);
  ConfiguredHome other_home("Other");
  TransferService other(*other_home.config);
  // The same files to the same device: the other side's send carries the same resume id.
  fs::copy(home->dir / ".config" / "lumvex" / "resume",
           other_home.dir / ".config" / "lumvex" / "resume", fs::copy_options::recursive);
  const std::size_t lines = capture->lines().size();
  auto [taken, all] = send(other);
  ASSERT_TRUE(taken);
  EXPECT_GE(all, SIZE);
  EXPECT_TRUE(eventually([&] {
    for (std::size_t i = lines; i < capture->lines().size(); ++i)
      if (capture->lines()[i].find("a transfer another device started") != std::string::npos)
        return true;
    return false;
  }));
  EXPECT_EQ(partials().size(), 1u);

  auto [outcome, rest] = send(*client);
  ASSERT_TRUE(outcome);
  EXPECT_LT(rest, SIZE - static_cast<std::size_t>(kept.kept_bytes) + SIZE / 100 + (64 << 10));
  EXPECT_EQ(read_file(server_home->downloads / "in_1.bin"), content);
  EXPECT_EQ(read_file(server_home->downloads / "in.bin"), content);
  quiesce_blocking_pool();
}

// Whatever happened to what was kept, the next send starts clean from the first byte.
TEST_F(ResumeTest, DamagedOrDiscardedDataStartsAgain) {
  const std::vector<std::pair<std::string, std::function<void(const TransferRecord&)>>> cases = {
      {"record damaged",
       [&](const TransferRecord&) {
         for (const auto& e : fs::directory_iterator(received_records()))
           write_file(e.path(), "{\"resume_id\": ");
       }},
      {"partial file gone", [&](const TransferRecord&) { fs::remove(partials().at(0)); }},
      {"kept over a day",
       [&](const TransferRecord&) {
         for (const auto& e : fs::directory_iterator(received_records())) {
           Json record = parse_json(read_file(e.path()));
           record["created_ns"] = 1;
           write_file(e.path(), dump_wire(record));
         }
       }},
      {"partial data changed",
       [&](const TransferRecord&) {
         const fs::path p = partials().at(0);
         std::string data = read_file(p);
         data[100] ^= 1;
         write_file(p, data);
       }},
      {"discarded by its user",
       [&](const TransferRecord& kept) {
         on_loop(*loop, [&] { EXPECT_TRUE(server->discard_kept(kept.id)); });
         quiesce_blocking_pool();
         EXPECT_TRUE(partials().empty());
       }},
  };
  for (const auto& [name, damage] : cases) {
    const TransferRecord kept = cut_at(0.5);
    damage(kept);
    auto [outcome, sent] = send(*client);
    ASSERT_TRUE(outcome) << name;
    EXPECT_GE(sent, SIZE) << name;
    EXPECT_EQ(read_file(server_home->downloads / "in.bin"), content) << name;
    quiesce_blocking_pool();
    for (const auto& p : partials()) fs::remove(p);  // an unreadable record's data waits for a restart
    fs::remove(server_home->downloads / "in.bin");
  }
}

// A batch cut in its second file: the next attempt sends neither the first file again nor
// the second one's kept part, and everything lands in the one folder the first attempt made.
TEST_F(ResumeTest, ABatchGoesOnFileByFile) {
  const fs::path folder = home->dir / "Photos";
  std::map<std::string, std::string> contents;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "a" + std::to_string(i) + ".bin";
    contents[name] = pattern_bytes(SIZE / 3, static_cast<unsigned>(i + 3));
    write_file(folder / "2024" / name, contents[name]);
  }
  const auto send_batch = [&](std::size_t limit) {
    CuttingProxy proxy(port, /*cut_upstream=*/true, limit);
    Outcome outcome = run_on(*loop, client->send_paths_to_device(loopback_device(proxy.port()),
                                                                 {folder.string()}));
    return std::pair{outcome, proxy.upstream()};
  };
  auto [cut, first] = send_batch(SIZE / 2);
  ASSERT_EQ(cut.reason, Reason::connection_lost);
  TransferRecord kept;
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : receives())
      if (r.finished() && r.kept_bytes > 0) kept = r;
    return kept.kept_bytes > 0;
  }));
  EXPECT_TRUE(fs::exists(server_home->downloads / "Photos" / "2024" / "a0.bin"));
  quiesce_blocking_pool();

  auto [outcome, rest] = send_batch(UNCUT);
  ASSERT_TRUE(outcome) << describe(outcome, "Desk", "Photos", true);
  EXPECT_LT(rest, SIZE - static_cast<std::size_t>(kept.kept_bytes) + SIZE / 100 + (64 << 10));
  for (const auto& [name, data] : contents)
    EXPECT_EQ(read_file(server_home->downloads / "Photos" / "2024" / name), data) << name;
  EXPECT_EQ(server_home->downloaded(), std::vector<std::string>{"Photos"});
  for (const auto& e : fs::recursive_directory_iterator(server_home->downloads))
    EXPECT_FALSE(is_partial_name(e.path().filename().string())) << e.path();
  quiesce_blocking_pool();
  EXPECT_TRUE(fs::is_empty(received_records()));
}

// A batch cut again and again, each time a little further on (inside the greeting, the
// offer, a file, between files): every attempt goes on from the last, and the batch arrives
// whole in one folder, each file once.
TEST_F(ResumeTest, ABatchCutAgainAndAgainArrivesWhole) {
  const fs::path folder = home->dir / "Album";
  std::map<std::string, std::string> contents;
  for (int i = 0; i < 4; ++i) {
    const std::string name = (i % 2 ? "b/" : "") + std::to_string(i) + ".bin";
    contents[name] = pattern_bytes(150000 + 1000 * i, static_cast<unsigned>(i + 11));
    write_file(folder / name, contents[name]);
  }
  fs::create_directories(folder / "empty");
  int attempts = 0;
  bool arrived = false;
  for (std::size_t limit = 1500; attempts < 200 && !arrived; limit += 1500 + limit / 2) {
    ++attempts;
    CuttingProxy proxy(port, /*cut_upstream=*/true, limit);
    arrived = run_on(*loop, client->send_paths_to_device(loopback_device(proxy.port()),
                                                         {folder.string()}))
                  .ok();
  }
  ASSERT_TRUE(arrived);
  EXPECT_GT(attempts, 3);
  for (const auto& [name, data] : contents)
    EXPECT_EQ(read_file(server_home->downloads / "Album" / name), data) << name;
  EXPECT_TRUE(fs::is_directory(server_home->downloads / "Album" / "empty"));
  EXPECT_EQ(server_home->downloaded(), std::vector<std::string>{"Album"});
  for (const auto& e : fs::recursive_directory_iterator(server_home->downloads))
    EXPECT_FALSE(is_partial_name(e.path().filename().string())) << e.path();
}

// A restarted receiver keeps what it kept, shows it, and the sender goes on with it.
TEST_F(ResumeTest, KeptDataOutlivesTheReceiver) {
  const TransferRecord kept = cut_at(0.7);
  run_on(*loop, server->stop_server());
  server.reset();
  std::vector<TransferRecord> shown;
  std::mutex m;
  server = std::make_unique<TransferService>(*server_home->config);
  server->on_transfer_update = [&](const TransferRecord& r) {
    std::lock_guard lock(m);
    shown.push_back(r);
  };
  run_on(*loop, server->start_server());
  port = server->listening_port();
  {
    std::lock_guard lock(m);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kept_bytes, kept.kept_bytes);
    EXPECT_EQ(shown[0].peer_name, "Laptop");
    EXPECT_EQ(shown[0].file_name, "in.bin");
  }
  EXPECT_EQ(partials().size(), 1u);
  auto [outcome, sent] = send(*client);
  ASSERT_TRUE(outcome);
  EXPECT_LT(sent, SIZE - static_cast<std::size_t>(kept.kept_bytes) + SIZE / 100 + (64 << 10));
  EXPECT_EQ(read_file(server_home->downloads / "in.bin"), content);
}

}  // namespace
}  // namespace lumvex::test
