#pragma once
// This installation's key pair and self-signed certificate, which other lumvex devices pin
// on first contact and confirm by pairing.
#include <filesystem>
#include <string>

#include "core/support/crypto.h"

namespace lumvex {

struct Identity {
  std::string certificate_pem;
  std::string key_pem;      // the private key: never logged, kept only in a 0600 file
  std::string fingerprint;  // SHA-256 of the certificate's DER form, 64 lowercase hex
  // The key kept here could not be used (damaged, unreadable, or gone while its certificate
  // stayed): it was moved aside and this pair is new, so devices that pinned the old one will
  // refuse this one until paired again. Set only by the call that replaced it; tell the user.
  bool replaced_damaged = false;
};

// Loads the key and certificate kept in `folder`, or makes a new Ed25519 pair and its
// certificate when there is none. Holds an flock on a lock file in `folder` meanwhile, so
// processes starting together end with one pair. A certificate that cannot be used is issued
// again from the key, byte for byte the same for certificates made here; a key that cannot be
// used is moved aside ("identity-key.pem.damaged", then ".damaged.1", …) and a new pair made
// (see replaced_damaged). The key file is written 0600. Any thread; blocks on the disk.
// Throws std::runtime_error (or a filesystem error) when nothing can be made.
Identity load_or_create_identity(const std::filesystem::path& folder);

}  // namespace lumvex
