#pragma once
// A Core for window tests: settings, sharing and the registry are a real ConfigManager's (on
// the test's own home), identities and choices live in memory, and every operation is
// noted with what it was given and answered by nobody: the test plays the core's answer by
// calling the callbacks it kept, and the core's news through `events`. No network, no loop.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/api/core.h"
#include "core/storage/config.h"

namespace lumvex {

class FakeCore final : public Core {
 public:
  explicit FakeCore(ConfigManager& config) : config_(config) {}

  struct Send {
    Device device;
    std::vector<std::string> paths;
    TransferId id = 0;
  };
  struct Probe {
    Device device;
    std::function<void(std::optional<bool>)> then;
  };
  struct Listing {
    Device device;
    std::string path;
    std::function<void(std::chrono::milliseconds)> request_sent;
    std::function<void(const Result<RemoteListing>&)> then;
  };
  struct Download {
    Device device;
    std::string remote_path;
    TransferId id = 0;
  };
  struct Pairing {
    Device device;
    std::function<void(const std::string&, Answer)> on_code;
    std::function<void(const Outcome&)> then;
  };

  struct AddressProbe {
    std::string host;
    int port = 0;
    std::function<void(const ProbeAnswer&)> then;
  };
  struct FixRun {
    FixKind kind = FixKind::start_mdns;
    std::function<void(const Outcome&)> then;
  };

  CoreEvents* events = nullptr;
  bool started = false;
  std::vector<std::string> calls;  // the operations asked for, in order, by name
  std::vector<Send> sends;
  std::vector<Probe> probes;
  std::vector<Listing> listings;
  std::vector<Download> downloads;
  std::vector<Pairing> pairings;
  std::vector<TransferId> cancelled;
  std::vector<TransferId> retried;                     // retry_now
  std::vector<TransferId> discarded_sends;             // discard_send
  std::vector<TransferId> discarded_partials;          // discard_partial
  std::vector<Device> checked;                         // check_status
  std::vector<AppConfig> applied;                      // apply_config
  std::set<int> taken_ports;                           // what apply_config cannot take
  std::vector<std::function<void(const NetworkScan&)>> scans;  // scan_network
  std::map<std::string, DeviceTrust> trust;            // by device id
  std::vector<std::function<void(const std::vector<Check>&)>> check_runs;  // run_checks
  std::vector<FixRun> fixes;                                               // run_fix
  std::vector<AddressProbe> address_probes;                                // probe_address
  std::map<std::string, std::string> heard;            // heard_name, by device id
  std::vector<std::string> addresses{"192.168.1.20"};  // lan_addresses
  std::string code = "7D3C-0A91";  // the pairing code, in the form the real one has

  // Runs `f` on a thread of its own, as the core runs callbacks and events on its loop, and
  // waits for it.
  static void from_loop(const std::function<void()>& f) { std::thread(f).join(); }

  void set_events(CoreEvents* e) override { events = e; }
  void start() override { started = true; }
  void shut_down() override { calls.push_back("shut_down"); }

  AppConfig config() const override { return config_.config(); }
  void save_config(const AppConfig& c) override { config_.save_config(c); }
  // As the real core: the port is taken unless `taken_ports` names it (then the stored one
  // stays, with the reason), the settings are saved, and the answer comes from the "loop".
  void apply_config(const AppConfig& c, std::function<void(const ConfigApplied&)> then) override {
    _note("apply_config");
    applied.push_back(c);
    ConfigApplied result;
    AppConfig record = c;
    if (taken_ports.count(c.port) && c.port != config().port) {
      result.port_error = "port " + std::to_string(c.port) + " is in use by another program";
      record.port = config().port;
    }
    try {
      config_.save_config(record);
    } catch (const std::exception& e) {
      result.save_error = e.what();
    }
    result.port = config().port;
    from_loop([&] { then(result); });
  }
  ShareSettings sharing() const override { return config_.sharing(); }
  void save_sharing(const ShareSettings& s) override { config_.save_sharing(s); }
  std::string config_folder() const override { return config_.folder().string(); }
  std::vector<Device> list_devices() const override { return config_.list_devices(); }
  std::optional<Device> get_device(const std::string& id) const override {
    return config_.get_device(id);
  }
  void add_device(const Device& d) override { config_.add_device(d); }
  void update_device(const Device& d) override { config_.update_device(d); }
  void remove_device(const std::string& id) override {
    calls.push_back("remove_device");
    heard.erase(id);
    config_.remove_device(id);
  }
  std::optional<std::string> heard_name(const std::string& id) const override {
    auto it = heard.find(id);
    if (it == heard.end()) return std::nullopt;
    return it->second;
  }

  // As the real store: only ids in the form of device ids have an identity, and a choice
  // needs a confirmed pin.
  std::optional<DeviceTrust> find_trust(const std::string& id) const override {
    auto it = trust.find(id);
    if (it == trust.end()) return std::nullopt;
    return it->second;
  }
  void confirm_pin(const std::string& id, const std::string& fingerprint) override {
    if (!is_device_id(id)) return;
    DeviceTrust& t = trust[id];
    if (t.pin != fingerprint) t.auto_accept = t.allow_browse = false;
    t.pin = fingerprint;
    t.confirmed = t.speaks_tls = true;
    t.identity_changed = false;
  }
  void forget_pin(const std::string& id) override { trust.erase(id); }
  void mark_local_id(const std::string& id) override {
    if (is_device_id(id)) trust[id].local_id = true;
  }
  Outcome set_auto_accept(const std::string& id, bool on) override {
    return _choose(id, &DeviceTrust::auto_accept, on);
  }
  Outcome set_allow_browse(const std::string& id, bool on) override {
    return _choose(id, &DeviceTrust::allow_browse, on);
  }
  void set_clear_allowed(const std::string& id, bool on) override {
    if (!is_device_id(id) || (!on && !trust.count(id))) return;
    trust[id].clear_allowed = on;
  }
  void flush_trust() override {}

  // What the core's store learns from a contact of the device: its certificate's
  // `fingerprint` (the first one pinned), or "" for a contact in the clear.
  void contact(const std::string& id, const std::string& fingerprint) {
    if (!is_device_id(id)) return;
    DeviceTrust& t = trust[id];
    if (t.pin.empty()) t.pin = fingerprint;
    t.encrypted = !fingerprint.empty();
    if (t.encrypted) t.speaks_tls = true;
    t.identity_changed = false;
  }
  // And from one that showed another identity than the pinned one.
  void refusal(const std::string& id) {
    auto it = trust.find(id);
    if (it != trust.end() && !it->second.pin.empty()) it->second.identity_changed = true;
  }

  std::string pairing_code() const override { return code; }
  std::string fingerprint() const override { return std::string(64, 'a'); }
  std::vector<std::string> lan_addresses() const override { return addresses; }

  TransferId send_paths(const Device& device, const std::vector<std::string>& paths) override {
    const TransferId id = _note("send_paths");
    sends.push_back({device, paths, id});
    return id;
  }
  void probe_batches(const Device& device, std::function<void(std::optional<bool>)> then) override {
    _note("probe_batches");
    probes.push_back({device, std::move(then)});
  }
  void discard_partial(TransferId id) override {
    _note("discard_partial");
    discarded_partials.push_back(id);
  }
  void cancel_transfer(TransferId id) override {
    _note("cancel_transfer");
    cancelled.push_back(id);
  }
  void retry_now(TransferId id) override {
    _note("retry_now");
    retried.push_back(id);
  }
  void discard_send(TransferId id) override {
    _note("discard_send");
    discarded_sends.push_back(id);
  }
  void list_folder(const Device& device, const std::string& path,
                   std::function<void(std::chrono::milliseconds)> request_sent,
                   std::function<void(const Result<RemoteListing>&)> then) override {
    _note("list_folder");
    listings.push_back({device, path, std::move(request_sent), std::move(then)});
  }
  TransferId download(const Device& device, const std::string& remote_path) override {
    const TransferId id = _note("download");
    downloads.push_back({device, remote_path, id});
    return id;
  }
  void check_status(const Device& device) override {
    _note("check_status");
    checked.push_back(device);
  }
  void run_checks(std::function<void(const std::vector<Check>&)> then) override {
    _note("run_checks");
    check_runs.push_back(std::move(then));
  }
  void run_fix(FixKind kind, std::function<void(const Outcome&)> then) override {
    _note("run_fix");
    fixes.push_back({kind, std::move(then)});
  }
  void probe_address(const std::string& host, int port,
                     std::function<void(const ProbeAnswer&)> then) override {
    _note("probe_address");
    address_probes.push_back({host, port, std::move(then)});
  }
  // scan_network() keeps its callback for the test to answer.
  void scan_network(std::function<void(const NetworkScan&)> then) override {
    _note("scan_network");
    scans.push_back(std::move(then));
  }
  void pair_device(const Device& device, std::function<void(const std::string&, Answer)> on_code,
                   std::function<void(const Outcome&)> then) override {
    _note("pair_device");
    pairings.push_back({device, std::move(on_code), std::move(then)});
  }
  // The page session: open_page() keeps its callback for the test to answer.
  void open_page(std::function<void(const Result<PageSession>&)> then) override {
    _note("open_page");
    page_opens.push_back(std::move(then));
  }
  void close_page() override { _note("close_page"); }
  void set_page_shared(const std::vector<std::string>& paths) override {
    _note("set_page_shared");
    page_shared = paths;
  }
  void set_page_receiving(bool on) override {
    _note("set_page_receiving");
    page_receiving = on;
  }
  // As the real one: 0 is the default, the port after the transfer port.
  int page_port() const override {
    return page_port_setting ? page_port_setting : default_page_port(config().port);
  }
  void save_page_port(int port) override {
    _note("save_page_port");
    page_port_setting = port;
  }

  std::vector<std::function<void(const Result<PageSession>&)>> page_opens;
  std::vector<std::string> page_shared;
  bool page_receiving = true;
  int page_port_setting = 0;

 private:
  TransferId _note(std::string call) {
    calls.push_back(std::move(call));
    return ++last_id_;
  }
  Outcome _choose(const std::string& id, bool DeviceTrust::*choice, bool on) {
    auto it = trust.find(id);
    if (it == trust.end() || !it->second.confirmed)
      return Outcome::because(Reason::failed, "its identity is not confirmed by pairing");
    it->second.*choice = on;
    return Outcome::success();
  }

  ConfigManager& config_;
  TransferId last_id_ = 0;
};

}  // namespace lumvex
