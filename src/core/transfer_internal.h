#pragma once
// Pieces shared by the server and client halves of TransferService. Not a public API.
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "async_util.h"
#include "file_names.h"
#include "log.h"
#include "transfer.h"

namespace lumvex {

struct Answer::State {
  explicit State(std::shared_ptr<AsyncValue<bool>> v) : value(std::move(v)) {}
  // Every copy of the Answer gone without a word: the question counts as declined.
  ~State() { value->set(false); }
  std::shared_ptr<AsyncValue<bool>> value;
};

// State that coroutine frames may hold on to. Frames can outlive the service object only
// in one situation: the loop is torn down with connections still open, and then only
// their destructors run, which touch nothing but this.
struct TransferShared {
  std::atomic<int> port{0};
  bool running = false;
  tcp::acceptor* acceptor = nullptr;  // owned by the accept loop's frame

  // Browse consent per peer (IP address, device id). A settled answer is kept until the
  // service ends; an open question is shared by every request that arrives meanwhile.
  struct Consent {
    std::optional<bool> granted;
    std::weak_ptr<AsyncValue<bool>> pending;
  };
  std::map<std::pair<std::string, std::string>, Consent> consent;

  // Open served connections, in all and per peer address, and the addresses refused
  // since their count was last below the cap (one console line each).
  int connections_total = 0;
  std::map<std::string, int> connections_per_ip;
  std::set<std::string> refusing;

  // Listing replies being built or written: each may hold up to a frame's worth of memory
  // until its reader takes it.
  int listings_in_flight = 0;
};

struct TransferService::Impl {
  std::shared_ptr<TransferShared> shared = std::make_shared<TransferShared>();
};

inline Message make_message(MessageType type, Json payload = Json::object()) {
  Message message;
  message.type = type;
  message.payload = std::move(payload);
  return message;
}

inline Json one_member(const char* key, Json value) {
  Json object = Json::object();
  object[key] = std::move(value);
  return object;
}

// ('127.0.0.1', 52637)
std::string address_pair(const tcp::endpoint& endpoint);

// The description that goes into console lines for a caught error.
std::string describe_error(const std::exception& error);
std::string describe_current_error();


// "{stem}_{counter}{suffix}" candidates for a name: counter 0 gives the name itself.
std::string numbered_name(const std::string& name, int counter);

// The first candidate for `name` in `folder`, from numbered_name(name, counter) on, that no
// entry (dangling links included) holds yet; `counter` is left at that candidate's number.
std::filesystem::path next_free_name(const std::filesystem::path& folder, const std::string& name,
                                     int& counter);

// Received data that is not verified yet: a hidden file ".{name}.lumvex-part" in the
// destination folder, created exclusively and locked for as long as this object lives, so
// that a later start can tell a leftover of a killed process from a receive in progress.
// It reaches its final name only through publish(); otherwise it is removed.
// Used on the network loop only.
class PartialFile {
 public:
  static PartialFile create(const std::filesystem::path& folder, const std::string& name);
  PartialFile() = default;
  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&& other) noexcept;
  ~PartialFile();

  const std::filesystem::path& path() const { return path_; }
  // A stream for writing the data; the caller closes it.
  std::FILE* open_stream();
  // Moves the data to the first free name for `name` in its folder. Never replaces an
  // existing entry, even one that appears meanwhile. Returns the final path.
  std::filesystem::path publish(const std::string& name);

 private:
  void discard();
  std::filesystem::path path_;
  int lock_fd_ = -1;
};

// Removes the partial files in `folder` that no running receive holds: leftovers of a
// process that was killed. Nothing else is touched.
void remove_stale_partials(const std::filesystem::path& folder);

// Receives a chunk stream for `name` into a new partial file in `folder`. On a failure the
// partial file is gone before the error goes on. Returns the file and the stream's digest.
asio::awaitable<std::pair<PartialFile, std::string>> receive_partial(
    tcp::socket& socket, const std::filesystem::path& folder, const std::string& name,
    std::int64_t size, ChunkProgress progress,
    std::chrono::milliseconds stall_limit = STREAM_STALL_LIMIT);

void set_no_delay(tcp::socket& socket);

// Files up to this size are hashed on the loop itself: a hop to the worker pool and back
// costs more than hashing 1 MiB (about a millisecond), and small files are the common case.
constexpr std::uintmax_t INLINE_CHECKSUM_LIMIT = 1u << 20;
asio::awaitable<std::string> whole_file_checksum(const std::filesystem::path& path);
// The checksum of a file up to INLINE_CHECKSUM_LIMIT, computed here; nothing for a larger
// one. Throws when the file cannot be read.
std::optional<std::string> small_file_checksum(const std::filesystem::path& path);


}  // namespace lumvex
