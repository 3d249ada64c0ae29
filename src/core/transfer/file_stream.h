#pragma once
// File contents on the wire: a chunk stream is a run of blocks, each a FILE_CHUNK frame
// {"size": n} and directly behind it n raw bytes. Received data waits under a hidden
// partial name until its checksum matched.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "core/storage/partial_file.h"
#include "core/support/asio.h"
#include "core/support/file_handles.h"
#include "core/wire/protocol.h"

namespace lumvex {

// Largest block a receiver accepts. Our senders never announce more than CHUNK_SIZE;
// the cap bounds the memory a peer can make us allocate for one block.
constexpr std::uint64_t MAX_CHUNK_SIZE = 16u * 1024 * 1024;

// (bytes so far, total)
using ChunkProgress = std::function<void(std::int64_t, std::int64_t)>;

// Streams exactly `size` bytes of the file (the size the peer was told) as FILE_CHUNK blocks
// and returns the SHA-256 of the bytes sent, or the empty text when `want_digest` is false
// (saves a hash pass for callers that do not use it). The digest of an unchanged whole file
// comes from checksum_cache() without a second pass; one computed here is remembered there.
// A file changed during the stream may then not match it, which the receiver's check catches. A
// file that grew meanwhile is cut at `size`; one that ends early fails the stream, and the caller
// then ends the connection so that the receiver fails at once. Both directions give up after
// `stall_limit` without progress (TimeoutError).
asio::awaitable<std::string> send_file(Link& socket, const std::filesystem::path& path,
                                       std::int64_t size, ChunkProgress progress = {},
                                       bool want_digest = true,
                                       std::chrono::milliseconds stall_limit = STREAM_STALL_LIMIT);

// Receives exactly `expected_size` bytes of blocks into `destination`, which must not exist
// yet: it is created exclusively, never through an existing entry or link. Returns the
// SHA-256 of the bytes received. On failure the partial file stays; the caller decides.
asio::awaitable<std::string> receive_file(
    Link& socket, const std::filesystem::path& destination, std::int64_t expected_size,
    ChunkProgress progress = {}, std::chrono::milliseconds stall_limit = STREAM_STALL_LIMIT);
// The same into a file the caller created and opened for writing; it is closed here
// whatever happens, `shown_path` names it in errors.
// `peer_says_cancel`: the sender agreed to say CANCEL, which then ends the stream as its
// user's choice; from any other sender that type is out of place like any other.
asio::awaitable<std::string> receive_into_file(
    Link& socket, FilePtr file, const std::filesystem::path& shown_path, std::int64_t expected_size,
    ChunkProgress progress = {}, std::chrono::milliseconds stall_limit = STREAM_STALL_LIMIT,
    bool peer_says_cancel = false);

// Receives a chunk stream for `name` into a new partial file in `folder`. On a failure the
// partial file is gone before the error goes on. Returns the file and the stream's digest.
asio::awaitable<std::pair<PartialFile, std::string>> receive_partial(
    Link& socket, const std::filesystem::path& folder, const std::string& name, std::int64_t size,
    ChunkProgress progress, std::chrono::milliseconds stall_limit = STREAM_STALL_LIMIT,
    bool peer_says_cancel = false);

}  // namespace lumvex
