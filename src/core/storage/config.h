#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/devices.h"
#include "core/storage/atomic_file.h"
#include "core/support/json_text.h"
#include "core/storage/shared_folders.h"

namespace lumvex {

// Locations, derived from the user's home folder ($HOME, else the password database).
std::filesystem::path home_dir();
std::filesystem::path CONFIG_DIR();
std::filesystem::path CONFIG_FILE();
std::filesystem::path DEVICES_FILE();
std::filesystem::path CERTS_DIR();
std::filesystem::path DOWNLOADS_DIR();

// A record that a JSON object cannot become: unknown member, missing required member,
// or a value of the wrong type.
struct RecordError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The records' stored form, in config.json and devices.json.
Json to_dict(const Device& device);
Device device_from_dict(const Json& obj);  // throws RecordError
Json to_dict(const AppConfig& config);
// Throws RecordError; missing members get fresh defaults.
AppConfig config_from_dict(const Json& obj);
// A record with every default generated afresh (new id, host name, new key).
AppConfig default_config();

// What config.json holds, missing members given fresh defaults. Throws JsonTextError or
// RecordError for a text that is no usable settings record.
AppConfig config_from_text(std::string_view text);
// What devices.json holds: the registry in file order, a later record with the same id
// replacing the earlier one in its place. Throws as config_from_text does.
std::vector<Device> devices_from_text(std::string_view text);

std::string local_host_name();
// 44 characters: 32 secure random bytes in URL-safe Base64.
std::string generate_encryption_key();

// This installation's settings and the registry of enrolled devices, with their files.
// One mutex guards records and files; callers get copies and hand back whole records.
class ConfigManager {
 public:
  // Creates the folders, loads the settings (replacing an unusable config.json with
  // fresh defaults) and loads the registry (an unusable devices.json gives an empty one).
  ConfigManager();
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  AppConfig config() const;
  // The config folder as it was when this object was made; its "certs" folder beside.
  const std::filesystem::path& folder() const { return folder_; }
  void save_config(const std::optional<AppConfig>& record = std::nullopt);
  // What browsing devices may see (sharing.json); kept apart from config.json, whose form
  // other programs read too.
  ShareSettings sharing() const;
  void save_sharing(const ShareSettings& settings);
  void save_devices();
  void add_device(const Device& device);
  void update_device(const Device& device);
  void remove_device(const std::string& device_id);
  // The device enrolled as `old_id` is known as `new_id` from now on, in its place in the
  // registry. False when there is no `old_id`, or `new_id` is enrolled already.
  bool change_device_id(const std::string& old_id, const std::string& new_id);
  std::optional<Device> get_device(const std::string& device_id) const;
  std::vector<Device> list_devices() const;

  // What the user should hear about the files found at construction: a settings file
  // replaced by defaults, a registry that could not be read, each with where the old file
  // went. Each is a title and a message.
  struct Problem {
    std::string title;
    std::string message;
  };
  std::vector<Problem> load_problems() const;
  // Called when a save that nobody waits for fails (the health monitor's, discovery's),
  // with the reason; on the thread that saved, outside the mutex. Set before other threads
  // use the manager.
  std::function<void(const std::string& error)> on_save_failed;

 private:
  void _load_config();
  void _load_devices();
  void _load_sharing();
  void _write_config_locked();
  void _write_devices_locked();
  void _store_locked(const Device& device);
  // In the folder this object was made for, whatever HOME says by the time it saves.
  std::filesystem::path _config_file() const { return folder_ / "config.json"; }
  std::filesystem::path _devices_file() const { return folder_ / "devices.json"; }

  const std::filesystem::path folder_;
  mutable std::mutex mutex_;
  AppConfig config_;
  std::vector<Device> devices_;         // registry order; tens of entries at most
  bool devices_unloadable_ = false;     // keep a .bak of the unreadable file before the first write
  std::vector<Problem> load_problems_;  // written by the constructor only
  ShareSettings sharing_;
};


}  // namespace lumvex
