/*
 * Turns waiting sends into JSON text and back, and converts each one to and from the
 * TransferRecord its row is drawn from. Writing goes from pending_send_of to pending_sends_text;
 * after a restart parse_pending_sends reads the text and restored_record makes the rows. The
 * member names written and read must stay the same on both sides, because an entry lacking one is
 * left out. Nothing is kept between calls: the caller passes in the clock time and the text.
 */
#include "core/app/pending_sends.h"

#include <utility>

#include "core/support/json_text.h"

namespace lumvex {

namespace {

using SystemClock = std::chrono::system_clock;

// Only the reasons a send is tried again for are ever stored.
constexpr std::pair<Reason, const char*> REASON_NAMES[] = {
    {Reason::connection_lost, "connection_lost"},
    {Reason::unreachable, "unreachable"},
    {Reason::no_answer, "no_answer"},
};

// Falls back to "connection_lost" for a reason that is not in REASON_NAMES, so such a reason comes
// back from the file as connection_lost. A new reason worth retrying needs a row in the table to
// survive a restart.
const char* reason_name(Reason reason) {
  for (const auto& [r, name] : REASON_NAMES)
    if (r == reason) return name;
  return "connection_lost";
}

// An unknown name does not cost the entry: it reads as connection_lost and the send is kept.
Reason reason_named(const std::string& name) {
  for (const auto& [r, n] : REASON_NAMES)
    if (name == n) return r;
  return Reason::connection_lost;
}

// Cuts off anything finer than a millisecond, so a time point with microseconds does not compare
// equal after a trip through the file.
std::int64_t ms_since_epoch(SystemClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// One bad string anywhere is enough to refuse the send, not only a bad path: the device's name,
// host and id, the transfer's name and the outcome's detail go into the same text.
bool all_utf8(const PendingSend& send) {
  if (!is_valid_utf8(send.device.name) || !is_valid_utf8(send.device.host) ||
      !is_valid_utf8(send.device.id) || !is_valid_utf8(send.name) ||
      !is_valid_utf8(send.outcome.detail))
    return false;
  for (const auto& path : send.paths)
    if (!is_valid_utf8(path)) return false;
  return true;
}

}  // namespace

// Of the outcome only reason and detail count, the two parts that the file stores.
bool PendingSend::operator==(const PendingSend& other) const {
  return device == other.device && paths == other.paths && name == other.name &&
         size == other.size && bytes_done == other.bytes_done &&
         first_failure == other.first_failure && attempts == other.attempts &&
         outcome.reason == other.outcome.reason && outcome.detail == other.outcome.detail;
}

std::string pending_sends_text(const std::vector<PendingSend>& sends) {
  Json list = Json::array();
  for (const PendingSend& send : sends) {
    // Skipped without a sign to the caller; the other sends are still written.
    if (!all_utf8(send)) continue;
    Json entry = Json::object();
    entry["device_id"] = send.device.id;
    entry["device_name"] = send.device.name;
    entry["host"] = send.device.host;
    entry["port"] = send.device.port;
    entry["paths"] = send.paths;
    entry["name"] = send.name;
    entry["size"] = send.size;
    entry["bytes_done"] = send.bytes_done;
    entry["first_failure"] = ms_since_epoch(send.first_failure);  // ms since 1970, UTC
    entry["attempts"] = send.attempts;
    entry["reason"] = reason_name(send.outcome.reason);
    entry["detail"] = send.outcome.detail;
    list.push_back(std::move(entry));
  }
  Json file = Json::object();
  file["sends"] = std::move(list);
  return dump_file(file);
}

// A given `dropped` is set on every return, to false as well, so the caller need not initialise
// it. Text that does not parse or has no "sends" array gives an empty list and true; an empty
// "sends" array gives an empty list and false.
std::vector<PendingSend> parse_pending_sends(const std::string& text, SystemClock::time_point now,
                                             bool* dropped) {
  std::vector<PendingSend> sends;
  bool left_out = false;
  Json file;
  try {
    file = parse_json(text);
  } catch (const JsonTextError&) {
    if (dropped) *dropped = true;
    return sends;
  }
  if (!file.is_object() || !file.contains("sends") || !file["sends"].is_array()) {
    if (dropped) *dropped = true;
    return sends;
  }
  for (const Json& entry : file["sends"]) {
    // The try sits inside the loop so that a missing member or a wrong type costs only its own
    // entry. The send is added last, so a half-read one never reaches the list.
    try {
      PendingSend send;
      send.device.id = entry.at("device_id").get<std::string>();
      send.device.name = entry.at("device_name").get<std::string>();
      send.device.host = entry.at("host").get<std::string>();
      send.device.port = entry.at("port").get<int>();
      send.paths = entry.at("paths").get<std::vector<std::string>>();
      send.name = entry.at("name").get<std::string>();
      send.size = entry.at("size").get<std::int64_t>();
      send.bytes_done = entry.at("bytes_done").get<std::int64_t>();
      send.first_failure = SystemClock::time_point(
          std::chrono::milliseconds(entry.at("first_failure").get<std::int64_t>()));
      send.attempts = entry.at("attempts").get<int>();
      send.outcome = Outcome::because(reason_named(entry.at("reason").get<std::string>()),
                                      entry.at("detail").get<std::string>());
      // Age counts from the first failure, not the latest try. A send that first failed exactly 24
      // hours ago is kept; one millisecond more and it is left out. Without paths there would be
      // nothing to send.
      if (send.paths.empty() || send.device.port <= 0 || send.device.port > 65535 ||
          now - send.first_failure > PENDING_SEND_LIFETIME) {
        left_out = true;
        continue;
      }
      sends.push_back(std::move(send));
    } catch (const std::exception&) {
      left_out = true;
    }
  }
  if (dropped) *dropped = left_out;
  return sends;
}

// The record has no place here for the paths or the first failure time, so the caller must keep
// the PendingSend or those two values to be able to call pending_send_of later.
TransferRecord restored_record(const PendingSend& send, TransferId id) {
  TransferRecord record =
      new_record(id, TransferDirection::send, send.device.name, send.device.host, send.name);
  record.peer_id = send.device.id;
  record.peer_port = send.device.port;
  record.size = send.size;
  record.bytes_done = send.bytes_done;
  record.state = TransferState::retrying;
  record.outcome = send.outcome;
  // `attempts` counts tries already made, while a record's `attempt` is the number of the coming
  // one: after 2 tries the row shows attempt 3. pending_send_of takes the 1 off again, so repeated
  // restarts do not shift the count.
  record.attempt = send.attempts + 1;
  return record;
}

// `waiting` must already carry the number of its next try, since one is subtracted from it. The
// device comes separately and is stored whole, not rebuilt from the record's peer fields.
PendingSend pending_send_of(const TransferRecord& waiting, const Device& device,
                            std::vector<std::string> paths, SystemClock::time_point first_failure) {
  PendingSend send;
  send.device = device;
  send.paths = std::move(paths);
  send.name = waiting.file_name;
  send.size = waiting.size;
  send.bytes_done = waiting.bytes_done;
  send.first_failure = first_failure;
  send.attempts = waiting.attempt - 1;
  send.outcome = waiting.outcome;
  return send;
}

}  // namespace lumvex
