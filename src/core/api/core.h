#pragma once
// The door between the desktop program and the core. The desktop side holds one Core, made
// by make_core(); it calls the operations below from its own thread and hears back only
// through CoreEvents, whose methods all run on the core's network loop (the tray turns each
// into a queued signal). What crosses is plain values: no sockets, no wire form, no
// coroutines.
//
// Threads: make_core(), set_events(), start(), shut_down() and the operations from one
// owner thread that is not the loop (the GUI thread in the program). Methods that say "any
// thread" may be called from anywhere. Callbacks given to an operation run on the loop.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/api/browser_page.h"
#include "core/api/devices.h"
#include "core/api/diagnostics.h"
#include "core/api/file_info.h"
#include "core/api/network_scan.h"
#include "core/api/remote_listing.h"
#include "core/api/sharing.h"
#include "core/api/transfer_record.h"
#include "core/api/trust.h"
#include "core/api/values.h"

namespace lumvex {

// What the core tells the desktop side. Every method is called on the network loop and must
// not block it: hand the work to your own thread. A question (an Answer) may be answered
// later from any thread; one dropped unanswered counts as no. The defaults do nothing, which
// lets every question go unanswered, except that a send unencrypted goes ahead unasked.
class CoreEvents {
 public:
  virtual ~CoreEvents() = default;
  // Another device offers a file, or several files and folders at once.
  virtual void transfer_request(const Sender& sender, const FileInfo& file, Answer answer);
  virtual void batch_request(const Sender& sender, const BatchQuestion& batch, Answer answer);
  // Another device asks to browse this computer's shared folders.
  virtual void browse_request(const Sender& peer, Answer answer);
  // Every send, receive, download and served download, on each change, sent whole.
  virtual void transfer_update(const TransferRecord& record);
  // A device heard for the first time in this run, not enrolled.
  virtual void new_device(const Device& device);
  // An enrolled device's record changed (state, address or name); the registry has it.
  virtual void device_status(const std::string& device_id, bool online);
  // The transfer server listens on `port`, or could not (`in_use`: another program has it).
  virtual void listening(int port);
  virtual void listen_failed(int port, bool in_use, const std::string& reason);
  // Something the user should read.
  virtual void notification(const std::string& title, const std::string& message);
  // A device whose identity changed: refused when it connected here, or found by a check.
  virtual void identity_refused(const Device& peer);
  // Another device asks to pair, showing `code`; and how a pairing asked of us ended.
  virtual void pair_request(const Device& peer, const std::string& code, Answer answer);
  virtual void pair_finished(const Device& peer, const Outcome& outcome);
  // A send would go unencrypted to a device never seen encrypted: yes sends it.
  virtual void unencrypted_send(const Device& device, Answer answer);
  // A browser on the page asks, for the first time in its session, to send these files
  // here. Yes lets that browser send without asking again until the session closes.
  virtual void browser_upload_request(const BrowserVisitor& visitor, const BatchQuestion& files,
                                      Answer answer);
  // The page session ended on its own: its server could not listen, or failed.
  virtual void page_closed(const Outcome& why);
};

// How putting saved settings to work went (Core::apply_config).
struct ConfigApplied {
  // Why config.json could not be written; empty when it was. The settings hold in memory.
  std::string save_error;
  // Why the new port could not be taken ("port 40000 is in use by another program"); empty
  // when it was, or did not change. The server then stays where it listened, and the
  // settings keep that port.
  std::string port_error;
  int port = 0;  // the transfer port the settings hold now
};

class Core {
 public:
  virtual ~Core() = default;

  // Where events go; set before start() and before the first operation. Null: nowhere.
  virtual void set_events(CoreEvents* events) = 0;
  // The server first; discovery and the health monitor once it listens. When it cannot
  // listen, nothing is advertised or watched, and outgoing operations still work. A core
  // made client-only never listens, advertises or watches: start() does nothing.
  virtual void start() = 0;
  // Withdraws the advertisement and ends the health monitor, waiting a moment for the
  // withdrawal to go out. Transfers are not waited for.
  virtual void shut_down() = 0;

  // ---- settings and the registry of enrolled devices; any thread ----
  // Copies go out and whole records come back. The saves throw std::exception, whose
  // what() says why the file could not be written.
  virtual AppConfig config() const = 0;
  virtual void save_config(const AppConfig& config) = 0;
  // Saves the settings and puts them to work at once: a new device name or port is
  // advertised anew, and the server moves to a new port (transfers under way keep their
  // connections); a server that could not listen at start tries the new port. `then` once
  // it is done, on the loop. Owner thread.
  virtual void apply_config(const AppConfig& config,
                            std::function<void(const ConfigApplied&)> then) = 0;
  virtual ShareSettings sharing() const = 0;
  virtual void save_sharing(const ShareSettings& settings) = 0;
  // The folder that holds this installation's files (settings, registry, keys).
  virtual std::string config_folder() const = 0;
  virtual std::vector<Device> list_devices() const = 0;
  virtual std::optional<Device> get_device(const std::string& device_id) const = 0;
  virtual void add_device(const Device& device) = 0;
  virtual void update_device(const Device& device) = 0;
  // Takes the device out of the registry; discovery forgets having met it, so that its
  // next advertisement offers it again. Owner thread.
  virtual void remove_device(const std::string& device_id) = 0;
  // What an enrolled device last called itself on the network in this run, when that is
  // not the name it is enrolled under.
  virtual std::optional<std::string> heard_name(const std::string& device_id) const = 0;

  // ---- identities of other lumvex devices and the user's choices for them; any thread ----
  virtual std::optional<DeviceTrust> find_trust(const std::string& device_id) const = 0;
  // The user vouches for `fingerprint` (codes compared, or a pairing link).
  virtual void confirm_pin(const std::string& device_id, const std::string& fingerprint) = 0;
  virtual void forget_pin(const std::string& device_id) = 0;
  // Enrolled by hand under an id made up here, replaced at its first encrypted contact.
  virtual void mark_local_id(const std::string& device_id) = 0;
  // Each fails when the choice was refused: it needs a pin the user confirmed.
  virtual Outcome set_auto_accept(const std::string& device_id, bool on) = 0;
  virtual Outcome set_allow_browse(const std::string& device_id, bool on) = 0;
  virtual void set_clear_allowed(const std::string& device_id, bool on) = 0;
  // Waits until the choices made so far are on disk.
  virtual void flush_trust() = 0;

  // ---- this computer; any thread ----
  virtual std::string pairing_code() const = 0;
  // This installation's certificate fingerprint, 64 lowercase hex.
  virtual std::string fingerprint() const = 0;
  // Its addresses on the local networks, for others to reach it at.
  virtual std::vector<std::string> lan_addresses() const = 0;

  // ---- operations: each runs on the loop; the callbacks run there too ----
  // A transfer's progress and end reach the desktop side only as its records
  // (CoreEvents::transfer_update), under the id these operations return.
  // Sends files and folders as one transfer.
  virtual TransferId send_paths(const Device& device, const std::vector<std::string>& paths) = 0;
  // Whether the device takes several files and folders in one transfer; nothing when it
  // could not be reached.
  virtual void probe_batches(const Device& device,
                             std::function<void(std::optional<bool> takes_batches)> then) = 0;
  // A send that failed by a lost connection, a stall or an absent device tries again by
  // itself for a while (its record is `retrying` meanwhile, with `retry_at`). A core with a
  // server keeps those waiting in the config folder, and after a restart reports each as a
  // `retrying` record without `retry_at`, for the user to resume or discard.
  // Stops a running transfer, or a send waiting for its next try; nothing happens when it
  // already ended.
  virtual void cancel_transfer(TransferId id) = 0;
  // A send waiting for its next try starts it now; one restored from an earlier run starts
  // again (and goes on where the receiver stopped, when the receiver kept its data).
  virtual void retry_now(TransferId id) = 0;
  // Forgets a send restored from an earlier run that the user does not want resumed. No
  // record follows: the desktop side drops its row itself.
  virtual void discard_send(TransferId id) = 0;
  // Lets go of the data an interrupted receive keeps for its sender (kept_bytes): the hidden
  // partial file goes at once, and a later send of it starts from the beginning.
  virtual void discard_partial(TransferId id) = 0;
  // Lists a folder of the device ("" for where it starts). `request_sent` once the request
  // is out, with how long the answer may take (its user may be asked first); `then` once,
  // with the listing or why there is none.
  virtual void list_folder(const Device& device, const std::string& path,
                           std::function<void(std::chrono::milliseconds reply_limit)> request_sent,
                           std::function<void(const Result<RemoteListing>&)> then) = 0;
  // Downloads a file of the device into the downloads folder; its record says where it was
  // saved, once whole and verified, or why not.
  virtual TransferId download(const Device& device, const std::string& remote_path) = 0;
  // Probes a device as the user asked, stores the result and reports it.
  virtual void check_status(const Device& device) = 0;
  // Looks for lumvex devices on this computer's own networks without mDNS: every address
  // of each of its /24 networks is asked on this device's port, at most 64 at a time, for
  // at most 10 s in all. What answers comes as mDNS finds do, as it is found (new_device,
  // device_status); `then` once the scan ended. Asked while a scan runs, it ends with it.
  virtual void scan_network(std::function<void(const NetworkScan&)> then) = 0;
  // Pairs with the device: `on_code` when both sides show their code, `then` once with how
  // it ended.
  virtual void pair_device(const Device& device,
                           std::function<void(const std::string& code, Answer answer)> on_code,
                           std::function<void(const Outcome&)> then) = 0;

  // ---- why devices may not see each other; the callbacks run on the loop ----
  // Looks at the mDNS service, the firewall, this computer's addresses and its default
  // route, off the loop (the tools take a while), and hands back one check of each.
  virtual void run_checks(std::function<void(const std::vector<Check>&)> then) = 0;
  // Runs the fix of that kind as the machine needs it now (the commands a check just showed,
  // unless the rules changed since), and says how it went.
  virtual void run_fix(FixKind kind, std::function<void(const Outcome&)> then) = 0;
  // Whether lumvex answers at host:port, or why not.
  virtual void probe_address(const std::string& host, int port,
                             std::function<void(const ProbeAnswer&)> then) = 0;

  // ---- the browser page: owner thread ----
  // Opens a page session with a new token: the page server listens on every address at
  // page_port(). `then` (on the loop) with the session, or why it could not listen. An open
  // session is closed first.
  virtual void open_page(std::function<void(const Result<PageSession>&)> then) = 0;
  // Ends the session and its token; its transfers stop, their partial files go.
  virtual void close_page() = 0;
  // What the page offers for download: files and folders of this computer, absolute paths.
  virtual void set_page_shared(const std::vector<std::string>& paths) = 0;
  // Whether browsers may send files here.
  virtual void set_page_receiving(bool on) = 0;
  // The page server's port (kept outside config.json); 0 restores the default, the port
  // after the transfer port. Takes effect at the next open_page(). Any thread.
  virtual int page_port() const = 0;
  virtual void save_page_port(int port) = 0;
};

struct CoreOptions {
  // Only outgoing operations, for a process that sends and quits (`lumvex --send`): no
  // server, no advertisement, no health checks.
  bool client_only = false;
};

// Loads the settings, the registry and this installation's identity, and starts the core's
// own network loop. Throws std::exception, saying why, when it cannot. Destroying the core
// stops its loop first; the program itself never does, it ends the process without waiting.
std::unique_ptr<Core> make_core(CoreOptions options = {});

// The folder of this user's installation (settings, registry, keys), which one running tray
// holds; the same as config_folder() of a core made now. Any thread.
std::string installation_folder();

}  // namespace lumvex
