#pragma once
// How the client reads the replies it asked for. Kept apart from the coroutines that send
// the requests, so that the rules can be exercised on bytes alone.
#include <optional>

#include "core/api/remote_listing.h"
#include "core/wire/protocol.h"
#include "core/api/transfer_record.h"

namespace lumvex {

// What a device answers, in an ERROR, when it refuses to go on with a device whose
// identity is not the one it pinned.
inline constexpr const char* IDENTITY_REFUSED = "Identity refused";

// A payload member as text: the text itself, or the JSON form of anything else.
std::optional<std::string> text_member(const Json& payload, const char* key);

// Longest device name a greeting may carry, in bytes: names are shown in menus, questions
// and notifications, and a megabyte of name froze the desktop for seconds.
inline constexpr std::size_t MAX_DEVICE_NAME_BYTES = 256;

// At most `max_bytes` of `text`, cut where a UTF-8 character begins.
std::string cut_utf8(std::string text, std::size_t max_bytes);

// The "device_name" of a HELLO or HELLO_ACK payload, cut to MAX_DEVICE_NAME_BYTES, its
// format characters written out (escape_format_characters) wherever it is shown or kept;
// nothing when it has none.
std::optional<std::string> greeting_name(const Json& payload);

// The listing a LIST_DIR_REQUEST got back: the reply's payload as it came, for the caller
// to read; nothing when the peer answered anything but LIST_DIR_RESPONSE (or nothing).
std::optional<Json> listing_from_reply(std::optional<Message> reply);

// A LIST_DIR_RESPONSE payload as values. Listings come from another computer: a member
// of an unexpected type reads as absent, and an entry that is no object is left out.
RemoteListing remote_listing_of(const Json& payload);

// The file a FILE_DOWNLOAD_REQUEST is about to receive. Nothing when the peer declined
// (any reply but FILE_DOWNLOAD_START, or none); throws ProtocolError when it agreed but
// described the file badly.
std::optional<FileInfo> download_start_from_reply(const std::optional<Message>& reply);

// The checksum a FILE_DIGEST carries, in the form of `kind` (64 or 32 lowercase hexadecimal
// digits). Throws PeerCancelledError for CANCEL, ProtocolError for any other message or form.
std::string digest_from_message(const Message& message, DigestKind kind);

// The text a peer gave with a refusal or failure: the "error" of ERROR and FILE_ERROR, the
// "reason" of FILE_REJECT (written out as JSON when it is not text). Empty for anything else.
std::string reply_text(const std::optional<Message>& reply);

// What a refusal or failure the peer answered with means: its words sorted into the
// reasons a person can act on.
Outcome outcome_of_reply(const std::optional<Message>& reply);

}  // namespace lumvex
