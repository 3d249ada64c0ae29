/*
 * Keeps one trust record per device id in memory and mirrors the map to a JSON file that other
 * processes may also change. The changing methods check their ids, take mutex_ and hand a closure
 * to _change_locked, which picks up a newer file, applies the closure and queues it in pending_.
 * The writer thread copies that queue, and _save replays it under the lock file on whatever the
 * disk then holds. A closure can therefore run several times, on different maps and on another
 * thread, so it must capture by value and decide only from the map it is given.
 */
#include "core/storage/trust.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "core/storage/atomic_file.h"
#include "core/support/crypto.h"
#include "core/support/file_handles.h"
#include "core/api/console.h"

namespace fs = std::filesystem;

namespace lumvex {
namespace {

// How long the writer waits after a first change for the rest of its burst: a save costs an
// fsync, and greetings come many at a time.
constexpr auto GATHER_DELAY = std::chrono::milliseconds(50);

// Uppercase digits are refused, so one fingerprint has one spelling and confirm() can compare pins
// as plain strings.
bool is_fingerprint(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string read_all(int fd) {
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0) {
      // A signal arrived before any data did; nothing was lost, so the read is tried again.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read");
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Held for the life of the object: one process at a time reads, merges and replaces the file.
class FileLock {
 public:
  // The first use creates the lock file, but its folder must exist already, which is why _save
  // makes the folder first. With O_NOFOLLOW a symbolic link under this name makes the open fail.
  explicit FileLock(const fs::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (!fd_)
      throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    // Blocks until the present holder closes its descriptor. A signal can end the wait early,
    // which is no failure.
    while (::flock(fd_.get(), LOCK_EX) != 0)
      if (errno != EINTR)
        throw std::system_error(errno, std::generic_category(), "cannot lock " + path.string());
  }

 private:
  UniqueFd fd_;  // closing it lets go of the lock
};

}  // namespace

Json to_dict(const DeviceTrust& t) {
  Json d = Json::object();
  d["pin"] = t.pin;
  d["confirmed"] = t.confirmed;
  d["speaks_tls"] = t.speaks_tls;
  d["encrypted"] = t.encrypted;
  d["auto_accept"] = t.auto_accept;
  d["allow_browse"] = t.allow_browse;
  // The flags from here on are written only when true; trust_from_dict reads a missing one as
  // false, so the round trip gives the same record.
  if (t.identity_changed) d["identity_changed"] = true;
  if (t.local_id) d["local_id"] = true;
  if (t.clear_allowed) d["clear_allowed"] = true;
  return d;
}

DeviceTrust trust_from_dict(const Json& d) {
  DeviceTrust t;
  // `pin` and `encrypted` go through at(), so an entry without either throws, and _read then skips
  // that entry.
  t.pin = d.at("pin").get<std::string>();
  if (!t.pin.empty() && !is_fingerprint(t.pin)) throw std::runtime_error("not a certificate pin");
  t.confirmed = d.value("confirmed", false);
  t.speaks_tls = d.value("speaks_tls", false);
  t.encrypted = d.at("encrypted").get<bool>();
  t.auto_accept = d.value("auto_accept", false);
  t.allow_browse = d.value("allow_browse", false);
  t.identity_changed = d.value("identity_changed", false);
  t.local_id = d.value("local_id", false);
  t.clear_allowed = d.value("clear_allowed", false);
  // Must run before the rights are checked below: an entry with an empty pin, confirmed true and
  // auto_accept true first loses confirmed here and then auto_accept there.
  if (t.pin.empty()) t.confirmed = t.identity_changed = false;
  // A right given before pins were confirmed rested on whoever greeted first.
  if (!t.confirmed) t.auto_accept = t.allow_browse = false;
  return t;
}

TrustStore::TrustStore(fs::path file) : file_(std::move(file)) {
  // The lock is a file of its own because a save renames a new file over the data file: a lock on
  // the replaced one would no longer keep anyone out.
  lock_file_ = file_.parent_path() / ("." + file_.filename().string() + ".lock");
  // A save killed half-way leaves its temporary file; one that runs still holds its own.
  const std::string temporary = "." + file_.filename().string() + ".tmp-";
  remove_unheld_files(file_.parent_path(), [&temporary](const std::string& name) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    return name.rfind(temporary, 0) == 0;
  });
  // Read without the lock, since a save renames a finished file into place. A file that does not
  // exist yet also counts as read, with an empty map.
  if (std::optional<Devices> kept = _read(file_, stamp_)) {
    devices_ = std::move(*kept);
  } else {
    try {
      // Moved aside under the lock, so a good file another process just saved stays.
      FileLock lock(lock_file_);
      if (std::optional<Devices> now = _read(file_, stamp_)) {
        devices_ = std::move(*now);
      } else {
        _move_aside();
        // An empty stamp is what _stamp_of returns for a path with no file, so after the move the
        // next call sees nothing new to read.
        stamp_ = {};
      }
    } catch (const std::exception& error) {
      // Left for the first save, which reports what stands in its way.
      console_line("Identities of other devices could not be read: " + std::string(error.what()));
    }
  }
  // Started last, because the loop uses the members set above, and the constructor changes them
  // without taking the mutex.
  writer_ = std::thread([this] { _write_loop(); });
}

// Renaming replaces an earlier ".damaged" file, so only the latest is kept. Callers hold the lock
// file and carry on with an empty map.
void TrustStore::_move_aside() const {
  fs::path aside = file_;
  aside += ".damaged";
  std::error_code ec;
  fs::rename(file_, aside, ec);
  console_line("Identities of other devices could not be read from " + file_.string() +
               "; they will be learned again");
}

// stopping_ is set under the mutex so that the writer cannot miss it between testing its condition
// and going to sleep. The join then lasts as long as the final save.
TrustStore::~TrustStore() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

namespace {
// A template because Stamp is private to TrustStore: a free function cannot name it, but a member
// can pass it in.
template <typename Stamp>
Stamp stamp_of(const struct stat& st) {
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005. The final true sets
  // `exists`, so the stamp of a real file never equals the empty one.
  return {static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, true};
}
}  // namespace

TrustStore::Stamp TrustStore::_stamp_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return stamp_of<Stamp>(st);
}

// The stamp comes from fstat on the open descriptor, not from the path, so it describes the very
// file whose text is read even if another process renames a new one into place meanwhile.
std::optional<TrustStore::Devices> TrustStore::_read(const fs::path& file, Stamp& stamp) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    stamp = {};
    // Nothing saved yet (or no folder for it): an empty store. Unreadable: no trust record.
    return errno == ENOENT || errno == ENOTDIR ? std::optional<Devices>(Devices{}) : std::nullopt;
  }
  stamp = stamp_of<Stamp>(st);
  try {
    // Text that does not parse, a missing "devices" member and a failed read all end in the outer
    // catch, and the caller gets nullopt.
    const Json root = parse_json(read_all(fd.get()));
    Devices devices;
    for (const auto& [id, entry] : root.at("devices").items()) {
      // A key that is no device id is left out of the map, so the next save that writes the file
      // drops it.
      if (!is_device_id(id)) continue;
      try {
        // The right side of an assignment is evaluated first, so an entry that throws leaves no
        // empty record under its id.
        devices[id] = trust_from_dict(entry);
      } catch (const std::exception&) {
        // One entry edited by hand into nonsense costs that entry, not every pin.
      }
    }
    return devices;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Const because find() calls it, which is why devices_ and stamp_ are mutable. When the stamp is
// unchanged, the cost is one stat.
void TrustStore::_reload_if_saved_elsewhere() const {
  if (_stamp_of(file_) == stamp_) return;
  Stamp read;
  std::optional<Devices> saved = _read(file_, read);
  // Remembered even when the content was unusable, so the same damaged file is not parsed again on
  // every call.
  stamp_ = read;
  // A damaged file is the writer's to move aside; until then what we knew stands.
  if (!saved) return;
  devices_ = std::move(*saved);
  // The file just read lacks the changes still waiting for the writer; without this replay they
  // would vanish from memory until saved.
  for (const Change& change : pending_) change.apply(devices_);
}

// A closure that changes nothing is not queued, so a contact that repeats what is known costs no
// save. It is applied before it is moved into the queue, and numbers start at 1, leaving 0 for
// "none yet".
bool TrustStore::_change_locked(std::function<bool(Devices&)> apply) {
  _reload_if_saved_elsewhere();
  if (!apply(devices_)) return false;
  pending_.push_back({std::move(apply), ++last_number_});
  changed_.notify_all();
  return true;
}

std::optional<DeviceTrust> TrustStore::find(const std::string& device_id) const {
  if (!is_device_id(device_id)) return std::nullopt;
  std::lock_guard lock(mutex_);
  _reload_if_saved_elsewhere();
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

void TrustStore::record_contact(const std::string& device_id, const std::string& fingerprint) {
  if (!is_device_id(device_id) || !(fingerprint.empty() || is_fingerprint(fingerprint))) return;
  std::lock_guard lock(mutex_);
  _change_locked([device_id, fingerprint](Devices& devices) {
    // Looked up before operator[] creates the entry. A first contact without encryption may leave
    // a record equal to a default one, and only `added` then gets it saved.
    const bool added = !devices.count(device_id);
    DeviceTrust& t = devices[device_id];
    const DeviceTrust before = t;
    // A pin already held stays, whatever `fingerprint` is; replacing it is left to confirm().
    if (t.pin.empty()) t.pin = fingerprint;
    // `encrypted` follows the latest contact while speaks_tls is only ever raised here: an
    // encrypted contact followed by a clear one leaves false and true.
    t.encrypted = !fingerprint.empty();
    if (t.encrypted) t.speaks_tls = true;
    // Passing the pin rules means the pinned identity (or a first one) answered.
    t.identity_changed = false;
    return added || !(t == before);
  });
}

void TrustStore::record_refusal(const std::string& device_id) {
  if (!is_device_id(device_id)) return;
  std::lock_guard lock(mutex_);
  _change_locked([device_id](Devices& devices) {
    auto it = devices.find(device_id);
    // Repeated refusals end here and cause no further save; an unknown device gets no entry.
    if (it == devices.end() || it->second.pin.empty() || it->second.identity_changed) return false;
    it->second.identity_changed = true;
    return true;
  });
}

void TrustStore::confirm(const std::string& device_id, const std::string& fingerprint) {
  if (!is_device_id(device_id) || !is_fingerprint(fingerprint)) return;
  std::lock_guard lock(mutex_);
  _change_locked([device_id, fingerprint](Devices& devices) {
    const bool added = !devices.count(device_id);
    DeviceTrust& t = devices[device_id];
    const DeviceTrust before = t;
    // Compared before the pin is overwritten. With pin A and auto_accept on, confirming A again
    // keeps the right, while confirming B takes it away.
    if (t.pin != fingerprint) t.auto_accept = t.allow_browse = false;
    t.pin = fingerprint;
    t.confirmed = t.speaks_tls = true;
    t.identity_changed = false;
    return added || !(t == before);
  });
}

void TrustStore::note_speaks_tls(const std::string& device_id) {
  _set_flag(device_id, &DeviceTrust::speaks_tls);
}

void TrustStore::mark_local_id(const std::string& device_id) {
  _set_flag(device_id, &DeviceTrust::local_id);
}

void TrustStore::set_clear_allowed(const std::string& device_id, bool on) {
  _set_flag(device_id, &DeviceTrust::clear_allowed, on);
}

// The member pointer lets one body serve several flags. Unlike _set_choice, it asks for no
// confirmed pin.
void TrustStore::_set_flag(const std::string& device_id, bool DeviceTrust::*flag, bool on) {
  if (!is_device_id(device_id)) return;
  std::lock_guard lock(mutex_);
  _change_locked([device_id, flag, on](Devices& devices) {
    auto it = devices.find(device_id);
    if (it == devices.end()) {
      // A missing record already reads as false, so clearing a flag creates nothing.
      if (!on) return false;
      it = devices.emplace(device_id, DeviceTrust{}).first;
    } else if (it->second.*flag == on) {
      return false;
    }
    it->second.*flag = on;
    return true;
  });
}

void TrustStore::adopt_id(const std::string& old_id, const std::string& new_id) {
  // Equal ids must stop here: the closure would otherwise clear local_id and report a change.
  if (!is_device_id(old_id) || !is_device_id(new_id) || old_id == new_id) return;
  std::lock_guard lock(mutex_);
  _change_locked([old_id, new_id](Devices& devices) {
    auto old_entry = devices.find(old_id);
    if (old_entry == devices.end()) return false;
    DeviceTrust kept = old_entry->second;
    kept.local_id = false;  // once
    if (auto other = devices.find(new_id); other != devices.end()) {
      // Worked out before `kept` may be replaced by the other record, which would lose what the
      // old entry knew.
      const bool speaks_tls = kept.speaks_tls || other->second.speaks_tls;
      // A pin the user confirmed outweighs one that a first contact took.
      if (other->second.confirmed && !kept.confirmed) kept = other->second;
      kept.speaks_tls = speaks_tls;
    }
    devices.erase(old_entry);
    devices[new_id] = kept;
    return true;
  });
}

void TrustStore::forget(const std::string& device_id) {
  if (!is_device_id(device_id)) return;
  std::lock_guard lock(mutex_);
  _change_locked([device_id](Devices& devices) { return devices.erase(device_id) > 0; });
}

bool TrustStore::set_auto_accept(const std::string& device_id, bool on) {
  return _set_choice(device_id, &DeviceTrust::auto_accept, on);
}

bool TrustStore::set_allow_browse(const std::string& device_id, bool on) {
  return _set_choice(device_id, &DeviceTrust::allow_browse, on);
}

bool TrustStore::_set_choice(const std::string& device_id, bool DeviceTrust::*choice, bool on) {
  if (!is_device_id(device_id)) return false;
  std::lock_guard lock(mutex_);
  // Done here as well as in _change_locked, because the answer to the caller depends on the newest
  // confirmed state.
  _reload_if_saved_elsewhere();
  auto it = devices_.find(device_id);
  if (it == devices_.end() || !it->second.confirmed) return false;
  // The result is not used: false here means the choice already had this value, which is still
  // success for the caller. True from this method means set in memory, not yet on disk.
  _change_locked([device_id, choice, on](Devices& devices) {
    auto entry = devices.find(device_id);
    // Replayed on what is saved: another process may have forgotten the pin meanwhile.
    if (entry == devices.end() || !entry->second.confirmed || entry->second.*choice == on)
      return false;
    entry->second.*choice = on;
    return true;
  });
  return true;
}

void TrustStore::flush() {
  std::unique_lock lock(mutex_);
  if (pending_.empty()) return;
  const std::uint64_t target = last_number_;
  const std::uint64_t attempts = attempts_;
  // Cuts the gathering delay short and also makes the writer retry changes whose save failed
  // earlier, which it would not do by itself.
  flush_wanted_ = true;
  changed_.notify_all();
  // Ends when all changes up to `target` are saved or a later attempt covering them has failed.
  // With target 5, a failed save up to 3 does not end the wait, but a failed one up to 5 does.
  // Changes numbered 6 and above do not prolong it.
  saved_.wait(lock, [&] {
    return pending_.empty() || pending_.front().number > target ||
           (attempts_ > attempts && tried_number_ >= target);
  });
}

void TrustStore::_write_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // After a failed save tried_number_ equals last_number_, so the writer sleeps until a new
    // change, a flush or the stop instead of retrying without pause.
    changed_.wait(lock, [this] {
      return stopping_ || last_number_ > tried_number_ || (flush_wanted_ && !pending_.empty());
    });
    // New changes wake this wait but do not satisfy it, so the delay is not extended by a steady
    // stream of them.
    if (!stopping_ && !flush_wanted_)
      changed_.wait_for(lock, GATHER_DELAY, [this] { return stopping_ || flush_wanted_; });
    // Cleared before the batch is taken: a flush that arrives during the save sets it again and
    // gets a round of its own.
    flush_wanted_ = false;
    if (pending_.empty()) {
      tried_number_ = last_number_;
      saved_.notify_all();
      if (stopping_) return;
      continue;
    }
    // A copy, since pending_ has to stay complete while the mutex is free: a reload replays it,
    // and a failed save leaves it for the next try.
    const std::deque<Change> batch = pending_;
    const std::uint64_t upto = batch.back().number;
    lock.unlock();
    std::string error;
    Stamp stamp;
    Devices saved;
    try {
      saved = _save(batch, stamp);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) {
      // Told before flush() returns, so whoever waits for the save hears why it failed.
      console_line("Identities of other devices could not be saved: " + error);
      // Runs on this thread without the mutex, so the callback may use the store, but it must not
      // call flush(), which would wait for this same thread.
      if (on_save_failed) on_save_failed(error);
    }
    lock.lock();
    if (error.empty()) {
      while (!pending_.empty() && pending_.front().number <= upto) pending_.pop_front();
      devices_ = std::move(saved);
      // Changes made during the save are not in `saved`. If the batch was 1 to 3 and 4 came
      // meanwhile, 4 stays queued and is replayed here.
      for (const Change& change : pending_) change.apply(devices_);
      stamp_ = stamp;
    }
    // Advanced after a failure too; this is what lets flush() return and keeps the writer from
    // spinning.
    tried_number_ = std::max(tried_number_, upto);
    ++attempts_;
    saved_.notify_all();
    // When stopping, changes that arrived during a good save get another round, but a failed save
    // ends the thread so that closing cannot hang on a bad disk.
    if (stopping_ && (pending_.empty() || !error.empty())) return;
  }
}

TrustStore::Devices TrustStore::_save(const std::deque<Change>& changes, Stamp& stamp) {
  fs::create_directories(file_.parent_path());
  FileLock lock(lock_file_);
  std::optional<Devices> devices = _read(file_, stamp);
  if (!devices) {
    _move_aside();
    devices.emplace();
  }
  bool changed = false;
  // apply must stand left of ||; the other way round, every change after the first effective one
  // would be skipped.
  for (const Change& change : changes) changed = change.apply(*devices) || changed;
  // Another process may have saved the same already. Nothing is written then, and `stamp` is the
  // one _read took.
  if (!changed) return std::move(*devices);
  Json entries = Json::object();
  for (const auto& [id, t] : *devices) entries[id] = to_dict(t);
  Json root = Json::object();
  root["devices"] = std::move(entries);
  write_file_atomically(file_, dump_file(root), 0600);
  // Still under the lock: nobody else has replaced the file since.
  stamp = _stamp_of(file_);
  return std::move(*devices);
}

}  // namespace lumvex
