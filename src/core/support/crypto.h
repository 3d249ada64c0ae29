#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/devices.h"

namespace lumvex {

// Streaming SHA-256 over OpenSSL's EVP interface (uses SHA-NI where the CPU has it).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // 64 lowercase hexadecimal digits. The object cannot be updated afterwards.
  std::string hex_digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view data);

// SHA-256 of a certificate in DER form, 64 lowercase hex.
inline std::string certificate_fingerprint(const std::string& der) { return sha256_hex(der); }

// Cryptographically secure random bytes; throws when the source fails.
std::vector<std::uint8_t> random_bytes(std::size_t count);


// URL-safe Base64 with padding ('-' and '_' in place of '+' and '/').
std::string urlsafe_b64encode(const std::uint8_t* data, std::size_t size);

}  // namespace lumvex
