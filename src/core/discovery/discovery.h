#pragma once
// DeviceDiscovery: advertises this device by mDNS/DNS-SD, hears other devices, keeps the
// registry's addresses, ports and online states current from what it hears, and computes
// the pairing code.
//
// Thread: the network loop. start(), stop(), the hooks and all state belong to it. The
// mDNS facility notifies on its own thread; those notifications only copy what they got
// and post it to the loop. Destroy the object after stop() ran on the loop, or once the
// loop no longer runs.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/discovery/mdns.h"
#include "core/storage/config.h"
#include "core/support/asio.h"

namespace lumvex {

inline constexpr const char* SERVICE_TYPE = "_lumvex._tcp.local.";
// The TXT key ("1") of a device that encrypts its connections with other lumvex devices.
inline constexpr const char* TLS_TXT_KEY = "tls";

// "XXXX-XXXX": the first 8 hex digits (upper case) of SHA-256("{id}:{ip}:{port}").
std::string compute_pairing_code(const std::string& device_id, const std::string& ip, int port);

class DeviceDiscovery : public MdnsListener {
 public:
  // `loop`: the network loop's executor. `facility_factory` makes the mDNS responder at
  // start(); by default the Avahi backend.
  DeviceDiscovery(ConfigManager& config, asio::any_io_executor loop,
                  MdnsFactory facility_factory = {});
  ~DeviceDiscovery() override;
  DeviceDiscovery(const DeviceDiscovery&) = delete;
  DeviceDiscovery& operator=(const DeviceDiscovery&) = delete;

  // Advertising and browsing; on failure one console line and neither. Once per run.
  void start();
  // Withdraws the advertisement and ends the browse; harmless before start and when repeated.
  void stop();
  // Advertises anew when the settings' device name or port differ from what is advertised:
  // the old record is withdrawn and one under the new name, with the new port, registered.
  // Nothing before start, after stop, or while mDNS is unavailable. A refused registration
  // is reported as start reports one.
  void readvertise();

  // A device the user removed: the next advertisement of it announces it again.
  void forget_seen(const std::string& device_id);

  // Any thread: computed afresh from the settings and the current route.
  std::string pairing_code() const;
  static std::string _get_local_ip();

  // Whether the advertisement says this side encrypts (set before start()).
  bool advertise_tls = true;

  // Hooks, called on the loop.
  // A device met for the first time in this run (not enrolled).
  std::function<void(const Device&)> on_new_device;
  // An enrolled device's address, port or online state changed; the registry has it.
  std::function<void(const std::string& device_id, bool online)> on_device_status;
  // Called instead of on_new_device when that hook is absent.
  std::function<void(const Device&)> on_device_found;
  // An enrolled device advertised itself under `name`, which may differ from the name it
  // is enrolled under (that one never changes here).
  std::function<void(const std::string& device_id, const std::string& name)> on_name_heard;
  // An enrolled device's advertisement says it encrypts: from now on a contact with it in
  // the clear is somebody in between, not the device.
  std::function<void(const std::string& device_id)> on_encryption_heard;
  // mDNS could not start or failed later, with the reason: nothing is advertised or heard.
  std::function<void(const std::string& error)> on_unavailable;

  ConfigManager& config;

  // MdnsListener: on the facility's thread.
  void service_added(const ServiceInfo& info) override;
  void service_updated(const ServiceInfo& info) override;
  void service_removed(const std::string& type, const std::string& name) override;

  // On the loop: what one advertisement means for the registry (exposed for tests).
  asio::awaitable<void> _service_heard(ServiceInfo info);
  // On the loop: a device heard some other way (a network scan's answer), taken as its
  // advertisement would be. `encrypts`: it says it encrypts its connections.
  asio::awaitable<void> device_heard(Device device, bool encrypts);

 private:
  void _post_heard(const ServiceInfo& info);
  // The record this device advertises, from the settings as they are now.
  ServiceInfo _service_record() const;
  void _unavailable(const std::string& error);

  asio::any_io_executor loop_;
  MdnsFactory factory_;
  std::unique_ptr<MdnsFacility> responder_;
  std::optional<ServiceInfo> service_info_;
  std::set<std::string> seen_ids_;
  bool started_ = false;
  bool stopped_ = false;
  bool mdns_failed_ = false;  // the responder could not start, or failed since
  // Shared with notifications still queued on the loop: they do nothing once it is false.
  std::shared_ptr<bool> listening_ = std::make_shared<bool>(false);
};

}  // namespace lumvex
