/*
 * Keeps a record of each running transfer, reports its changes, carries out cancels and turns
 * errors into outcomes. A TrackedTransfer enters itself in its table when built and leaves it at
 * finish(), which the destructor calls if nobody else did. A cancel goes from the table to the
 * transfer, which sets a flag and runs the stop action installed last; the running code then meets
 * an aborted operation or check_stop(), and outcome_of_error() looks at the flag before the error.
 * This state has no lock, so the calls must all come from the network loop.
 */
#include "core/transfer/transfer_tracker.h"

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/net/async_util.h"
#include "core/net/connect.h"
#include "core/net/link.h"
#include "core/support/asio.h"
#include "core/support/errors.h"
#include "core/wire/protocol.h"

namespace lumvex {

namespace {

using Clock = std::chrono::steady_clock;

// Progress reports per transfer: enough for a smooth bar, few enough that a window showing
// a fast transfer costs nothing.
constexpr auto REPORT_INTERVAL = std::chrono::milliseconds(150);
// The rate follows the last second or so: steady to read, quick to show a stall.
constexpr auto RATE_SAMPLE = std::chrono::milliseconds(250);
// The weight of the newest sample: a rate of 1000 B/s followed by a sample of 2000 B/s becomes
// 1300 B/s.
constexpr double RATE_SMOOTHING = 0.3;

// Changes ASCII capitals only, whatever the locale; text that is empty or starts with another byte
// comes back as it was.
std::string lower_first(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

// False for an id that never ran or has finished, since finish() removes the entry. True means
// only that the request was passed on: a repeated cancel also returns true while the transfer
// ignores it.
bool TransferTable::cancel(TransferId id) {
  auto it = running_.find(id);
  if (it == running_.end()) return false;
  it->second->cancel();
  return true;
}

// The ids are copied first because a stop action may finish a transfer and erase its entry, which
// would invalidate the iterator. Each id is then looked up again, so one that has gone is skipped.
void TransferTable::cancel_all() {
  std::vector<TransferId> ids;
  for (const auto& [id, transfer] : running_) ids.push_back(id);
  for (const TransferId id : ids) cancel(id);
}

// The table keeps a bare pointer to this object, so it must stay at one address until it ends. The
// start time is filled in only where the caller left it unset.
TrackedTransfer::TrackedTransfer(std::shared_ptr<TransferTable> table, TransferRecord record)
    : table_(std::move(table)), record_(std::move(record)) {
  if (record_.started == Clock::time_point{}) record_.started = Clock::now();
  // A second transfer with the same id would take over this entry; the comparison with `this`
  // before each erase keeps the older one from removing it.
  table_->running_[record_.id] = this;
  report();
}

TrackedTransfer::~TrackedTransfer() {
  // Left on a path that did not say how it ended (an exception unwinding the frame): the
  // record must not stay "Receiving 0 B" for good. Our own cancel is still ours.
  if (!finished_)
    finish(cancel_requested_ ? Outcome::because(Reason::cancelled_by_you)
                             : Outcome::because(Reason::connection_lost));
  auto it = table_->running_.find(record_.id);
  if (it != table_->running_.end() && it->second == this) table_->running_.erase(it);
}

// Also restarts the interval that progress() and report_soon() measure, so a state change just
// reported holds back ordinary progress for up to 150 ms.
void TrackedTransfer::report() {
  last_report_ = Clock::now();
  if (table_->report) table_->report(record_);
}

void TrackedTransfer::set_state(TransferState state) {
  if (finished_ || record_.state == state) return;
  record_.state = state;
  // A rate belongs to moving data. Zero also makes the next sample count in full instead of being
  // blended with an old speed.
  if (state != TransferState::transferring) record_.rate = 0;
  report();
}

void TrackedTransfer::offer_out() {
  if (finished_ || record_.offered) return;
  record_.offered = true;
  report();
}

// A report held back is not queued: the change stays in the record and goes out with the next
// report, at the latest the one from finish().
void TrackedTransfer::report_soon() {
  if (finished_) return;
  if (Clock::now() - last_report_ >= REPORT_INTERVAL) report();
}

// `done` counts from the start of the transfer, not from the last call.
void TrackedTransfer::progress(std::int64_t done, std::int64_t total) {
  if (finished_) return;
  const auto now = Clock::now();
  // The first block changes the state by itself. Sampling starts at the bytes known before this
  // block, so earlier bytes do not count as speed.
  if (record_.state != TransferState::transferring) {
    record_.state = TransferState::transferring;
    last_sample_ = now;
    bytes_at_sample_ = record_.bytes_done;
  }
  record_.bytes_done = done;
  record_.size = total;
  // 500000 bytes in 0.25 s make a sample of 2000000 B/s; with a former rate of 1000000 the record
  // then shows 1300000. The minimum interval also keeps the divisor away from zero.
  if (now - last_sample_ >= RATE_SAMPLE) {
    const double seconds = std::chrono::duration<double>(now - last_sample_).count();
    const double sample = static_cast<double>(done - bytes_at_sample_) / seconds;
    record_.rate =
        record_.rate <= 0 ? sample : record_.rate + RATE_SMOOTHING * (sample - record_.rate);
    last_sample_ = now;
    bytes_at_sample_ = done;
  }
  // The last block is reported whatever the interval, or a bar could stop just short of its end.
  if (now - last_report_ >= REPORT_INTERVAL || done == total) report();
}

// The first outcome stands; later calls do nothing, the destructor's included. The entry is erased
// before the report, so a listener that tries to cancel this id from its callback gets false.
void TrackedTransfer::finish(Outcome outcome) {
  if (finished_) return;
  finished_ = true;
  disarm_cut();
  record_.state = final_state(outcome);
  record_.outcome = std::move(outcome);
  record_.rate = 0;
  auto it = table_->running_.find(record_.id);
  if (it != table_->running_.end() && it->second == this) table_->running_.erase(it);
  report();
}

// The timer itself is not cancelled: it still fires, finds its copy of the flag false and returns.
// The reset drops only this object's share of the flag.
void TrackedTransfer::disarm_cut() {
  if (cut_armed_) *cut_armed_ = false;
  cut_armed_.reset();
}

namespace {

// The default stop, CANCEL_AT_BLOCK_LIMIT from now, unless `armed` was cleared meanwhile.
void cut_later(asio::ip::tcp::socket& socket, const std::shared_ptr<bool>& armed) {
  // The handler holds the timer, which therefore outlives this function without an owner
  // elsewhere.
  auto timer = std::make_shared<asio::steady_timer>(socket.get_executor());
  timer->expires_after(CANCEL_AT_BLOCK_LIMIT);
  timer->async_wait([timer, armed, &socket](error_code ec) {
    // Must come before any use of `socket`: once the flag is cleared the transfer may be over and
    // the reference dangling.
    if (ec || !*armed) return;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    socket.cancel(ec);
  });
}

}  // namespace

// The action only starts the clock; the stop proper is check_stop() after the current block. Every
// installation makes a fresh flag, so a timer left by an earlier action cannot act for the new
// one.
void TrackedTransfer::stop_at_block(asio::ip::tcp::socket& socket) {
  disarm_cut();
  auto armed = std::make_shared<bool>(true);
  cut_armed_ = armed;
  stop_ = [&socket, armed] { cut_later(socket, armed); };
  if (cancel_requested_ && !finished_) stop_();
}

void TrackedTransfer::stop_reading(asio::ip::tcp::socket& socket) {
  disarm_cut();
  auto armed = std::make_shared<bool>(true);
  cut_armed_ = armed;
  stop_ = [&socket, armed] {
    // The read pending now ends; so does the one the receiving code starts right after
    // the block it is handling (hence the second, posted, cancel).
    error_code ec;
    socket.cancel(ec);
    // Posted, so it runs after the current handler has returned. By then the transfer may have
    // ended, hence the look at the flag first.
    asio::post(socket.get_executor(), [&socket, armed] {
      error_code ignored;
      if (*armed) socket.cancel(ignored);
    });
    cut_later(socket, armed);
  };
  if (cancel_requested_ && !finished_) stop_();
}

void TrackedTransfer::check_stop() const {
  if (cancel_requested_) throw CancelledHere();
}

Outcome TrackedTransfer::peer_stopped() const {
  return peer_says_cancel_ ? Outcome::because(Reason::connection_lost)
                           : Outcome::because(Reason::cancelled_by_peer);
}

void TrackedTransfer::stop_with(asio::ip::tcp::socket& socket) {
  stop_with([&socket] {
    error_code ec;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    socket.cancel(ec);
  });
}

// An empty action is allowed: a cancel then only sets the flag. Disarming first keeps a timer of
// the previous action from cutting the connection under the new one.
void TrackedTransfer::stop_with(std::function<void()> action) {
  disarm_cut();
  stop_ = std::move(action);
  if (cancel_requested_ && !finished_ && stop_) stop_();
}

void TrackedTransfer::cancel() {
  if (finished_ || cancel_requested_) return;
  // Set before the action runs, so that the errors it provokes are already read as our own cancel.
  cancel_requested_ = true;
  if (stop_) stop_();
}

Outcome TrackedTransfer::outcome_of_error(Step step, std::chrono::milliseconds limit,
                                          bool local_reads) const {
  if (cancel_requested_) return Outcome::because(Reason::cancelled_by_you);
  Outcome outcome = outcome_of_current_error(step, limit, local_reads);
  if (peer_says_cancel_ && outcome.reason == Reason::cancelled_by_peer) {
    // A peer that says CANCEL said nothing: whatever ended the stream, it was no choice.
    try {
      // The outcome alone does not tell a spoken CANCEL from a bare end of stream, so the current
      // exception is thrown again to look at its type.
      throw;
    } catch (const PeerCancelledError&) {
      return outcome;
    } catch (...) {
    }
    return Outcome::because(Reason::connection_lost);
  }
  return outcome;
}

asio::awaitable<void> say_cancel(Link& socket) {
  try {
    co_await write_message(
        socket, make_message(MessageType::CANCEL),
        std::chrono::duration_cast<std::chrono::milliseconds>(CANCEL_DRAIN_LIMIT));
  } catch (...) {
  }
}

asio::awaitable<void> end_with_cancel(Link& socket, bool say_it) {
  if (say_it && socket.is_open()) {
    co_await say_cancel(socket);
    error_code ec;
    // Closes only the sending half: the peer learns that we are done, while what it still sends
    // can be drained below.
    socket.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
  co_await drain(socket.socket(), CANCEL_DRAIN_LIMIT);
}

// 60000 ms gives "60 s", 1500 ms gives "1500 ms".
std::string limit_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

namespace {

Outcome outcome_of_socket_error(const error_code& code, Step step) {
  if (code == asio::error::eof)
    return step == Step::streaming || step == Step::finishing
               ? Outcome::because(Reason::cancelled_by_peer)
               : Outcome::because(Reason::connection_lost, "closed by the other side");
  // Socket errors arrive in asio's category or the system's, depending on the call that met
  // them: compare the system's numbers.
  const bool system = code.category() == boost::system::system_category() ||
                      code.category() == boost::system::generic_category();
  // Zero stands for a code of another category, such as a resolver error, whose number could
  // otherwise pass for an unrelated errno value.
  const int n = system ? code.value() : 0;
  if (n == ECONNREFUSED) return Outcome::because(Reason::unreachable, "connection refused");
  if (code == asio::error::host_not_found || code == asio::error::host_not_found_try_again ||
      code == asio::error::no_data || code == asio::error::no_recovery)
    return Outcome::because(Reason::unreachable, "name not found");
  // While connecting, any code that gets this far means unreachable. A reset during streaming goes
  // on to the test below.
  if (n == ENETUNREACH || n == EHOSTUNREACH || n == ETIMEDOUT || step == Step::connecting)
    return Outcome::because(Reason::unreachable, lower_first(code.message()));
  if (n == ECONNRESET || n == EPIPE || n == ECONNABORTED)
    return Outcome::because(Reason::connection_lost, "connection reset");
  return Outcome::because(Reason::connection_lost, lower_first(code.message()));
}

}  // namespace

// Call it only while an exception is being handled: a bare `throw` without one ends the program.
// The order of the handlers matters, since std::exception would also take the standard errors
// listed before it.
Outcome outcome_of_current_error(Step step, std::chrono::milliseconds limit, bool local_reads) {
  try {
    throw;
  } catch (const TimeoutError&) {
    switch (step) {
      case Step::connecting:
        return Outcome::because(Reason::unreachable, "timed out");
      case Step::streaming:
        return Outcome::because(Reason::connection_lost, "nothing moved for " + limit_text(limit));
      default:
        return Outcome::because(Reason::no_answer, limit_text(limit));
    }
  } catch (const IdentityChangedError& error) {
    return Outcome::because(Reason::identity_changed, error.detail);
  } catch (const FileError& error) {
    // A full disk or quota has its own reason; for other file errors `local_reads` picks between
    // cannot_read and cannot_write.
    const int code = error.code().value();
    if (code == ENOSPC
#ifdef EDQUOT
        || code == EDQUOT
#endif
    )
      return Outcome::because(Reason::disk_full);
    return Outcome::because(local_reads ? Reason::cannot_read : Reason::cannot_write,
                            lower_first(error.code().message()));
  } catch (const PeerClosedError&) {
    return step == Step::streaming || step == Step::finishing
               ? Outcome::because(Reason::cancelled_by_peer)
               : Outcome::because(Reason::connection_lost, "closed by the other side");
  } catch (const ProtocolError& error) {
    // Our own check of what arrived failed: the peer reported nothing.
    return Outcome::because(Reason::unexpected_reply, error.what());
  } catch (const system_error& error) {
    return outcome_of_socket_error(error.code(), step);
  } catch (const std::system_error& error) {
    // The standard library's own failures (a thread, a lock): no socket's number.
    return Outcome::because(Reason::failed, lower_first(error.code().message()));
  } catch (const std::invalid_argument& error) {
    return Outcome::because(step == Step::connecting ? Reason::unreachable : Reason::failed,
                            error.what());
  } catch (const std::exception& error) {
    return Outcome::because(Reason::failed, describe_error(error));
  } catch (...) {
    return Outcome::because(Reason::failed, "unknown error");
  }
}

void describe_batch(TransferRecord& record, std::shared_ptr<const BatchList> list,
                    std::string title, std::int64_t total, std::size_t files) {
  record.batch = std::move(list);
  record.file_name = std::move(title);
  record.size = total;
  record.files_total = files;
}

// One failed file is enough to make the batch fail, even when the others arrived.
Outcome outcome_with_failures(const TransferRecord& record) {
  if (record.failed_files.empty()) return Outcome::success();
  return Outcome::because(Reason::failed, std::to_string(record.failed_files.size()) + " of " +
                                              std::to_string(record.files_total) +
                                              " files did not arrive");
}

}  // namespace lumvex
