#include <fcntl.h>
#include <sys/stat.h>

#include "core/storage/checksum.h"
#include "core/support/crypto.h"
#include "core/wire/protocol.h"
#include "support/capture.h"
#include "support/configured_home.h"
#include "support/files.h"
#include "support/loop.h"

namespace lumvex::test {
namespace {

// Every way of hashing a whole file gives the digest of its bytes, on both sides of each
// size where the way changes: the inline limit, the overlapped reader's minimum and its
// block boundaries; for either digest, and a file hashed with one is never answered with
// the other from the cache.
TEST(Checksum, EveryPathGivesTheDigestOfTheBytes) {
  // The reference itself, against the standard's test vector.
  ASSERT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  TempHome home{"checksum"};
  NetworkLoop loop;
  loop.start();
  const std::size_t sizes[] = {0,
                               1,
                               CHUNK_SIZE + 1,
                               INLINE_CHECKSUM_LIMIT,
                               INLINE_CHECKSUM_LIMIT + 1,
                               std::size_t{8} << 20,
                               (std::size_t{9} << 20) + 12345};
  for (std::size_t size : sizes) {
    const fs::path file = home.path() / ("f" + std::to_string(size));
    const std::string content = pattern_bytes(size, static_cast<unsigned>(size));
    write_file(file, content);
    for (DigestKind kind : {DigestKind::sha256, DigestKind::xxh3, DigestKind::sha256}) {
      SCOPED_TRACE(std::to_string(size) + (kind == DigestKind::xxh3 ? " xxh3" : " sha256"));
      Digest reference(kind);
      reference.update(content);
      const std::string expected = reference.hex_digest();
      if (kind == DigestKind::sha256) {
        EXPECT_EQ(expected, sha256_hex(content));
      }
      EXPECT_EQ(calculate_checksum_blocking(file, kind), expected);
      EXPECT_EQ(run_on(loop, calculate_checksum(file, kind)), expected);
      EXPECT_EQ(run_on(loop, whole_file_checksum(file, kind)), expected);
      const auto inline_digest = small_file_checksum(file, kind);
      EXPECT_EQ(inline_digest.has_value(), size <= INLINE_CHECKSUM_LIMIT);
      if (inline_digest) {
        EXPECT_EQ(*inline_digest, expected);
      }
    }
  }
  const fs::path missing = home.path() / "missing";
  EXPECT_THROW(calculate_checksum_blocking(missing), FileError);
  EXPECT_THROW(small_file_checksum(missing, DigestKind::xxh3), FileError);
  EXPECT_THROW(run_on(loop, whole_file_checksum(missing, DigestKind::sha256)), FileError);
  quiesce_blocking_pool();
}

// A remembered digest is served only for the very same version of the file: a change of
// one byte behind a restored modification time, a change while hashing, or a change too
// recent for the clock to show are never answered from memory.
TEST(Checksum, TheCacheNeverServesAChangedFile) {
  TempHome home{"checksum-cache"};
  const fs::path file = home.path() / "f";
  write_file(file, "0123456789");
  // The cache's clock stands still unless the test moves it on.
  std::int64_t now_ns = ChecksumCache::system_now_ns();
  ChecksumCache cache{std::chrono::milliseconds(100), 16384, [&now_ns] { return now_ns; }};

  const auto fresh = identity_of(file);
  ASSERT_TRUE(fresh);
  cache.remember(*fresh, file, DigestKind::sha256, "fresh");
  EXPECT_FALSE(cache.find(*fresh, DigestKind::sha256)) << "a file written just now is not remembered";

  now_ns += 150'000'000;
  const auto settled = identity_of(file);
  cache.remember(*settled, file, DigestKind::sha256, "d1");
  EXPECT_EQ(cache.find(*settled, DigestKind::sha256), "d1");
  EXPECT_FALSE(cache.find(*settled, DigestKind::xxh3)) << "the other digest is not this one";
  cache.remember(*settled, file, DigestKind::xxh3, "x1");
  EXPECT_EQ(cache.find(*settled, DigestKind::xxh3), "x1");
  EXPECT_EQ(cache.find(*settled, DigestKind::sha256), "d1");

  // One byte changes, same size, and the modification time is put back.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  write_file(file, "0123456780");
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const auto changed = identity_of(file);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->size, settled->size);
  EXPECT_EQ(changed->modified_ns, settled->modified_ns);
  EXPECT_FALSE(cache.find(*changed, DigestKind::sha256));
  EXPECT_FALSE(cache.find(*changed, DigestKind::xxh3));

  // Changed between the start of hashing and the end: not remembered.
  now_ns += 150'000'000;
  const auto start = identity_of(file);
  write_file(file, "another length");
  cache.remember(*start, file, DigestKind::sha256, "stale");
  EXPECT_FALSE(cache.find(*start, DigestKind::sha256));
}

}  // namespace
}  // namespace lumvex::test
