#pragma once
// Discovery for the test peer: runs DeviceDiscovery (advertising, browsing, health
// monitor) for the HOME's config and prints one line per hook call, so that tests can
// watch what a running device hears:
//   new_device {device as JSON}
//   device_status {id} true|false
#include <chrono>
#include <memory>

#include "core/config.h"
#include "core/discovery.h"
#include "core/network_loop.h"

namespace lumvex {

// Creates the discovery with printing hooks, runs its start() on `loop` (as the program
// does once its server listens), waits for that, and prints "discovery started". Call it
// from any thread but the loop's own. The caller keeps the result and calls stop() on it
// before exiting.
std::unique_ptr<DeviceDiscovery> start_printing_discovery(
    ConfigManager& config, NetworkLoop& loop,
    std::chrono::milliseconds health_interval = std::chrono::seconds(HEALTH_CHECK_INTERVAL));

// Parses "--health-interval SECONDS" (fractional) from argv[first..]; the default otherwise.
std::chrono::milliseconds health_interval_option(int argc, char** argv, int first);

}  // namespace lumvex
