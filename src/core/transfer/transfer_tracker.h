#pragma once
// The running transfers of one TransferService: the record of each, how each is stopped,
// and the reports its owner hears. Not a public API. Network loop only.
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>

#include "core/api/transfer_record.h"
#include "core/support/asio.h"

namespace lumvex {

class TrackedTransfer;

// Where an operation was when it failed: the same error means different things there.
enum class Step {
  connecting,  // opening the connection, host name lookup included
  greeting,    // waiting for the answer to HELLO
  asking,      // waiting for the other side's answer to a request
  streaming,   // file data moving
  finishing,   // waiting for the last word after the data
};

// The outcome for the error being handled (inside a catch block). `limit` is the wait
// that ran out at this step, for "did not answer within 60 s"; `local_reads` tells whether
// a local file error was a read (a file sent) or a write (a file received).
Outcome outcome_of_current_error(Step step, std::chrono::milliseconds limit, bool local_reads);

// Held by the service and, through a shared pointer, by the frames of the transfers it
// runs; the service clears `report` when it goes, so late frames report to nobody.
class TransferTable {
 public:
  std::function<void(const TransferRecord&)> report;

  bool cancel(TransferId id);
  // Cancels every transfer that runs.
  void cancel_all();

 private:
  friend class TrackedTransfer;
  std::map<TransferId, TrackedTransfer*> running_;
};

// One transfer while it runs: lives in the frame of the operation or connection that runs
// it. Reports each change of state at once and data progress a few times a second.
// A transfer whose frame goes without finish() (an exception unwound it) ends as a lost
// connection, or as cancelled when this side asked for that.
class TrackedTransfer {
 public:
  TrackedTransfer(std::shared_ptr<TransferTable> table, TransferRecord record);
  ~TrackedTransfer();
  TrackedTransfer(const TrackedTransfer&) = delete;
  TrackedTransfer& operator=(const TrackedTransfer&) = delete;

  TransferRecord& record() { return record_; }
  TransferId id() const { return record_.id; }
  // Reports the record as it stands now.
  void report();
  // Reports unless a report went out a moment ago: for changes that come by the thousand
  // (the files of a batch).
  void report_soon();
  void set_state(TransferState state);
  // A send's offer is out (TransferRecord::offered); reported the first time.
  void offer_out();
  void progress(std::int64_t done, std::int64_t total);
  void finish(Outcome outcome);

  // What a cancel does: by default, closes the sending half of `socket` (the peer reads an
  // end of stream) and aborts its pending operations. A receive that still asks its user
  // sets its own action instead (declining). A cancel that came before the action was set
  // runs it at once.
  void stop_with(asio::ip::tcp::socket& socket);
  void stop_with(std::function<void()> action);
  // What a cancel does while data moves to a peer that reads CANCEL: the data stops at the
  // next block (check_stop() throws there) so that CANCEL can follow on a frame boundary.
  // A stream that reaches no boundary within CANCEL_AT_BLOCK_LIMIT is cut as by default.
  void stop_at_block(asio::ip::tcp::socket& socket);
  // Where data moves to this side from a peer that reads CANCEL: the pending operations
  // end and the stream stops at the next block; the end of stream follows our CANCEL.
  void stop_reading(asio::ip::tcp::socket& socket);
  // Called after each block: throws CancelledHere once this side asked to cancel.
  void check_stop() const;
  // The peer says CANCEL when its user stops the transfer (the feature was agreed): a bare
  // end of stream is then a lost connection, not a cancel.
  void peer_says_cancel(bool yes) { peer_says_cancel_ = yes; }
  bool peer_says_cancel() const { return peer_says_cancel_; }
  // How the peer ending the stream without a word reads.
  Outcome peer_stopped() const;
  bool cancel_requested() const { return cancel_requested_; }
  void cancel();
  // Inside a catch block: "cancelled" when this side asked for it, whatever error the
  // stop caused; otherwise what the error means at `step` (outcome_of_current_error).
  Outcome outcome_of_error(Step step, std::chrono::milliseconds limit, bool local_reads) const;

 private:
  std::shared_ptr<TransferTable> table_;
  TransferRecord record_;
  std::function<void()> stop_;
  bool cancel_requested_ = false;
  bool finished_ = false;
  bool peer_says_cancel_ = false;
  // Armed while a cut after CANCEL_AT_BLOCK_LIMIT may still come; disarmed when the stop
  // changes or the transfer ends, so that a late timer touches nothing.
  std::shared_ptr<bool> cut_armed_;
  void disarm_cut();
  // Rate: bytes and time at the last sample, smoothed over about a second.
  std::chrono::steady_clock::time_point last_sample_{};
  std::int64_t bytes_at_sample_ = 0;
  std::chrono::steady_clock::time_point last_report_{};
};

// Thrown where a stream stops at a block boundary because this side cancelled.
struct CancelledHere : std::exception {
  const char* what() const noexcept override { return "cancelled"; }
};

// How long a cancelled sender waits for its stream to reach a block boundary before it
// cuts the connection instead.
constexpr auto CANCEL_AT_BLOCK_LIMIT = std::chrono::seconds(1);

// How long a transfer cancelled here waits for the peer to read our end of stream and
// close, so that it can tell a cancel from a lost connection.
constexpr auto CANCEL_DRAIN_LIMIT = std::chrono::seconds(2);
// How long a receiver that failed on its own side keeps reading the rest of the stream,
// so that the sender can finish writing and read the reason instead of a reset.
constexpr auto RECEIVE_DRAIN_LIMIT = std::chrono::seconds(10);

class Link;
// Tells a peer that agreed on `cancel` that this side's user stopped the transfer: CANCEL,
// on a frame boundary of our direction. Failing to say it changes nothing: the peer then
// reads a lost connection.
asio::awaitable<void> say_cancel(Link& socket);
// How a served transfer that this side cancelled ends: CANCEL first when `say_it`, then our
// end of stream, then whatever the peer still sends until it closes.
asio::awaitable<void> end_with_cancel(Link& socket, bool say_it);

// "60 s", or "1500 ms" for limits that are not whole seconds.
std::string limit_text(std::chrono::milliseconds limit);

// Ends a served connection at once and quietly: the handler has said and done all there
// was (a cancelled or abandoned transfer).
struct EndConnection : std::exception {
  const char* what() const noexcept override { return "connection ended"; }
};

// The record of a batch, before anything moved.
void describe_batch(TransferRecord& record, std::shared_ptr<const BatchList> list,
                    std::string title, std::int64_t total, std::size_t files);
// "2 of 12 files did not arrive": the batch's outcome when some of its files failed.
Outcome outcome_with_failures(const TransferRecord& record);

}  // namespace lumvex
