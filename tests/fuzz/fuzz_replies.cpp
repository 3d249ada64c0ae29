// The header of the reply a browsing client gets to LIST_DIR_REQUEST or
// FILE_DOWNLOAD_REQUEST, read as the client reads it. A listing is handed on as it came and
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
