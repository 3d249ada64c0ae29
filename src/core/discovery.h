#pragma once
// DeviceDiscovery: advertises this device by mDNS/DNS-SD, hears other devices, keeps the
// registry's addresses and online states current, computes the pairing code, and runs
// the background health monitor on the network loop.
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "config.h"
#include "mdns.h"
#include "network_loop.h"

namespace lumvex {

inline constexpr const char* SERVICE_TYPE = "_lumvex._tcp.local.";
constexpr int HEALTH_CHECK_INTERVAL = 30;  // seconds

// Local time as YYYY-MM-DDTHH:MM:SS[.ffffff], the fraction left out when it is zero.
std::string local_timestamp();
std::string local_timestamp(std::chrono::system_clock::time_point when);

// "XXXX-XXXX": the first 8 hex digits (upper case) of SHA-256("{id}:{ip}:{port}").
std::string compute_pairing_code(const std::string& device_id, const std::string& ip, int port);

class DeviceDiscovery : public MdnsListener {
 public:
  // `facility_factory` makes the mDNS responder at start(); by default the Avahi backend.
  explicit DeviceDiscovery(ConfigManager& config, MdnsFactory facility_factory = {});
  ~DeviceDiscovery() override;

  // On the network loop. Without a loop no health monitor runs.
  void start(NetworkLoop* loop = nullptr);
  // From any thread; harmless before start and when repeated.
  void stop();

  std::string pairing_code() const;
  static std::string _get_local_ip();

  std::function<void(const Device&)> on_new_device;
  std::function<void(const std::string& device_id, bool online)> on_device_status;
  std::function<void(const Device&)> on_device_found;

  // Pause between health passes; tests shorten it.
  std::chrono::milliseconds health_interval{HEALTH_CHECK_INTERVAL * 1000};

  ConfigManager& config;

  // MdnsListener
  void service_added(const std::string& type, const std::string& name) override;
  void service_updated(const std::string& type, const std::string& name) override;
  void service_removed(const std::string& type, const std::string& name) override;

  // Health monitor (internal, exposed for tests)
  asio::awaitable<void> _health_check_loop();
  asio::awaitable<void> _check_all_devices();
  static asio::awaitable<bool> _ping_device(Device device, double timeout = 3.0);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumvex
