// The name a peer gives a file we receive, made safe, then the data moved from its hidden
// partial file to a free name in the downloads folder. Whatever the peer sends, the file
// must end as one new entry directly inside that folder: never a path out of it, never in
// place of an entry that was there, never under a name that the next start takes for a
// leftover partial file and removes. Nothing else may be left behind.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/support/file_names.h"
#include "core/transfer/file_stream.h"
#include "fuzz_check.h"

namespace fs = std::filesystem;
using namespace lumvex;

namespace {

// Names the folder holds from the start, each a file of one byte unless listed below:
// earlier copies of one name, names with and without a suffix, a hidden file, folders and
// dangling links (which must count as taken, too).
const char* const FILES[] = {"report.txt", "report_1.txt", "report_2.txt", "notes", "notes_1",
                             ".profile", "archive.tar.gz", "archive.tar_1.gz", "a..b", "x."};
const char* const FOLDERS[] = {"photos", "photos_1"};
const char* const LINKS[] = {"link", "link_1"};

struct Folder {
  fs::path path;
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "lumvex-fuzz-names-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    path = tmpl;
    for (const char* file : FILES) std::ofstream(path / file).put('x');
    for (const char* folder : FOLDERS) fs::create_directory(path / folder);
    for (const char* link : LINKS) fs::create_symlink("/nonexistent/lumvex-target", path / link);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& folder() {
  static Folder f;
  return f.path;
}

std::size_t entries_now() {
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(folder()); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

void check_fixture_untouched() {
  for (const char* file : FILES) FUZZ_CHECK(fs::file_size(folder() / file) == 1);
  for (const char* f : FOLDERS) FUZZ_CHECK(fs::is_directory(fs::symlink_status(folder() / f)));
  for (const char* l : LINKS) FUZZ_CHECK(fs::is_symlink(fs::symlink_status(folder() / l)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t fixture = std::size(FILES) + std::size(FOLDERS) + std::size(LINKS);
  const std::string offered(reinterpret_cast<const char*>(data), size);
  std::string name;
  try {
    name = final_component(offered);
  } catch (const ProtocolError&) {
    return 0;
  }
  fs::path published;
  try {
    PartialFile partial = PartialFile::create(folder(), name);
    FUZZ_CHECK(partial.path().parent_path() == folder());
    published = partial.publish(name);
  } catch (const FileError&) {
    // The file system refused the name (too long, for one): the receive fails, cleanly.
    FUZZ_CHECK(entries_now() == fixture);
    check_fixture_untouched();
    return 0;
  }
  FUZZ_CHECK(published.parent_path() == folder());
  const std::string last = published.filename().string();
  FUZZ_CHECK(!last.empty() && last != "." && last != "..");
  FUZZ_CHECK(last.find('/') == std::string::npos);
  FUZZ_CHECK(!is_partial_name(last));
  FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(published)));
  FUZZ_CHECK(entries_now() == fixture + 1);
  check_fixture_untouched();
  fs::remove(published);
  return 0;
}
