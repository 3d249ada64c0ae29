/*
 * Interprets messages a peer sent back, turning them into names, listings, file descriptions,
 * digests and outcomes without any I/O. Strictness depends on the use: listings fall back to empty
 * values for odd members, whereas a malformed file description or digest throws ProtocolError.
 * Functions that take an optional reply accept an absent one, which reads as nothing, empty text
 * or a lost connection. outcome_of_reply() builds on reply_text() and sorts by its exact wording.
 */
#include "core/wire/replies.h"

#include <algorithm>
#include <cstdint>

#include "core/support/file_names.h"
#include "core/support/json_text.h"

namespace lumvex {

// A member that is present but null comes back as the text "null", not as nothing; a number 5
// comes back as "5".
std::optional<std::string> text_member(const Json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return dump_wire(*it);
}

std::string cut_utf8(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Back to the first byte of the character that would be split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

std::optional<std::string> greeting_name(const Json& payload) {
  auto name = text_member(payload, "device_name");
  // Cut before escaping, so the limit applies to the peer's own bytes and an escape sequence is
  // not cut in half.
  if (name) *name = escape_format_characters(cut_utf8(std::move(*name), MAX_DEVICE_NAME_BYTES));
  return name;
}

std::optional<Json> listing_from_reply(std::optional<Message> reply) {
  if (!reply || reply->type != MessageType::LIST_DIR_RESPONSE) return std::nullopt;
  return std::move(reply->payload);
}

namespace {

std::string listed_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t listed_size(const Json& obj) {
  auto it = obj.find("size");
  if (it == obj.end()) return 0;
  // Tested before is_number_integer(), which is true for unsigned values as well. A value above
  // INT64_MAX reads as 0 instead of wrapping to a negative size.
  if (it->is_number_unsigned())
    return it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)
               ? static_cast<std::int64_t>(it->get<std::uint64_t>())
               : 0;
  if (it->is_number_integer()) return std::max<std::int64_t>(0, it->get<std::int64_t>());
  if (it->is_number_float()) {
    const double size = it->get<double>();
    // The bound lies just below 2^63, which keeps the cast defined. NaN fails both comparisons and
    // gives 0; 1.9 becomes 1.
    return size >= 0 && size < 9.2e18 ? static_cast<std::int64_t>(size) : 0;
  }
  return 0;
}

}  // namespace

RemoteListing remote_listing_of(const Json& payload) {
  RemoteListing listing;
  if (!payload.is_object()) return listing;
  listing.path = listed_text(payload, "path");
  listing.parent = listed_text(payload, "parent");
  auto entries = payload.find("entries");
  if (entries == payload.end() || !entries->is_array()) return listing;
  listing.entries.reserve(entries->size());
  for (const Json& entry : *entries) {
    if (!entry.is_object()) continue;
    RemoteEntry e;
    e.name = listed_text(entry, "name");
    e.path = listed_text(entry, "path");
    auto is_dir = entry.find("is_dir");
    e.is_dir = is_dir != entry.end() && is_dir->is_boolean() && is_dir->get<bool>();
    e.size = e.is_dir ? 0 : listed_size(entry);
    // These bytes are U+FFFD, the character that replaces undecodable text. A path holding it
    // usually no longer spells the peer's real name, so asking for it would miss.
    e.reachable = e.path.find("\xef\xbf\xbd") == std::string::npos;
    listing.entries.push_back(std::move(e));
  }
  return listing;
}

std::optional<FileInfo> download_start_from_reply(const std::optional<Message>& reply) {
  if (!reply || reply->type != MessageType::FILE_DOWNLOAD_START) return std::nullopt;
  // The check must precede the ["file"] read, which is undefined on a const object without that
  // key.
  if (!reply->payload.is_object() || !reply->payload.contains("file")) {
    throw ProtocolError("FILE_DOWNLOAD_START without 'file'");
  }
  return file_info_from_dict(reply->payload["file"]);
}

std::string digest_from_message(const Message& message, DigestKind kind) {
  // Tested first because a cancel is a legitimate answer here and must not be reported as a
  // protocol error.
  if (message.type == MessageType::CANCEL) throw PeerCancelledError("Cancelled before the digest");
  if (message.type != MessageType::FILE_DIGEST)
    throw ProtocolError("Expected FILE_DIGEST, got " +
                        std::to_string(static_cast<int>(message.type)));
  const Json& payload = message.payload;
  auto it = payload.is_object() ? payload.find("checksum") : payload.end();
  if (!payload.is_object() || it == payload.end() || !it->is_string())
    throw ProtocolError("FILE_DIGEST without a checksum");
  const auto& text = it->get_ref<const std::string&>();
  if (!is_digest_text(kind, text)) throw ProtocolError("FILE_DIGEST with a malformed checksum");
  return text;
}

std::string reply_text(const std::optional<Message>& reply) {
  if (!reply || !reply->payload.is_object()) return {};
  const char* key = nullptr;
  switch (reply->type) {
    case MessageType::ERROR:
    case MessageType::FILE_ERROR:
      key = "error";
      break;
    case MessageType::FILE_REJECT:
      key = "reason";
      break;
    default:
      return {};
  }
  auto it = reply->payload.find(key);
  if (it == reply->payload.end()) return {};
  return it->is_string() ? it->get<std::string>() : dump_wire(*it);
}

// What a refusal or failure the peer answered with means: its words sorted into the
// reasons a person can act on.
Outcome outcome_of_reply(const std::optional<Message>& reply) {
  if (!reply) return Outcome::because(Reason::connection_lost, "closed without answering");
  if (reply->type == MessageType::CANCEL) return Outcome::because(Reason::cancelled_by_peer);
  const std::string text = reply_text(reply);
  // The comparisons are exact, so these strings are part of what both devices must agree on.
  // "Access denied." with a full stop would fall through to peer_failed and carry the peer's text
  // along.
  if (text == "Access denied") return Outcome::because(Reason::access_denied);
  if (text == IDENTITY_REFUSED) return Outcome::because(Reason::identity_refused);
  if (text == "Checksum mismatch") return Outcome::because(Reason::checksum_mismatch);
  if (text == "File not found" || text == "Directory not found")
    return Outcome::because(Reason::not_found, text);
  // Reached for reply types that reply_text() does not read, such as PONG, and for refusals that
  // give no words.
  if (text.empty()) return Outcome::because(Reason::unexpected_reply, "unexpected answer");
  return Outcome::because(Reason::peer_failed, text);
}

}  // namespace lumvex
