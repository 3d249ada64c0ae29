#pragma once
// Frames: a 4-byte big-endian header length, then a JSON header
// {"version": 1, "type": T, "payload": {...}}. File contents travel as raw blocks, each
// announced by a FILE_CHUNK frame {"size": n} (file_stream.h).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/api/file_info.h"
#include "core/net/stall_guard.h"
#include "core/support/asio.h"
#include "core/support/crypto.h"
#include "core/support/errors.h"
#include "core/support/json_text.h"

namespace lumvex {

constexpr int PROTOCOL_VERSION = 1;
constexpr std::size_t CHUNK_SIZE = 65536;
// Largest header a reader accepts: far above any real message (a listing of a huge
// folder is the biggest), small enough that a hostile length cannot exhaust memory.
constexpr std::uint32_t MAX_HEADER_SIZE = 10485760;
// Largest header of a connection's first message each way (HELLO, HELLO_ACK): a greeting
// holds an id, a name and a few feature names, and a peer that has not even said who it is
// gets no more of our memory than that.
constexpr std::uint32_t MAX_GREETING_HEADER_SIZE = 65536;

// Header bytes that frames being read may hold at once, across all connections: six
// headers of the largest size. A header grows as its bytes arrive, so a peer that only
// announces a large one holds nothing; one that cannot grow waits for another to finish.
constexpr std::size_t HEADER_MEMORY_BUDGET = 64u * 1024 * 1024;
// Header bytes held now, and the budget (tests lower it; 0 restores the default). Any thread.
std::size_t header_memory_in_use();
void set_header_memory_budget(std::size_t bytes);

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
  // Only on a connection whose greeting agreed on the extension that uses them.
  FILE_DIGEST = 16,   // late-digest
  BATCH_OFFER = 17,   // batch
  CANCEL = 18,        // cancel: this side's user stopped the transfer
  SEALED_HELLO = 19,  // tls: each side's greeting said again inside TLS
  PAIR_COMMIT = 24,   // pair (inside tls only): the three steps of comparing a code
  PAIR_REVEAL = 25,
  PAIR_RESULT = 26,
  PING = 30,
  PONG = 31,
  ERROR = 99,
};

// Extensions two lumvex devices agree on in their greeting: HELLO names what the client
// speaks ("features"), HELLO_ACK names the part of that the server speaks too. A peer that
// names none speaks exactly the base protocol, and so do we with it.
struct Features {
  bool tls = false;
  bool batch = false;
  bool late_digest = false;
  bool cancel = false;
  bool pair = false;  // used only together with tls: the code means nothing in clear
  bool mtime = false;
  bool resume = false;
  bool xxh3 = false;  // checksums are XXH3-128 instead of SHA-256

  bool any() const {
    return tls || batch || late_digest || cancel || pair || mtime || resume || xxh3;
  }
  bool operator==(const Features&) const = default;
  // The names in the greeting's list, in this order.
  Json to_json() const;
  // The names in `list` that this program knows; anything else in it is ignored.
  static Features from_json(const Json& list);
  // Only what both name.
  Features operator&(const Features& other) const {
    return {tls && other.tls,       batch && other.batch, late_digest && other.late_digest,
            cancel && other.cancel, pair && other.pair,   mtime && other.mtime,
            resume && other.resume, xxh3 && other.xxh3};
  }
  // The digest of every checksum on a connection that agreed on these.
  DigestKind digest() const { return xxh3 ? DigestKind::xxh3 : DigestKind::sha256; }
  // The digest a sender takes of a stream as it goes: only with late-digest, which sends it
  // after the data; otherwise the offer carried it.
  std::optional<DigestKind> streamed_digest() const {
    return late_digest ? std::optional(digest()) : std::nullopt;
  }
};

std::optional<MessageType> message_type_from_int(std::int64_t value);

struct Message {
  MessageType type{};  // initialised: GCC 12 warns falsely when an optional<Message> moves
  Json payload = Json::object();

  // The whole frame: length prefix and header.
  std::string to_bytes() const;
  // From the N header bytes of a frame; throws ProtocolError on invalid UTF-8/JSON/type.
  // The types of an extension count as valid only when `agreed` has it.
  static Message from_bytes(std::string_view header, const Features& agreed = {});
};

// With `mtime_ns` set the description has an "mtime" member: set it only where the
// feature was agreed.
Json to_dict(const FileInfo& info);
// Throws ProtocolError. "mtime" is a member only where `agreed` has the feature.
FileInfo file_info_from_dict(const Json& obj, const Features& agreed = {});

// The whole frame around a header text written elsewhere: its length in 4 bytes,
// big-endian, then the text.
std::string frame_around(std::string_view header);

// A message of `type` whose payload is `payload`.
inline Message make_message(MessageType type, Json payload = Json::object()) {
  return Message{type, std::move(payload)};
}

// {"key": value}: the payload of most replies.
inline Json one_member(const char* key, Json value) {
  Json object = Json::object();
  object[key] = std::move(value);
  return object;
}

using tcp = asio::ip::tcp;
class Link;  // link.h

// A message, or nothing when the stream ended before a whole frame. Types of an extension
// that `agreed` lacks are invalid, like any type the protocol does not know.
asio::awaitable<std::optional<Message>> read_message(Link& socket, Features agreed = {});
// The first message of a connection, read the same way; a header announced longer than
// MAX_GREETING_HEADER_SIZE ends in ProtocolError before any of it is read.
asio::awaitable<std::optional<Message>> read_greeting(Link& socket);
asio::awaitable<void> write_message(Link& socket, const Message& message);
// The same with a no-progress deadline: a reader that stops reading for `stall_limit` ends
// the write with TimeoutError instead of holding the frame forever.
asio::awaitable<void> write_message(Link& socket, const Message& message,
                                    std::chrono::milliseconds stall_limit);
// A frame already made (length prefix and header), written the same way.
asio::awaitable<void> write_frame(Link& socket, const std::string& frame,
                                  std::chrono::milliseconds stall_limit);

}  // namespace lumvex
