#include <sys/stat.h>

#include "core/storage/shared_folders.h"  // first: the header stands alone
#include "support/capture.h"
#include "support/configured_home.h"
#include "support/files.h"
#include "support/loop.h"

namespace lumvex::test {
namespace {

// The sharing choices live in their own file; config.json keeps exactly its six members.
TEST(SharedFolders, KeptBesideConfigWithoutChangingIt) {
  ConfiguredHome home;
  EXPECT_EQ(home.config->sharing(), (ShareSettings{{home.dir.string()}, false}));
  EXPECT_FALSE(fs::exists(home.config->folder() / "sharing.json"));  // defaults are not written

  const std::string config_before = read_file(CONFIG_FILE());
  const ShareSettings chosen{{(home.dir / "Pictures").string(), "/srv/media"}, true};
  home.config->save_sharing(chosen);
  EXPECT_EQ(read_file(CONFIG_FILE()), config_before);
  const fs::path file = home.config->folder() / "sharing.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(sharing_from_text(read_file(file)), chosen);

  // A new start reads them back; an unreadable file is kept aside and the defaults stand.
  ConfigManager again;
  EXPECT_EQ(again.sharing(), chosen);
  write_file(file, R"({"folders": "/"})");
  ConfigManager damaged;
  EXPECT_EQ(damaged.sharing(), default_sharing());
  EXPECT_TRUE(fs::exists(home.config->folder() / "sharing.json.bak"));
}

TEST(SharedFolders, DescribedForTheQuestion) {
  TempHome home;
  const std::string h = home.path().string();
  struct Case {
    ShareSettings settings;
    const char* text;
  };
  const Case cases[] = {
      {{{h}, false}, "Home (hidden files excluded)"},
      {{{h + "/"}, true}, "Home (hidden files included)"},
      {{{h, "/srv/media"}, false}, "Home, /srv/media (hidden files excluded)"},
      {{{}, false}, "nothing"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_sharing(c.settings), c.text);
}

}  // namespace
}  // namespace lumvex::test
