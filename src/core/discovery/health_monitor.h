#pragma once
// HealthMonitor: every HEALTH_CHECK_INTERVAL it probes each enrolled device with a bare TCP
// connection and records a change of its online state in the registry. Apart from a
// user's status check, it is the only thing that marks devices offline: a device that
// leaves the network says nothing, and one enrolled by hand may never be heard by mDNS.
//
// Thread: the network loop only, from start() to stop(). The object must outlive its
// run: destroy it once stop() was called on the loop, or once the loop no longer runs.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/storage/config.h"
#include "core/support/asio.h"
#include "core/support/timestamp.h"

namespace lumvex {

constexpr int HEALTH_CHECK_INTERVAL = 30;  // seconds
// Longest a probe may take to connect before its device counts as unreachable.
constexpr double HEALTH_PROBE_TIMEOUT = 3.0;  // seconds

class HealthMonitor {
 public:
  // `loop`: the network loop's executor, where the monitor runs.
  HealthMonitor(ConfigManager& config, asio::any_io_executor loop);
  ~HealthMonitor();
  HealthMonitor(const HealthMonitor&) = delete;
  HealthMonitor& operator=(const HealthMonitor&) = delete;

  // Launches the loop of pauses and passes; the first pass comes one interval later.
  void start();
  // Ends the loop at its next pause point; harmless before start and when repeated.
  void stop();

  // Called on the loop when a device's state changed, after the change was stored.
  std::function<void(const std::string& device_id, bool online)> on_device_status;

  // Pause before each pass; tests shorten it.
  std::chrono::milliseconds interval{HEALTH_CHECK_INTERVAL * 1000};

  // The loop and one pass (exposed for tests).
  asio::awaitable<void> _health_check_loop();
  asio::awaitable<void> _check_all_devices();
  // True when a TCP connection to the device opens within `timeout` seconds.
  static asio::awaitable<bool> _ping_device(Device device, double timeout = HEALTH_PROBE_TIMEOUT);

 private:
  ConfigManager& config_;
  asio::any_io_executor loop_;
  struct Task;
  std::shared_ptr<Task> task_;
};

// Stores a changed record off the loop (the registry's save syncs the disk). A record
// removed meanwhile stays removed; a save that fails is printed and the run goes on,
// since the change is still held in memory. Returns whether the record was still there.
asio::awaitable<bool> store_device_change(ConfigManager& config, Device record);

}  // namespace lumvex
