#pragma once
// The running transfers of one TransferService: the record of each, how each is stopped,
// and the reports its owner hears. Not a public API. Network loop only.
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>

#include "transfer_record.h"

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

 private:
  friend class TrackedTransfer;
  std::map<TransferId, TrackedTransfer*> running_;
};

// One transfer while it runs: lives in the frame of the operation or connection that runs
// it. Reports each change of state at once and data progress a few times a second.
// A transfer that ends without finish() (its frame destroyed) reports nothing more.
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
  void progress(std::int64_t done, std::int64_t total);
  void finish(Outcome outcome);

  // What a cancel does: by default, closes the sending half of `socket` (the peer reads an
  // end of stream) and aborts its pending operations. A receive that still asks its user
  // sets its own action instead (declining). A cancel that came before the action was set
  // runs it at once.
  void stop_with(asio::ip::tcp::socket& socket);
  void stop_with(std::function<void()> action);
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
  // Rate: bytes and time at the last sample, smoothed over about a second.
  std::chrono::steady_clock::time_point last_sample_{};
  std::int64_t bytes_at_sample_ = 0;
  std::chrono::steady_clock::time_point last_report_{};
};

// How long a transfer cancelled here waits for the peer to read our end of stream and
// close, so that it can tell a cancel from a lost connection.
constexpr auto CANCEL_DRAIN_LIMIT = std::chrono::seconds(2);
// How long a receiver that failed on its own side keeps reading the rest of the stream,
// so that the sender can finish writing and read the reason instead of a reset.
constexpr auto RECEIVE_DRAIN_LIMIT = std::chrono::seconds(10);

// "60 s", or "1500 ms" for limits that are not whole seconds.
std::string limit_text(std::chrono::milliseconds limit);

// Ends a served connection at once and quietly: the handler has said and done all there
// was (a cancelled or abandoned transfer).
struct EndConnection : std::exception {
  const char* what() const noexcept override { return "connection ended"; }
};

}  // namespace lumvex
