/*
 * Keeps an Ed25519 key and its self-signed certificate as two PEM files in a folder and returns
 * them with the certificate's fingerprint. The stored texts are used only when both parse and
 * match; otherwise a new pair is built in memory, encoded and written out. The fingerprint is not
 * stored but computed from the DER form on both paths, so a kept pair yields the same value at
 * each start.
 */
#include "identity.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "config.h"
#include "crypto.h"

namespace fs = std::filesystem;

namespace lumvex {
namespace {

constexpr const char* KEY_FILE = "identity-key.pem";
constexpr const char* CERTIFICATE_FILE = "identity-cert.pem";
// 30 years of 365 days, leap days left out: 946,080,000 seconds, which still fits where long has
// 32 bits.
constexpr long VALID_SECONDS = 30L * 365 * 24 * 3600;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertificateFree {
  void operator()(X509* x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertificatePtr = std::unique_ptr<X509, CertificateFree>;

// A file that cannot be opened reads as empty text, which usable() treats as no identity.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The pointer leads into the BIO's own memory, so the text is copied while the BIO is alive.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string der_of(X509* certificate) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself; it must go back through
  // OPENSSL_free.
  const int n = i2d_X509(certificate, &der);
  if (n <= 0) throw std::runtime_error("cannot encode the certificate");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

// The pair from the two texts, when they parse and belong together.
std::optional<Identity> usable(const std::string& key_pem, const std::string& certificate_pem) {
  if (key_pem.empty() || certificate_pem.empty()) return std::nullopt;
  // The BIOs read the strings in place without copying, so both strings must outlive them.
  BioPtr key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  BioPtr cert_bio(
      BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  CertificatePtr certificate(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!key || !certificate || X509_check_private_key(certificate.get(), key.get()) != 1)
    return std::nullopt;
  return Identity{certificate_pem, key_pem, certificate_fingerprint(der_of(certificate.get()))};
}

Identity create(const fs::path& folder) {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) throw std::runtime_error("cannot make a key pair");
  CertificatePtr certificate(X509_new());
  // X.509 versions count from zero: 2 means v3.
  X509_set_version(certificate.get(), 2);
  const auto serial = random_bytes(16);
  BIGNUM* number = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  // The 16 bytes are read big-endian, so bit 127 is the top bit of the first byte: 0xC3 becomes
  // 0x43. The DER integer then needs no leading zero byte and stays within 16.
  BN_clear_bit(number, 127);  // a positive serial
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  // Starting a day back lets a clock up to 24 hours slow find the certificate already valid.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), VALID_SECONDS);
  X509_set_pubkey(certificate.get(), key.get());
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("lumvex"), -1, -1, 0);
  // The name belongs to the certificate and is not freed here. Issuer equal to subject marks it as
  // self-signed, and both must be set before signing.
  X509_set_issuer_name(certificate.get(), name);
  // Ed25519 signs the whole message: no separate digest.
  if (X509_sign(certificate.get(), key.get(), nullptr) <= 0)
    throw std::runtime_error("cannot sign the certificate");

  BioPtr key_out(BIO_new(BIO_s_mem()));
  BioPtr cert_out(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ||
      !PEM_write_bio_X509(cert_out.get(), certificate.get()))
    throw std::runtime_error("cannot encode the key pair");
  Identity identity{bio_text(cert_out.get()), bio_text(key_out.get()),
                    certificate_fingerprint(der_of(certificate.get()))};
  fs::create_directories(folder);
  // If writing stops between the two files, the new key sits beside an old or absent certificate;
  // usable() rejects that, and the next start creates a fresh pair.
  write_file_atomically(folder / KEY_FILE, identity.key_pem, 0600);
  write_file_atomically(folder / CERTIFICATE_FILE, identity.certificate_pem, 0644);
  return identity;
}

}  // namespace

Identity load_or_create_identity(const fs::path& folder) {
  if (auto kept = usable(read_text(folder / KEY_FILE), read_text(folder / CERTIFICATE_FILE))) {
#ifndef _WIN32
    // A key file that others can read is no secret any more; tighten it, as it was made.
    fs::permissions(folder / KEY_FILE, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
#endif
    return *kept;
  }
  return create(folder);
}

std::string certificate_fingerprint(const std::string& der) {
  return sha256_hex(der);
}

}  // namespace lumvex
