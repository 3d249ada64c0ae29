#pragma once
// The sends that were waiting to be tried again, kept in retries.json in the config folder
// so that they outlive the program: after a restart the user sees them and decides. Plain
// values and their file form; nothing here runs a send.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/api/devices.h"
#include "core/api/transfer_record.h"

namespace lumvex {

constexpr const char* PENDING_SENDS_FILE = "retries.json";
// A receiver keeps what arrived for about a day; a send older than that would start over.
constexpr auto PENDING_SEND_LIFETIME = std::chrono::hours(24);

struct PendingSend {
  Device device;  // id, name, host and port as the send used them
  std::vector<std::string> paths;
  // What its row showed: the transfer's name, its size and how far it got.
  std::string name;
  std::int64_t size = 0;
  std::int64_t bytes_done = 0;
  std::chrono::system_clock::time_point first_failure{};
  int attempts = 0;  // tries made
  Outcome outcome;   // how the last try ended

  bool operator==(const PendingSend& other) const;
};

// The file form: {"sends": [{…}, …]}, members in a fixed order (see the .cpp). Entries
// whose paths are not UTF-8 are left out: the file is text.
std::string pending_sends_text(const std::vector<PendingSend>& sends);
// The entries of a file's text that are whole and no older than PENDING_SEND_LIFETIME at
// `now`; `dropped` tells whether any were left out. A text that is not such a file holds
// none.
std::vector<PendingSend> parse_pending_sends(const std::string& text,
                                             std::chrono::system_clock::time_point now,
                                             bool* dropped = nullptr);

// The row of a pending send restored from the file, waiting for the user (no retry_at).
TransferRecord restored_record(const PendingSend& send, TransferId id);
// The entry for a send waiting for its next try, as its record shows it.
PendingSend pending_send_of(const TransferRecord& waiting, const Device& device,
                            std::vector<std::string> paths,
                            std::chrono::system_clock::time_point first_failure);

}  // namespace lumvex
