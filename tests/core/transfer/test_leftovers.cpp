// What received data and saved settings leave on disk and in other programs: leftovers of
// a killed process go at the next start wherever a receive put them, a running receive's
// files stay, and no program started meanwhile inherits a descriptor of them.
#include <fcntl.h>
#include <sys/file.h>

#include <cstdio>

#include "core/storage/batch_tree.h"
#include "core/transfer/file_stream.h"
#include "core/storage/trust.h"
#include "support/test_support.h"

namespace lumvex::test {
namespace {

TEST(Leftovers, StalePartialsGoFromEveryFolderOfTheDownloadsButNoHeldOneNorBeyondALink) {
  TempHome home{"leftovers"};
  const fs::path downloads = home.path() / "dl";
  const fs::path outside = home.path() / "outside";
  // What a batch killed mid-file leaves, at several depths.
  for (const char* stale :
       {".top.bin.lumvex-part", "Set/.a.jpg.lumvex-part", "Set/sub/deeper/.b.jpg_1.lumvex-part"})
    write_file(downloads / stale, "x");
  // A running batch's partial, files that only look alike, and a linked folder.
  BatchLanding landing(downloads);
  BatchPartial running = landing.create_partial("Now/sub/c.jpg");
  for (const char* other : {"Set/plain.lumvex-part", "Set/sub/.notes", "Set/sub/c.txt"})
    write_file(downloads / other, "keep");
  write_file(outside / ".d.jpg.lumvex-part", "not ours");
  fs::create_directory_symlink(outside, downloads / "Set/linked");

  remove_stale_partials(downloads);

  for (const char* stale :
       {".top.bin.lumvex-part", "Set/.a.jpg.lumvex-part", "Set/sub/deeper/.b.jpg_1.lumvex-part"})
    EXPECT_FALSE(fs::exists(downloads / stale)) << stale;
  EXPECT_TRUE(fs::exists(running.path()));
  for (const char* other : {"Set/plain.lumvex-part", "Set/sub/.notes", "Set/sub/c.txt"})
    EXPECT_TRUE(fs::exists(downloads / other)) << other;
  EXPECT_TRUE(fs::exists(outside / ".d.jpg.lumvex-part"));
}

TEST(Leftovers, TrustStoreTemporariesOfAKilledSaveGoAtTheNextStart) {
  TempHome home{"trust"};
  const fs::path file = home.path() / "trust.json";
  write_file(home.path() / ".trust.json.tmp-Ab12Cd", "{\"devices\": {}");  // killed mid-save
  write_file(home.path() / ".config.json.tmp-Zz99Yy", "not the store's");
  // A save that still runs holds its temporary file locked.
  write_file(home.path() / ".trust.json.tmp-Running", "");
  UniqueFd held(::open((home.path() / ".trust.json.tmp-Running").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

  TrustStore store(file);

  EXPECT_FALSE(fs::exists(home.path() / ".trust.json.tmp-Ab12Cd"));
  EXPECT_TRUE(fs::exists(home.path() / ".trust.json.tmp-Running"));
  EXPECT_TRUE(fs::exists(home.path() / ".config.json.tmp-Zz99Yy"));
}

// A program started while files are received (the file manager, a browser) gets none of
// their descriptors: it would hold them, and the partial files' locks, after we let go.
TEST(Leftovers, ProgramsStartedMeanwhileInheritNoDescriptorOfOurFiles) {
  TempHome home{"inherit"};
  const fs::path dir = home.path() / "dl";
  write_file(dir / "source.bin", "data");
  PartialFile single = PartialFile::create(dir, "single.bin");
  FilePtr single_stream = single.open_stream();
  BatchLanding landing(dir);
  BatchPartial batched = landing.create_partial("Set/sub/batched.bin");
  FilePtr batched_stream = batched.open_stream();
  FilePtr reading = open_for_reading(dir / "source.bin");

  // The child lists where its descriptors lead.
  std::string inherited;
  if (FILE* child = ::popen("ls -l /proc/self/fd/ 2>&1", "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, child)) > 0) inherited.append(buf, n);
    ::pclose(child);
  }
  ASSERT_NE(inherited.find("/proc/"), std::string::npos) << inherited;  // the listing itself
  EXPECT_EQ(inherited.find(dir.string()), std::string::npos) << inherited;
}

}  // namespace
}  // namespace lumvex::test
