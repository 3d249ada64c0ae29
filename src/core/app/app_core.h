#pragma once
// AppCore: the Core behind the door. It owns the settings and device registry, the
// transfer service, discovery and the health monitor, runs all of them on the network loop,
// and turns their hooks into CoreEvents. Nothing here knows Qt.
//
// Threads: as Core says. A core given a loop it does not own is destroyed only after that
// loop has stopped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/api/core.h"
#include "core/app/pending_sends.h"
#include "core/discovery/discovery.h"
#include "core/discovery/health_monitor.h"
#include "core/transfer/subnet_scan.h"
#include "core/net/network_loop.h"
#include "core/storage/config.h"
#include "core/transfer/send_retrying.h"
#include "core/transfer/transfer.h"
#include "core/web/page_server.h"

namespace lumvex {

class AppCore final : public Core {
 public:
  // Loads the settings and the registry (ConfigManager); throws when it cannot.
  // `mdns` makes discovery's responder; by default the Avahi backend.
  explicit AppCore(NetworkLoop& loop, MdnsFactory mdns = {}, CoreOptions options = {});
  // The same, owning its loop, which it stops before anything else goes.
  explicit AppCore(std::unique_ptr<NetworkLoop> loop, MdnsFactory mdns = {},
                   CoreOptions options = {});
  ~AppCore() override;
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  // The rooms behind the door, for the core's own tests and tools.
  ConfigManager& config_manager() { return *config_; }
  TransferService& transfer_service() { return *transfer_service_; }
  NetworkLoop& loop() { return loop_; }
  TrustStore& trust() { return transfer_service_->trust(); }
  // The sends that try again; its policy may be changed before the first send.
  SendRetries& send_retries() { return *retries_; }
  // Where events go now: tests play the core through it.
  CoreEvents* events() const { return events_.load(); }

  void set_events(CoreEvents* events) override;
  void start() override;
  void shut_down() override;

  AppConfig config() const override { return config_->config(); }
  void save_config(const AppConfig& config) override { config_->save_config(config); }
  void apply_config(const AppConfig& config,
                    std::function<void(const ConfigApplied&)> then) override;
  ShareSettings sharing() const override { return config_->sharing(); }
  void save_sharing(const ShareSettings& settings) override { config_->save_sharing(settings); }
  std::string config_folder() const override { return config_->folder().string(); }
  std::vector<Device> list_devices() const override { return config_->list_devices(); }
  std::optional<Device> get_device(const std::string& device_id) const override {
    return config_->get_device(device_id);
  }
  void add_device(const Device& device) override { config_->add_device(device); }
  void update_device(const Device& device) override { config_->update_device(device); }
  void remove_device(const std::string& device_id) override;
  std::optional<std::string> heard_name(const std::string& device_id) const override;

  std::optional<DeviceTrust> find_trust(const std::string& device_id) const override;
  void confirm_pin(const std::string& device_id, const std::string& fingerprint) override;
  void forget_pin(const std::string& device_id) override;
  void mark_local_id(const std::string& device_id) override;
  Outcome set_auto_accept(const std::string& device_id, bool on) override;
  Outcome set_allow_browse(const std::string& device_id, bool on) override;
  void set_clear_allowed(const std::string& device_id, bool on) override;
  void flush_trust() override;

  std::string pairing_code() const override;
  std::string fingerprint() const override { return transfer_service_->identity().fingerprint; }
  std::vector<std::string> lan_addresses() const override;

  TransferId send_paths(const Device& device, const std::vector<std::string>& paths) override;
  void probe_batches(const Device& device,
                     std::function<void(std::optional<bool> takes_batches)> then) override;
  void cancel_transfer(TransferId id) override;
  void retry_now(TransferId id) override;
  void discard_send(TransferId id) override;
  void discard_partial(TransferId id) override;
  void list_folder(const Device& device, const std::string& path,
                   std::function<void(std::chrono::milliseconds reply_limit)> request_sent,
                   std::function<void(const Result<RemoteListing>&)> then) override;
  TransferId download(const Device& device, const std::string& remote_path) override;
  void check_status(const Device& device) override;
  void run_checks(std::function<void(const std::vector<Check>&)> then) override;
  void run_fix(FixKind kind, std::function<void(const Outcome&)> then) override;
  void probe_address(const std::string& host, int port,
                     std::function<void(const ProbeAnswer&)> then) override;
  void scan_network(std::function<void(const NetworkScan&)> then) override;
  void open_page(std::function<void(const Result<PageSession>&)> then) override;
  void close_page() override;
  void set_page_shared(const std::vector<std::string>& paths) override;
  void set_page_receiving(bool on) override;
  int page_port() const override;
  void save_page_port(int port) override;
  void pair_device(const Device& device,
                   std::function<void(const std::string& code, Answer answer)> on_code,
                   std::function<void(const Outcome&)> then) override;

  // What a network scan asks and how long it may take. Change it before the first scan.
  // Only the program's core (make_core) asks this computer's real networks; any other
  // asks nothing until told where, so that no test scans the machine's LAN by mistake.
  struct ScanSettings {
    std::function<ScanTargets()> targets;  // empty: nothing to ask
    int port = 0;                          // 0: this device's own port
    int max_parallel = SCAN_MAX_PARALLEL;
    std::chrono::milliseconds time_limit = SCAN_TIME_LIMIT;
  };
  ScanSettings& scan_settings() { return scan_settings_; }

  // Asks the device which extensions it speaks; `then` runs on the loop with the answer, or
  // nothing when the device could not be reached.
  void probe_features(const Device& device, std::function<void(std::optional<Features>)> then);

 private:
  void _wire_services();
  CoreEvents* _events() const { return events_.load(); }
  asio::awaitable<void> _start();
  // Starts the server on the settings' port, then discovery and the health monitor. The
  // words of the failure when the server cannot listen; `report` tells the desktop side.
  asio::awaitable<std::optional<std::string>> _serve(bool report);
  asio::awaitable<void> _apply_config(AppConfig config,
                                      std::function<void(const ConfigApplied&)> then);
  asio::awaitable<void> _send_paths(Device device, std::vector<std::string> paths, TransferId id,
                                    int first_attempt = 1);
  // The sends waiting for a try, kept in PENDING_SENDS_FILE (a core with a server only).
  // Loop only, but for the loading before the loop sees the core.
  void _load_pending();
  void _save_pending();
  // `waiting` is a send about to wait for its next try.
  void _note_waiting(const TransferRecord& waiting);
  void _forget_pending(TransferId id);
  asio::awaitable<void> _probe_features(Device device,
                                        std::function<void(std::optional<Features>)> then);
  asio::awaitable<void> _check_status(Device device);
  asio::awaitable<void> _run_checks(std::function<void(const std::vector<Check>&)> then);
  // The checks that block, on a worker.
  std::vector<Check> _system_checks() const;
  asio::awaitable<void> _run_fix(FixKind kind, int port, std::function<void(const Outcome&)> then);
  asio::awaitable<void> _probe_address(std::string host, int port,
                                       std::function<void(const ProbeAnswer&)> then);
  // Loop only: joins the running scan, or starts one.
  void _begin_scan(std::function<void(const NetworkScan&)> then);
  asio::awaitable<void> _scan();
  asio::awaitable<void> _scan_answered(ScanAnswer answer,
                                       std::shared_ptr<std::set<std::string>> found);
  asio::awaitable<void> _list_folder(Device device, std::string path,
                                     std::function<void(std::chrono::milliseconds)> request_sent,
                                     std::function<void(const Result<RemoteListing>&)> then);
  asio::awaitable<void> _download(Device device, std::string remote_path, TransferId id);
  asio::awaitable<void> _pair_device(Device device,
                                     std::function<void(const std::string&, Answer)> on_code,
                                     std::function<void(const Outcome&)> then);
  void _notify(const std::string& title, const std::string& message);

  std::unique_ptr<NetworkLoop> owned_loop_;  // stopped and gone before the rest
  NetworkLoop& loop_;
  const CoreOptions options_;
  std::atomic<CoreEvents*> events_{nullptr};
  mutable std::mutex heard_mutex_;
  std::map<std::string, std::string> heard_names_;  // by device id
  std::unique_ptr<ConfigManager> config_;
  std::unique_ptr<TransferService> transfer_service_;
  std::unique_ptr<DeviceDiscovery> discovery_;
  MdnsFactory mdns_probe_;  // a responder made and closed again shows whether the daemon runs
  std::unique_ptr<HealthMonitor> health_;
  std::unique_ptr<PageServer> page_server_;
  std::unique_ptr<SendRetries> retries_;
  // Loop only: start() has run there, and the server listens since.
  bool starting_done_ = false;
  bool serving_ = false;
  ScanSettings scan_settings_;
  // The scan running and who waits for its end; whether mDNS failing started one. Loop only.
  bool scanning_ = false;
  bool scanned_for_mdns_ = false;
  std::vector<std::function<void(const NetworkScan&)>> scan_waiting_;

  // What a send of this run was given, while it runs: the device and paths a pending entry
  // needs. Loop only.
  struct Sending {
    Device device;
    std::vector<std::string> paths;
  };
  std::map<TransferId, Sending> sending_;
  std::map<TransferId, PendingSend> pending_;  // waiting for a try, or restored
  std::set<TransferId> restored_;              // restored, not started again yet
  // The file is written off the loop, the latest state last whatever order the writers run.
  struct PendingFile {
    std::mutex mutex;
    std::uint64_t written = 0;
  };
  std::shared_ptr<PendingFile> pending_file_ = std::make_shared<PendingFile>();
  std::uint64_t pending_version_ = 0;
};

}  // namespace lumvex
