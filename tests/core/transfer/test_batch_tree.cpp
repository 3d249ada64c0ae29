#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/storage/batch_tree.h"
#include "core/support/asio.h"
#include "core/support/crypto.h"
#include "core/transfer/file_stream.h"
#include "support/test_support.h"

namespace lumvex::test {
namespace {

using namespace asio::experimental::awaitable_operators;

FileInfo file(const std::string& name, std::int64_t size = 1) {
  FileInfo info;
  info.name = name;
  info.size = size;
  return info;
}

FileInfo folder(const std::string& name, std::int64_t size = 0) {
  FileInfo info = file(name, size);
  info.is_dir = true;
  return info;
}

// The sum of the files' sizes, as an honest sender announces it.
std::int64_t honest_total(const std::vector<FileInfo>& files) {
  std::int64_t total = 0;
  for (const FileInfo& f : files)
    if (!f.is_dir) total += f.size;
  return total;
}

TEST(BatchRefusal, EveryRuleOnHostileOffers) {
  constexpr auto posix = NameRules::posix;
  constexpr auto windows = NameRules::windows;
  const std::string longest(MAX_COMPONENT_BYTES, 'n');
  // 4096 bytes: 20 components of 200, one of 76 and the "/" between them.
  std::string longest_path;
  for (int i = 0; i < 20; ++i) longest_path += std::string(200, 'p') + "/";
  longest_path += std::string(76, 'q');
  ASSERT_EQ(longest_path.size(), MAX_PATH_BYTES);
  struct Case {
    std::vector<FileInfo> files;
    const char* refusal;  // a part of the reason; nullptr: accepted
    NameRules rules = posix;
  };
  const Case cases[] = {
      {{}, "Empty batch"},
      // Names
      {{file("../x")}, "Unsafe path in batch: \"../x\""},
      {{file("a/../../x")}, "Unsafe path in batch"},
      {{file("a/..")}, "Unsafe path in batch"},
      {{file("./a")}, "Unsafe path in batch"},
      {{file("a/./b")}, "Unsafe path in batch"},
      {{file("a//b")}, "Unsafe path in batch"},
      {{file("a/")}, "Unsafe path in batch"},
      {{file("")}, "Unsafe path in batch"},
      {{file("/etc/passwd")}, "Unsafe path in batch"},
      {{file("d/.x.lumvex-part")}, "Unsafe path in batch"},
      {{folder(".d.lumvex-part")}, "Unsafe path in batch"},
      {{file(std::string("a\0b", 3))}, "Control character in batch path: \"a\\x00b\""},
      {{file("a\nb")}, "Control character in batch path: \"a\\x0Ab\""},
      {{file("a\x1f")}, "Control character"},
      {{file("a\x7f")}, "Control character"},
      {{file("d/" + longest + "x")}, "Name too long in batch"},
      {{file(longest + "/" + longest)}, nullptr},
      {{file(longest_path + "r")}, "Path too long in batch"},
      {{file(longest_path)}, nullptr},
      // A backslash and the names Windows reads otherwise are ordinary elsewhere.
      {{file("a\\b")}, nullptr},
      {{file("a\\b")}, "Unsafe path in batch", windows},
      {{file("..\\x")}, "Unsafe path in batch", windows},
      {{file("d/CON.txt")}, nullptr},
      {{file("d/CON.txt")}, "Unsafe path in batch", windows},
      {{folder("d./e")}, "Unsafe path in batch", windows},
      {{file("C:/x")}, "Unsafe path in batch", windows},
      {{file("Photos/2024/a.jpg"), folder("Photos/empty")}, nullptr, windows},
      // Entries against each other
      {{file("a/b"), file("a/b")}, "Duplicate path in batch: \"a/b\""},
      {{folder("a"), file("a")}, "Duplicate path in batch"},
      {{folder("a"), folder("a")}, "Duplicate path in batch"},
      {{file("a/b"), file("a/b/c")}, "Path below a file in batch: \"a/b/c\""},
      {{file("a/b/c"), file("a/b")}, "Path below a file in batch"},
      {{file("a"), folder("a/b/c")}, "Path below a file in batch"},
      // Names that sort between a path and those below it byte by byte
      {{file("a/b"), file("a/b!"), file("a/b.x"), file("a/b/c")}, "Path below a file"},
      {{file("a/b"), file("a/b!"), file("a/b.x"), file("a/bc")}, nullptr},
      // A folder above other entries only repeats them.
      {{folder("a"), file("a/b"), folder("a/c"), folder("a/c/d")}, nullptr},
      {{folder("a/c/d"), folder("a/c"), folder("a")}, nullptr},
      {{file("ab"), file("a/b"), file("a.b")}, nullptr},
      // Sizes
      {{file("a", -1)}, "Negative size in batch: \"a\""},
      {{folder("a", -1)}, "Negative size in batch"},
  };
  for (const Case& c : cases) {
    const std::string shown = c.files.empty() ? "(none)" : c.files.front().name;
    const auto why = batch_refusal(c.files, honest_total(c.files), c.rules);
    if (!c.refusal) {
      EXPECT_EQ(why, std::nullopt) << shown;
    } else {
      ASSERT_TRUE(why) << shown << " taken, expected: " << c.refusal;
      EXPECT_NE(why->find(c.refusal), std::string::npos) << *why;
    }
  }
}

// Paths of the batch that would land longer than the system opens are refused, counting
// the downloads folder and the room the landing adds.
TEST(BatchRefusal, LandedPathsStayWithinWhatTheSystemOpens) {
  const fs::path landing = "/" + std::string(99, 'l');  // 100 bytes
  auto path_of = [](std::size_t n) {
    std::string path;
    while (path.size() + 201 < n) path += std::string(200, 'p') + "/";
    return path + std::string(n - path.size(), 'q');
  };
  // 100 + "/" + 3970 + LANDING_ROOM is MAX_LANDED_PATH_BYTES.
  const std::size_t fits = MAX_LANDED_PATH_BYTES - 100 - 1 - LANDING_ROOM;
  ASSERT_EQ(path_of(fits).size(), fits);
  EXPECT_EQ(batch_refusal({file(path_of(fits))}, 1, landing), std::nullopt);
  EXPECT_EQ(batch_refusal({folder(path_of(fits))}, 0, landing), std::nullopt);
  for (const FileInfo& entry : {file(path_of(fits + 1)), folder(path_of(fits + 1))}) {
    const auto why = batch_refusal({entry}, entry.is_dir ? 0 : 1, landing);
    ASSERT_TRUE(why);
    EXPECT_EQ(why->rfind("Path too long for the downloads folder: \"pppp", 0), 0u) << *why;
    // Without a folder to land in, only the batch's own limit counts.
    EXPECT_EQ(batch_refusal({entry}, entry.is_dir ? 0 : 1), std::nullopt);
  }
}

// Folders count whether named or implied by deeper paths, each once however many paths
// pass through it.
TEST(BatchRefusal, FoldersPerBatchAreBounded) {
  // 100 chains of 1000 nested folders, each named by its deepest folder and by a file in
  // it, and a loose file: exactly the most a batch may make.
  std::vector<FileInfo> files;
  for (int i = 0; i < 100; ++i) {
    std::string chain = "d" + std::to_string(i);
    for (int level = 1; level < 1000; ++level) chain += "/x";
    files.push_back(folder(chain));
    files.push_back(file(chain + "/f"));
  }
  files.push_back(file("loose"));
  ASSERT_EQ(batch_refusal(files, honest_total(files)), std::nullopt);
  for (const FileInfo& more : {folder("one-more"), file("d0/x/other/f"), folder("d99/y")}) {
    std::vector<FileInfo> over = files;
    over.push_back(more);
    const auto why = batch_refusal(over, honest_total(over));
    ASSERT_TRUE(why) << more.name;
    EXPECT_EQ(why->rfind("Too many folders in batch", 0), 0u) << *why;
  }
}

TEST(BatchRefusal, TotalMustBeTheSumOfTheFilesWithoutWrapping) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::vector<FileInfo> files;
    std::int64_t total;
    bool taken;
  };
  const Case cases[] = {
      {{file("a", 1), file("b", 2)}, 3, true},
      {{file("a", 1), file("b", 2)}, 4, false},
      {{file("a", 1), file("b", 2)}, 2, false},
      // Folders count nothing, whatever size they carry.
      {{folder("d", 5), file("d/a", 3)}, 3, true},
      {{folder("d", 5), file("d/a", 3)}, 8, false},
      {{file("a", max)}, max, true},
      // Sums that wrap around in 64 bits must not meet the announced total.
      {{file("a", max), file("b", max)}, -2, false},
      {{file("a", max), file("b", max), file("c", 2)}, 0, false},
      {{file("a", max / 2 + 1), file("b", max / 2 + 1)}, max, false},
  };
  for (const Case& c : cases) {
    const auto why = batch_refusal(c.files, c.total);
    EXPECT_EQ(!why, c.taken) << c.total << ": " << why.value_or("taken");
    if (why) {
      EXPECT_NE(why->find("Total size of batch does not match"), std::string::npos) << *why;
    }
  }
}

TEST(BatchRefusal, EntryCountAndLongNamesInReasons) {
  std::vector<FileInfo> files;
  files.reserve(MAX_BATCH_ENTRIES + 1);
  for (std::size_t i = 0; i < MAX_BATCH_ENTRIES; ++i)
    files.push_back(file("d" + std::to_string(i % 100) + "/f" + std::to_string(i)));
  EXPECT_EQ(batch_refusal(files, static_cast<std::int64_t>(files.size())), std::nullopt);
  files.push_back(file("one/more"));
  const auto too_many = batch_refusal(files, static_cast<std::int64_t>(files.size()));
  ASSERT_TRUE(too_many);
  EXPECT_NE(too_many->find("Too many entries in batch"), std::string::npos) << *too_many;

  // A long name is shortened in the reason, at a character boundary.
  const std::string long_name = "../" + std::string(76, 'x') + "\xC3\xA9" + std::string(300, 'y');
  const auto why = batch_refusal({file(long_name)}, 1);
  ASSERT_TRUE(why);
  EXPECT_EQ(*why, "Unsafe path in batch: \"../" + std::string(76, 'x') + "...\"");
}

// ---------------------------------------------------------------- landing

class Landing : public ::testing::Test {
 protected:
  TempHome home{"batch"};
  fs::path downloads = home.path() / "dl";
  fs::path outside = home.path() / "outside";

  void SetUp() override { fs::create_directories(outside); }

  // Lands one file of a batch as the receiver does: partial, data, final name.
  static fs::path land(BatchLanding& landing, const std::string& relative,
                       const std::string& content) {
    BatchPartial partial = landing.create_partial(relative);
    FilePtr stream = partial.open_stream();
    std::fwrite(content.data(), 1, content.size(), stream.get());
    EXPECT_EQ(std::fclose(stream.release()), 0);
    return landing.publish(partial);
  }

  // Everything below `dir`, folders with a trailing "/", links as "name -> target".
  static std::set<std::string> tree(const fs::path& dir) {
    std::set<std::string> entries;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
      std::string name = it->path().lexically_relative(dir).generic_string();
      if (it->is_symlink())
        name += " -> " + fs::read_symlink(it->path()).string();
      else if (it->is_directory())
        name += "/";
      entries.insert(name);
    }
    return entries;
  }
};

TEST_F(Landing, EachBatchGetsNewTopFoldersAndKeepsEmptyOnes) {
  for (const char* expected_top : {"Photos", "Photos_1"}) {
    BatchLanding landing(downloads);
    EXPECT_EQ(land(landing, "Photos/2024/a.jpg", "a"), downloads / expected_top / "2024/a.jpg");
    land(landing, "Photos/2023/b.jpg", "b");
    landing.make_folder("Photos/empty/deeper");
    // Back to a folder left for another: the same folder, not a new one.
    land(landing, "Photos/2024/c.jpg", "c");
    landing.make_folder("Photos");
    land(landing, "Photos/d.txt", "d");
    EXPECT_EQ(landing.shown_path(), downloads / expected_top);
    EXPECT_EQ(read_file(downloads / expected_top / "2024/c.jpg"), "c");
  }
  const std::set<std::string> one_batch = {"2023/",      "2023/b.jpg", "2024/",  "2024/a.jpg",
                                           "2024/c.jpg", "d.txt",      "empty/", "empty/deeper/"};
  EXPECT_EQ(tree(downloads / "Photos"), one_batch);
  EXPECT_EQ(tree(downloads / "Photos_1"), one_batch);
  EXPECT_EQ(tree(downloads).size(), 2 * one_batch.size() + 2);

  // A dot does not split a folder's name; an existing file takes the name as a folder does.
  write_file(downloads / "v1.2", "a file");
  BatchLanding dotted(downloads);
  dotted.make_folder("v1.2");
  EXPECT_EQ(dotted.shown_path(), downloads / "v1.2_1");
  EXPECT_TRUE(fs::is_directory(downloads / "v1.2_1"));
  EXPECT_EQ(read_file(downloads / "v1.2"), "a file");

  // A folder name as long as a file system takes still gets a numbered name it takes.
  const std::string longest(MAX_COMPONENT_BYTES, 'L');
  fs::create_directory(downloads / longest);
  BatchLanding long_named(downloads);
  long_named.make_folder(longest + "/x");
  EXPECT_EQ(long_named.shown_path(), downloads / (longest.substr(0, 253) + "_1"));
}

TEST_F(Landing, LooseFilesTakeFreeNamesInTheDownloadsFolder) {
  write_file(downloads / "a.txt", "earlier");
  BatchLanding landing(downloads);
  EXPECT_EQ(land(landing, "a.txt", "new"), downloads / "a_1.txt");
  EXPECT_EQ(land(landing, "b.txt", "b"), downloads / "b.txt");
  EXPECT_EQ(read_file(downloads / "a.txt"), "earlier");
  EXPECT_EQ(read_file(downloads / "a_1.txt"), "new");
  EXPECT_EQ(landing.shown_path(), downloads);
  // A name as long as a file system takes, taken already: the data is kept all the same.
  const std::string longest(MAX_COMPONENT_BYTES, 'L');
  write_file(downloads / longest, "earlier");
  EXPECT_EQ(land(landing, longest, "new"), downloads / (longest.substr(0, 253) + "_1"));

  // A top folder beside loose files, or two top folders: the batch shows as the downloads.
  BatchLanding mixed(downloads);
  land(mixed, "Docs/x", "x");
  EXPECT_EQ(mixed.shown_path(), downloads / "Docs");
  land(mixed, "c.txt", "c");
  EXPECT_EQ(mixed.shown_path(), downloads);
  BatchLanding two(downloads);
  two.make_folder("One");
  two.make_folder("Two");
  EXPECT_EQ(two.shown_path(), downloads);
}

TEST_F(Landing, LinksPlantedInTheWayAreNeverFollowed) {
  fs::create_directories(downloads);
  fs::create_directory_symlink(outside, downloads / "Photos");
  fs::create_symlink(outside / "gone", downloads / "Docs");  // dangling
  BatchLanding landing(downloads);
  EXPECT_EQ(land(landing, "Photos/a.jpg", "a"), downloads / "Photos_1/a.jpg");
  landing.make_folder("Docs/inner");
  EXPECT_TRUE(fs::is_directory(downloads / "Docs_1/inner"));

  // Inside the batch's own folder, links planted by a local process before their folder or
  // file is reached.
  fs::create_directory_symlink(outside, downloads / "Photos_1/sub");
  EXPECT_THROW(landing.create_partial("Photos/sub/b.jpg"), FileError);
  EXPECT_THROW(landing.make_folder("Photos/sub/deeper"), FileError);
  fs::create_symlink(outside / "c.jpg", downloads / "Photos_1/c.jpg");
  BatchPartial c = landing.create_partial("Photos/c.jpg");
  EXPECT_THROW(landing.publish(c), FileError);

  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "gone")));
}

TEST_F(Landing, FoldersSwappedForLinksMidBatchMakeCreationFail) {
  BatchLanding landing(downloads);
  land(landing, "Photos/sub/a", "a");
  const fs::path top = downloads / "Photos";

  // The open folder itself is moved away and a link put in its place.
  fs::rename(top / "sub", home.path() / "moved-sub");
  fs::create_directory_symlink(outside, top / "sub");
  EXPECT_THROW(landing.create_partial("Photos/sub/b"), FileError);
  EXPECT_THROW(landing.make_folder("Photos/sub/c"), FileError);

  // The same for the top folder, while a folder below it is open.
  land(landing, "Photos/other/d", "d");
  fs::rename(top, home.path() / "moved-top");
  fs::create_directory_symlink(outside, top);
  EXPECT_THROW(landing.create_partial("Photos/other/e"), FileError);
  EXPECT_THROW(landing.create_partial("Photos/f"), FileError);

  // A real folder in the top folder's place is not the batch's either.
  fs::remove(top);
  fs::create_directory(top);
  EXPECT_THROW(landing.make_folder("Photos/g"), FileError);
  EXPECT_TRUE(fs::is_empty(top));

  EXPECT_TRUE(fs::is_empty(outside));
  const std::set<std::string> moved = {"other/", "other/d", "sub -> " + outside.string()};
  EXPECT_EQ(tree(home.path() / "moved-top"), moved);
}

TEST_F(Landing, OnlyPublishedDataStaysAndNothingIsReplaced) {
  BatchLanding landing(downloads);
  {
    BatchPartial dropped = landing.create_partial("Photos/a.jpg");
    BatchPartial loose = landing.create_partial("b.txt");
    // Hidden, in the folder the file belongs in.
    EXPECT_EQ(dropped.path().parent_path(), downloads / "Photos");
    EXPECT_TRUE(is_partial_name(dropped.path().filename()));
    EXPECT_TRUE(fs::exists(dropped.path()));
    // A running receive's loose partial is held: a start's clean-up leaves it.
    remove_stale_partials(downloads);
    EXPECT_TRUE(fs::exists(loose.path()));
    BatchPartial moved = std::move(dropped);  // the file goes with the object that holds it
    EXPECT_TRUE(fs::exists(moved.path()));
  }
  EXPECT_EQ(tree(downloads), std::set<std::string>{"Photos/"});

  // A name inside the batch's folder that something took meanwhile stays as it is.
  BatchPartial late = landing.create_partial("Photos/c.jpg");
  write_file(downloads / "Photos/c.jpg", "local");
  EXPECT_THROW(landing.publish(late), FileError);
  EXPECT_EQ(read_file(downloads / "Photos/c.jpg"), "local");
  late = BatchPartial();
  // Two receives of one name at once get partial names of their own.
  BatchPartial first = landing.create_partial("Photos/d.jpg");
  BatchPartial second = landing.create_partial("Photos/d.jpg");
  EXPECT_NE(first.path(), second.path());
  EXPECT_EQ(landing.publish(first), downloads / "Photos/d.jpg");
  EXPECT_THROW(landing.publish(second), FileError);
  second = BatchPartial();
  EXPECT_EQ(tree(downloads), (std::set<std::string>{"Photos/", "Photos/c.jpg", "Photos/d.jpg"}));
}

TEST_F(Landing, UnsafePathsAreRefusedBeforeAnythingIsCreated) {
  BatchLanding landing(downloads);
  for (const char* path : {"../x", "a/../../x", "/tmp/x", "a//b", "", "a/.x.lumvex-part"}) {
    EXPECT_THROW(landing.create_partial(path), ProtocolError) << path;
    EXPECT_THROW(landing.make_folder(path), ProtocolError) << path;
  }
  EXPECT_TRUE(fs::is_empty(downloads));
  EXPECT_TRUE(fs::is_empty(outside));
}

// A folder tree of any width costs the landing no more descriptors than one path is deep.
TEST_F(Landing, HoldsNoDescriptorPerFolder) {
  auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  BatchLanding landing(downloads);
  land(landing, "T/warm/up", "");
  const auto before = open_descriptors();
  for (int i = 0; i < 300; ++i) land(landing, "T/d" + std::to_string(i) + "/e/f", "x");
  EXPECT_LE(open_descriptors(), before);
  EXPECT_EQ(read_file(downloads / "T/d299/e/f"), "x");

  // Nor one per level: a file as deep as a batch may name holds its own folder, not every
  // folder above it, while it arrives.
  std::string deep = "T";
  for (int level = 0; level < 2000; ++level) deep += "/a";
  landing.make_folder(deep + "/empty");
  EXPECT_LE(open_descriptors(), before);
  BatchPartial partial = landing.create_partial(deep + "/f");
  FilePtr stream = partial.open_stream();
  EXPECT_LE(open_descriptors(), before + BATCH_DESCRIPTORS - 1);  // the downloads folder is in
}

TEST_F(Landing, ReceivesAChunkStreamIntoItsPartial) {
  const std::string content = pattern_bytes(CHUNK_SIZE + 7);
  BatchLanding landing(downloads);
  BatchPartial partial = landing.create_partial("Photos/big.bin");
  const std::string stream = chunk_stream(content);
  SocketPair s;
  auto sender = [&]() -> asio::awaitable<void> {
    co_await asio::async_write(s.a.socket(), asio::buffer(stream), asio::use_awaitable);
  };
  auto receiver = receive_into_file(s.b, partial.open_stream(), partial.path(),
                                    static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(run_on(s.loop, sender() && std::move(receiver)), sha256_hex(content));
  EXPECT_EQ(read_file(landing.publish(partial)), content);
  EXPECT_EQ(tree(downloads), (std::set<std::string>{"Photos/", "Photos/big.bin"}));
}

}  // namespace
}  // namespace lumvex::test
