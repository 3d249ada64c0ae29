#pragma once
// A Core for window tests: settings, sharing and the registry are a real ConfigManager's (on
// the test's own home), identities and choices live in memory, and every operation is
// noted and answered by nobody, so a window test needs no network and no loop.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/api/core.h"
#include "core/storage/config.h"

namespace lumvex {

class FakeCore final : public Core {
 public:
  explicit FakeCore(ConfigManager& config) : config_(config) {}

  CoreEvents* events = nullptr;
  bool started = false;
  std::vector<std::string> calls;  // the operations asked for, in order, by name
  std::map<std::string, DeviceTrust> trust;
  std::vector<std::string> addresses{"192.168.1.20"};

  void set_events(CoreEvents* e) override { events = e; }
  void start() override { started = true; }
  void shut_down() override { calls.push_back("shut_down"); }

  AppConfig config() const override { return config_.config(); }
  void save_config(const AppConfig& c) override { config_.save_config(c); }
  ShareSettings sharing() const override { return config_.sharing(); }
  void save_sharing(const ShareSettings& s) override { config_.save_sharing(s); }
  std::string config_folder() const override { return config_.folder().string(); }
  std::vector<Device> list_devices() const override { return config_.list_devices(); }
  std::optional<Device> get_device(const std::string& id) const override {
    return config_.get_device(id);
  }
  void add_device(const Device& d) override { config_.add_device(d); }
  void update_device(const Device& d) override { config_.update_device(d); }
  void remove_device(const std::string& id) override { config_.remove_device(id); }
  std::optional<std::string> heard_name(const std::string&) const override { return {}; }

  std::optional<DeviceTrust> find_trust(const std::string& id) const override {
    auto it = trust.find(id);
    if (it == trust.end()) return std::nullopt;
    return it->second;
  }
  void confirm_pin(const std::string& id, const std::string& fingerprint) override {
    trust[id].pin = fingerprint;
    trust[id].confirmed = true;
  }
  void forget_pin(const std::string& id) override { trust.erase(id); }
  void mark_local_id(const std::string& id) override { trust[id].local_id = true; }
  bool set_auto_accept(const std::string& id, bool on) override {
    if (!trust[id].confirmed) return false;
    trust[id].auto_accept = on;
    return true;
  }
  bool set_allow_browse(const std::string& id, bool on) override {
    if (!trust[id].confirmed) return false;
    trust[id].allow_browse = on;
    return true;
  }
  void set_clear_allowed(const std::string& id, bool on) override { trust[id].clear_allowed = on; }
  void flush_trust() override {}

  std::string pairing_code() const override { return "042917"; }
  std::string fingerprint() const override { return std::string(64, 'a'); }
  std::vector<std::string> lan_addresses() const override { return addresses; }

  TransferId send_paths(const Device&, const std::vector<std::string>&) override {
    return _note("send_paths");
  }
  TransferId send_paths(const Device&, const std::vector<std::string>&, ProgressCallback,
                        OfferSentCallback, std::function<void(const Outcome&)>) override {
    return _note("send_paths");
  }
  void probe_batches(const Device&, std::function<void(std::optional<bool>)>) override {
    _note("probe_batches");
  }
  void cancel_transfer(TransferId) override { _note("cancel_transfer"); }
  void list_folder(const Device&, const std::string&,
                   std::function<void(std::chrono::milliseconds)>,
                   std::function<void(const Result<RemoteListing>&)>) override {
    _note("list_folder");
  }
  TransferId download(const Device&, const std::string&, ProgressCallback,
                      std::function<void(TransferId, const Result<std::string>&)>) override {
    return _note("download");
  }
  void check_status(const Device&) override { _note("check_status"); }
  void pair_device(const Device&, std::function<void(const std::string&, Answer)>,
                   std::function<void(const Outcome&)>) override {
    _note("pair_device");
  }

 private:
  TransferId _note(std::string call) {
    calls.push_back(std::move(call));
    return ++last_id_;
  }

  ConfigManager& config_;
  TransferId last_id_ = 0;
};

}  // namespace lumvex
