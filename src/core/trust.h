#pragma once
// What this installation knows of other lumvex devices' identities: the pin of each device's
// certificate (trust on first use), whether the last contact was encrypted, and the choices
// the user made for a pinned device. Kept in "trust.json" in the config folder (0600).
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "json_text.h"

namespace lumvex {

struct DeviceTrust {
  std::string pin;            // SHA-256 of its certificate; empty until an encrypted contact
  bool encrypted = false;     // whether the last contact was encrypted
  bool auto_accept = false;   // its files are taken without asking (pinned devices only)
  bool allow_browse = false;  // it may browse without asking (pinned devices only)
  // The last contact under its id showed another identity than the pin (or another device
  // answered at its address). Holds until the pinned identity answers again or the user
  // forgets the pin.
  bool identity_changed = false;
  bool confirmed = false;  // the user confirmed this pin: pairing codes matched

  Json to_dict() const;
  static DeviceTrust from_dict(const Json& d);
  bool operator==(const DeviceTrust&) const = default;
};

// Any thread: one mutex, copies out. Every change is written at once, atomically.
class TrustStore {
 public:
  // Reads `file` when it exists. A damaged file is moved aside (".damaged") and the store
  // starts empty: identities are then learned again on the next contacts.
  explicit TrustStore(std::filesystem::path file);

  std::optional<DeviceTrust> find(const std::string& device_id) const;
  // A contact that passed the pin rules: pins `fingerprint` when the device had none, and
  // records whether the contact was encrypted (an empty fingerprint: not encrypted).
  void record_contact(const std::string& device_id, const std::string& fingerprint);
  // A contact refused because it did not show the pinned identity. Only for a pinned device.
  void record_refusal(const std::string& device_id);
  // The user confirmed `fingerprint` for `id`: it becomes the pin, confirmed. The choices
  // are kept only when the pin did not change.
  void confirm(const std::string& device_id, const std::string& fingerprint);
  // Drops the device's pin and the choices that rested on it; its next contact pins again.
  void forget(const std::string& device_id);
  // Only for a pinned device; false (and nothing kept) otherwise.
  bool set_auto_accept(const std::string& device_id, bool on);
  bool set_allow_browse(const std::string& device_id, bool on);

  const std::filesystem::path& file() const { return file_; }

 private:
  void _save() const;
  bool _set_choice(const std::string& device_id, bool DeviceTrust::*choice, bool on);
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::map<std::string, DeviceTrust> devices_;
};

}  // namespace lumvex
