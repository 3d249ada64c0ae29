#pragma once
// Sends that try again by themselves after a failure time may mend (worth_retrying): a
// lost connection, a device that is away, a stall. Each try is the same send under the same
// id, so its record stays one row, and the transfer service makes a repeated send of the
// same paths go on where the receiver stopped. Network loop only.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/api/devices.h"
#include "core/api/transfer_record.h"
#include "core/support/asio.h"

namespace lumvex {

class TransferService;

// How long to wait between tries, and for how long to keep trying. Tests shorten it.
struct RetryPolicy {
  // The waits before the second, third… try; the last one repeats.
  std::vector<std::chrono::milliseconds> waits{std::chrono::seconds(5), std::chrono::seconds(15),
                                               std::chrono::seconds(30), std::chrono::minutes(1)};
  // No try starts later than this after the first failure.
  std::chrono::milliseconds give_up_after{std::chrono::minutes(30)};

  // The wait before try number `attempt` (2 for the first try again).
  std::chrono::milliseconds wait_before(int attempt) const;
};

// The sends of one TransferService that try again by themselves. The owner routes the
// service's records through pass(): a try that failed is not shown as failed while another
// try follows, but as waiting for it.
class SendRetries {
 public:
  explicit SendRetries(TransferService& service, RetryPolicy policy = {});
  SendRetries(const SendRetries&) = delete;
  SendRetries& operator=(const SendRetries&) = delete;

  // Where the records go once they passed here: every transfer's, these sends' with their
  // try counted, and a `retrying` record while a send waits for its next try.
  std::function<void(const TransferRecord&)> report;
  // A send is about to wait `wait` for its next try; `waiting` is its record now.
  std::function<void(const TransferRecord& waiting, std::chrono::milliseconds wait)> on_waiting;

  // Takes a record from the service's on_transfer_update.
  void pass(const TransferRecord& record);

  // Sends `paths` to `device` under `id` (from TransferService::new_transfer_id), trying
  // again after each failure worth it, until it succeeds, fails otherwise, is cancelled or
  // policy.give_up_after has passed since the first failure. `first_attempt` counts on
  // from the tries of an earlier run. The outcome of the last try; never throws.
  asio::awaitable<Outcome> send(Device device, std::vector<std::string> paths, TransferId id,
                                int first_attempt = 1);

  // Stops a send of this driver, while it tries or while it waits for its next try (which
  // then does not come); it ends as cancelled. False when no such send runs here.
  bool cancel(TransferId id);
  // A send waiting for its next try starts it at once. False when none waits under `id`.
  bool retry_now(TransferId id);
  // Whether a send runs here under `id`, trying or waiting.
  bool has(TransferId id) const { return sends_.count(id) > 0; }

  RetryPolicy policy;

 private:
  struct Entry;
  void _report(const TransferRecord& record) const;

  TransferService& service_;
  std::map<TransferId, std::shared_ptr<Entry>> sends_;
};

}  // namespace lumvex
