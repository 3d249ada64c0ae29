// The header of the reply a browsing client gets to LIST_DIR_REQUEST or
// FILE_DOWNLOAD_REQUEST, read as the client reads it, and of the digest that follows a
// stream, read for either digest kind. A listing is handed on as it came and
// must stay printable (the peer tool writes it out); a download that starts must name a
// single file the client can create in its own folder, whatever the peer claimed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/json_text.h"
#include "core/wire/replies.h"
#include "core/support/file_names.h"
#include "fuzz_check.h"

using namespace lumvex;

namespace {

// A digest taken from FILE_DIGEST has the form of the kind it was read for, and no text
// has the form of both.
void check_digest(std::string_view header) {
  std::optional<Message> told;
  try {
    told = Message::from_bytes(header, Features{.late_digest = true, .cancel = true});
  } catch (const ProtocolError&) {
    return;
  }
  int taken = 0;
  for (DigestKind kind : {DigestKind::sha256, DigestKind::xxh3}) {
    try {
      const std::string digest = digest_from_message(*told, kind);
      FUZZ_CHECK(told->type == MessageType::FILE_DIGEST);
      FUZZ_CHECK(is_digest_text(kind, digest));
      ++taken;
    } catch (const ProtocolError&) {
    } catch (const PeerCancelledError&) {
      FUZZ_CHECK(told->type == MessageType::CANCEL);
    }
  }
  FUZZ_CHECK(taken <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_digest(std::string_view(reinterpret_cast<const char*>(data), size));
  std::optional<Message> reply;
  try {
    reply = Message::from_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const ProtocolError&) {
    return 0;
  }

  if (std::optional<Json> listing = listing_from_reply(reply)) {
    FUZZ_CHECK(reply->type == MessageType::LIST_DIR_RESPONSE);
    FUZZ_CHECK(parse_json(dump_wire(*listing)) == *listing);
  }

  std::optional<FileInfo> started;
  try {
    started = download_start_from_reply(reply);
  } catch (const ProtocolError&) {
    FUZZ_CHECK(reply->type == MessageType::FILE_DOWNLOAD_START);
    return 0;
  }
  if (!started) return 0;
  FUZZ_CHECK(reply->type == MessageType::FILE_DOWNLOAD_START);
  FUZZ_CHECK(started->size >= 0);
  std::string name;
  try {
    name = final_component(started->name);
  } catch (const ProtocolError&) {
    return 0;
  }
  FUZZ_CHECK(!name.empty() && name != "." && name != "..");
  FUZZ_CHECK(name.find('/') == std::string::npos && name.find('\0') == std::string::npos);
  return 0;
}
