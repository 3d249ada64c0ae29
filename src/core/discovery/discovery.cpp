#include "core/discovery/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>

#include "core/api/address.h"
#include "core/api/console.h"
#include "core/api/threads.h"
#include "core/discovery/advertisement.h"
#include "core/discovery/health_monitor.h"
#include "core/net/network_loop.h"
#include "core/support/asio.h"
#include "core/support/crypto.h"
#include "core/support/file_handles.h"
#include "core/support/timestamp.h"

namespace lumvex {
namespace {

// Any stable public address will do: connecting a UDP socket sends nothing, it only
// makes the kernel pick the outgoing route and with it our local address.
constexpr const char* ROUTE_PROBE_ADDRESS = "8.8.8.8";
constexpr int ROUTE_PROBE_PORT = 80;

}  // namespace

std::string compute_pairing_code(const std::string& device_id, const std::string& ip, int port) {
  std::string hex = sha256_hex(device_id + ":" + ip + ":" + std::to_string(port)).substr(0, 8);
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex.substr(0, 4) + "-" + hex.substr(4, 4);
}

DeviceDiscovery::DeviceDiscovery(ConfigManager& config_, asio::any_io_executor loop,
                                 MdnsFactory facility_factory)
    : config(config_),
      loop_(std::move(loop)),
      factory_(facility_factory ? std::move(facility_factory) : MdnsFactory(&make_avahi_facility)) {
}

DeviceDiscovery::~DeviceDiscovery() {
  // Closing joins the facility's thread, so no notification reaches a destroyed object.
  *listening_ = false;
  if (responder_) {
    try {
      responder_->close();
    } catch (...) {
    }
  }
}

std::string DeviceDiscovery::_get_local_ip() {
  // No route toward the Internet (a LAN without a gateway): the first LAN address is still
  // what the other computers reach; advertising loopback would hide this device from them.
  auto fallback = [] {
    auto lan = lan_addresses();
    return lan.empty() ? std::string("127.0.0.1") : lan.front();
  };
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fallback();
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(ROUTE_PROBE_PORT);
  ::inet_pton(AF_INET, ROUTE_PROBE_ADDRESS, &remote.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
    return fallback();
  sockaddr_in local{};
  socklen_t len = sizeof local;
  char text[INET_ADDRSTRLEN];
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      !::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
    return fallback();
  return text;
}

std::string DeviceDiscovery::pairing_code() const {
  AppConfig cfg = config.config();
  return compute_pairing_code(cfg.device_id, _get_local_ip(), cfg.port);
}

void DeviceDiscovery::start() {
  assert_in_loop();
  if (started_) return;
  started_ = true;
  *listening_ = true;
  try {
    responder_ = factory_();
    // The facility's thread only hands the failure to the loop.
    responder_->on_failure = [this, listening = listening_](const std::string& error) {
      asio::post(loop_, [this, listening, error] {
        if (*listening) _unavailable(error);
      });
    };
    service_info_ = _service_record();
    responder_->register_service(*service_info_);
    responder_->browse(SERVICE_TYPE, this);
  } catch (const std::exception& e) {
    _unavailable(e.what());
  }
  for (const auto& d : config.list_devices()) seen_ids_.insert(d.id);
}

ServiceInfo DeviceDiscovery::_service_record() const {
  AppConfig cfg = config.config();
  ServiceInfo info;
  info.type = SERVICE_TYPE;
  info.name = cfg.device_name + "." + SERVICE_TYPE;
  info.addresses = {_get_local_ip()};
  info.port = cfg.port;
  info.properties = {{"device_id", cfg.device_id},
                     {"device_name", cfg.device_name},
                     {"pairing_code", pairing_code()}};
  // Devices that only speak the base protocol ignore keys they do not know.
  if (advertise_tls) info.properties.emplace_back(TLS_TXT_KEY, "1");
  return info;
}

void DeviceDiscovery::readvertise() {
  assert_in_loop();
  if (!started_ || stopped_ || mdns_failed_ || !responder_ || !service_info_) return;
  const AppConfig cfg = config.config();
  if (service_info_->name == cfg.device_name + "." + SERVICE_TYPE &&
      service_info_->port == cfg.port)
    return;
  try {
    responder_->unregister_service(*service_info_);
  } catch (...) {
    // Gone with the responder's state; the new record replaces it all the same.
  }
  // The address and the pairing code are taken afresh with the rest, as at start.
  service_info_ = _service_record();
  try {
    responder_->register_service(*service_info_);
  } catch (const std::exception& e) {
    _unavailable(e.what());
  }
}

void DeviceDiscovery::_unavailable(const std::string& error) {
  assert_in_loop();
  mdns_failed_ = true;
  console_line("mDNS discovery unavailable: " + error);
  if (on_unavailable) on_unavailable(error);
}

void DeviceDiscovery::stop() {
  assert_in_loop();
  stopped_ = true;
  *listening_ = false;
  if (!responder_) return;
  try {
    if (service_info_) responder_->unregister_service(*service_info_);
  } catch (...) {
  }
  try {
    responder_->close();
  } catch (...) {
  }
}

void DeviceDiscovery::service_added(const ServiceInfo& info) {
  _post_heard(info);
}

void DeviceDiscovery::service_updated(const ServiceInfo& info) {
  _post_heard(info);
}

void DeviceDiscovery::forget_seen(const std::string& device_id) {
  assert_in_loop();
  seen_ids_.erase(device_id);
}

// A departure says nothing: the health monitor marks the device offline on its next pass.
void DeviceDiscovery::service_removed(const std::string&, const std::string&) {}

void DeviceDiscovery::_post_heard(const ServiceInfo& info) {
  asio::post(loop_, [this, listening = listening_, info] {
    if (!*listening) return;
    // One bad advertisement, or a registry that fails to save, must not end the
    // notifications for everyone else; the error is printed with its reason.
    asio::co_spawn(loop_, _service_heard(info), [](std::exception_ptr error) {
      if (error) report_task_error("discovery", error);
    });
  });
}

asio::awaitable<void> DeviceDiscovery::_service_heard(ServiceInfo info) {
  assert_in_loop();
  std::optional<Device> heard;
  try {
    heard = device_from_advertisement(info, config.config().device_id);
  } catch (const BadAdvertisement&) {
    co_return;
  }
  if (!heard) co_return;
  bool encrypts = false;
  try {
    encrypts = txt_text(info, TLS_TXT_KEY) == "1";
  } catch (const BadAdvertisement&) {
  }
  auto heard_here = device_heard(std::move(*heard), encrypts);
  co_await std::move(heard_here);
}

asio::awaitable<void> DeviceDiscovery::device_heard(Device device, bool encrypts) {
  assert_in_loop();
  if (device.id == config.config().device_id) co_return;  // ourselves, by another way in
  device.last_seen = local_timestamp();

  if (auto enrolled = config.get_device(device.id)) {
    if (on_name_heard) on_name_heard(device.id, device.name);
    if (encrypts && on_encryption_heard) on_encryption_heard(device.id);
    // The name is the user's: an advertisement never renames an enrolled device. The port
    // follows the device's own advertisement, or every send would knock on a closed door;
    // a pinned device still has to show its pin at the new port before anything moves.
    const bool moved = device.port > 0 && enrolled->port != device.port;
    if (enrolled->host == device.host && enrolled->is_online && !moved) co_return;
    enrolled->host = device.host;
    if (moved) enrolled->port = device.port;
    enrolled->is_online = true;
    enrolled->last_seen = device.last_seen;
    if (co_await store_device_change(config, *enrolled) && on_device_status)
      on_device_status(enrolled->id, true);
    co_return;
  }
  if (!seen_ids_.insert(device.id).second) co_return;
  if (on_new_device)
    on_new_device(device);
  else if (on_device_found)
    on_device_found(device);
}

}  // namespace lumvex
