#include "core/storage/identity.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "core/storage/atomic_file.h"
#include "core/support/crypto.h"
#include "core/support/file_handles.h"

namespace fs = std::filesystem;

namespace lumvex {
namespace {

constexpr const char* KEY_FILE = "identity-key.pem";
constexpr const char* CERTIFICATE_FILE = "identity-cert.pem";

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

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string der_of(X509* certificate) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(certificate, &der);
  if (n <= 0) throw std::runtime_error("cannot encode the certificate");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

KeyPtr parse_key(const std::string& pem) {
  if (pem.empty()) return nullptr;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// The pair, when the certificate parses, belongs to the key and its self-signature holds.
std::optional<Identity> usable(EVP_PKEY* key, const std::string& key_pem,
                               const std::string& certificate_pem) {
  if (certificate_pem.empty()) return std::nullopt;
  BioPtr bio(BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
  CertificatePtr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!certificate || X509_check_private_key(certificate.get(), key) != 1 ||
      X509_verify(certificate.get(), key) != 1)
    return std::nullopt;
  return Identity{certificate_pem, key_pem, certificate_fingerprint(der_of(certificate.get()))};
}

// The certificate of `key`, the same bytes every time it is made: serial from the public key,
// fixed dates, and Ed25519 signatures are deterministic. A damaged certificate file is thus
// replaced by the very certificate other devices pinned.
Identity issue(EVP_PKEY* key, const std::string& key_pem) {
  CertificatePtr certificate(X509_new());
  X509_set_version(certificate.get(), 2);
  unsigned char* public_der = nullptr;
  const int public_size = i2d_PUBKEY(key, &public_der);
  if (public_size <= 0) throw std::runtime_error("cannot encode the public key");
  const std::string digest =
      sha256_hex(std::string_view(reinterpret_cast<char*>(public_der), public_size));
  OPENSSL_free(public_der);
  BIGNUM* number = nullptr;
  BN_hex2bn(&number, digest.substr(0, 32).c_str());
  BN_clear_bit(number, 127);  // positive
  BN_set_bit(number, 126);    // never zero, always 16 bytes
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  // Pins, not dates, decide whom a device trusts; an end date nobody reaches.
  ASN1_TIME_set_string_X509(X509_getm_notBefore(certificate.get()), "20000101000000Z");
  ASN1_TIME_set_string_X509(X509_getm_notAfter(certificate.get()), "99991231235959Z");
  X509_set_pubkey(certificate.get(), key);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("lumvex"), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  // Ed25519 signs the whole message: no separate digest.
  if (X509_sign(certificate.get(), key, nullptr) <= 0)
    throw std::runtime_error("cannot sign the certificate");
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(out.get(), certificate.get()))
    throw std::runtime_error("cannot encode the certificate");
  return Identity{bio_text(out.get()), key_pem, certificate_fingerprint(der_of(certificate.get()))};
}

Identity create(const fs::path& folder) {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) throw std::runtime_error("cannot make a key pair");
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
    throw std::runtime_error("cannot encode the key pair");
  Identity identity = issue(key.get(), bio_text(out.get()));
  // The key first: a start that finds it without its certificate issues the same one again.
  write_file_atomically(folder / KEY_FILE, identity.key_pem, 0600);
  write_file_atomically(folder / CERTIFICATE_FILE, identity.certificate_pem, 0644);
  return identity;
}

// The first of "<file>.damaged", "<file>.damaged.1", … that does not exist.
fs::path free_damaged_name(const fs::path& file) {
  for (int n = 0;; ++n) {
    fs::path name = file.string() + ".damaged" + (n ? "." + std::to_string(n) : "");
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(name, ec))) return name;
  }
}

#ifndef _WIN32
// Held while this process reads or makes the identity files: two processes starting
// together on a fresh install would otherwise each make a pair, and one could end with the
// other's certificate beside its own key.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder)
      : fd_(::open((folder / ".identity.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                   0600)) {
    if (!fd_)
      throw std::runtime_error("cannot lock " + folder.string() + ": " + std::strerror(errno));
    while (::flock(fd_.get(), LOCK_EX) != 0)
      if (errno != EINTR)
        throw std::runtime_error("cannot lock " + folder.string() + ": " + std::strerror(errno));
  }

 private:
  UniqueFd fd_;
};
#else
struct FolderLock {
  explicit FolderLock(const fs::path&) {}
};
#endif

}  // namespace

Identity load_or_create_identity(const fs::path& folder) {
  fs::create_directories(folder);
  FolderLock lock(folder);
  const fs::path key_file = folder / KEY_FILE;
  const fs::path certificate_file = folder / CERTIFICATE_FILE;
  std::error_code ec;
  bool replaced = false;
  if (fs::exists(fs::symlink_status(key_file, ec))) {
    const std::string key_pem = read_text(key_file);
    if (KeyPtr key = parse_key(key_pem)) {
#ifndef _WIN32
      // A key file that others can read is no secret any more; tighten it, as it was made.
      fs::permissions(key_file, fs::perms::owner_read | fs::perms::owner_write,
                      fs::perm_options::replace);
#endif
      if (auto kept = usable(key.get(), key_pem, read_text(certificate_file))) return *kept;
      // The key is this device: its certificate, damaged, lost or another's, is made again.
      Identity identity = issue(key.get(), key_pem);
      write_file_atomically(certificate_file, identity.certificate_pem, 0644);
      return identity;
    }
    // Damaged or unreadable: kept for whoever wants to look, under a name of its own.
    fs::rename(key_file, free_damaged_name(key_file));
    replaced = true;
  } else if (fs::exists(fs::symlink_status(certificate_file, ec))) {
    replaced = true;  // the key went, its certificate stayed: this device had an identity
  }
  Identity identity = create(folder);
  identity.replaced_damaged = replaced;
  return identity;
}

}  // namespace lumvex
