/*
 * Keeps the settings, the enrolled devices and the sharing rules in memory and in JSON files under
 * one folder. Text read from a file is parsed, then checked member by member by the from_dict
 * functions, which throw RecordError rather than accept a doubtful record; to_dict makes the
 * stored form again for writing. The ConfigManager constructor makes the folders and loads the
 * three files, and a file that fails to load leaves an entry in load_problems_ while defaults or
 * an empty list stand in. Later changes edit the record in memory and rewrite its whole file, both
 * under mutex_.
 */
#include "core/storage/config.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include "core/support/crypto.h"
#include "core/support/file_handles.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace lumvex {

// ---------------------------------------------------------------- locations

fs::path home_dir() {
#ifdef _WIN32
  if (const char* p = std::getenv("USERPROFILE"); p && *p) return fs::path(p);
#else
  // An empty HOME counts as unset. Otherwise CONFIG_DIR() would be the relative path
  // ".config/lumvex" and depend on the folder the program was started in.
  if (const char* p = std::getenv("HOME"); p && *p) return fs::path(p);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
#endif
  return fs::current_path();
}

fs::path CONFIG_DIR() {
#ifdef _WIN32
  return home_dir() / "AppData" / "Local" / "lumvex";
#else
  return home_dir() / ".config" / "lumvex";
#endif
}
fs::path CONFIG_FILE() {
  return CONFIG_DIR() / "config.json";
}
fs::path DEVICES_FILE() {
  return CONFIG_DIR() / "devices.json";
}
fs::path CERTS_DIR() {
  return CONFIG_DIR() / "certs";
}
fs::path DOWNLOADS_DIR() {
  return home_dir() / "Downloads" / "lumvex";
}

std::string local_host_name() {
#ifdef _WIN32
  char buf[256];
  DWORD size = sizeof buf;
  // size goes in as the buffer's capacity and comes back as the length of the name without its
  // terminator.
  if (GetComputerNameA(buf, &size)) return std::string(buf, size);
  return "localhost";
#else
  char buf[256] = {};
  // The last byte is held back and stays zero, so a name cut to fit the buffer still ends in a
  // terminator.
  if (gethostname(buf, sizeof buf - 1) == 0) return buf;
  return "localhost";
#endif
}

std::string generate_encryption_key() {
  auto bytes = random_bytes(32);
  return urlsafe_b64encode(bytes.data(), bytes.size());
}

// ---------------------------------------------------------------- records

namespace {

// Runs before the member checks because an empty array has no members to object to: without this
// test, a settings file holding [] would pass as a record with every member missing and be filled
// with defaults.
const Json& require_object(const Json& obj, const char* what) {
  if (!obj.is_object()) throw RecordError(std::string(what) + " must be a JSON object");
  return obj;
}

// Refuses the whole record for one unknown name. A member added to a to_dict function must
// therefore join the list its from_dict partner passes here, or the program will reject the files
// it wrote itself.
void check_members(const Json& obj, std::initializer_list<const char*> allowed, const char* what) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool known = false;
    for (const char* name : allowed) known = known || it.key() == name;
    if (!known) throw RecordError(std::string(what) + ": unexpected member '" + it.key() + "'");
  }
}

std::string get_text(const Json& v, const char* field) {
  if (!v.is_string()) throw RecordError(std::string("'") + field + "' must be text");
  return v.get<std::string>();
}

// A port number; anything outside 0..65535 would be truncated into some other port.
int get_port(const Json& v, const char* field) {
  // Each kind of integer is compared in its own type, so 18446744073709551615 is not wrapped to -1
  // before the test. 65535 passes, while 65536, -1 and 8080.0 fall through to the throw, the last
  // because it is a float.
  if ((v.is_number_integer() || v.is_number_unsigned()) && !v.is_number_float()) {
    if (v.is_number_unsigned() ? v.get<std::uint64_t>() <= 65535
                               : (v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 65535))
      return static_cast<int>(v.get<std::int64_t>());
  }
  throw RecordError(std::string("'") + field + "' must be a port number from 0 to 65535");
}

bool get_bool(const Json& v, const char* field) {
  if (!v.is_boolean()) throw RecordError(std::string("'") + field + "' must be true or false");
  return v.get<bool>();
}

}  // namespace

Json to_dict(const Device& device) {
  Json j = Json::object();
  j["id"] = device.id;
  j["name"] = device.name;
  j["host"] = device.host;
  j["port"] = device.port;
  // A device without a time is stored as null, which device_from_dict reads the same way as a
  // missing member, so the absence survives a save and a load.
  j["last_seen"] = device.last_seen ? Json(*device.last_seen) : Json(nullptr);
  j["is_online"] = device.is_online;
  return j;
}

Device device_from_dict(const Json& obj) {
  require_object(obj, "device");
  check_members(obj, {"id", "name", "host", "port", "last_seen", "is_online"}, "device");
  Device d;
  // Must come before the lookups below: obj is const, so indexing a name it lacks cannot insert
  // one and is undefined. The optional members are guarded by contains() for the same reason, and
  // leave the Device default in place when absent.
  for (const char* required : {"id", "name", "host"})
    if (!obj.contains(required)) throw RecordError(std::string("device lacks '") + required + "'");
  d.id = get_text(obj["id"], "id");
  d.name = get_text(obj["name"], "name");
  d.host = get_text(obj["host"], "host");
  if (obj.contains("port")) d.port = get_port(obj["port"], "port");
  if (obj.contains("last_seen") && !obj["last_seen"].is_null())
    d.last_seen = get_text(obj["last_seen"], "last_seen");
  if (obj.contains("is_online")) d.is_online = get_bool(obj["is_online"], "is_online");
  return d;
}

// Two calls give two different ids and keys, so the result has to be stored to mean anything.
// config_from_dict chooses the same defaults member by member; change both together.
AppConfig default_config() {
  AppConfig c;
  c.device_id = uuid4();
  c.device_name = local_host_name();
  c.port = DEFAULT_PORT;
  c.downloads_dir = DOWNLOADS_DIR().string();
  c.auto_accept = false;
  c.encryption_key = generate_encryption_key();
  return c;
}

Json to_dict(const AppConfig& config) {
  Json j = Json::object();
  j["device_id"] = config.device_id;
  j["device_name"] = config.device_name;
  j["port"] = config.port;
  j["downloads_dir"] = config.downloads_dir;
  j["auto_accept"] = config.auto_accept;
  j["encryption_key"] = config.encryption_key;
  return j;
}

// Unlike a device, a settings record has no required member: {} is accepted and gets every value
// from the fallbacks. A member that is present with the wrong type still throws instead of falling
// back.
AppConfig config_from_dict(const Json& obj) {
  require_object(obj, "settings");
  check_members(
      obj, {"device_id", "device_name", "port", "downloads_dir", "auto_accept", "encryption_key"},
      "settings");
  AppConfig c;
  c.device_id = obj.contains("device_id") ? get_text(obj["device_id"], "device_id") : uuid4();
  c.device_name =
      obj.contains("device_name") ? get_text(obj["device_name"], "device_name") : local_host_name();
  c.port = obj.contains("port") ? get_port(obj["port"], "port") : DEFAULT_PORT;
  c.downloads_dir = obj.contains("downloads_dir") ? get_text(obj["downloads_dir"], "downloads_dir")
                                                  : DOWNLOADS_DIR().string();
  // An empty folder would mean the current folder of whoever started the program.
  if (c.downloads_dir.empty()) throw RecordError("'downloads_dir' must not be empty");
  c.auto_accept = obj.contains("auto_accept") ? get_bool(obj["auto_accept"], "auto_accept") : false;
  c.encryption_key = obj.contains("encryption_key")
                         ? get_text(obj["encryption_key"], "encryption_key")
                         : generate_encryption_key();
  return c;
}

AppConfig config_from_text(std::string_view text) {
  return config_from_dict(parse_json(text));
}

std::vector<Device> devices_from_text(std::string_view text) {
  Json parsed = parse_json(text);
  if (!parsed.is_array()) throw RecordError("devices.json must hold an array");
  std::vector<Device> loaded;
  // A later record with the same id replaces the earlier one in its place.
  std::unordered_map<std::string, std::size_t> index_of;
  // One bad element throws out of the loop, so the caller gets the complete registry or nothing.
  for (const Json& element : parsed) {
    Device d = device_from_dict(element);
    // try_emplace leaves an existing entry alone and returns it. For the ids A, B, A the map holds
    // A at 0 and B at 1; the third record finds A's 0 and overwrites loaded[0], giving the new A,
    // then B.
    auto [it, fresh] = index_of.try_emplace(d.id, loaded.size());
    if (fresh)
      loaded.push_back(std::move(d));
    else
      loaded[it->second] = std::move(d);
  }
  return loaded;
}

// ---------------------------------------------------------------- files

namespace {

std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad())
    throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  return ss.str();
}

// Appends to the full name, so config.json becomes config.json.bak; replacing the extension would
// drop the ".json".
fs::path backup_path(const fs::path& path) {
  fs::path bak = path;
  bak += ".bak";
  return bak;
}

// Moves a file we could not load out of the way, so that nothing the user stored is lost
// when we write a fresh one in its place. Best effort: the fresh file must be written either
// way. Returns whether the old file is now the backup.
bool keep_backup(const fs::path& path) {
  std::error_code ec;
  // Looks at the entry itself, not at what it links to, so a symbolic link whose target is gone is
  // moved aside too.
  if (!fs::exists(fs::symlink_status(path, ec))) return false;
  // The rename takes the place of an earlier backup with the same name, so one backup per file is
  // kept: the latest.
  fs::rename(path, backup_path(path), ec);
  return !ec;
}

void create_folder(const fs::path& dir, bool private_folder) {
  std::error_code ec;
  // Has to be asked before the folder is made, since afterwards the answer would be yes in either
  // case. Only a folder created here gets mode 0700; one that was already there keeps the mode its
  // owner chose.
  bool existed = fs::is_directory(dir, ec);
  fs::create_directories(dir);  // throws when a file stands in the way or permission lacks
#ifndef _WIN32
  if (private_folder && !existed) ::chmod(dir.c_str(), 0700);
#else
  (void)private_folder;
  (void)existed;
#endif
}

}  // namespace

// ---------------------------------------------------------------- manager

namespace {

// Temporary files of saves that a killed process left behind (".config.json.tmp-XXXXXX").
void remove_stale_temporaries(const fs::path& dir) {
  remove_unheld_files(dir, [](const std::string& name) {
    // With position 0, rfind can match only at the start of the name, which makes this a prefix
    // test. Another file saved in this folder needs its own prefix here, or its leftovers will
    // stay.
    return name.rfind(".config.json.tmp-", 0) == 0 || name.rfind(".devices.json.tmp-", 0) == 0 ||
           name.rfind(".sharing.json.tmp-", 0) == 0;
  });
}

}  // namespace

// The folder must exist before the loads, as _load_config may write a new file into it. The
// loaders touch the members without the lock, which holds up because no other thread can have the
// object yet.
ConfigManager::ConfigManager() : folder_(CONFIG_DIR()) {
  create_folder(folder_, true);
  remove_stale_temporaries(folder_);
  create_folder(folder_ / "certs", false);
  create_folder(DOWNLOADS_DIR(), false);
  _load_config();
  _load_devices();
  _load_sharing();
}

void ConfigManager::_load_config() {
  const fs::path file = _config_file();
  std::error_code ec;
  if (fs::exists(file, ec)) {
    try {
      config_ = config_from_text(read_text_file(file));
      return;
    } catch (const std::exception& error) {
      // Must happen before the save at the end of this method, which writes to the same path and
      // would replace the unreadable text.
      const bool kept = keep_backup(file);
      load_problems_.push_back(
          {"Settings Reset",
           "The settings in " + file.string() + " could not be read (" + error.what() +
               "), so lumvex starts with default settings and a new device id. " +
               (kept ? "The old file is kept as " + backup_path(file).string() + "."
                     : "The old file could not be kept.")});
    }
  }
  // Reached when there is no file as well as after a failed load; a missing file is a normal first
  // start and adds no problem. save_config takes mutex_ itself, so this method must not be called
  // with it held.
  save_config(default_config());
}

void ConfigManager::_load_devices() {
  const fs::path file = _devices_file();
  std::error_code ec;
  // No registry file simply means no devices yet. A link with a missing target does not count as
  // absent here: it goes on to the read, fails and is reported.
  if (!fs::exists(fs::symlink_status(file, ec))) return;
  try {
    devices_ = devices_from_text(read_text_file(file));
  } catch (const std::exception& error) {
    devices_.clear();
    // The file is left where it is for now. _write_devices_locked sees this flag and moves it
    // aside just before the first write, so a run that saves no devices leaves it untouched.
    devices_unloadable_ = true;
    load_problems_.push_back(
        {"Devices Not Loaded", "The enrolled devices in " + file.string() + " could not be read (" +
                                   error.what() +
                                   "), so the list starts empty. The file is kept as " +
                                   backup_path(file).string() + " when the list is next saved."});
  }
}

std::vector<ConfigManager::Problem> ConfigManager::load_problems() const {
  std::lock_guard lock(mutex_);
  return load_problems_;
}

void ConfigManager::_load_sharing() {
  const fs::path file = folder_ / "sharing.json";
  // Set first, so that a missing file and a failed read both end with the defaults. Neither case
  // writes a file.
  sharing_ = default_sharing();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return;
  try {
    sharing_ = sharing_from_text(read_text_file(file));
  } catch (const std::exception& error) {
    // The defaults stand until the user saves; the unreadable file stays beside them.
    const bool kept = keep_backup(file);
    load_problems_.push_back(
        {"Sharing Reset", "The shared folders in " + file.string() + " could not be read (" +
                              error.what() +
                              "), so only the home folder is shared, hidden files excluded. " +
                              (kept ? "The old file is kept as " + backup_path(file).string() + "."
                                    : "The old file could not be kept.")});
  }
}

ShareSettings ConfigManager::sharing() const {
  std::lock_guard lock(mutex_);
  // The copy is made before the guard releases the mutex, so a caller cannot see a record half
  // changed by another thread.
  return sharing_;
}

void ConfigManager::save_sharing(const ShareSettings& settings) {
  std::lock_guard lock(mutex_);
  // Written before the assignment below: if the write throws, sharing_ still holds the earlier
  // settings.
  write_file_atomically(folder_ / "sharing.json",
                        dump_file(to_dict(settings), platform_newline()));
  sharing_ = settings;
}

AppConfig ConfigManager::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

// Without a record, writes config_ as it stands. With one, config_ is replaced before the write,
// so the new settings are what config() returns even if the write throws.
void ConfigManager::save_config(const std::optional<AppConfig>& record) {
  std::lock_guard lock(mutex_);
  if (record) config_ = *record;
  _write_config_locked();
}

void ConfigManager::_write_config_locked() {
  write_file_atomically(_config_file(), dump_file(to_dict(config_), platform_newline()));
}

// The caller must hold mutex_, as for the other _locked methods; it is not recursive, so locking
// it again here would hang or worse.
void ConfigManager::_write_devices_locked() {
  if (devices_unloadable_) {
    keep_backup(_devices_file());
    // Cleared so that this happens once. Otherwise the next save would move the list written below
    // over the backup of the unreadable file.
    devices_unloadable_ = false;
  }
  // Starts as an array so that an empty registry is stored as [], which devices_from_text accepts;
  // a plain Json would be null and be refused at the next start.
  Json arr = Json::array();
  for (const Device& d : devices_) arr.push_back(to_dict(d));
  write_file_atomically(_devices_file(), dump_file(arr, platform_newline()));
}

void ConfigManager::save_devices() {
  std::lock_guard lock(mutex_);
  _write_devices_locked();
}

// Keeps ids unique: a known id is overwritten in its place, a new one goes to the end. Changes
// memory only, so the caller has to write the file afterwards.
void ConfigManager::_store_locked(const Device& device) {
  auto it = std::find_if(devices_.begin(), devices_.end(),
                         [&](const Device& d) { return d.id == device.id; });
  if (it != devices_.end())
    *it = device;
  else
    devices_.push_back(device);
}

void ConfigManager::add_device(const Device& device) {
  std::lock_guard lock(mutex_);
  _store_locked(device);
  _write_devices_locked();
}

// An id that is not enrolled is added, not refused. The lock is left to add_device, which takes it
// itself.
void ConfigManager::update_device(const Device& device) {
  add_device(device);
}

void ConfigManager::remove_device(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(devices_.begin(), devices_.end(),
                         [&](const Device& d) { return d.id == device_id; });
  // An unknown id changes nothing, so the file is not rewritten.
  if (it == devices_.end()) return;
  devices_.erase(it);
  _write_devices_locked();
}

bool ConfigManager::change_device_id(const std::string& old_id, const std::string& new_id) {
  std::lock_guard lock(mutex_);
  // The inner lambda keeps a reference to the id, so pass only strings that outlive the search, as
  // both parameters do.
  auto named = [](const std::string& id) { return [&id](const Device& d) { return d.id == id; }; };
  auto it = std::find_if(devices_.begin(), devices_.end(), named(old_id));
  // Both tests come before the change, so a refusal leaves memory and file as they were. Equal ids
  // are refused too: renaming A to A finds A as new_id already enrolled.
  if (it == devices_.end() || std::any_of(devices_.begin(), devices_.end(), named(new_id)))
    return false;
  it->id = new_id;
  _write_devices_locked();
  return true;
}

// Hands out a copy because a pointer into devices_ could dangle once another thread adds or
// removes a device.
std::optional<Device> ConfigManager::get_device(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  for (const Device& d : devices_)
    if (d.id == device_id) return d;
  return std::nullopt;
}

// A snapshot: later changes to the registry do not show in it, and edits to it count only when
// handed back through update_device.
std::vector<Device> ConfigManager::list_devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

}  // namespace lumvex
