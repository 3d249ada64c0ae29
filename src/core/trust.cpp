/*
 * Keeps one record per device id in memory and mirrors the records to a JSON file. The constructor
 * loads the file into devices_; after that the methods here work on the map under mutex_, and a
 * changed record is written out by _save before the lock is released. The mutex is not recursive,
 * so _save takes no lock itself and must be called by a method that holds it. A pin, once set, is
 * replaced only by confirm; forget drops the whole record.
 */
#include "trust.h"

#include <fstream>
#include <sstream>

#include "config.h"
#include "log.h"

namespace fs = std::filesystem;

namespace lumvex {

Json DeviceTrust::to_dict() const {
  Json d = Json::object();
  d["pin"] = pin;
  d["encrypted"] = encrypted;
  d["auto_accept"] = auto_accept;
  d["allow_browse"] = allow_browse;
  if (identity_changed) d["identity_changed"] = true;
  if (confirmed) d["confirmed"] = true;
  return d;
}

// The pin and encrypted keys must be there: at() throws without them, and the constructor then
// sets the whole file aside. The other keys default to false, which is also what a flag left out
// by to_dict means.
DeviceTrust DeviceTrust::from_dict(const Json& d) {
  DeviceTrust t;
  t.pin = d.at("pin").get<std::string>();
  t.encrypted = d.at("encrypted").get<bool>();
  t.auto_accept = d.value("auto_accept", false);
  t.allow_browse = d.value("allow_browse", false);
  t.identity_changed = d.value("identity_changed", false);
  t.confirmed = d.value("confirmed", false);
  // A choice without a pin has nothing to rest on.
  if (t.pin.empty()) t.auto_accept = t.allow_browse = t.identity_changed = t.confirmed = false;
  return t;
}

TrustStore::TrustStore(fs::path file) : file_(std::move(file)) {
  // A save killed half-way leaves its temporary file; one that runs still holds its own.
  const std::string temporary = "." + file_.filename().string() + ".tmp-";
  remove_unheld_files(file_.parent_path(), [&temporary](const std::string& name) {
    return name.rfind(temporary, 0) == 0;
  });
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  try {
    const Json root = Json::parse(text.str());
    for (const auto& [id, entry] : root.at("devices").items())
      devices_[id] = DeviceTrust::from_dict(entry);
  } catch (const std::exception& error) {
    // Entries read before the failing one are already in the map. Dropping them means the store
    // holds the whole file or nothing.
    devices_.clear();
    std::error_code ec;
    fs::path aside = file_;
    aside += ".damaged";
    fs::rename(file_, aside, ec);
    console_line("Identities of other devices could not be read (" + std::string(error.what()) +
                 "); they will be learned again");
  }
}

std::optional<DeviceTrust> TrustStore::find(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

void TrustStore::record_contact(const std::string& device_id, const std::string& fingerprint) {
  std::lock_guard lock(mutex_);
  DeviceTrust& t = devices_[device_id];
  // Comparing with this copy keeps repeated contacts from rewriting the file. An empty fingerprint
  // clears encrypted but leaves an existing pin in place.
  const DeviceTrust before = t;
  if (t.pin.empty()) t.pin = fingerprint;
  t.encrypted = !fingerprint.empty();
  // Passing the pin rules means the pinned identity (or a first one) answered.
  t.identity_changed = false;
  if (!(t == before)) _save();
}

void TrustStore::record_refusal(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device_id);
  // Further refusals after the first change nothing, so they cost no write.
  if (it == devices_.end() || it->second.pin.empty() || it->second.identity_changed) return;
  it->second.identity_changed = true;
  _save();
}

void TrustStore::confirm(const std::string& device_id, const std::string& fingerprint) {
  std::lock_guard lock(mutex_);
  DeviceTrust& t = devices_[device_id];
  // The choices were made for the identity behind the old pin, so this comparison has to come
  // before the pin is overwritten.
  if (t.pin != fingerprint) t.auto_accept = t.allow_browse = false;
  t.pin = fingerprint;
  t.confirmed = true;
  t.encrypted = true;
  t.identity_changed = false;
  _save();
}

void TrustStore::forget(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  if (devices_.erase(device_id)) _save();
}

bool TrustStore::set_auto_accept(const std::string& device_id, bool on) {
  return _set_choice(device_id, &DeviceTrust::auto_accept, on);
}

bool TrustStore::set_allow_browse(const std::string& device_id, bool on) {
  return _set_choice(device_id, &DeviceTrust::allow_browse, on);
}

bool TrustStore::_set_choice(const std::string& device_id, bool DeviceTrust::*choice, bool on) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device_id);
  if (it == devices_.end() || it->second.pin.empty()) return false;
  it->second.*choice = on;
  _save();
  return true;
}

void TrustStore::_save() const {
  Json devices = Json::object();
  for (const auto& [id, t] : devices_) devices[id] = t.to_dict();
  Json root = Json::object();
  root["devices"] = std::move(devices);
  fs::create_directories(file_.parent_path());
  write_file_atomically(file_, dump_file(root), 0600);
}

}  // namespace lumvex
