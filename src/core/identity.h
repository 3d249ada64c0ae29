#pragma once
// This installation's key pair and self-signed certificate, which other lumvex devices pin
// on first contact and confirm by pairing.
#include <filesystem>
#include <string>

namespace lumvex {

struct Identity {
  std::string certificate_pem;
  std::string key_pem;      // the private key: never logged, kept only in a 0600 file
  std::string fingerprint;  // SHA-256 of the certificate's DER form, 64 lowercase hex
};

// Loads the key and certificate kept in `folder`, or makes a new Ed25519 pair and a
// certificate valid for 30 years when there is none (or what is there cannot be used).
// The key file is written 0600. Throws std::runtime_error when nothing can be made.
Identity load_or_create_identity(const std::filesystem::path& folder);

// SHA-256 of a certificate in DER form, 64 lowercase hex.
std::string certificate_fingerprint(const std::string& der);

}  // namespace lumvex
