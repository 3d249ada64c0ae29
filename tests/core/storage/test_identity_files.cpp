// This installation's key and certificate on disk: two processes starting together on a
// fresh install, a damaged certificate, a damaged or lost key.
#include "support/at_once.h"
#include "core/storage/identity.h"
#include "support/capture.h"
#include "support/configured_home.h"
#include "support/files.h"
#include "support/loop.h"

namespace lumvex::test {
namespace {

TEST(IdentityFiles, TwoProcessesStartingTogetherOnAFreshInstallEndWithOnePair) {
  TempHome home{"identity-race"};
  for (int trial = 0; trial < 200; ++trial) {
    const fs::path certs = home.path() / std::to_string(trial) / "certs";
    const auto answers = in_processes_at_once(2, [&](int) {
      const Identity made = load_or_create_identity(certs);
      return made.fingerprint + (made.replaced_damaged ? " replaced" : "");
    });
    const Identity after = load_or_create_identity(certs);
    ASSERT_EQ(answers[0], after.fingerprint) << "trial " << trial;
    ASSERT_EQ(answers[1], after.fingerprint) << "trial " << trial;
  }
}

fs::path damaged_name(const fs::path& file, int n) {
  return file.string() + ".damaged" + (n ? "." + std::to_string(n) : "");
}

TEST(IdentityFiles, ADamagedCertificateIsIssuedAgainFromTheKeyUnchanged) {
  TempHome home{"identity-cert"};
  const fs::path certs = home.path() / "certs";
  const Identity made = load_or_create_identity(certs);
  const std::string other_certificate = [] {
    TempHome other{"identity-other"};
    return load_or_create_identity(other.path()).certificate_pem;
  }();
  const struct {
    const char* what;
    std::function<void(const fs::path&)> damage;
  } cases[] = {
      {"garbage", [](const fs::path& f) { write_file(f, "-----BEGIN CERTIFICATE-----\nxx"); }},
      {"empty", [](const fs::path& f) { write_file(f, ""); }},
      {"missing", [](const fs::path& f) { fs::remove(f); }},
      {"another key's", [&](const fs::path& f) { write_file(f, other_certificate); }},
  };
  for (const auto& c : cases) {
    c.damage(certs / "identity-cert.pem");
    const Identity again = load_or_create_identity(certs);
    EXPECT_EQ(again.key_pem, made.key_pem) << c.what;
    // The same certificate, byte for byte: the pin other devices keep still holds.
    EXPECT_EQ(again.fingerprint, made.fingerprint) << c.what;
    EXPECT_EQ(again.certificate_pem, made.certificate_pem) << c.what;
    EXPECT_EQ(read_file(certs / "identity-cert.pem"), made.certificate_pem) << c.what;
    EXPECT_FALSE(again.replaced_damaged) << c.what;
  }
  EXPECT_FALSE(fs::exists(damaged_name(certs / "identity-key.pem", 0)));
}

TEST(IdentityFiles, ADamagedKeyIsMovedAsideNeverOverwrittenAndReportedOnce) {
  TempHome home{"identity-key"};
  const fs::path certs = home.path() / "certs";
  const fs::path key = certs / "identity-key.pem";
  std::string fingerprint = load_or_create_identity(certs).fingerprint;
  // Each damaged key keeps its own name beside the new one.
  const char* damages[] = {"not a key", "-----BEGIN PRIVATE KEY-----\nAAAA\n", ""};
  for (int n = 0; n < 3; ++n) {
    write_file(key, damages[n]);
    const Identity replaced = load_or_create_identity(certs);
    EXPECT_TRUE(replaced.replaced_damaged) << damages[n];
    EXPECT_NE(replaced.fingerprint, fingerprint) << damages[n];
    fingerprint = replaced.fingerprint;
    for (int kept = 0; kept <= n; ++kept)
      EXPECT_EQ(read_file(damaged_name(key, kept)), damages[kept]) << damages[n];
    EXPECT_FALSE(fs::exists(damaged_name(key, n + 1)));
    const Identity next_start = load_or_create_identity(certs);
    EXPECT_FALSE(next_start.replaced_damaged) << "told once";
    EXPECT_EQ(next_start.fingerprint, fingerprint);
  }
  // A lost key while its certificate is still there: a new pair, and the user is told.
  fs::remove(key);
  EXPECT_TRUE(load_or_create_identity(certs).replaced_damaged);
  // A fresh install is no replacement.
  EXPECT_FALSE(load_or_create_identity(home.path() / "fresh").replaced_damaged);
}

}  // namespace
}  // namespace lumvex::test
