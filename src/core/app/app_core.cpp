/*
 * Joins the network services into one core that the desktop side drives. A public call that needs
 * the network posts a task to the loop and returns at once; its coroutine works there and reports
 * through the callback it was given or through CoreEvents. The maps of sends, the scan's flags and
 * its waiting callbacks belong to the loop's thread and have no lock, while the names heard are
 * read from outside it and have a mutex. The constructors wire the hooks and read the waiting
 * sends, start() then opens the server and discovery, and shut_down() has to run while the loop
 * still does. Blocking work, such as writing settings or checking the system, goes to worker
 * threads.
 */
#include "core/app/app_core.h"

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/api/address.h"
#include "core/api/console.h"
#include "core/api/threads.h"
#include "core/diagnostics/diagnose.h"
#include "core/diagnostics/system_checks.h"
#include "core/net/async_util.h"
#include "core/storage/atomic_file.h"
#include "core/support/asio.h"
#include "core/support/errors.h"

namespace lumvex {
namespace {

// How long quitting waits for the advertisement's withdrawal to be handed to the daemon.
constexpr auto SHUTDOWN_WAIT = std::chrono::seconds(2);

}  // namespace

// Runs on a loop the caller keeps: owned_loop_ stays empty, so the destructor does not end it.
// Members are initialised in the order they are declared, not in this list's order, so discovery_,
// which is given `mdns`, must be declared before mdns_probe_, which moves it away. An empty
// factory makes the probe use Avahi.
AppCore::AppCore(NetworkLoop& loop, MdnsFactory mdns, CoreOptions options)
    : loop_(loop),
      options_(options),
      config_(std::make_unique<ConfigManager>()),
      transfer_service_(std::make_unique<TransferService>(*config_)),
      discovery_(std::make_unique<DeviceDiscovery>(*config_, loop.executor(), mdns)),
      mdns_probe_(mdns ? std::move(mdns) : MdnsFactory(&make_avahi_facility)),
      health_(std::make_unique<HealthMonitor>(*config_, loop.executor())),
      page_server_(std::make_unique<PageServer>(loop.executor(), *config_)),
      retries_(std::make_unique<SendRetries>(*transfer_service_)) {
  _wire_services();
  _load_pending();
}

// Takes the loop over, which must not be null. loop_ refers into owned_loop_ and the services are
// given its executor, so owned_loop_ has to be declared before loop_, and loop_ before the
// services.
AppCore::AppCore(std::unique_ptr<NetworkLoop> loop, MdnsFactory mdns, CoreOptions options)
    : owned_loop_(std::move(loop)),
      loop_(*owned_loop_),
      options_(options),
      config_(std::make_unique<ConfigManager>()),
      transfer_service_(std::make_unique<TransferService>(*config_)),
      discovery_(std::make_unique<DeviceDiscovery>(*config_, loop_.executor(), mdns)),
      mdns_probe_(mdns ? std::move(mdns) : MdnsFactory(&make_avahi_facility)),
      health_(std::make_unique<HealthMonitor>(*config_, loop_.executor())),
      page_server_(std::make_unique<PageServer>(loop_.executor(), *config_)),
      retries_(std::make_unique<SendRetries>(*transfer_service_)) {
  _wire_services();
  _load_pending();
}

// The loop's thread ends, and what it still held goes with it, before the services it ran.
AppCore::~AppCore() {
  owned_loop_.reset();
}

// `events` may be null, which turns the reports off, since the hooks test the pointer each time
// they fire. The object stays the caller's and must outlive its use here.
void AppCore::set_events(CoreEvents* events) {
  assert_off_loop();
  events_.store(events);
}

// Runs in the constructors, before start() gives the services any work. The hooks capture `this`,
// so none may fire once the AppCore is gone. Where nobody listens, the Answer is dropped with the
// hook's arguments, which counts as "no"; the unencrypted send is the exception and answers for
// itself.
void AppCore::_wire_services() {
  page_server_->on_upload_request = [this](const BrowserVisitor& v, const BatchQuestion& b,
                                           Answer a) {
    if (CoreEvents* events = _events()) events->browser_upload_request(v, b, std::move(a));
  };
  page_server_->on_transfer_update = [this](const TransferRecord& record) {
    if (CoreEvents* events = _events()) events->transfer_update(record);
  };
  // The services' hooks lead to the events, read when they fire, so those may be set later.
  transfer_service_->on_transfer_request = [this](const Sender& d, const FileInfo& f, Answer a) {
    if (CoreEvents* events = _events()) events->transfer_request(d, f, std::move(a));
  };
  transfer_service_->on_batch_request = [this](const Sender& d, const BatchQuestion& b, Answer a) {
    if (CoreEvents* events = _events()) events->batch_request(d, b, std::move(a));
  };
  transfer_service_->on_browse_request = [this](const Sender& d, Answer a) {
    if (CoreEvents* events = _events()) events->browse_request(d, std::move(a));
  };
  transfer_service_->on_identity_refused = [this](const Device& peer) {
    if (CoreEvents* events = _events()) events->identity_refused(peer);
  };
  transfer_service_->on_pair_request = [this](const Device& peer, const std::string& code,
                                              Answer a) {
    if (CoreEvents* events = _events()) events->pair_request(peer, code, std::move(a));
  };
  transfer_service_->on_pair_finished = [this](const Device& peer, const Outcome& outcome) {
    if (CoreEvents* events = _events()) events->pair_finished(peer, outcome);
  };
  // Nobody to ask: the send goes, as it would without the question.
  transfer_service_->on_unencrypted_send = [this](const Device& device, Answer a) {
    if (CoreEvents* events = _events())
      events->unencrypted_send(device, std::move(a));
    else
      a(true);
  };
  // A send's records pass the retries first: a try that another follows is shown waiting.
  transfer_service_->on_transfer_update = [this](const TransferRecord& record) {
    retries_->pass(record);
  };
  // The way out for the records that retries_ lets through. Were the service's hook to call the
  // events directly, a try that failed would look like the end of its send.
  retries_->report = [this](const TransferRecord& record) {
    if (CoreEvents* events = _events()) events->transfer_update(record);
  };
  retries_->on_waiting = [this](const TransferRecord& waiting, std::chrono::milliseconds) {
    _note_waiting(waiting);
  };
  // The listener broke while running: the user hears it as a failed start, and hears again
  // once the server listens anew.
  transfer_service_->on_listener_failed = [this](const std::string& reason) {
    error_line("Cannot receive files: " + reason);
    // The false says that this is not the case of a port taken by another program, which _serve
    // reports with true.
    if (CoreEvents* events = _events())
      events->listen_failed(transfer_service_->listening_port(), false, reason);
  };
  transfer_service_->on_listening = [this](int port) {
    if (CoreEvents* events = _events()) events->listening(port);
  };
  discovery_->on_new_device = [this](const Device& d) {
    assert_in_loop();
    if (CoreEvents* events = _events()) events->new_device(d);
  };
  // Discovery, the monitor and status checks all report on the loop: one thread for the hook.
  auto status = [this](const std::string& id, bool online) {
    assert_in_loop();
    if (CoreEvents* events = _events()) events->device_status(id, online);
  };
  discovery_->on_device_status = status;
  health_->on_device_status = status;
  discovery_->on_name_heard = [this](const std::string& id, const std::string& name) {
    // heard_name() reads this map from other threads. The last name heard for an id replaces the
    // one before.
    std::lock_guard lock(heard_mutex_);
    heard_names_[id] = name;
  };
  discovery_->on_encryption_heard = [this](const std::string& id) {
    transfer_service_->trust().note_speaks_tls(id);
  };
  discovery_->on_unavailable = [this](const std::string& error) {
    // The devices mDNS would have shown may still be on this network: asked once instead.
    _notify("Discovery Unavailable",
            "mDNS discovery unavailable: " + error +
                ". Devices are looked for on this computer's networks once now; Scan Network "
                "in Devices looks again, and Add Device adds one by its address.");
    // One automatic scan for the life of this object, however often discovery reports itself
    // unavailable. The empty callback means nobody waits for the summary: devices found still
    // arrive through discovery. _begin_scan() must run on the loop, so this hook has to fire
    // there.
    if (!scanned_for_mdns_) {
      scanned_for_mdns_ = true;
      _begin_scan({});
    }
  };
  // Saves off the loop (worker threads) report back through the loop, as every hook does.
  config_->on_save_failed = [this](const std::string& error) {
    // The text is copied into the task, because the reference is good only for the length of this
    // call.
    loop_.post([this, error] {
      _notify("Devices Not Saved", "The list of devices cannot be saved: " + error +
                                       ". Changes last until lumvex quits.");
    });
  };
}

// Returns before the server listens; whether it does is told later through listening() or
// listen_failed(). With client_only set there is no server, no discovery and no monitor.
void AppCore::start() {
  assert_off_loop();
  if (options_.client_only) return;
  // Each served connection holds a descriptor or two; the soft default would let a few
  // hundred peers exhaust them.
  raise_open_file_limit();
  loop_.submit("start-up", [this] { return _start(); });
}

// Reports what was found while loading, then begins to serve. Each id in restored_ must also be in
// pending_, or at() throws: _load_pending() adds to both and _forget_pending() removes from both.
asio::awaitable<void> AppCore::_start() {
  // The sends that were waiting for a try when lumvex last quit: the user decides.
  for (const TransferId id : restored_)
    if (CoreEvents* events = _events())
      events->transfer_update(restored_record(pending_.at(id), id));
  // What went wrong with the files before anyone could be told.
  for (const ConfigManager::Problem& problem : config_->load_problems())
    _notify(problem.title, problem.message);
  if (transfer_service_->identity().replaced_damaged) {
    _notify("Identity Replaced",
            "This computer's identity was damaged and replaced; other devices will ask to pair "
            "again");
  }
  // Until this is set, _apply_config() saves a changed port but leaves the listener alone, so a
  // change of settings cannot start a second server beside this one.
  starting_done_ = true;
  auto serve = _serve(true);
  (void)co_await std::move(serve);
}

namespace {

// Why the server could not listen on `port`, in the words the user reads.
std::string listen_failure(int port, const system_error& e) {
  if (e.code() == asio::error::address_in_use)
    return "port " + std::to_string(port) + " is in use by another program";
  return describe_error(e);
}

// Writes the settings off the loop; why it could not, or nothing.
asio::awaitable<std::string> save_settings(ConfigManager& config, AppConfig record) {
  // The worker catches its own exception and hands it back as text, so a failed save is a value
  // and not an error thrown into the coroutine. The settings are copied into the task; `config` is
  // held by reference and must outlive the write.
  auto write = run_blocking([&config, record]() -> std::string {
    try {
      config.save_config(record);
    } catch (const std::exception& e) {
      return describe_error(e);
    }
    return {};
  });
  co_return co_await std::move(write);
}

}  // namespace

// Gives nothing on success, or the reason in words. With `report` false the failure is left to the
// caller, which tells it as the answer to a change of settings instead of as an event.
asio::awaitable<std::optional<std::string>> AppCore::_serve(bool report) {
  // Read before the wait: the settings may change while the server starts, and the message must
  // name the port that was tried.
  const int port = config_->config().port;
  try {
    co_await transfer_service_->start_server();
  } catch (const system_error& e) {
    const std::string why = listen_failure(port, e);
    error_line("Cannot receive files: " + why);
    if (report) {
      if (CoreEvents* events = _events())
        events->listen_failed(port, e.code() == asio::error::address_in_use, describe_error(e));
    }
    // Leaves before discovery and the monitor start, so this computer does not announce itself
    // while it cannot receive. serving_ stays false, which lets a later change of port try again.
    co_return why;
  }
  serving_ = true;
  if (CoreEvents* events = _events()) events->listening(transfer_service_->listening_port());
  // Set before start(), so that discovery has the value from its beginning. Both switches must be
  // on for TLS to be announced.
  discovery_->advertise_tls = transfer_service_->extensions && transfer_service_->features.tls;
  discovery_->start();
  health_->start();
  co_return std::nullopt;
}

// Returns at once. `then` runs on the loop's thread when all is settled, and may be empty.
void AppCore::apply_config(const AppConfig& config,
                           std::function<void(const ConfigApplied&)> then) {
  assert_off_loop();
  loop_.submit("settings", [this, config, then] { return _apply_config(config, then); });
}

// Takes one of two orders for a new port. While the server listens, the listener moves first and
// the settings are saved after it. When it never listened, the settings are saved first, so that
// _serve() finds the new port in them, and they are put back if it fails. Say 6000 is wanted in
// place of 5000 but is taken: either way 5000 stays in the settings and port_error says why.
asio::awaitable<void> AppCore::_apply_config(AppConfig config,
                                             std::function<void(const ConfigApplied&)> then) {
  ConfigApplied applied;
  const int before = config_->config().port;
  // A core without a server, or one still starting, has no listener to move: the port is then
  // saved and nothing more.
  const bool port_changes = config.port != before && !options_.client_only && starting_done_;
  if (port_changes && serving_) {
    // Bound before the old one closes: a port that cannot be taken leaves all as it was.
    try {
      auto move = transfer_service_->move_listener(config.port);
      co_await std::move(move);
    } catch (const system_error& e) {
      applied.port_error = listen_failure(config.port, e);
      // Just the port goes back; the other settings in the record are still saved below.
      config.port = before;
    }
  }
  auto saved = save_settings(*config_, config);
  applied.save_error = co_await std::move(saved);
  if (port_changes && !serving_) {
    // It never listened (the port was taken at start): the new port may do.
    auto serve = _serve(false);
    if (std::optional<std::string> why = co_await std::move(serve)) {
      applied.port_error = *why;
      config.port = before;
      auto restored = save_settings(*config_, config);
      const std::string error = co_await std::move(restored);
      // The first save's error is kept if there was one; the error of putting the port back must
      // not hide it.
      if (applied.save_error.empty()) applied.save_error = error;
    }
  }
  // Read back from the manager and not from the request, so the caller learns which port holds
  // after a refusal.
  applied.port = config_->config().port;
  discovery_->readvertise();
  if (then) then(applied);
}

// Blocks the caller, for two seconds at most. A stopped loop would not run the task, and the wait
// would just use up its time.
void AppCore::shut_down() {
  assert_off_loop();
  if (loop_.stopped()) return;
  // Shared with the task: if the wait runs out first, this function returns and the task still
  // needs a live promise to set.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  loop_.post([this, done] {
    page_server_->close();
    health_->stop();
    discovery_->stop();
    done->set_value();
  });
  finished.wait_for(SHUTDOWN_WAIT);
}

// The id is made here and not on the loop, so the caller can match records to the send, or cancel
// it, from the moment this returns.
TransferId AppCore::send_paths(const Device& device, const std::vector<std::string>& paths) {
  assert_off_loop();
  const TransferId id = TransferService::new_transfer_id();
  loop_.submit("send", [this, device, paths, id] { return _send_paths(device, paths, id); });
  return id;
}

// Runs one send with its retries to the end. The entry in sending_ gives _note_waiting() the
// device and paths, which a record does not hold in full, so it is made before the send starts and
// before `paths` is moved. The lines after the wait are reached when the series is over, well or
// badly. If lumvex quits during a wait they are not, and the saved file still lists the send.
asio::awaitable<void> AppCore::_send_paths(Device device, std::vector<std::string> paths,
                                           TransferId id, int first_attempt) {
  sending_[id] = Sending{device, paths};
  // How it went is in its record. The task in its own statement: GCC 12 destroys a temporary
  // made inside a co_await expression twice.
  auto send = retries_->send(device, std::move(paths), id, first_attempt);
  (void)co_await std::move(send);
  sending_.erase(id);
  _forget_pending(id);
}

void AppCore::_note_waiting(const TransferRecord& waiting) {
  assert_in_loop();
  auto sending = sending_.find(waiting.id);
  // Without its entry in sending_ there are no paths to save, and a client-only core keeps no file
  // of waiting sends.
  if (options_.client_only || sending == sending_.end()) return;
  // The first failure of the series stays: the receiver keeps its part for a day from then.
  auto known = pending_.find(waiting.id);
  // A send that first failed at 10:00 and again at 14:00 is saved with 10:00 both times.
  const auto first_failure =
      known != pending_.end() ? known->second.first_failure : std::chrono::system_clock::now();
  pending_[waiting.id] =
      pending_send_of(waiting, sending->second.device, sending->second.paths, first_failure);
  _save_pending();
}

// The file is written just when something was removed, so a send that succeeds at its first try
// causes no write.
void AppCore::_forget_pending(TransferId id) {
  restored_.erase(id);
  if (pending_.erase(id) > 0) _save_pending();
}

// Fills pending_ and restored_ from the file of the last run. Transfer ids are not carried over:
// each send gets a new one, under which _start() shows it. A file that cannot be opened means
// nothing is waiting.
void AppCore::_load_pending() {
  if (options_.client_only) return;
  const std::filesystem::path file = config_->folder() / PENDING_SENDS_FILE;
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bool dropped = false;
  for (PendingSend& send : parse_pending_sends(text, std::chrono::system_clock::now(), &dropped)) {
    const TransferId id = TransferService::new_transfer_id();
    pending_.emplace(id, std::move(send));
    restored_.insert(id);
  }
  // Writes the list without the entries the parser left out, so they are not met again at the next
  // start.
  if (dropped) _save_pending();
}

// Takes the text on the calling thread and writes it on a worker. The task holds copies and the
// shared file state but not `this`, so a write still queued does not reach into an AppCore that
// has gone.
void AppCore::_save_pending() {
  std::vector<PendingSend> sends;
  for (const auto& [id, send] : pending_) sends.push_back(send);
  const std::string text = sends.empty() ? std::string() : pending_sends_text(sends);
  const std::uint64_t version = ++pending_version_;
  // Off the loop, as every file is written; a later state may be written first.
  asio::post(blocking_pool(),
             [file = config_->folder() / PENDING_SENDS_FILE, text, version, state = pending_file_] {
               std::lock_guard lock(state->mutex);
               // Versions are numbered in the order of the changes, but workers may run in
               // another. With 4 and 5 queued and 5 first, `written` becomes 5 and 4 is skipped,
               // so the older list cannot replace the newer.
               if (version <= state->written) return;
               // Set before the write, with the mutex held until it ends, so two writes never
               // overlap. A write that fails is not repeated, but the next change writes the whole
               // list again.
               state->written = version;
               try {
                 // An empty list has no file at all. The error code takes the case that there was
                 // none to remove.
                 if (text.empty()) {
                   std::error_code ignored;
                   std::filesystem::remove(file, ignored);
                 } else {
                   write_file_atomically(file, text);
                 }
               } catch (const std::exception& e) {
                 error_line("Cannot save " + file.string() + ": " + describe_error(e));
               }
             });
}

void AppCore::retry_now(TransferId id) {
  assert_off_loop();
  loop_.post([this, id] {
    // A send of this run is known to retries_, which starts its next try early. One from the last
    // run has no coroutine yet and is started below. Any other id is ignored.
    if (retries_->retry_now(id) || !restored_.count(id)) return;
    // Removed from restored_ alone. A second call then cannot start the send twice, while pending_
    // keeps it in the file until _send_paths() ends.
    restored_.erase(id);
    const PendingSend& send = pending_.at(id);
    // The device as enrolled now (its address may have changed), or as the send knew it.
    Device device = send.device;
    if (std::optional<Device> enrolled = config_->get_device(device.id)) device = *enrolled;
    // The count goes on where the last run left it: a send saved after its third try starts as the
    // fourth. Device and paths are copied, since the entry in pending_ may be replaced while the
    // send runs.
    loop_.submit("send", [this, device, paths = send.paths, id, attempt = send.attempts + 1] {
      return _send_paths(device, paths, id, attempt);
    });
  });
}

// Drops a send left from the last run without a record to the events, unlike cancel_transfer(). A
// send already started again is not touched.
void AppCore::discard_send(TransferId id) {
  assert_off_loop();
  loop_.post([this, id] {
    if (restored_.count(id)) _forget_pending(id);
  });
}

void AppCore::probe_features(const Device& device,
                             std::function<void(std::optional<Features>)> then) {
  assert_off_loop();
  loop_.submit("feature probe", [this, device, then] { return _probe_features(device, then); });
}

asio::awaitable<void> AppCore::_probe_features(Device device,
                                               std::function<void(std::optional<Features>)> then) {
  auto features = co_await transfer_service_->probe_features(device);
  if (then) then(features);
}

// `on_code` is given the code to compare and the Answer to give; `then` gets the outcome once, on
// the loop's thread, and may be empty.
void AppCore::pair_device(const Device& device,
                          std::function<void(const std::string& code, Answer answer)> on_code,
                          std::function<void(const Outcome&)> then) {
  assert_off_loop();
  loop_.submit("pairing",
               [this, device, on_code, then] { return _pair_device(device, on_code, then); });
}

asio::awaitable<void> AppCore::_pair_device(Device device,
                                            std::function<void(const std::string&, Answer)> on_code,
                                            std::function<void(const Outcome&)> then) {
  const Outcome outcome = co_await transfer_service_->pair_with_device(device, on_code);
  if (then) then(outcome);
}

void AppCore::cancel_transfer(TransferId id) {
  assert_off_loop();
  // Asks each holder of transfers in turn: sends left from the last run, then the retries, the
  // transfer service and the page server. Each is asked just when those before it did not know the
  // id.
  loop_.post([this, id] {
    if (restored_.count(id)) {
      // Built before _forget_pending(), which removes the entry it is read from. No coroutine runs
      // for this send, so its final record has to be made here.
      TransferRecord record = restored_record(pending_.at(id), id);
      record.outcome = Outcome::because(Reason::cancelled_by_you);
      record.state = final_state(record.outcome);
      _forget_pending(id);
      if (CoreEvents* events = _events()) events->transfer_update(record);
      return;
    }
    // A send of the retries ends by itself and leaves the pending list as it does.
    if (retries_->cancel(id)) return;
    if (!transfer_service_->cancel(id)) page_server_->cancel(id);
  });
}

void AppCore::discard_partial(TransferId id) {
  assert_off_loop();
  loop_.post([this, id] { transfer_service_->discard_kept(id); });
}

void AppCore::list_folder(const Device& device, const std::string& path,
                          std::function<void(std::chrono::milliseconds)> request_sent,
                          std::function<void(const Result<RemoteListing>&)> then) {
  assert_off_loop();
  loop_.submit("listing", [this, device, path, request_sent, then] {
    return _list_folder(device, path, request_sent, then);
  });
}

asio::awaitable<void> AppCore::_list_folder(
    Device device, std::string path, std::function<void(std::chrono::milliseconds)> request_sent,
    std::function<void(const Result<RemoteListing>&)> then) {
  Result<RemoteListing> listing =
      co_await transfer_service_->list_remote_folder(device, path, request_sent);
  if (then) then(listing);
}

TransferId AppCore::download(const Device& device, const std::string& remote_path) {
  assert_off_loop();
  const TransferId id = TransferService::new_transfer_id();
  loop_.submit("download",
               [this, device, remote_path, id] { return _download(device, remote_path, id); });
  return id;
}

asio::awaitable<void> AppCore::_download(Device device, std::string remote_path, TransferId id) {
  // Where it was saved, or why not, is in its record (the task in its own statement, as above).
  auto fetch = transfer_service_->download_from_device(device, std::move(remote_path), {}, id);
  (void)co_await std::move(fetch);
}

// Gives the name a device announces when it differs from the enrolled one: enrolled as "Bob" and
// heard as "Bob Laptop", it gives the latter. A device that is not enrolled, was not heard, or has
// an empty or equal name gives nothing. The registry is asked before the lock is taken, so the two
// are not held together.
std::optional<std::string> AppCore::heard_name(const std::string& device_id) const {
  const std::optional<Device> enrolled = config_->get_device(device_id);
  std::lock_guard lock(heard_mutex_);
  auto it = heard_names_.find(device_id);
  if (!enrolled || it == heard_names_.end() || it->second.empty() || it->second == enrolled->name)
    return std::nullopt;
  return it->second;
}

void AppCore::remove_device(const std::string& device_id) {
  assert_off_loop();
  {
    std::lock_guard lock(heard_mutex_);
    heard_names_.erase(device_id);
  }
  // Forgotten even when the save fails: the device is gone from the registry in memory.
  loop_.post([this, device_id] { discovery_->forget_seen(device_id); });
  config_->remove_device(device_id);
}

void AppCore::check_status(const Device& device) {
  assert_off_loop();
  loop_.submit("status check", [this, device] { return _check_status(device); });
}

// Updates the stored device if its state changed, then tells the user in one of three ways: a
// changed identity, online, or the reason it did not answer.
asio::awaitable<void> AppCore::_check_status(Device device) {
  const Outcome answer = co_await transfer_service_->ping_device(device);
  const bool changed = answer.reason == Reason::identity_changed;
  // It answered, as someone else: reachable, and the user must hear about the identity.
  const bool online = answer.ok() || changed;
  // A device removed while its check was pending stays removed.
  if (std::optional<Device> stored = config_->get_device(device.id)) {
    // An unchanged state is neither saved nor reported. A changed one is reported when the store
    // says that it took it.
    if (stored->is_online != online) {
      stored->is_online = online;
      CoreEvents* events = _events();
      if (co_await store_device_change(*config_, *stored) && events)
        events->device_status(stored->id, online);
    }
  }
  if (changed) {
    if (CoreEvents* events = _events()) events->identity_refused(device);
  } else if (online)
    _notify("Status", device.name + " is online");
  else  // with its reason, as a failed send tells it: "Bob cannot be reached (connection refused)"
    _notify("Status", capitalized(describe(answer, device.name, "", false)));
}

void AppCore::scan_network(std::function<void(const NetworkScan&)> then) {
  assert_off_loop();
  loop_.post([this, then = std::move(then)]() mutable { _begin_scan(std::move(then)); });
}

// Starts a scan, or joins the one running: a second caller's callback is queued and gets the same
// summary. The flag and the queue need no lock because they are used on the loop alone.
void AppCore::_begin_scan(std::function<void(const NetworkScan&)> then) {
  assert_in_loop();
  if (then) scan_waiting_.push_back(std::move(then));
  if (scanning_) return;
  scanning_ = true;
  loop_.submit("network scan", [this] { return _scan(); });
}

// Without a function that names the targets nothing is asked, and the callers still get a summary,
// with zeros.
asio::awaitable<void> AppCore::_scan() {
  const ScanTargets targets = scan_settings_.targets ? scan_settings_.targets() : ScanTargets{};
  NetworkScan summary;
  summary.networks = targets.networks;
  summary.addresses = static_cast<int>(targets.addresses.size());
  ScanPlan plan;
  plan.addresses = targets.addresses;
  // A port above 0 in the scan's settings wins over the port this computer itself is set to.
  plan.port = scan_settings_.port > 0 ? scan_settings_.port : config_->config().port;
  plan.max_parallel = scan_settings_.max_parallel;
  plan.time_limit = scan_settings_.time_limit;
  auto found = std::make_shared<std::set<std::string>>();
  ScanTally tally;
  try {
    // Neither lambda is a coroutine: each hands over to a named one, which owns its values.
    ScanProbe probe = [this](std::string host, int port) {
      return transfer_service_->scan_probe(std::move(host), port);
    };
    ScanAnswered taken = [this, found](ScanAnswer answer) {
      return _scan_answered(std::move(answer), found);
    };
    auto run = scan_addresses(std::move(plan), std::move(probe), std::move(taken));
    tally = co_await std::move(run);
  } catch (...) {
    // Goes on after an error with an empty tally. If the exception left the coroutine here,
    // scanning_ would stay true and each later request would wait for a scan that had ended.
    report_task_error("network scan", std::current_exception());
  }
  summary.tried = tally.tried;
  summary.cut_short = tally.cut_short;
  summary.found = static_cast<int>(found->size());
  scanning_ = false;
  std::vector<std::function<void(const NetworkScan&)>> waiting;
  // Emptied before the calls, so a callback queued meanwhile belongs to the next scan, and the
  // vector walked below does not change.
  waiting.swap(scan_waiting_);
  for (auto& then : waiting) then(summary);
}

asio::awaitable<void> AppCore::_scan_answered(ScanAnswer answer,
                                              std::shared_ptr<std::set<std::string>> found) {
  // This computer can meet itself on its own networks, and an answer without an id cannot be
  // enrolled or counted.
  if (answer.device_id == config_->config().device_id || answer.device_id.empty()) co_return;
  // Whoever answers under a pinned device's id without its certificate is not that device:
  // the address the registry has for it stays.
  if (std::optional<DeviceTrust> known = transfer_service_->trust().find(answer.device_id);
      known && !known->pin.empty() && known->pin != answer.fingerprint)
    co_return;
  // Counted before discovery takes the device, so one that is already enrolled counts as found
  // too.
  found->insert(answer.device_id);
  Device device;
  device.id = answer.device_id;
  device.name = answer.device_name;
  device.host = answer.host;
  device.port = answer.port;
  device.is_online = true;
  auto heard = discovery_->device_heard(std::move(device), answer.encrypted);
  co_await std::move(heard);
}

void AppCore::_notify(const std::string& title, const std::string& message) {
  if (CoreEvents* events = _events()) events->notification(title, message);
}

// Three answers: true or false when the device told its features, and nothing when it could not be
// asked, which the caller must not read as "no".
void AppCore::probe_batches(const Device& device,
                            std::function<void(std::optional<bool> takes_batches)> then) {
  probe_features(device, [then](std::optional<Features> features) {
    if (!then) return;
    if (features)
      then(features->batch);
    else
      then(std::nullopt);
  });
}

// This and the trust calls below go straight to the store on the caller's thread, without the
// loop. The loop's hooks use the same store, so it has to bear calls from several threads.
std::optional<DeviceTrust> AppCore::find_trust(const std::string& device_id) const {
  return transfer_service_->trust().find(device_id);
}

void AppCore::confirm_pin(const std::string& device_id, const std::string& fingerprint) {
  transfer_service_->trust().confirm(device_id, fingerprint);
}

void AppCore::forget_pin(const std::string& device_id) {
  transfer_service_->trust().forget(device_id);
}

void AppCore::mark_local_id(const std::string& device_id) {
  transfer_service_->trust().mark_local_id(device_id);
}

namespace {

// What the store's answer to a per-device choice means for the one who made it.
Outcome choice_taken(bool taken) {
  if (taken) return Outcome::success();
  return Outcome::because(Reason::failed, "its identity is not confirmed by pairing");
}

}  // namespace

Outcome AppCore::set_auto_accept(const std::string& device_id, bool on) {
  return choice_taken(transfer_service_->trust().set_auto_accept(device_id, on));
}

Outcome AppCore::set_allow_browse(const std::string& device_id, bool on) {
  return choice_taken(transfer_service_->trust().set_allow_browse(device_id, on));
}

void AppCore::set_clear_allowed(const std::string& device_id, bool on) {
  transfer_service_->trust().set_clear_allowed(device_id, on);
}

void AppCore::flush_trust() {
  transfer_service_->trust().flush();
}

std::string AppCore::pairing_code() const {
  return discovery_->pairing_code();
}

void AppCore::run_checks(std::function<void(const std::vector<Check>&)> then) {
  assert_off_loop();
  loop_.submit("checks", [this, then] { return _run_checks(then); });
}

// The checks block, so they run on a worker, and the coroutine goes on with their results once
// they are done.
asio::awaitable<void> AppCore::_run_checks(std::function<void(const std::vector<Check>&)> then) {
  auto work = [this] { return _system_checks(); };
  std::vector<Check> checks = co_await run_blocking(std::move(work));
  if (then) then(checks);
}

std::vector<Check> AppCore::_system_checks() const {
  std::optional<std::string> mdns_problem;
  try {
    // Creating a responder and closing it is the whole test: if that throws, the text becomes the
    // problem shown, and otherwise mdns_problem stays empty.
    std::unique_ptr<MdnsFacility> responder = mdns_probe_();
    responder->close();
  } catch (const std::exception& error) {
    mdns_problem = describe_error(error);
  }
  const int port = config_->config().port;
  // One check that fails to look still leaves the others to show, and says why it could not.
  const auto guarded = [](CheckTopic topic, const char* title, const std::function<Check()>& look) {
    try {
      return look();
    } catch (const std::exception& error) {
      return Check{topic, CheckState::unknown, title, "Could not check: " + describe_error(error),
                   {},    std::nullopt};
    }
  };
  return {guarded(CheckTopic::mdns, "mDNS service", [&] { return mdns_check_now(mdns_problem); }),
          guarded(CheckTopic::firewall, "Firewall", [&] { return firewall_check_now(port); }),
          guarded(CheckTopic::addresses, "Addresses",
                  [] {
                    return addresses_check(interface_addresses(), DeviceDiscovery::_get_local_ip());
                  }),
          guarded(CheckTopic::vpn, "VPN", [] { return vpn_check_now(); })};
}

// The port is read now and passed along, so the fix is for the port set when the user asked.
void AppCore::run_fix(FixKind kind, std::function<void(const Outcome&)> then) {
  assert_off_loop();
  const int port = config_->config().port;
  loop_.submit("fix", [this, kind, port, then] { return _run_fix(kind, port, then); });
}

asio::awaitable<void> AppCore::_run_fix(FixKind kind, int port,
                                        std::function<void(const Outcome&)> then) {
  auto work = [kind, port] {
    // Made again from what the machine says now: the rules may have changed meanwhile.
    try {
      const std::optional<Fix> fix = current_fix(kind, port);
      // No fix to make any more means the trouble is gone, which counts as success.
      return fix ? run_fix_now(*fix) : Outcome::success();
    } catch (const std::exception& error) {
      return Outcome::because(Reason::failed, describe_error(error));
    }
  };
  Outcome outcome = co_await run_blocking(std::move(work));
  if (then) then(outcome);
}

void AppCore::probe_address(const std::string& host, int port,
                            std::function<void(const ProbeAnswer&)> then) {
  assert_off_loop();
  loop_.submit("probe", [this, host, port, then] { return _probe_address(host, port, then); });
}

asio::awaitable<void> AppCore::_probe_address(std::string host, int port,
                                              std::function<void(const ProbeAnswer&)> then) {
  // A device made up for this one greeting, with no id and no entry in the registry. The host also
  // serves as its name, so messages name the address that was typed.
  Device device;
  device.name = host;
  device.host = host;
  device.port = port;
  const Result<std::string> answered = co_await transfer_service_->greet_device(device);
  // The value is read just when there is one; a failure passes an empty string beside its outcome.
  const ProbeAnswer answer =
      probe_answer(host, port, answered.outcome(), answered ? *answered : std::string());
  if (then) then(answer);
}

std::vector<std::string> AppCore::lan_addresses() const {
  // The qualification is needed: the method hides the free function of the same name and would
  // otherwise call itself.
  return lumvex::lan_addresses();
}

// The loop runs before the core is built on it, and the core then owns it. The scan's targets are
// set here because _scan() asks no address without them; they are computed anew at each scan, so a
// network joined later is included.
std::unique_ptr<Core> make_core(CoreOptions options) {
  auto loop = std::make_unique<NetworkLoop>();
  loop->start();
  auto core = std::make_unique<AppCore>(std::move(loop), MdnsFactory{}, options);
  core->scan_settings().targets = [] { return lan_scan_targets(lumvex::lan_addresses()); };
  return core;
}

std::string installation_folder() {
  return CONFIG_DIR().string();
}

// Unanswered questions count as no; a send unencrypted goes ahead when nobody is asked.
void CoreEvents::transfer_request(const Sender&, const FileInfo&, Answer) {}
void CoreEvents::batch_request(const Sender&, const BatchQuestion&, Answer) {}
void CoreEvents::browse_request(const Sender&, Answer) {}
void CoreEvents::transfer_update(const TransferRecord&) {}
void CoreEvents::new_device(const Device&) {}
void CoreEvents::device_status(const std::string&, bool) {}
void CoreEvents::listening(int) {}
void CoreEvents::listen_failed(int, bool, const std::string&) {}
void CoreEvents::notification(const std::string&, const std::string&) {}
void CoreEvents::identity_refused(const Device&) {}
void CoreEvents::pair_request(const Device&, const std::string&, Answer) {}
void CoreEvents::pair_finished(const Device&, const Outcome&) {}
// Has to answer in so many words: an Answer that is merely dropped would count as "no" and stop
// the send.
void CoreEvents::unencrypted_send(const Device&, Answer answer) {
  answer(true);
}
void CoreEvents::browser_upload_request(const BrowserVisitor&, const BatchQuestion&, Answer) {}
void CoreEvents::page_closed(const Outcome&) {}

// The port is read before the post, since page_port() reads a file and the loop should not wait
// for that. `then` is called on success and on failure alike, without a test, so it must not be
// empty.
void AppCore::open_page(std::function<void(const Result<PageSession>&)> then) {
  assert_off_loop();
  const int port = page_port();
  loop_.post([this, port, then = std::move(then)] {
    Result<PageSession> result;
    try {
      PageSession session = page_server_->open(port);
      session.addresses = lumvex::lan_addresses();
      result = std::move(session);
    } catch (const system_error& e) {
      std::string why = e.code().message();
      // Lower case because the text follows other words: "Permission denied" becomes "permission
      // denied". The cast matters, as tolower() is undefined for a negative char.
      if (!why.empty())
        why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
      if (e.code() == asio::error::address_in_use)
        why = "port " + std::to_string(port) + " is in use by another program";
      result = Outcome::because(Reason::failed, why);
    } catch (const std::exception& e) {
      result = Outcome::because(Reason::failed, describe_error(e));
    }
    then(result);
  });
}

void AppCore::close_page() {
  assert_off_loop();
  loop_.post([this] { page_server_->close(); });
}

void AppCore::set_page_shared(const std::vector<std::string>& paths) {
  assert_off_loop();
  std::vector<std::filesystem::path> shared(paths.begin(), paths.end());
  // Marked mutable so that the list can be moved out of the task, which runs once.
  loop_.submit("page shares",
               [this, shared]() mutable { return page_server_->share(std::move(shared)); });
}

void AppCore::set_page_receiving(bool on) {
  assert_off_loop();
  loop_.post([this, on] { page_server_->set_receiving(on); });
}

namespace {

constexpr const char* PAGE_SETTINGS = "page.json";

}  // namespace

// Gives the port saved for the page, or one derived from the transfer port when the file is
// missing, is not valid JSON or holds no usable number.
int AppCore::page_port() const {
  try {
    const auto file = config_->folder() / PAGE_SETTINGS;
    std::ifstream in(file);
    if (in) {
      // With exceptions turned off, bad JSON yields a discarded value, which is no object and so
      // fails the test below.
      const auto settings = nlohmann::json::parse(in, nullptr, false);
      if (settings.is_object() && settings.contains("port") &&
          settings["port"].is_number_integer()) {
        const int port = settings["port"].get<int>();
        // 0 and 70000 are both passed over and lead to the default.
        if (port > 0 && port <= 65535) return port;
      }
    }
  } catch (const std::exception&) {
  }
  return default_page_port(config_->config().port);
}

// A port of 0 or less removes the file, so that page_port() goes back to the default. This runs on
// the caller's thread, and an error in writing is not caught here.
void AppCore::save_page_port(int port) {
  const auto file = config_->folder() / PAGE_SETTINGS;
  if (port <= 0) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return;
  }
  nlohmann::ordered_json settings = {{"port", port}};
  write_file_atomically(file, settings.dump(2));
}

}  // namespace lumvex
