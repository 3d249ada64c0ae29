// A resolved mDNS advertisement as any host on the network can shape it. The input is
// one byte of flags (bit 0: the resolver found an address), the port (2 bytes, big-endian)
// and the TXT record's bytes as they travel (length-prefixed strings). The record is split
// by Avahi's own parser and laid out as the Avahi backend lays it out (mdns_avahi.cpp),
// then read as discovery reads it. A device heard from it must be one the registry can
// store and load back unchanged.
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/discovery/advertisement.h"
#include "core/support/json_text.h"
#include "fuzz_check.h"

using namespace lumvex;

namespace {

const std::string OWN_ID = "6f1c2a9e-5b7d-4c3e-9a8f-0d2e4b6c8a1f";

// The TXT strings in record order: an empty one is skipped, "key=value" is a property
// (the value may hold any bytes), a string without '=' a key without value.
void add_txt(ServiceInfo& info, AvahiStringList* txt) {
  for (AvahiStringList* l = txt; l; l = avahi_string_list_get_next(l)) {
    if (avahi_string_list_get_size(l) == 0) continue;
    char* key = nullptr;
    char* value = nullptr;
    std::size_t size = 0;
    if (avahi_string_list_get_pair(l, &key, &value, &size) < 0) continue;
    if (value)
      info.properties.emplace_back(key, std::string(value, size));
    else
      info.keys_without_value.emplace_back(key);
    avahi_free(key);
    avahi_free(value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  ServiceInfo info;
  info.type = "_lumvex._tcp.local.";
  info.name = "peer._lumvex._tcp.local.";
  if (data[0] & 1) info.addresses.push_back("192.168.1.23");
  info.port = data[1] << 8 | data[2];
  AvahiStringList* txt = nullptr;
  if (avahi_string_list_parse(data + 3, size - 3, &txt) < 0) return 0;
  add_txt(info, txt);
  avahi_string_list_free(txt);

  std::optional<Device> device;
  try {
    device = device_from_advertisement(info, OWN_ID);
  } catch (const BadAdvertisement&) {
    return 0;
  }
  if (!device) return 0;
  FUZZ_CHECK(device->id != OWN_ID);
  FUZZ_CHECK(!info.addresses.empty() && device->host == info.addresses.front());
  FUZZ_CHECK(device->port == info.port && device->is_online);

  device->last_seen = "2024-05-01T12:00:00.250000";
  Json registry = Json::array();
  registry.push_back(to_dict(*device));
  const std::vector<Device> loaded = devices_from_text(dump_file(registry));
  FUZZ_CHECK(loaded.size() == 1 && loaded[0] == *device);
  return 0;
}
