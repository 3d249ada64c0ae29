/*
 * Announces this device over mDNS, turns what other devices announce into callbacks, and probes
 * the configured devices over TCP to keep their online state current. start registers the service,
 * browses with this object as the listener and, given a network loop, posts the health monitor to
 * it. Notifications come in through service_added, which updates an enrolled device or reports an
 * unknown one once. stop requests the monitor's cancellation and closes the facility; the
 * destructor then waits a limited time for the monitor to end. Both paths write device state
 * through config.
 */
#include "discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "advertisement.h"
#include "async_util.h"
#include "crypto.h"
#include "connect.h"

namespace lumvex {
namespace {

// Any stable public address will do: connecting a UDP socket sends nothing, it only
// makes the kernel pick the outgoing route and with it our local address.
constexpr const char* ROUTE_PROBE_ADDRESS = "8.8.8.8";
constexpr int ROUTE_PROBE_PORT = 80;

// How long a destroyed DeviceDiscovery waits for its cancelled health monitor to let go.
constexpr auto HEALTH_STOP_WAIT = std::chrono::seconds(2);

// The probe only asks whether a TCP connection opens; no data is sent. A failed connect throws to
// the caller, while errors in closing are ignored because the answer is known by then.
asio::awaitable<void> connect_and_close(std::string host, int port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await connect_to(socket, host, port);
  std::error_code ec;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

}  // namespace

std::string local_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(when);
  // The cast truncates toward zero. Half a second before the epoch gives 0, which is later than
  // the time itself, so it steps back to -1 and leaves 500000 microseconds, never a negative
  // fraction.
  if (secs > when) secs -= seconds(1);  // floor for times before the epoch
  auto micros = duration_cast<microseconds>(when - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // A whole second gets no fraction at all, so the text comes in two lengths; 250 microseconds
  // gives ".000250".
  if (micros != 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    out += frac;
  }
  return out;
}

std::string local_timestamp() {
  return local_timestamp(std::chrono::system_clock::now());
}

// The first eight hex digits of the hash in upper case: a digest starting 3fa9c01b gives
// "3FA9-C01B". The address and port are hashed too, so the code changes when either does.
std::string compute_pairing_code(const std::string& device_id, const std::string& ip, int port) {
  std::string hex = sha256_hex(device_id + ":" + ip + ":" + std::to_string(port)).substr(0, 8);
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex.substr(0, 4) + "-" + hex.substr(4, 4);
}

// The health monitor's task: its cancellation signal lives on the network loop, and the
// flag lets a destructor on another thread wait until the coroutine has let go of us.
struct HealthTask {
  asio::cancellation_signal signal;
  std::mutex mutex;
  std::condition_variable cv;
  bool running = true;

  // The flag changes under the mutex, so the waiting destructor cannot miss it between testing the
  // flag and going to sleep.
  void finished() {
    std::lock_guard g(mutex);
    running = false;
    cv.notify_all();
  }
};

struct DeviceDiscovery::Impl {
  MdnsFactory factory;

  // Between start on the network loop and stop on the GUI thread. Never taken by the
  // notifications: stop holds it while the facility joins its notification thread.
  std::mutex mdns_mutex;
  std::unique_ptr<MdnsFacility> responder;
  bool browsing = false;
  std::optional<ServiceInfo> service_info;

  std::mutex seen_mutex;
  // Ids that are not to be reported as new: those enrolled at start and those announced since.
  // None is taken out again.
  std::set<std::string> seen_ids;

  NetworkLoop* loop = nullptr;
  // Shared with the posted handlers and the coroutine's completion, so the task lives until the
  // last of them lets go.
  std::shared_ptr<HealthTask> health_task;
};

DeviceDiscovery::DeviceDiscovery(ConfigManager& config_, MdnsFactory facility_factory)
    : config(config_), impl_(std::make_unique<Impl>()) {
  impl_->factory =
      facility_factory ? std::move(facility_factory) : MdnsFactory(&make_avahi_facility);
}

DeviceDiscovery::~DeviceDiscovery() {
  stop();
  // Copied under the mutex, so that the wait below does not hold it.
  std::shared_ptr<HealthTask> task;
  NetworkLoop* loop;
  {
    std::lock_guard g(impl_->mdns_mutex);
    task = impl_->health_task;
    loop = impl_->loop;
  }
  // Waiting on the loop's own thread would block the thread that has to carry out the
  // cancellation, and a stopped loop would never carry it out.
  if (task && loop && !loop->stopped() && !loop->in_loop_thread()) {
    std::unique_lock g(task->mutex);
    task->cv.wait_for(g, HEALTH_STOP_WAIT, [&] { return !task->running; });
  }
}

// Each failure, such as having no route, leaves the loopback address, and start then advertises
// that.
std::string DeviceDiscovery::_get_local_ip() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return "127.0.0.1";
  std::string result = "127.0.0.1";
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(ROUTE_PROBE_PORT);
  ::inet_pton(AF_INET, ROUTE_PROBE_ADDRESS, &remote.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char text[INET_ADDRSTRLEN];
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
      result = text;
  }
  ::close(fd);
  return result;
}

std::string DeviceDiscovery::pairing_code() const {
  AppConfig cfg = config.config();
  return compute_pairing_code(cfg.device_id, _get_local_ip(), cfg.port);
}

void DeviceDiscovery::start(NetworkLoop* loop) {
  {
    std::lock_guard g(impl_->mdns_mutex);
    // A failure in this block is printed and start goes on, since the health monitor works without
    // mDNS.
    try {
      impl_->responder = impl_->factory();
      // Set before registering and browsing, so that a failure reported during either is printed.
      impl_->responder->on_failure = [](const std::string& error) {
        std::cout << "mDNS discovery unavailable: " << error << std::endl;
      };
      // Registration.
      std::string ip = _get_local_ip();
      AppConfig cfg = config.config();
      ServiceInfo info;
      info.type = SERVICE_TYPE;
      info.name = cfg.device_name + "." + SERVICE_TYPE;
      info.addresses = {ip};
      info.port = cfg.port;
      info.properties = {{"device_id", cfg.device_id},
                         {"device_name", cfg.device_name},
                         {"pairing_code", pairing_code()}};
      // Stored before the registration, so that stop can still withdraw the service if a later
      // step throws.
      impl_->service_info = info;
      impl_->responder->register_service(info);
      impl_->responder->browse(SERVICE_TYPE, this);
      impl_->browsing = true;
    } catch (const std::exception& e) {
      std::cout << "mDNS discovery unavailable: " << e.what() << std::endl;
    }
  }

  {
    // Enrolled devices count as seen, so one that is removed from the configuration later is not
    // reported as new at its next announcement.
    auto devices = config.list_devices();
    std::lock_guard g(impl_->seen_mutex);
    for (const auto& d : devices) impl_->seen_ids.insert(d.id);
  }

  if (!loop) return;
  auto task = std::make_shared<HealthTask>();
  {
    std::lock_guard g(impl_->mdns_mutex);
    impl_->loop = loop;
    impl_->health_task = task;
  }
  // Posted, so the monitor begins only after start has returned.
  loop->post([this, loop, task] {
    // The bound slot is how stop's signal reaches the coroutine. The monitor has no normal return,
    // so the completion handler runs when an exception, such as the cancellation, ends it.
    asio::co_spawn(loop->context(), _health_check_loop(),
                   asio::bind_cancellation_slot(task->signal.slot(),
                                                [task](std::exception_ptr) { task->finished(); }));
  });
}

void DeviceDiscovery::stop() {
  std::lock_guard g(impl_->mdns_mutex);
  if (impl_->health_task && impl_->loop) {
    // The signal belongs to the loop's thread; hand the request over instead of emitting here.
    impl_->loop->post(
        [task = impl_->health_task] { task->signal.emit(asio::cancellation_type::all); });
  }
  // Unregistering and closing are tried separately, so a failure of the first does not prevent the
  // second. The pointer is not reset, as service_added reads it without the mutex.
  if (impl_->responder) {
    try {
      if (impl_->service_info) impl_->responder->unregister_service(*impl_->service_info);
    } catch (...) {
    }
    try {
      impl_->responder->close();
    } catch (...) {
    }
  }
}

void DeviceDiscovery::service_added(const std::string& type, const std::string& name) {
  // One bad advertisement, or a registry that fails to save, must not end the
  // notifications for everyone else.
  try {
    MdnsFacility* responder = impl_->responder.get();
    if (!responder) return;
    auto info = responder->resolve(type, name);
    if (!info) return;
    std::optional<Device> heard = device_from_advertisement(*info, config.config().device_id);
    if (!heard) return;
    Device device = std::move(*heard);
    const std::string& device_id = device.id;
    device.last_seen = local_timestamp();

    if (auto enrolled = config.get_device(device_id)) {
      // A repeated announcement from the same host changes nothing and saves nothing. A new host
      // is saved and reported as online even if the device was online already.
      if (enrolled->host == device.host && enrolled->is_online) return;
      enrolled->host = device.host;
      enrolled->is_online = true;
      enrolled->last_seen = device.last_seen;
      config.update_device(*enrolled);
      if (on_device_status) on_device_status(device_id, true);
      return;
    }
    {
      std::lock_guard g(impl_->seen_mutex);
      // insert reports false for an id already present, which ends repeats here. The lock is
      // released before the callbacks run.
      if (!impl_->seen_ids.insert(device_id).second) return;
    }
    if (on_new_device)
      on_new_device(device);
    else if (on_device_found)
      on_device_found(device);
  } catch (const BadAdvertisement&) {
  } catch (const std::exception&) {
  }
}

// An update takes the same path, which is how an enrolled device's new address gets in.
void DeviceDiscovery::service_updated(const std::string& type, const std::string& name) {
  service_added(type, name);
}

// A withdrawn advertisement changes no state; a device goes offline only when a health probe
// fails.
void DeviceDiscovery::service_removed(const std::string&, const std::string&) {}

asio::awaitable<void> DeviceDiscovery::_health_check_loop() {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    // The wait comes first, so the first round starts one full interval after the monitor does,
    // and later intervals count from the end of the round before. Cancellation during the wait
    // throws out of the loop.
    timer.expires_after(health_interval);
    co_await timer.async_wait(asio::use_awaitable);
    co_await _check_all_devices();
  }
}

asio::awaitable<void> DeviceDiscovery::_check_all_devices() {
  for (const auto& listed : config.list_devices()) {
    // Looked up again because the probes run one after another, and the list may be old by the
    // time its later entries are reached.
    auto current = config.get_device(listed.id);
    if (!current) continue;
    bool online = co_await _ping_device(*current);
    // A probe ended by stop() reads as unreachable: leave the state as it is.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      throw std::system_error(asio::error::operation_aborted);
    // Read once more after the probe: service_added may have changed the record meanwhile, and
    // saving the earlier copy would undo that. Only a change of state is saved and reported.
    auto record = config.get_device(listed.id);
    if (!record || record->is_online == online) continue;
    record->is_online = online;
    // A device that goes offline keeps its old last_seen, the last time it was known to be there.
    if (online) record->last_seen = local_timestamp();
    config.update_device(*record);
    if (on_device_status) on_device_status(record->id, online);
  }
}

// timeout is in seconds and may be a fraction: 1.5 means 1500 milliseconds. A refusal, a timeout
// and a cancellation all come back as false, so the caller must test for cancellation itself.
asio::awaitable<bool> DeviceDiscovery::_ping_device(Device device, double timeout) {
  auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(timeout));
  try {
    co_await with_timeout(connect_and_close(device.host, device.port), limit);
  } catch (const std::exception&) {
    co_return false;
  }
  co_return true;
}

}  // namespace lumvex
