#pragma once
// The mDNS/DNS-SD facility, as an interface of ours; mdns_avahi.* is the backend.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumvex {

struct MdnsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ServiceInfo {
  std::string type;                    // "_lumvex._tcp.local."
  std::string name;                    // full instance name "{device name}._lumvex._tcp.local."
  std::vector<std::string> addresses;  // IPv4, dotted text
  int port = 0;
  // TXT properties in the order they are announced (key, value bytes)
  std::vector<std::pair<std::string, std::string>> properties;
  // TXT keys heard without any "=value" part; they are not in `properties`.
  std::vector<std::string> keys_without_value;
};

// Browse notifications arrive on the facility's own thread. A service is reported once the
// facility has resolved it, with what it resolved; a listener copies that and hands it to
// its own thread, touching nothing else on the facility's.
class MdnsListener {
 public:
  virtual ~MdnsListener() = default;
  virtual void service_added(const ServiceInfo& info) = 0;
  // The data of a service already reported changed (new address, TXT record).
  virtual void service_updated(const ServiceInfo& info) = 0;
  virtual void service_removed(const std::string& type, const std::string& name) = 0;
};

class MdnsFacility {
 public:
  virtual ~MdnsFacility() = default;
  virtual void register_service(const ServiceInfo& info) = 0;  // throws MdnsError
  virtual void unregister_service(const ServiceInfo& info) = 0;
  virtual void browse(const std::string& type, MdnsListener* listener) = 0;  // throws MdnsError
  // Blocks for at most the facility's resolve time; nothing when it does not resolve.
  // `properties` of the result maps key bytes to value bytes.
  virtual std::optional<ServiceInfo> resolve(const std::string& type, const std::string& name) = 0;
  virtual void close() = 0;

  // Called at most once, on the facility's thread, when the responder fails while
  // running (the daemon went away, a registration was refused later on). The facility
  // then stays quiet until it is closed.
  std::function<void(const std::string& error)> on_failure;
};

// Creates a responder; throws MdnsError (e.g. "Daemon not running").
using MdnsFactory = std::function<std::unique_ptr<MdnsFacility>()>;

std::unique_ptr<MdnsFacility> make_avahi_facility();

}  // namespace lumvex
