/*
 * Starts discovery and the health monitor and turns their hook calls into console lines. The hooks
 * are set before either one starts, so the first call is printed too. Starting and stopping both
 * go through one helper that runs the work on the loop and blocks the caller meanwhile.
 */
#include "discovery_serve.h"

#include <future>
#include <string>

#include "core/support/json_text.h"
#include "core/api/console.h"

namespace lumvex {

namespace {

// The body may capture by reference, as the caller's frame stays until it has run. On the loop's
// own thread this wait would never end.
template <typename F>
void on_loop_and_wait(NetworkLoop& loop, F body) {
  std::promise<void> done;
  loop.post([&] {
    body();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace

std::unique_ptr<PrintingDiscovery> start_printing_discovery(
    ConfigManager& config, NetworkLoop& loop, std::chrono::milliseconds health_interval) {
  auto running = std::make_unique<PrintingDiscovery>();
  running->loop = &loop;
  running->discovery = std::make_unique<DeviceDiscovery>(config, loop.executor());
  running->health = std::make_unique<HealthMonitor>(config, loop.executor());
  running->health->interval = health_interval;
  running->discovery->on_new_device = [](const Device& device) {
    console_line("new_device " + dump_wire(to_dict(device)));
  };
  auto print_status = [](const std::string& id, bool online) {
    console_line("device_status " + id + " " + (online ? "true" : "false"));
  };
  running->discovery->on_device_status = print_status;
  running->health->on_device_status = print_status;
  on_loop_and_wait(loop, [&] {
    running->discovery->start();
    running->health->start();
  });
  console_line("discovery started");
  return running;
}

void PrintingDiscovery::stop() {
  on_loop_and_wait(*loop, [this] {
    health->stop();
    discovery->stop();
  });
}

}  // namespace lumvex
