#pragma once
// What this installation knows of another lumvex device's identity, and the choices its
// user made for it.
#include <string>

namespace lumvex {

struct DeviceTrust {
  std::string pin;          // SHA-256 of its certificate (64 lowercase hex); empty: none
  bool confirmed = false;   // the user confirmed this pin: pairing codes matched, or a pairing link
  bool speaks_tls = false;  // seen encrypted once, or announced tls: a clear contact is refused
  bool encrypted = false;   // whether the last contact was encrypted
  bool auto_accept = false;   // its files are taken without asking; only while confirmed
  bool allow_browse = false;  // it may browse without asking; only while confirmed
  // The last contact under its id showed another identity than the pin (or another device
  // answered at its address). Holds until the pinned identity answers again, the user
  // confirms a pin, or forgets it.
  bool identity_changed = false;
  // Enrolled by hand under an id made up here: the id the device announces at its first
  // encrypted contact replaces it, once (adopt_id).
  bool local_id = false;
  // The user chose to send to it unencrypted without being asked each time. Only asked of a
  // device never seen encrypted; once it is, a clear answer is refused whatever this says.
  bool clear_allowed = false;

  bool operator==(const DeviceTrust&) const = default;
};

}  // namespace lumvex
