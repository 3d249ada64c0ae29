#include "core/support/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace lumvex {
namespace {

std::string sha_of(const std::string& data) {
  Sha256 h;
  h.update(data);
  return h.hex_digest();
}

// A state saved after any number of bytes, partial blocks included, carries on to the
// digest of the whole; the digest can be read without ending the hash.
TEST(Sha256Test, SavedStateCarriesOn) {
  std::string data;
  for (int i = 0; i < 300; ++i) data += static_cast<char>(i * 7);
  EXPECT_EQ(sha_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  for (std::size_t split : {0, 1, 55, 63, 64, 65, 128, 299, 300}) {
    Sha256 first;
    first.update(data.substr(0, split));
    const std::string before = first.hex_digest();
    EXPECT_EQ(before, sha_of(data.substr(0, split))) << split;
    auto resumed = Sha256::from_state(first.state());
    ASSERT_TRUE(resumed) << split;
    EXPECT_EQ(resumed->bytes(), split);
    resumed->update(data.substr(split));
    EXPECT_EQ(resumed->hex_digest(), sha_of(data)) << split;
    first.update(data.substr(split));
    EXPECT_EQ(first.hex_digest(), sha_of(data)) << split;
  }
}

TEST(Sha256Test, DamagedStateIsRefused) {
  Sha256 h;
  h.update(std::string(70, 'x'));
  const std::string good = h.state();
  ASSERT_TRUE(Sha256::from_state(good));
  for (const std::string& bad :
       {std::string(), std::string("s1:"), good.substr(0, good.size() - 1), good + "00",
        "s2" + good.substr(2), good.substr(0, 10) + "zz" + good.substr(12)})
    EXPECT_FALSE(Sha256::from_state(bad)) << bad;
}

TEST(Xxh128Test, CanonicalHexAndRunningDigest) {
  Xxh128 h;
  EXPECT_EQ(h.hex_digest(), "99aa06d3014798d86001c324468d497f");
  h.update("ab", 2);
  const std::string partial = h.hex_digest();
  h.update("c", 1);
  Xxh128 whole;
  whole.update("abc", 3);
  EXPECT_EQ(h.hex_digest(), whole.hex_digest());
  EXPECT_NE(partial, whole.hex_digest());
  EXPECT_EQ(whole.hex_digest().size(), 32u);
}

}  // namespace
}  // namespace lumvex
