#pragma once
// This installation's settings and an enrolled device, as the registry keeps them.
#include <optional>
#include <string>

namespace lumvex {

constexpr int DEFAULT_PORT = 52637;

// Version-4 UUID, canonical lowercase 8-4-4-4-12 text.
std::string uuid4();

// Only UUID-form ids (8-4-4-4-12 hex, either case) name an identity; anything else is an
// unnamed sender.
bool is_device_id(const std::string& id);

struct Device {
  std::string id;
  std::string name;
  std::string host;
  int port = DEFAULT_PORT;
  std::optional<std::string> last_seen;
  bool is_online = false;

  bool operator==(const Device&) const = default;
};

struct AppConfig {
  std::string device_id;
  std::string device_name;
  int port = DEFAULT_PORT;
  std::string downloads_dir;
  bool auto_accept = false;
  std::string encryption_key;

  bool operator==(const AppConfig&) const = default;
};

}  // namespace lumvex
