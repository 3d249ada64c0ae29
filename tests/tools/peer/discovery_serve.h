#pragma once
// Discovery for the test peer: runs DeviceDiscovery (advertising, browsing) and the health
// monitor for the HOME's config and prints one line per hook call, so that tests can
// watch what a running device hears:
//   new_device {device as JSON}
//   device_status {id} true|false
#include <chrono>
#include <memory>

#include "core/storage/config.h"
#include "core/discovery/discovery.h"
#include "core/discovery/health_monitor.h"
#include "core/net/network_loop.h"

namespace lumvex {

struct PrintingDiscovery {
  std::unique_ptr<DeviceDiscovery> discovery;
  std::unique_ptr<HealthMonitor> health;
  NetworkLoop* loop = nullptr;
  // Stops both on the loop and waits for that.
  void stop();
};

// Creates both with printing hooks, starts them on `loop` (as the program does once its
// server listens), waits for that, and prints "discovery started". Call it from any
// thread but the loop's own. The caller keeps the result and calls stop() before exiting.
std::unique_ptr<PrintingDiscovery> start_printing_discovery(
    ConfigManager& config, NetworkLoop& loop,
    std::chrono::milliseconds health_interval = std::chrono::seconds(HEALTH_CHECK_INTERVAL));

}  // namespace lumvex
