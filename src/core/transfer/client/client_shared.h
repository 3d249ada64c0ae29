#pragma once
// What the client side's files share (internal to the transfer service): what a batch
// sends, the chosen files and folders walked into entries, and the steps every send takes.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/api/transfer_record.h"
#include "core/storage/resume_store.h"
#include "core/net/link.h"
#include "core/support/asio.h"
#include "core/transfer/transfer.h"
#include "core/wire/protocol.h"

namespace lumvex {

// The checksum of a small file, taken while the greeting is on its way. An error waits
// until the greeting has been answered: only then does it count.
struct TransferService::EarlyChecksum {
  std::optional<std::string> digest;
  std::exception_ptr error;
};

// A send's part in going on later: the key its files and device share, and the record
// kept for them, loaded or made once the offer is about to go.
struct TransferService::SendResumeState {
  std::string key;
  std::set<std::string>* sending = nullptr;  // where the key is marked as in use
  std::optional<SentResume> record;
  ~SendResumeState() {
    if (sending) sending->erase(key);
  }
};

struct OutgoingBatch {
  struct Entry {
    std::string relative;         // the name the receiver gets, "/" between components
    std::filesystem::path local;  // the file or folder here
    std::int64_t size = 0;
    bool is_dir = false;  // a folder with nothing in it
  };
  std::vector<Entry> entries;  // in the order the files travel
  // The folders with something in them, the top ones too: they travel as entries of their
  // own only to a device that takes their times.
  std::vector<Entry> full_folders;
  std::shared_ptr<const BatchList> list;
  std::string title;  // the one top folder's name, or "12 files"
  std::int64_t total_size = 0;
  std::size_t files = 0;

  bool single_file() const;
  std::size_t top_folders() const;
};

// Walks what the user chose: files as they are, folders with everything in them (linked
// folders are not followed; empty folders are kept). Each chosen item goes under its own
// name, a repeated name as "Photos (2)". Throws FileError when a chosen item or a file in
// it cannot be read: a batch goes whole or not at all. Blocking: run it on a worker.
OutgoingBatch collect_batch(const std::vector<std::string>& paths);

// How the receiver answered an offer: success when it took it (FILE_ACCEPT); declined with
// its reason (a plain no has none), its error, or an unexpected reply otherwise. Prints the
// console line for a rejection.
Outcome outcome_of_offer_answer(const Message& answer);

// What a receiver said after our stream broke, read for at most a second: a receiver that
// stops says why before it closes, and its reason beats our "Broken pipe". `closed`: it
// closed without a word; `read_failure`: reading failed too.
struct ReasonAfterFailure {
  std::optional<Message> told;
  bool closed = false;
  std::exception_ptr read_failure;
};
asio::awaitable<ReasonAfterFailure> reason_after_failure(Link& socket, const Features& agreed);

// The reason when the peer did not answer HELLO with HELLO_ACK.
constexpr const char* NO_GREETING = "no answer to the greeting";

// Connects to `host` at `port`, with Nagle's delay off: frames are small and answered.
asio::awaitable<void> connect_socket(tcp::socket& socket, std::string host, int port);
// Closes the socket, ignoring errors: what is left to say has been said.
void close_quietly(tcp::socket& socket);
// Closes the connection; one we cancelled first says so and waits a moment for the other
// side to hear it.
asio::awaitable<void> end_connection(Link& socket, bool cancelled_here);

}  // namespace lumvex
