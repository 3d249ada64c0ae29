// A file description (FILE_OFFER's and FILE_DOWNLOAD_START's "file") as JSON text, read by
// the parser the frame decoder uses, with and without the "mtime" feature. A description we
// accept has a size we can count to, and the one we would send for it reads back as the
// same file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/support/json_text.h"
#include "core/wire/protocol.h"
#include "fuzz_check.h"

using namespace lumvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json parsed;
  try {
    parsed = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const JsonTextError&) {
    return 0;
  }
  // Read as on a connection without the time and on one that agreed on it: what the first
  // takes the second takes the same, and only the second ever has a time.
  std::optional<FileInfo> plain;
  for (const Features agreed : {Features{}, Features{.mtime = true}}) {
    FileInfo info;
    try {
      info = file_info_from_dict(parsed, agreed);
    } catch (const ProtocolError&) {
      FUZZ_CHECK(!plain);
      continue;
    }
    FUZZ_CHECK(info.size >= 0);
    FUZZ_CHECK(agreed.mtime || !info.mtime_ns);
    if (plain) FUZZ_CHECK(*plain == info);
    if (!agreed.mtime) plain = info;
    FUZZ_CHECK(file_info_from_dict(parse_json(dump_wire(to_dict(info))), agreed) == info);
  }
  return 0;
}
