// config.json and devices.json as they may be found on disk: hand-edited, truncated, or
// written by another version. The first byte says which file the rest is (even: config.json,
// odd: devices.json). The manager forgives any std::exception from the loaders and starts
// afresh, but the loaders' own word for an unusable text is JsonTextError or RecordError:
// anything else means a record was read wrongly. What loads must save and load back the same.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/config.h"
#include "core/support/json_text.h"
#include "fuzz_check.h"

using namespace lumvex;

namespace {

void settings(std::string_view text) {
  AppConfig loaded;
  try {
    loaded = config_from_text(text);
  } catch (const JsonTextError&) {
    return;
  } catch (const RecordError&) {
    return;
  }
  FUZZ_CHECK(config_from_text(dump_file(to_dict(loaded))) == loaded);
}

void registry(std::string_view text) {
  std::vector<Device> loaded;
  try {
    loaded = devices_from_text(text);
  } catch (const JsonTextError&) {
    return;
  } catch (const RecordError&) {
    return;
  }
  std::set<std::string> ids;
  for (const Device& d : loaded) FUZZ_CHECK(ids.insert(d.id).second);
  Json saved = Json::array();
  for (const Device& d : loaded) saved.push_back(to_dict(d));
  FUZZ_CHECK(devices_from_text(dump_file(saved)) == loaded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0)
    settings(text);
  else
    registry(text);
  return 0;
}
