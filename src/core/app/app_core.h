#pragma once
// AppCore: the program's working half. It owns the settings and device registry, the
// transfer service, discovery and the health monitor, and runs all of them on the network
// loop. The desktop side holds one AppCore: it calls the operations below from its own
// thread and hears back only through the hooks, which all fire on the network loop (the
// tray turns each into a queued signal). Nothing here knows Qt.
//
// Threads: construction, start(), shut_down() and the operations from one owner thread
// that is not the loop (the GUI thread in the program); hooks on the loop. The object
// lives until the process ends; tests destroy it only after their loop has stopped.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/storage/config.h"
#include "core/discovery/discovery.h"
#include "core/discovery/health_monitor.h"
#include "core/net/network_loop.h"
#include "core/transfer/transfer.h"

namespace lumvex {

class AppCore {
 public:
  // Loads the settings and the registry (ConfigManager); throws when it cannot.
  // `mdns` makes discovery's responder; by default the Avahi backend.
  explicit AppCore(NetworkLoop& loop, MdnsFactory mdns = {});
  ~AppCore();
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  ConfigManager& config() { return *config_; }
  TransferService& transfer_service() { return *transfer_service_; }
  NetworkLoop& loop() { return loop_; }
  // Any thread.
  std::string pairing_code() const { return discovery_->pairing_code(); }
  // This installation's certificate fingerprint (64 lowercase hex); any thread.
  const std::string& fingerprint() const { return transfer_service_->identity().fingerprint; }

  // ---- hooks: set before start(); called on the network loop ----
  std::function<void(const Sender& sender, const FileInfo& file, Answer answer)>
      on_transfer_request;
  std::function<void(const Sender& sender, const BatchQuestion& batch, Answer answer)>
      on_batch_request;
  std::function<void(const Sender& peer, Answer answer)> on_browse_request;
  // Every send, receive, download and served download, on each change (TransferService).
  std::function<void(const TransferRecord&)> on_transfer_update;
  // A device heard for the first time in this run, not enrolled.
  std::function<void(const Device&)> on_new_device;
  // An enrolled device's record changed (state, address or name), from discovery, the
  // health monitor or a status check; the registry already has it.
  std::function<void(const std::string& device_id, bool online)> on_device_status;
  // The transfer server listens on `port`.
  std::function<void(int port)> on_listening;
  // The transfer server could not listen on `port`; `in_use` when another program holds it.
  std::function<void(int port, bool in_use, const std::string& reason)> on_listen_failed;
  // Something the user should read: a title and a message.
  std::function<void(const std::string& title, const std::string& message)> on_notification;
  // A device whose identity changed: refused when it connected here (TransferService), or
  // found by a status check.
  std::function<void(const Device& peer)> on_identity_refused;
  // Another device asks to pair, and how that ended (TransferService).
  std::function<void(const Device& peer, const std::string& code, Answer answer)> on_pair_request;
  std::function<void(const Device& peer, const Outcome& outcome)> on_pair_finished;
  // A send would go unencrypted to a device never seen encrypted: yes sends it
  // (TransferService::on_unencrypted_send). Unset: sent without asking.
  std::function<void(const Device& device, Answer answer)> on_unencrypted_send;

  // ---- operations; each runs as a named task on the loop ----
  // The server first; discovery and the health monitor once it listens. When it cannot
  // listen, nothing is advertised or watched, and outgoing operations still work.
  void start();
  // Withdraws the advertisement and ends the health monitor, waiting a moment for the
  // withdrawal to go out. Transfers are not waited for.
  void shut_down();
  // Sends a file; its record tells how it goes (on_transfer_update). Returns its id.
  TransferId send_file(const Device& device, const std::string& path);
  // Sends files and folders as one transfer (TransferService::send_paths_to_device).
  TransferId send_paths(const Device& device, const std::vector<std::string>& paths);
  // The same, for a window that follows this one send: `progress` as data moves, `offered`
  // once the receiver is deciding, and `then` once with how it ended; all on the loop.
  TransferId send_paths(const Device& device, const std::vector<std::string>& paths,
                        ProgressCallback progress, OfferSentCallback offered,
                        std::function<void(const Outcome&)> then);
  // Asks the device which extensions it speaks; `then` runs on the loop with the answer, or
  // nothing when the device could not be reached.
  void probe_features(const Device& device, std::function<void(std::optional<Features>)> then);
  // Stops a running transfer; nothing happens when it already ended.
  void cancel_transfer(TransferId id);
  // Lists a folder of the device ("" for where it starts). `request_sent` once the request
  // is out, with how long the answer may take (its user may be asked first); `then` once,
  // with the listing or why there is none. Both on the loop.
  void list_folder(const Device& device, const std::string& path,
                   std::function<void(std::chrono::milliseconds reply_limit)> request_sent,
                   std::function<void(const Result<RemoteListing>&)> then);
  // Downloads a file of the device into the downloads folder: `progress` as it moves, then
  // `then` once, with its id and where it was saved or why not (on the loop). Returns the
  // id, for cancel_transfer; its record tells how it goes too (on_transfer_update).
  TransferId download(const Device& device, const std::string& remote_path,
                      ProgressCallback progress,
                      std::function<void(TransferId id, const Result<std::string>& saved)> then);
  // Takes the device out of the registry; discovery forgets having met it, so that its
  // next advertisement offers it again. Throws when the registry cannot be saved.
  void remove_device(const std::string& device_id);
  // Probes a device as the user asked, stores the result and reports it.
  void check_status(const Device& device);
  // Pairs with the device (TransferService::pair_with_device): `on_code` and `then` run on
  // the loop, `then` once with how it ended.
  void pair_device(const Device& device,
                   std::function<void(const std::string& code, Answer answer)> on_code,
                   std::function<void(const Outcome&)> then);

  // What an enrolled device last called itself on the network in this run, when that is
  // not the name it is enrolled under; any thread.
  std::optional<std::string> heard_name(const std::string& device_id) const;

  // ---- identities of other lumvex devices; any thread ----
  // Pins, whether the last contact was encrypted, and per-device choices (trust.json).
  TrustStore& trust() { return transfer_service_->trust(); }

 private:
  asio::awaitable<void> _start();
  asio::awaitable<void> _send_paths(Device device, std::vector<std::string> paths, TransferId id,
                                    ProgressCallback progress = {}, OfferSentCallback offered = {},
                                    std::function<void(const Outcome&)> then = {});
  asio::awaitable<void> _probe_features(Device device,
                                        std::function<void(std::optional<Features>)> then);
  asio::awaitable<void> _check_status(Device device);
  asio::awaitable<void> _list_folder(Device device, std::string path,
                                     std::function<void(std::chrono::milliseconds)> request_sent,
                                     std::function<void(const Result<RemoteListing>&)> then);
  asio::awaitable<void> _download(
      Device device, std::string remote_path, ProgressCallback progress,
      std::function<void(TransferId id, const Result<std::string>& saved)> then, TransferId id);
  asio::awaitable<void> _pair_device(Device device,
                                     std::function<void(const std::string&, Answer)> on_code,
                                     std::function<void(const Outcome&)> then);
  void _notify(const std::string& title, const std::string& message);

  NetworkLoop& loop_;
  mutable std::mutex heard_mutex_;
  std::map<std::string, std::string> heard_names_;  // by device id
  std::unique_ptr<ConfigManager> config_;
  std::unique_ptr<TransferService> transfer_service_;
  std::unique_ptr<DeviceDiscovery> discovery_;
  std::unique_ptr<HealthMonitor> health_;
};

}  // namespace lumvex
