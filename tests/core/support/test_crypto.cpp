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

// A state saved after any number of bytes, partial blocks, stripes and buffers included,
// carries on to the digest of the whole, for either kind; the digest can be read without
// ending the hash.
TEST(DigestTest, SavedStateCarriesOn) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>(i * 7 + i / 256);
  EXPECT_EQ(sha_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  for (DigestKind kind : {DigestKind::sha256, DigestKind::xxh3}) {
    Digest whole(kind);
    whole.update(data);
    for (std::size_t split : {0, 1, 55, 63, 64, 65, 128, 240, 241, 256, 257, 299, 1023, 1024,
                              1025, 2048, 4097, 5000}) {
      SCOPED_TRACE(std::to_string(split) + (kind == DigestKind::xxh3 ? " xxh3" : " sha256"));
      Digest first(kind);
      first.update(data.substr(0, split));
      Digest alone(kind);
      alone.update(data.substr(0, split));
      EXPECT_EQ(first.hex_digest(), alone.hex_digest());
      auto resumed = Digest::from_state(first.state());
      ASSERT_TRUE(resumed);
      EXPECT_EQ(resumed->kind(), kind);
      EXPECT_EQ(resumed->bytes(), split);
      Digest copy = *resumed;
      resumed->update(data.substr(split));
      EXPECT_EQ(resumed->hex_digest(), whole.hex_digest());
      copy.update(data.substr(split));
      EXPECT_EQ(copy.hex_digest(), whole.hex_digest());
      first.update(data.substr(split));
      EXPECT_EQ(first.hex_digest(), whole.hex_digest());
    }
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
  Xxh128 x;
  x.update(std::string(70, 'x').data(), 70);
  const std::string xgood = x.state();
  ASSERT_TRUE(Xxh128::from_state(xgood));
  EXPECT_FALSE(Xxh128::from_state(good));
  // Another library version's state is not read: its layout may differ.
  for (const std::string& bad :
       {std::string("x1:"), xgood.substr(0, xgood.size() - 2), xgood + "00",
        xgood.substr(0, 3) + "ffffffff" + xgood.substr(11),
        xgood.substr(0, 20) + "zz" + xgood.substr(22)})
    EXPECT_FALSE(Xxh128::from_state(bad)) << bad;
  for (const std::string& text : {good, xgood}) {
    auto back = Digest::from_state(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind(), text == good ? DigestKind::sha256 : DigestKind::xxh3);
  }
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
