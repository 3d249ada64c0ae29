#pragma once
// What this installation knows of other lumvex devices' identities: the pin of each device's
// certificate, whether the user confirmed it, whether the device is known to encrypt, and the
// choices the user made for it. Kept in "trust.json" in the config folder (0600), which the
// tray and a `lumvex --send` process may change at the same time.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/api/trust.h"
#include "core/support/json_text.h"

namespace lumvex {

Json to_dict(const DeviceTrust& trust);
// Throws on a malformed entry. Members missing from older files are false; a right that
// rests on no confirmed pin is dropped.
DeviceTrust trust_from_dict(const Json& d);

// Any thread: one mutex guards the map, copies go out. No method waits for the disk except
// flush() and the destructor: a change is made in memory at once and handed to the store's
// own writer thread, which gathers a burst of changes into one save. A save holds an flock
// on a lock file beside the file (".trust.json.lock"), reads what is on disk, replays this
// process's changes on it and renames the result into place, so what another process saved
// meanwhile is kept. Every method ignores ids that fail is_device_id (find returns nullopt).
class TrustStore {
 public:
  // Reads `file` when it exists. A damaged file is moved aside (".damaged") and the store
  // starts empty: identities are then learned again on the next contacts.
  explicit TrustStore(std::filesystem::path file);
  ~TrustStore();  // saves what is pending, then returns
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Sees what other processes saved since (one stat per call; a read when it changed).
  std::optional<DeviceTrust> find(const std::string& device_id) const;
  // A verified contact with a device this side chose to contact: pins `fingerprint` when
  // the device has none (unconfirmed), records whether the contact was encrypted (an empty
  // fingerprint: not), marks it as speaking tls when it was, and clears identity_changed.
  void record_contact(const std::string& device_id, const std::string& fingerprint);
  // A contact refused because it did not show the pinned identity. Only for a pinned device.
  void record_refusal(const std::string& device_id);
  // The user confirmed `fingerprint` (64 lowercase hex; anything else is ignored) for the
  // device: it becomes the confirmed pin. The device's choices stay only when the pin did
  // not change.
  void confirm(const std::string& device_id, const std::string& fingerprint);
  // Its advertisement or features said it speaks tls: from now on a clear contact is refused.
  void note_speaks_tls(const std::string& device_id);
  // The device was enrolled by hand under `device_id`, made up here (DeviceTrust::local_id).
  void mark_local_id(const std::string& device_id);
  // A hand-enrolled device's announced id replaces the one it was enrolled under. When both
  // have an entry, the confirmed one (else the old one) stays; speaks_tls from either.
  void adopt_id(const std::string& old_id, const std::string& new_id);
  // Whether sends to this device may go unencrypted without asking (the user's choice).
  void set_clear_allowed(const std::string& device_id, bool on);
  // Drops the device's pin and the choices that rested on it; its next contact pins again.
  void forget(const std::string& device_id);
  // Only for a device with a confirmed pin; false (and nothing kept) otherwise.
  bool set_auto_accept(const std::string& device_id, bool on);
  bool set_allow_browse(const std::string& device_id, bool on);
  // Blocks until every change made so far was saved, or its save failed.
  void flush();

  const std::filesystem::path& file() const { return file_; }

  // Called on the writer thread when a save fails, with the reason; the changes are kept in
  // memory and saved with the next change or flush. Set before other threads use the store.
  std::function<void(const std::string& error)> on_save_failed;

 private:
  using Devices = std::map<std::string, DeviceTrust>;
  // One change as made by a method, replayed on whatever the file holds when it is saved.
  struct Change {
    std::function<bool(Devices&)> apply;  // true when it changed something
    std::uint64_t number = 0;
  };
  // What identifies one saved version of the file: another process's rename changes it.
  struct Stamp {
    std::uint64_t inode = 0, size = 0;
    std::int64_t mtime_ns = 0;
    bool exists = false;
    bool operator==(const Stamp&) const = default;
  };

  // Applies `apply` to the freshest map and queues it for the writer when it changed
  // something. Mutex held.
  bool _change_locked(std::function<bool(Devices&)> apply);
  void _reload_if_saved_elsewhere() const;  // mutex held
  bool _set_choice(const std::string& device_id, bool DeviceTrust::*choice, bool on);
  // Sets the flag, making the device's entry when it has none (to set it, not to clear it).
  void _set_flag(const std::string& device_id, bool DeviceTrust::*flag, bool on = true);
  // The file's devices and the version read, or nullopt when it is no trust record.
  static std::optional<Devices> _read(const std::filesystem::path& file, Stamp& stamp);
  static Stamp _stamp_of(const std::filesystem::path& file);
  void _write_loop();
  void _move_aside() const;  // the damaged file, under the lock file
  // Under the lock file: what is on disk with `changes` replayed, saved when that differs.
  // Writer thread, mutex not held; throws when the file cannot be saved.
  Devices _save(const std::deque<Change>& changes, Stamp& stamp);

  std::filesystem::path file_;
  std::filesystem::path lock_file_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // new change, flush request or stop: the writer looks
  std::condition_variable saved_;    // a save ended: flush() looks
  mutable Devices devices_;          // the file as last read, with pending_ replayed on it
  mutable Stamp stamp_;              // of the file devices_ was read from
  std::deque<Change> pending_;       // not yet saved, oldest first
  std::uint64_t last_number_ = 0;    // of the newest change
  std::uint64_t tried_number_ = 0;   // every change up to this one was saved or failed
  std::uint64_t attempts_ = 0;       // saves tried, failed or not
  bool flush_wanted_ = false;
  bool stopping_ = false;
  std::thread writer_;  // last: started when everything above exists
};

}  // namespace lumvex
