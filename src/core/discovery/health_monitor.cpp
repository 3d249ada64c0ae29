/*
 * Runs one coroutine on the network loop that sleeps, then probes the listed devices one after
 * another by opening and closing a TCP connection. A result that differs from the registry is
 * written through store_device_change, which hands the work to run_blocking, and only then
 * announced by on_device_status. stop() emits a cancellation that unwinds the coroutine as
 * operation_aborted.
 */
#include "core/discovery/health_monitor.h"

#include <cstdio>
#include <ctime>

#include "core/api/console.h"
#include "core/api/threads.h"
#include "core/net/async_util.h"
#include "core/net/connect.h"
#include "core/support/asio.h"
#include "core/support/errors.h"

namespace lumvex {
namespace {

asio::awaitable<void> connect_and_close(std::string host, int port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await connect_to(socket, host, port);
  // Errors go into `ec` and are dropped: a peer that hangs up first must not turn a successful
  // connect into an exception, and so into "offline".
  error_code ec;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

}  // namespace

asio::awaitable<bool> store_device_change(ConfigManager& config, Device record) {
  auto store = [&config, record]() -> bool {
    if (!config.get_device(record.id)) return false;
    try {
      config.update_device(record);
    } catch (const std::exception& e) {
      error_line("Cannot save the device registry: " + std::string(e.what()));
      if (config.on_save_failed) config.on_save_failed(e.what());
    }
    // Reached after a failed save too, so the caller still announces the new state.
    return true;
  };
  auto stored = run_blocking(std::move(store));
  co_return co_await std::move(stored);
}

// The monitor's task: its cancellation signal, touched on the loop only.
struct HealthMonitor::Task {
  asio::cancellation_signal signal;
};

HealthMonitor::HealthMonitor(ConfigManager& config, asio::any_io_executor loop)
    : config_(config), loop_(std::move(loop)) {}

HealthMonitor::~HealthMonitor() = default;

void HealthMonitor::start() {
  assert_in_loop();
  // `task_` is not cleared by stop(), so an object gets a single run.
  if (task_) return;
  task_ = std::make_shared<Task>();
  // The loop's end, by stop() or by an error, is printed by the completion handler; an
  // error in one pass never gets here (see _check_all_devices).
  asio::co_spawn(loop_, _health_check_loop(),
                 asio::bind_cancellation_slot(task_->signal.slot(), [](std::exception_ptr error) {
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const system_error& e) {
                     if (e.code() == asio::error::operation_aborted) return;  // stop()
                     error_line("Health monitor stopped: " + describe_error(e));
                   } catch (const std::exception& e) {
                     error_line("Health monitor stopped: " + std::string(e.what()));
                   }
                 }));
}

void HealthMonitor::stop() {
  assert_in_loop();
  // Spawned coroutines react only to terminal cancellation by default, which `all` includes.
  if (task_) task_->signal.emit(asio::cancellation_type::all);
}

asio::awaitable<void> HealthMonitor::_health_check_loop() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The pause counts from the end of a pass: with 30 s and two devices that each use up a 3 s
    // probe, passes start about 36 s apart.
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    co_await _check_all_devices();
  }
}

asio::awaitable<void> HealthMonitor::_check_all_devices() {
  assert_in_loop();
  for (const auto& listed : config_.list_devices()) {
    // Earlier probes suspended this pass, so the listed copy may be outdated or its device
    // removed.
    auto current = config_.get_device(listed.id);
    if (!current) continue;
    bool online = co_await _ping_device(*current);
    // A probe ended by stop() reads as unreachable: leave the state as it is.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      throw system_error(asio::error::operation_aborted);
    // Read again because an advertisement may have changed the host or port during the probe;
    // storing `current` would undo that.
    auto record = config_.get_device(listed.id);
    if (!record || record->is_online == online) continue;
    record->is_online = online;
    // Going offline keeps the old `last_seen`, the time the device was last known to answer.
    if (online) record->last_seen = local_timestamp();
    if (!co_await store_device_change(config_, *record)) continue;
    if (on_device_status) on_device_status(record->id, online);
  }
}

asio::awaitable<bool> HealthMonitor::_ping_device(Device device, double timeout) {
  auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(timeout));
  try {
    co_await with_timeout(connect_and_close(device.host, device.port), limit);
  } catch (const std::exception&) {
    // A refused port counts as unreachable just like a silent host.
    co_return false;
  }
  co_return true;
}

}  // namespace lumvex
