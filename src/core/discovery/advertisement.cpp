/*
 * Builds a Device from a resolved service's TXT keys, first address and port, reading both
 * identity keys through txt_text so that a malformed one throws before the own-id and address
 * checks can return nothing.
 */
#include "core/discovery/advertisement.h"

#include <algorithm>

#include "core/support/file_names.h"
#include "core/support/json_text.h"

namespace lumvex {

std::string txt_text(const ServiceInfo& info, const std::string& key) {
  // Valueless keys are kept apart from `properties`; without this check one would read as absent
  // and give "".
  if (std::find(info.keys_without_value.begin(), info.keys_without_value.end(), key) !=
      info.keys_without_value.end())
    throw BadAdvertisement("TXT key without value: " + key);
  // When a key is repeated the first pair decides, and later ones are not even checked for UTF-8.
  for (const auto& [k, v] : info.properties) {
    if (k != key) continue;
    if (!is_valid_utf8(v)) throw BadAdvertisement("TXT value is not UTF-8: " + key);
    return v;
  }
  return "";
}

std::optional<Device> device_from_advertisement(const ServiceInfo& info,
                                                const std::string& own_device_id) {
  if (info.properties.empty() && info.keys_without_value.empty()) return std::nullopt;
  std::string device_id = txt_text(info, "device_id");
  std::string device_name = txt_text(info, "device_name");
  if (device_id == own_device_id) return std::nullopt;
  if (info.addresses.empty()) return std::nullopt;
  Device device;
  device.id = device_id;
  // Shown in menus and questions, and kept in the registry: its format characters written out.
  device.name = escape_format_characters(device_name);
  device.host = info.addresses.front();
  device.port = info.port;
  device.is_online = true;
  return device;
}

}  // namespace lumvex
