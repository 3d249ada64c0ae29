/*
 * Starts a DeviceDiscovery on the network loop with hooks that write to stdout, and reads its
 * health interval from the command line.
 */
#include "discovery_serve.h"

#include <cstdlib>
#include <future>
#include <iostream>
#include <string>

#include "core/json_text.h"

namespace lumvex {

std::unique_ptr<DeviceDiscovery> start_printing_discovery(
    ConfigManager& config, NetworkLoop& loop, std::chrono::milliseconds health_interval) {
  auto discovery = std::make_unique<DeviceDiscovery>(config);
  discovery->health_interval = health_interval;
  discovery->on_new_device = [](const Device& device) {
    std::cout << "new_device " << dump_wire(device.to_dict()) << std::endl;
  };
  discovery->on_device_status = [](const std::string& id, bool online) {
    std::cout << "device_status " << id << " " << (online ? "true" : "false") << std::endl;
  };
  std::promise<void> started;
  // The lambda uses this frame's locals by reference, so the function must not return before it
  // has run. Waiting on the loop's own thread would block the thread that has to run it.
  loop.post([&] {
    discovery->start(&loop);
    started.set_value();
  });
  started.get_future().wait();
  std::cout << "discovery started" << std::endl;
  return discovery;
}

std::chrono::milliseconds health_interval_option(int argc, char** argv, int first) {
  // Stopping before the last argument lets a trailing flag without a value fall through to the
  // default. The first match wins; "0.25" gives 250 ms.
  for (int i = first; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--health-interval")
      return std::chrono::milliseconds(static_cast<long long>(std::atof(argv[i + 1]) * 1000));
  return std::chrono::seconds(HEALTH_CHECK_INTERVAL);
}

}  // namespace lumvex
