#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "core/api/transfer_record.h"
#include "core/net/async_util.h"
#include "core/support/asio.h"
#include "core/support/errors.h"
#include "core/transfer/transfer_tracker.h"

namespace lumvex {
namespace {

// What the user reads for each way a transfer can end, as it follows "Failed to send x: ".
TEST(TransferRecordTest, EveryReasonReadsAsASentence) {
  struct Case {
    Outcome outcome;
    bool upload;
    const char* text;
  } cases[] = {
      {Outcome::because(Reason::declined), true, "Bob declined"},
      {Outcome::because(Reason::declined, "File name too long"), true,
       "Bob declined: File name too long"},
      {Outcome::because(Reason::declined), false, "declined"},  // this side said no
      {Outcome::because(Reason::no_answer, "60 s"), true, "Bob did not answer within 60 s"},
      {Outcome::because(Reason::unreachable, "connection refused"), true,
       "Bob cannot be reached (connection refused)"},
      {Outcome::because(Reason::unreachable, "name not found"), false,
       "Bob cannot be reached (name not found)"},
      {Outcome::because(Reason::connection_lost, "connection reset"), true,
       "the connection to Bob was lost (connection reset)"},
      {Outcome::because(Reason::checksum_mismatch), false,
       "the file arrived damaged (checksum mismatch)"},
      {Outcome::because(Reason::cannot_read, "permission denied"), true,
       "a.txt cannot be read (permission denied)"},
      {Outcome::because(Reason::cannot_write, "read-only file system"), false,
       "the downloads folder cannot be written (read-only file system)"},
      {Outcome::because(Reason::disk_full), false, "the disk is full"},
      {Outcome::because(Reason::cancelled_by_you), true, "cancelled"},
      {Outcome::because(Reason::cancelled_by_peer), true, "Bob cancelled receiving a.txt"},
      {Outcome::because(Reason::cancelled_by_peer), false, "Bob cancelled sending a.txt"},
      {Outcome::because(Reason::access_denied), false, "Bob refused access"},
      {Outcome::because(Reason::not_found, "File not found"), false, "File not found on Bob"},
      {Outcome::because(Reason::peer_failed, "Cannot save a.txt: No space left on device"), true,
       "Bob reported: Cannot save a.txt: No space left on device"},
      {Outcome::because(Reason::stopped_waiting), false, "Bob stopped waiting to send a.txt"},
      {Outcome::because(Reason::unexpected_reply, "Answer for an unexpected file: \"b.txt\""), true,
       "Bob sent something unexpected (Answer for an unexpected file: \"b.txt\")"},
      {Outcome::because(Reason::failed, "boom"), true, "boom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(c.outcome, "Bob", "a.txt", c.upload), c.text);
  }
}

TEST(TransferRecordTest, FinalStatesAndTimeLeft) {
  EXPECT_EQ(final_state(Outcome::success()), TransferState::done);
  EXPECT_EQ(final_state(Outcome::because(Reason::declined)), TransferState::declined);
  EXPECT_EQ(final_state(Outcome::because(Reason::stopped_waiting)), TransferState::cancelled);
  EXPECT_EQ(final_state(Outcome::because(Reason::cancelled_by_peer)), TransferState::cancelled);
  EXPECT_EQ(final_state(Outcome::because(Reason::disk_full)), TransferState::failed);

  TransferRecord r;
  r.state = TransferState::transferring;
  r.size = 1000;
  r.bytes_done = 250;
  EXPECT_FALSE(r.seconds_left());  // no rate yet
  r.rate = 100;
  EXPECT_EQ(r.seconds_left(), 8);  // 7.5 s rounds up: never "0 s left" while bytes remain
  r.state = TransferState::verifying;
  EXPECT_FALSE(r.seconds_left());
}

// Only what time may mend is tried again; a person's choice or a fault to look at is not.
TEST(TransferRecordTest, WhichSendsAreWorthTryingAgain) {
  struct Case {
    Reason reason;
    bool offered;
    std::int64_t bytes_done;
    TransferDirection direction;
    bool retry;
  } cases[] = {
      {Reason::connection_lost, true, 4096, TransferDirection::send, true},
      {Reason::connection_lost, false, 0, TransferDirection::send, true},
      {Reason::unreachable, false, 0, TransferDirection::send, true},
      // A wait that ran out before the offer was out (the greeting), or after data moved
      // (the last answer): the device or the line, not its user.
      {Reason::no_answer, false, 0, TransferDirection::send, true},
      {Reason::no_answer, true, 4096, TransferDirection::send, true},
      // The receiver's user saw the offer and did not answer: not asked again.
      {Reason::no_answer, true, 0, TransferDirection::send, false},
      {Reason::none, true, 4096, TransferDirection::send, false},
      {Reason::declined, true, 0, TransferDirection::send, false},
      {Reason::checksum_mismatch, true, 4096, TransferDirection::send, false},
      {Reason::cannot_read, false, 0, TransferDirection::send, false},
      {Reason::disk_full, true, 4096, TransferDirection::send, false},
      {Reason::cancelled_by_you, true, 4096, TransferDirection::send, false},
      {Reason::cancelled_by_peer, true, 4096, TransferDirection::send, false},
      {Reason::identity_changed, false, 0, TransferDirection::send, false},
      {Reason::identity_refused, false, 0, TransferDirection::send, false},
      {Reason::peer_failed, true, 4096, TransferDirection::send, false},
      {Reason::unexpected_reply, true, 0, TransferDirection::send, false},
      {Reason::failed, true, 0, TransferDirection::send, false},
      // Only this side's sends: a receive or a download is the other side's to repeat.
      {Reason::connection_lost, false, 4096, TransferDirection::receive, false},
      {Reason::connection_lost, false, 4096, TransferDirection::download, false},
  };
  for (const auto& c : cases) {
    TransferRecord r = new_record(1, c.direction, "Bob", "10.0.0.2", "a.txt");
    r.outcome = Outcome::because(c.reason);
    r.state = final_state(r.outcome);
    r.offered = c.offered;
    r.bytes_done = c.bytes_done;
    EXPECT_EQ(worth_retrying(r), c.retry)
        << describe(r.outcome, "Bob", "a.txt", true) << ", offered " << c.offered << ", "
        << c.bytes_done << " bytes, direction " << static_cast<int>(c.direction);
  }
}

TEST(TransferRecordTest, HumanSizes) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {12897485, "12.3 MB"},
      {1073741824, "1.0 GB"},
      {5LL << 40, "5120.0 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(human_size(bytes), text) << bytes;
}

// The same error means different things at different steps; each maps to what a person
// can act on.
// The one sentence a receiving user reads about a whole batch.
TEST(TransferRecordTest, BatchSummaries) {
  const std::pair<BatchQuestion, const char*> cases[] = {
      {{12, 1, 356725555, {"a.jpg", "b.jpg", "c.jpg"}},
       "12 files (340.2 MB): a.jpg, b.jpg, c.jpg and 9 more"},
      {{1, 0, 2048, {"a.jpg"}}, "1 file (2.0 KB): a.jpg"},
      {{2, 0, 10, {"a", "b"}}, "2 files (10 B): a and b"},
      {{3, 0, 10, {"a", "b", "c"}}, "3 files (10 B): a, b and c"},
      {{0, 1, 0, {}}, "0 files (0 B)"},
  };
  for (const auto& [question, text] : cases) EXPECT_EQ(batch_summary(question), text);
}

TEST(TransferRecordTest, ErrorsBecomeReasons) {
  using namespace std::chrono_literals;
  auto sys = [](int e) { return system_error(error_code(e, boost::system::system_category())); };
  struct Case {
    const char* what;
    std::function<void()> fail;
    Step step;
    bool local_reads;
    Reason reason;
    std::string detail;
  } cases[] = {
      {"connect timed out", [] { throw TimeoutError(); }, Step::connecting, true,
       Reason::unreachable, "timed out"},
      {"no answer", [] { throw TimeoutError(); }, Step::asking, true, Reason::no_answer, "60 s"},
      {"stalled stream", [] { throw TimeoutError(); }, Step::streaming, true,
       Reason::connection_lost, "nothing moved for 60 s"},
      {"refused", [&] { throw sys(ECONNREFUSED); }, Step::connecting, true, Reason::unreachable,
       "connection refused"},
      {"refused, asio's own", [] { throw system_error(asio::error::connection_refused); },
       Step::connecting, true, Reason::unreachable, "connection refused"},
      {"name not found", [] { throw system_error(asio::error::host_not_found); }, Step::connecting,
       true, Reason::unreachable, "name not found"},
      {"reset mid-stream", [&] { throw sys(ECONNRESET); }, Step::streaming, true,
       Reason::connection_lost, "connection reset"},
      {"end of stream mid-file", [] { throw PeerClosedError("Expected FILE_CHUNK, got None"); },
       Step::streaming, false, Reason::cancelled_by_peer, ""},
      {"end of stream before any data", [] { throw system_error(asio::error::eof); },
       Step::greeting, false, Reason::connection_lost, "closed by the other side"},
      {"disk full", [] { throw FileError(ENOSPC, std::generic_category(), "Cannot write"); },
       Step::streaming, false, Reason::disk_full, ""},
      {"unreadable file", [] { throw FileError(EACCES, std::generic_category(), "Cannot open"); },
       Step::streaming, true, Reason::cannot_read, "permission denied"},
      {"unwritable folder",
       [] { throw FileError(EROFS, std::generic_category(), "Cannot create"); }, Step::streaming,
       false, Reason::cannot_write, "read-only file system"},
      // Our own check of what arrived: the peer reported nothing.
      {"garbage from the peer", [] { throw ProtocolError("Header too large"); }, Step::asking, true,
       Reason::unexpected_reply, "Header too large"},
  };
  for (const auto& c : cases) {
    Outcome outcome;
    try {
      c.fail();
    } catch (...) {
      outcome = outcome_of_current_error(c.step, 60s, c.local_reads);
    }
    EXPECT_EQ(outcome.reason, c.reason) << c.what;
    EXPECT_EQ(outcome.detail, c.detail) << c.what;
  }
}

}  // namespace
}  // namespace lumvex
