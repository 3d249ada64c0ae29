#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/devices.h"

namespace lumvex {

// Streaming SHA-256 over OpenSSL (uses SHA-NI where the CPU has it). Its state can be
// copied, and saved as text and carried on from later, even by another process: an
// interrupted transfer goes on hashing where it stopped instead of reading everything again.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // 64 lowercase hexadecimal digits of what was hashed so far; hashing may go on.
  std::string hex_digest() const;
  // How many bytes were hashed.
  std::uint64_t bytes() const;
  // The state as text, for from_state().
  std::string state() const;
  // Carries on from a saved state; nothing when the text is not one.
  static std::optional<Sha256> from_state(std::string_view saved);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Streaming XXH3-128: a fast check that bytes are still what they were (a disk fault, a
// file changed meanwhile), not a defence against anyone. Its state can be copied, and saved
// as text for this build of the library (another version refuses it).
class Xxh128 {
 public:
  Xxh128();
  ~Xxh128();
  Xxh128(const Xxh128& other);
  Xxh128& operator=(const Xxh128& other);
  Xxh128(Xxh128&&) noexcept;
  Xxh128& operator=(Xxh128&&) noexcept;
  void update(const void* data, std::size_t size);
  // 32 lowercase hexadecimal digits of what was hashed so far; hashing may go on.
  std::string hex_digest() const;
  std::uint64_t bytes() const;
  std::string state() const;
  static std::optional<Xxh128> from_state(std::string_view saved);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The digest a file's bytes are checked with end to end: SHA-256 with every peer, or
// XXH3-128 where both sides agreed on it (encryption, where there is any, already
// authenticates every byte; what is left to catch are accidents).
enum class DigestKind { sha256, xxh3 };

// Either digest, streaming, copyable; its state saved as text names its kind.
class Digest {
 public:
  explicit Digest(DigestKind kind = DigestKind::sha256);
  explicit Digest(Sha256 sha) : kind_(DigestKind::sha256), sha_(std::move(sha)) {}
  explicit Digest(Xxh128 xxh) : kind_(DigestKind::xxh3), xxh_(std::move(xxh)) {}
  DigestKind kind() const { return kind_; }
  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  std::string hex_digest() const;
  std::uint64_t bytes() const;
  std::string state() const;
  // A saved state of either kind; nothing when the text is not one.
  static std::optional<Digest> from_state(std::string_view saved);

 private:
  DigestKind kind_;
  std::optional<Sha256> sha_;
  std::optional<Xxh128> xxh_;
};

// Whether `text` has the form of a `kind` digest: 64 or 32 lowercase hexadecimal digits.
bool is_digest_text(DigestKind kind, std::string_view text);

std::string sha256_hex(std::string_view data);

// SHA-256 of a certificate in DER form, 64 lowercase hex.
inline std::string certificate_fingerprint(const std::string& der) { return sha256_hex(der); }

// Cryptographically secure random bytes; throws when the source fails.
std::vector<std::uint8_t> random_bytes(std::size_t count);


// URL-safe Base64 with padding ('-' and '_' in place of '+' and '/').
std::string urlsafe_b64encode(const std::uint8_t* data, std::size_t size);

}  // namespace lumvex
