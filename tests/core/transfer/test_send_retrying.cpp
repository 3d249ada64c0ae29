/*
 * Checks how a send behaves when its tries fail: it waits, tries again, and ends once, under a
 * single transfer id. Records flow from the client's update hook into the retries object, and what
 * that object chooses to report is stored for the test to examine. The test thread blocks in a
 * send while the hooks run, so the waiting hook is where a test steps in: it starts the server,
 * cuts the wait short or cancels. Policy and hooks are therefore set before the send begins.
 */
#include <mutex>

#include "core/transfer/send_retrying.h"
#include "support/test_support.h"

namespace lumvex::test {
namespace {

// A client whose sends try again through SendRetries, with its records kept as they were
// reported, and a server that is not listening until a test starts it (on `port`).
class SendRetriesTest : public TwoDevicesTest {
 protected:
  SendRetriesTest() : TwoDevicesTest("Server", "Client") {}
  void SetUp() override {
    TwoDevicesTest::SetUp();
    port = unused_port();
    AppConfig settings = server_home->config->config();
    // Saved before any start, so a server started in the middle of a send listens on the very port
    // that the earlier tries found closed.
    settings.port = port;
    server_home->config->save_config(settings);
    retries = std::make_unique<SendRetries>(*client);
    // The client's raw updates go only to the retries object; a failed try that will be followed
    // by another can thus be reported as waiting instead of finished.
    client->on_transfer_update = [this](const TransferRecord& r) { retries->pass(r); };
    retries->report = [this](const TransferRecord& r) {
      std::lock_guard lock(mutex);
      records.push_back(r);
    };
    file = home->dir / "out" / "notes.bin";
    write_file(file, pattern_bytes(3 * CHUNK_SIZE + 7));
  }
  void TearDown() override {
    TwoDevicesTest::TearDown();  // the loop goes first
    retries.reset();
  }
  Outcome send(TransferId id) {
    return run_on(*loop, retries->send(loopback_device(port), {file.string()}, id));
  }
  // Returns a copy taken under the lock, so callers can walk it without holding the mutex.
  std::vector<TransferRecord> reported() {
    std::lock_guard lock(mutex);
    return records;
  }
  std::vector<TransferRecord> in_state(TransferState state) {
    std::vector<TransferRecord> out;
    for (const auto& r : reported())
      if (r.state == state) out.push_back(r);
    return out;
  }
  // Only the last record says the send is over: a try that failed while another followed
  // was never shown as failed.
  void expect_one_end(TransferId id) {
    const auto all = reported();
    ASSERT_FALSE(all.empty());
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i].id, id);
      // With three records, the first two must be unfinished and the third finished; this catches
      // both an early end and a missing one.
      EXPECT_EQ(all[i].finished(), i + 1 == all.size()) << "record " << i;
    }
  }

  int port = 0;
  fs::path file;
  std::unique_ptr<SendRetries> retries;
  std::mutex mutex;
  std::vector<TransferRecord> records;
};

// Named, not a lambda: the coroutine outlives the hook call that starts it.
asio::awaitable<void> start_then_retry(TransferService& server, SendRetries& retries, TransferId id,
                                       bool now) {
  // Listening comes first: a retry released before this completes could be refused again and use
  // up another attempt.
  co_await server.start_server();
  if (now) retries.retry_now(id);
}

TEST_F(SendRetriesTest, ADeviceThatIsBackGetsTheFileUnderTheSameRow) {
  server_home->set_auto_accept(true);
  retries->policy.waits = {30ms};
  const TransferId id = TransferService::new_transfer_id();
  retries->on_waiting = [&](const TransferRecord& waiting, std::chrono::milliseconds wait) {
    EXPECT_EQ(wait, 30ms);
    // The first wait already carries attempt 2, the try to come. Later waits must not start the
    // server a second time.
    if (waiting.attempt == 2)
      asio::co_spawn(loop->context(), start_then_retry(*server, *retries, id, false),
                     asio::detached);
  };
  const Outcome sent = send(id);
  ASSERT_TRUE(sent) << sent.detail;
  EXPECT_EQ(read_file(server_home->downloads / "notes.bin"), read_file(file));
  expect_one_end(id);
  const auto waits = in_state(TransferState::retrying);
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(waits[0].outcome.reason, Reason::unreachable);
  EXPECT_EQ(waits[0].reason_text(), "Box cannot be reached (connection refused)");
  EXPECT_EQ(waits[0].attempt, 2);
  ASSERT_TRUE(waits[0].retry_at);
  const TransferRecord done = reported().back();
  EXPECT_EQ(done.state, TransferState::done);
  EXPECT_EQ(done.attempt, waits.back().attempt);  // the try that got through is counted
  EXPECT_FALSE(done.retry_at);
}

TEST_F(SendRetriesTest, RetryNowEndsALongWait) {
  server_home->set_auto_accept(true);
  retries->policy.waits = {10min};
  const TransferId id = TransferService::new_transfer_id();
  retries->on_waiting = [&](const TransferRecord&, std::chrono::milliseconds) {
    asio::co_spawn(loop->context(), start_then_retry(*server, *retries, id, true), asio::detached);
  };
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(send(id));
  // Far below the ten-minute wait, so only the early retry can explain the send ending in time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(in_state(TransferState::retrying).size(), 1u);
  EXPECT_EQ(reported().back().attempt, 2);
  // Nothing waits any more: a late Retry Now or Cancel finds nothing.
  bool again = true, cancelled = true;
  on_loop(*loop, [&] {
    again = retries->retry_now(id);
    cancelled = retries->cancel(id);
  });
  EXPECT_FALSE(again);
  EXPECT_FALSE(cancelled);
}

TEST_F(SendRetriesTest, CancelWhileWaitingEndsTheSendAsCancelled) {
  retries->policy.waits = {10min};
  const TransferId id = TransferService::new_transfer_id();
  retries->on_waiting = [&](const TransferRecord&, std::chrono::milliseconds) {
    // Posted, so the cancel runs after this hook has returned and not from inside it.
    asio::post(loop->context(), [&] { EXPECT_TRUE(retries->cancel(id)); });
  };
  const Outcome stopped = send(id);
  EXPECT_EQ(stopped.reason, Reason::cancelled_by_you);
  expect_one_end(id);
  EXPECT_EQ(reported().back().state, TransferState::cancelled);
  EXPECT_EQ(in_state(TransferState::retrying).size(), 1u);
}

TEST_F(SendRetriesTest, ADeclineIsNeverTriedAgain) {
  server->on_transfer_request = [](const Sender&, const FileInfo&, Answer a) { a(false); };
  run_on(*loop, server->start_server());
  // Short enough that a wrongly repeated try would quickly show up as a waiting record.
  retries->policy.waits = {1ms};
  const TransferId id = TransferService::new_transfer_id();
  EXPECT_EQ(send(id).reason, Reason::declined);
  expect_one_end(id);
  EXPECT_TRUE(in_state(TransferState::retrying).empty());
  EXPECT_EQ(reported().back().attempt, 1);
}

TEST_F(SendRetriesTest, TriesStopWhenTheLimitHasPassedSinceTheFirstFailure) {
  retries->policy.waits = {10ms, 20ms};
  retries->policy.give_up_after = 150ms;
  const TransferId id = TransferService::new_transfer_id();
  const auto started = std::chrono::steady_clock::now();
  const Outcome last = send(id);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(last.reason, Reason::unreachable);
  expect_one_end(id);
  const auto waits = in_state(TransferState::retrying);
  // 10 ms, then 20 ms at a time, with no try later than 150 ms after the first failure.
  ASSERT_GE(waits.size(), 3u);
  // On an ideal clock the tries after the first failure fall at 10, 30, 50 and so on up to 150 ms,
  // which makes eight waits; a slow machine fits in fewer.
  EXPECT_LE(waits.size(), 8u);
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_EQ(waits[i].attempt, static_cast<int>(i) + 2);
    // The clock started before the first try, while the limit counts from that try's failure; the
    // 5 ms cover the difference.
    EXPECT_LE(*waits[i].retry_at - started, 150ms + 5ms);
  }
  // The last step is 20 ms, so giving up is right only once a further wait would pass 150 ms,
  // which is after 130 ms.
  EXPECT_GE(elapsed, 130ms);  // it did not stop early
  EXPECT_LT(elapsed, 5s);
  const TransferRecord end = reported().back();
  EXPECT_EQ(end.state, TransferState::failed);
  // Each wait leads to one more try, and the last try has no wait after it.
  EXPECT_EQ(end.attempt, static_cast<int>(waits.size()) + 1);
  // The argument is the number of the coming try, so 2 asks for the first wait. Past the end of
  // the list the last wait repeats, as try 40 shows.
  EXPECT_EQ(RetryPolicy{}.wait_before(2), 5s);
  EXPECT_EQ(RetryPolicy{}.wait_before(3), 15s);
  EXPECT_EQ(RetryPolicy{}.wait_before(4), 30s);
  EXPECT_EQ(RetryPolicy{}.wait_before(5), 1min);
  EXPECT_EQ(RetryPolicy{}.wait_before(40), 1min);
}

}  // namespace
}  // namespace lumvex::test
