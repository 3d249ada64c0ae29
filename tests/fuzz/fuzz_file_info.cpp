// A file description (FILE_OFFER's and FILE_DOWNLOAD_START's "file") as JSON text, read by
// the parser the frame decoder uses. A description we accept has a size we can count to,
// and the one we would send for it reads back as the same file.
#include <cstddef>
#include <cstdint>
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
  FileInfo info;
  try {
    info = file_info_from_dict(parsed);
  } catch (const ProtocolError&) {
    return 0;
  }
  FUZZ_CHECK(info.size >= 0);
  FUZZ_CHECK(file_info_from_dict(parse_json(dump_wire(to_dict(info)))) == info);
  return 0;
}
