#pragma once
// Frames: a 4-byte big-endian header length, then a JSON header
// {"version": 1, "type": T, "payload": {...}}. File contents travel as raw blocks, each
// announced by a FILE_CHUNK frame {"size": n}.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "errors.h"
#include "json_text.h"

namespace lumvex {

constexpr int PROTOCOL_VERSION = 1;
constexpr std::size_t CHUNK_SIZE = 65536;
// Largest header a reader accepts: far above any real message (a listing of a huge
// folder is the biggest), small enough that a hostile length cannot exhaust memory.
constexpr std::uint32_t MAX_HEADER_SIZE = 10485760;
// Largest block a receiver accepts. Our senders never announce more than CHUNK_SIZE;
// the cap bounds the memory a peer can make us allocate for one block.
constexpr std::uint64_t MAX_CHUNK_SIZE = 16u * 1024 * 1024;
// Longest a stream or a reply may go without moving a byte before it is given up: the
// longest wait the exchange already allows (an answer to an offer).
constexpr std::chrono::milliseconds STREAM_STALL_LIMIT{60000};

enum class MessageType : int {
  HELLO = 1,
  HELLO_ACK = 2,
  FILE_OFFER = 10,
  FILE_ACCEPT = 11,
  FILE_REJECT = 12,
  FILE_CHUNK = 13,
  FILE_COMPLETE = 14,
  FILE_ERROR = 15,
  LIST_DIR_REQUEST = 20,
  LIST_DIR_RESPONSE = 21,
  FILE_DOWNLOAD_REQUEST = 22,
  FILE_DOWNLOAD_START = 23,
  PING = 30,
  PONG = 31,
  ERROR = 99,
};

std::optional<MessageType> message_type_from_int(std::int64_t value);



struct Message {
  MessageType type;
  Json payload = Json::object();

  // The whole frame: length prefix and header.
  std::string to_bytes() const;
  // From the N header bytes of a frame; throws ProtocolError on invalid UTF-8/JSON/type.
  static Message from_bytes(std::string_view header);
};

struct FileInfo {
  std::string name;
  std::int64_t size = 0;
  std::string path;
  std::optional<std::string> checksum;
  bool is_dir = false;

  Json to_dict() const;
  static FileInfo from_dict(const Json& obj);  // throws ProtocolError
  bool operator==(const FileInfo&) const = default;
};

using tcp = asio::ip::tcp;
// (bytes so far, total)
using ChunkProgress = std::function<void(std::int64_t, std::int64_t)>;

// Connects `socket` to host:port. An address is used as it is; a host name is looked up on
// a thread of its own, so a caller's deadline can abandon a lookup that hangs (asio's
// resolver cannot be cancelled once the system lookup runs).
asio::awaitable<void> connect_to(tcp::socket& socket, const std::string& host, int port);

// A message, or nothing when the stream ended before a whole frame.
asio::awaitable<std::optional<Message>> read_message(tcp::socket& socket);
asio::awaitable<void> write_message(tcp::socket& socket, const Message& message);
// The same with a no-progress deadline: a reader that stops reading for `stall_limit` ends
// the write with TimeoutError instead of holding the frame forever.
asio::awaitable<void> write_message(tcp::socket& socket, const Message& message,
                                    std::chrono::milliseconds stall_limit);
// A frame already made (length prefix and header), written the same way.
asio::awaitable<void> write_frame(tcp::socket& socket, const std::string& frame,
                                  std::chrono::milliseconds stall_limit);

// Streams exactly `size` bytes of the file (the size the peer was told) as FILE_CHUNK blocks
// and returns the SHA-256 of the bytes sent, or the empty text when `want_digest` is false
// (saves a hash pass for callers that do not use it). A file that grew meanwhile is cut at
// `size`; one that ends early fails the stream, and the caller then ends the connection so
// that the receiver fails at once. Both directions give up after `stall_limit` without
// progress (TimeoutError).
asio::awaitable<std::string> send_file(tcp::socket& socket, const std::filesystem::path& path,
                                       std::int64_t size, ChunkProgress progress = {},
                                       bool want_digest = true,
                                       std::chrono::milliseconds stall_limit = STREAM_STALL_LIMIT);

// Receives exactly `expected_size` bytes of blocks into `destination`, which must not exist
// yet: it is created exclusively, never through an existing entry or link. Returns the
// SHA-256 of the bytes received. On failure the partial file stays; the caller decides.
asio::awaitable<std::string> receive_file(
    tcp::socket& socket, const std::filesystem::path& destination, std::int64_t expected_size,
    ChunkProgress progress = {}, std::chrono::milliseconds stall_limit = STREAM_STALL_LIMIT);
// The same into a file the caller created and opened for writing; `file` is closed here
// whatever happens, `shown_path` names it in errors.
asio::awaitable<std::string> receive_into_file(
    tcp::socket& socket, std::FILE* file, const std::filesystem::path& shown_path,
    std::int64_t expected_size, ChunkProgress progress = {},
    std::chrono::milliseconds stall_limit = STREAM_STALL_LIMIT);

// SHA-256 of a file, computed on a worker thread so the network loop keeps running.
asio::awaitable<std::string> calculate_checksum(const std::filesystem::path& path);
// The same, on the calling thread.
std::string calculate_checksum_blocking(const std::filesystem::path& path);

}  // namespace lumvex
