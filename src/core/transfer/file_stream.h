#pragma once
// File contents on the wire: a chunk stream is a run of blocks, each a FILE_CHUNK frame
// {"size": n} and directly behind it n raw bytes. Received data waits under a hidden
// partial name until its checksum matched.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/storage/partial_file.h"
#include "core/support/asio.h"
#include "core/support/crypto.h"
#include "core/support/file_handles.h"
#include "core/wire/protocol.h"

namespace lumvex {

// Largest block a receiver accepts. Our senders never announce more than CHUNK_SIZE;
// the cap bounds the memory a peer can make us allocate for one block.
constexpr std::uint64_t MAX_CHUNK_SIZE = 16u * 1024 * 1024;

// (bytes so far, total)
using ChunkProgress = std::function<void(std::int64_t, std::int64_t)>;

// A sender's side of a stream that goes on from where an earlier one stopped: the receiver
// has the bytes before `offset`, so only the rest travels; the digest still covers the
// whole file. `hash`, when given, is a state of the stream's digest saved at some point
// before `offset` (its bytes()), so that only the bytes between are read again to hash
// them. `on_state` is handed states at points of the file as the stream passes them, for a
// later resume (on the loop).
struct ResumableSend {
  std::int64_t offset = 0;
  std::optional<Digest> hash;
  std::function<void(std::int64_t bytes, const Digest& state)> on_state;
};
// How far apart a sender keeps digest states of a file: a resume hashes at most this much
// again.
constexpr std::int64_t SEND_STATE_EVERY = 16 << 20;

// Where a received stream stands: the bytes of the file that count, the digest's state over
// exactly those and a fast check of them as they were written.
struct StreamCheckpoint {
  std::int64_t bytes = 0;
  Digest hash;
  std::string check;
};
// A receiver's side of a stream that can be resumed. The file holds `offset` bytes already
// (hashed into `hash` and `check`), and the stream carries the rest. When the digest is
// XXH3 itself, the check serves as the digest: one pass over the data, not two. `on_checkpoint` is
// told where the data stands, every CHECKPOINT_INTERVAL or CHECKPOINT_BYTES, whichever
// comes first, while it comes (once the bytes are written and hashed), and once more when
// the stream fails (on the loop). A process killed outright loses at most that much.
struct ResumableReceive {
  std::int64_t offset = 0;
  Digest hash;
  std::shared_ptr<Xxh128> check = std::make_shared<Xxh128>();
  std::function<void(const StreamCheckpoint&)> on_checkpoint;
};
constexpr std::chrono::milliseconds CHECKPOINT_INTERVAL{500};
constexpr std::int64_t CHECKPOINT_BYTES = 16 << 20;

// Streams exactly `size` bytes of the file (the size the peer was told) as FILE_CHUNK blocks
// and returns the `digest` of the bytes sent, or the empty text without one (saves a hash
// pass for callers that do not use it). The digest of an unchanged whole file
// comes from checksum_cache() without a second pass; one computed here is remembered there.
// A file changed during the stream may then not match it, which the receiver's check catches. A
// file that grew meanwhile is cut at `size`; one that ends early fails the stream, and the caller
// then ends the connection so that the receiver fails at once. Both directions give up after
// `stall_limit` without progress (TimeoutError).
// With `resume`, only the bytes from its offset travel (see ResumableSend).
asio::awaitable<std::string> send_file(Link& socket, const std::filesystem::path& path,
                                       std::int64_t size, ChunkProgress progress = {},
                                       std::optional<DigestKind> digest = DigestKind::sha256,
                                       std::chrono::milliseconds stall_limit = STREAM_STALL_LIMIT,
                                       const ResumableSend* resume = nullptr);

// Receives exactly `expected_size` bytes of blocks into `destination`, which must not exist
// yet: it is created exclusively, never through an existing entry or link. Returns the
// `kind` digest of the bytes received. On failure the partial file stays; the caller decides.
asio::awaitable<std::string> receive_file(
    Link& socket, const std::filesystem::path& destination, std::int64_t expected_size,
    ChunkProgress progress = {}, std::chrono::milliseconds stall_limit = STREAM_STALL_LIMIT,
    DigestKind kind = DigestKind::sha256);
// The same into a file the caller created and opened for writing; it is closed here
// whatever happens, `shown_path` names it in errors.
// `peer_says_cancel`: the sender agreed to say CANCEL, which then ends the stream as its
// user's choice; from any other sender that type is out of place like any other.
// With `resume`, `file` stands at its offset, `expected_size` is what the stream still
// carries, progress counts from the offset, and the digest covers the whole file (its kind
// is then resume's, not `kind`).
asio::awaitable<std::string> receive_into_file(
    Link& socket, FilePtr file, const std::filesystem::path& shown_path, std::int64_t expected_size,
    ChunkProgress progress = {}, std::chrono::milliseconds stall_limit = STREAM_STALL_LIMIT,
    bool peer_says_cancel = false, ResumableReceive* resume = nullptr,
    DigestKind kind = DigestKind::sha256);

// Receives a chunk stream for `name` into a new partial file in `folder`. On a failure the
// partial file is gone before the error goes on. Returns the file and the stream's digest.
asio::awaitable<std::pair<PartialFile, std::string>> receive_partial(
    Link& socket, const std::filesystem::path& folder, const std::string& name, std::int64_t size,
    ChunkProgress progress, std::chrono::milliseconds stall_limit = STREAM_STALL_LIMIT,
    bool peer_says_cancel = false, DigestKind kind = DigestKind::sha256);

}  // namespace lumvex
