#include "core/support/crypto.h"

#include <openssl/rand.h>
#include <openssl/sha.h>
// The state's layout, to save it: only for the library version it was saved with.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>

// The low-level SHA-256 calls are deprecated in favour of EVP, whose state cannot be saved.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace lumvex {

namespace {

std::string hex_of(const unsigned char* bytes, std::size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

// Reads `n` bytes' worth of hex digits at `at`; false when they are not hex.
bool read_hex(std::string_view text, std::size_t& at, unsigned char* out, std::size_t n) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (text.size() < at + 2 * n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const int hi = digit(text[at + 2 * i]), lo = digit(text[at + 2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  at += 2 * n;
  return true;
}

// SHA-256's words as text, most significant byte first, so the form does not depend on
// the machine.
void put_word(std::string& out, std::uint32_t w) {
  const unsigned char b[4] = {static_cast<unsigned char>(w >> 24), static_cast<unsigned char>(w >> 16),
                              static_cast<unsigned char>(w >> 8), static_cast<unsigned char>(w)};
  out += hex_of(b, 4);
}
bool get_word(std::string_view text, std::size_t& at, std::uint32_t& w) {
  unsigned char b[4];
  if (!read_hex(text, at, b, 4)) return false;
  w = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  return true;
}

}  // namespace

// The low-level interface, because only its state can be saved; it runs the same code as
// the EVP one.
struct Sha256::Impl {
  SHA256_CTX ctx;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (SHA256_Init(&impl_->ctx) != 1) throw std::runtime_error("SHA-256 unavailable");
}

Sha256::~Sha256() = default;
Sha256::Sha256(const Sha256& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other) *impl_ = *other.impl_;
  return *this;
}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
  if (size && SHA256_Update(&impl_->ctx, data, size) != 1)
    throw std::runtime_error("SHA-256 update failed");
}

std::string Sha256::hex_digest() const {
  SHA256_CTX copy = impl_->ctx;
  unsigned char md[SHA256_DIGEST_LENGTH];
  if (SHA256_Final(md, &copy) != 1) throw std::runtime_error("SHA-256 final failed");
  return hex_of(md, sizeof md);
}

std::uint64_t Sha256::bytes() const {
  return (std::uint64_t{impl_->ctx.Nh} << 32 | impl_->ctx.Nl) / 8;
}

// "s1:" then the eight chaining words, the bit count (high, low), the bytes waiting for a
// whole block, all in hex.
std::string Sha256::state() const {
  const SHA256_CTX& c = impl_->ctx;
  std::string out = "s1:";
  for (auto w : c.h) put_word(out, w);
  put_word(out, c.Nh);
  put_word(out, c.Nl);
  // The bytes waiting for a whole block lie in `data` as they came.
  out += hex_of(reinterpret_cast<const unsigned char*>(c.data), c.num);
  return out;
}

std::optional<Sha256> Sha256::from_state(std::string_view saved) {
  if (saved.substr(0, 3) != "s1:") return std::nullopt;
  std::size_t at = 3;
  Sha256 h;
  SHA256_CTX& c = h.impl_->ctx;
  for (auto& w : c.h) {
    std::uint32_t v;
    if (!get_word(saved, at, v)) return std::nullopt;
    w = v;
  }
  std::uint32_t nh, nl;
  if (!get_word(saved, at, nh) || !get_word(saved, at, nl)) return std::nullopt;
  const std::size_t waiting = (saved.size() - at) / 2;
  if ((saved.size() - at) % 2 || waiting >= SHA256_CBLOCK || nl % 8 ||
      (nl / 8) % SHA256_CBLOCK != waiting)
    return std::nullopt;
  // Whole blocks are in the chaining words: the count without the waiting bytes, and then
  // those bytes hashed again, leave exactly the saved state.
  const std::uint64_t total_bits = std::uint64_t{nh} << 32 | nl;
  const std::uint64_t block_bits = total_bits - 8 * waiting;
  c.Nh = static_cast<SHA_LONG>(block_bits >> 32);
  c.Nl = static_cast<SHA_LONG>(block_bits);
  c.num = 0;
  unsigned char data[SHA256_CBLOCK];
  if (!read_hex(saved, at, data, waiting)) return std::nullopt;
  h.update(data, waiting);
  return h;
}

struct Xxh128::Impl {
  std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state{XXH3_createState(),
                                                                 &XXH3_freeState};
};

Xxh128::Xxh128() : impl_(std::make_unique<Impl>()) {
  if (!impl_->state || XXH3_128bits_reset(impl_->state.get()) != XXH_OK)
    throw std::runtime_error("XXH3 unavailable");
}
Xxh128::~Xxh128() = default;
Xxh128::Xxh128(const Xxh128& other) : Xxh128() {
  XXH3_copyState(impl_->state.get(), other.impl_->state.get());
}
Xxh128& Xxh128::operator=(const Xxh128& other) {
  if (this != &other) XXH3_copyState(impl_->state.get(), other.impl_->state.get());
  return *this;
}
Xxh128::Xxh128(Xxh128&&) noexcept = default;
Xxh128& Xxh128::operator=(Xxh128&&) noexcept = default;

void Xxh128::update(const void* data, std::size_t size) {
  if (size && XXH3_128bits_update(impl_->state.get(), data, size) != XXH_OK)
    throw std::runtime_error("XXH3 update failed");
}

std::string Xxh128::hex_digest() const {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(impl_->state.get()));
  return hex_of(canonical.digest, sizeof canonical.digest);
}

std::uint64_t Xxh128::bytes() const { return impl_->state->totalLen; }

namespace {

void put_u64(std::string& out, std::uint64_t v) {
  put_word(out, static_cast<std::uint32_t>(v >> 32));
  put_word(out, static_cast<std::uint32_t>(v));
}
bool get_u64(std::string_view text, std::size_t& at, std::uint64_t& v) {
  std::uint32_t hi, lo;
  if (!get_word(text, at, hi) || !get_word(text, at, lo)) return false;
  v = std::uint64_t{hi} << 32 | lo;
  return true;
}

}  // namespace

// "x1:", the library's version, then what the stream changes in the state: the
// accumulators, the stripes so far, the length, the buffered count and the whole buffer
// (its tail is read back at the end). The secret and limits come from the reset.
std::string Xxh128::state() const {
  const XXH3_state_t& s = *impl_->state;
  std::string out = "x1:";
  put_word(out, XXH_versionNumber());
  for (auto a : s.acc) put_u64(out, a);
  put_u64(out, s.nbStripesSoFar);
  put_u64(out, s.totalLen);
  put_word(out, s.bufferedSize);
  out += hex_of(s.buffer, sizeof s.buffer);
  return out;
}

std::optional<Xxh128> Xxh128::from_state(std::string_view saved) {
  if (saved.substr(0, 3) != "x1:") return std::nullopt;
  std::size_t at = 3;
  std::uint32_t version;
  if (!get_word(saved, at, version) || version != XXH_versionNumber()) return std::nullopt;
  Xxh128 h;
  XXH3_state_t& s = *h.impl_->state;
  for (auto& a : s.acc) {
    std::uint64_t v;
    if (!get_u64(saved, at, v)) return std::nullopt;
    a = v;
  }
  std::uint64_t stripes, length;
  std::uint32_t buffered;
  if (!get_u64(saved, at, stripes) || !get_u64(saved, at, length) ||
      !get_word(saved, at, buffered) || buffered > sizeof s.buffer ||
      stripes >= s.nbStripesPerBlock)
    return std::nullopt;
  if (!read_hex(saved, at, s.buffer, sizeof s.buffer) || at != saved.size()) return std::nullopt;
  s.nbStripesSoFar = static_cast<std::size_t>(stripes);
  s.totalLen = length;
  s.bufferedSize = buffered;
  return h;
}

Digest::Digest(DigestKind kind) : kind_(kind) {
  if (kind == DigestKind::sha256)
    sha_.emplace();
  else
    xxh_.emplace();
}

void Digest::update(const void* data, std::size_t size) {
  if (sha_)
    sha_->update(data, size);
  else
    xxh_->update(data, size);
}

std::string Digest::hex_digest() const { return sha_ ? sha_->hex_digest() : xxh_->hex_digest(); }
std::uint64_t Digest::bytes() const { return sha_ ? sha_->bytes() : xxh_->bytes(); }
std::string Digest::state() const { return sha_ ? sha_->state() : xxh_->state(); }

std::optional<Digest> Digest::from_state(std::string_view saved) {
  if (auto sha = Sha256::from_state(saved)) return Digest(std::move(*sha));
  if (auto xxh = Xxh128::from_state(saved)) return Digest(std::move(*xxh));
  return std::nullopt;
}

bool is_digest_text(DigestKind kind, std::string_view text) {
  return text.size() == (kind == DigestKind::sha256 ? 64u : 32u) &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hex_digest();
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  if (count && RAND_bytes(out.data(), static_cast<int>(count)) != 1)
    throw std::runtime_error("secure random source failed");
  return out;
}

bool is_device_id(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (c == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string uuid4() {
  auto b = random_bytes(16);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  char buf[37];
  std::snprintf(buf, sizeof buf,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return buf;
}

std::string urlsafe_b64encode(const std::uint8_t* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  for (char& c : out) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return out;
}

}  // namespace lumvex
