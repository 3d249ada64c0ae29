#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "core/storage/config.h"
#include "core/support/file_handles.h"
#include "support/capture.h"
#include "support/configured_home.h"
#include "support/files.h"
#include "support/loop.h"

namespace lumvex {
namespace {

using test::read_file;
using test::TempHome;
using test::write_file;
namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

Device device(std::string id, std::string name, std::string host = "10.0.0.1") {
  Device d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.host = std::move(host);
  return d;
}

TEST(Config, FirstStartCreatesFoldersAndPrivateDefaults) {
  TempHome home;
  ConfigManager cm;
  EXPECT_TRUE(fs::is_directory(CERTS_DIR()));
  EXPECT_TRUE(fs::is_directory(home.path() / "Downloads" / "lumvex"));
  EXPECT_EQ(CONFIG_DIR(), home.path() / ".config" / "lumvex");
  EXPECT_EQ(mode_of(CONFIG_DIR()), 0700u);
  EXPECT_EQ(mode_of(CONFIG_FILE()), 0600u);
  EXPECT_FALSE(fs::exists(DEVICES_FILE()));
  EXPECT_TRUE(cm.list_devices().empty());

  AppConfig c = cm.config();
  EXPECT_TRUE(std::regex_match(
      c.device_id,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(c.device_name, local_host_name());
  EXPECT_EQ(c.port, 52637);
  EXPECT_EQ(c.downloads_dir, (home.path() / "Downloads" / "lumvex").string());
  EXPECT_FALSE(c.auto_accept);
  EXPECT_TRUE(std::regex_match(c.encryption_key, std::regex("[A-Za-z0-9_-]{43}=")));

  // The file is Python's indent=2 form of the record, with nothing else in the folder.
  const std::string text = read_file(CONFIG_FILE());
  EXPECT_EQ(
      text,
      test::python(
          "import json,sys; sys.stdout.write(json.dumps(json.loads(sys.stdin.read()), indent=2))",
          text));
  EXPECT_EQ(Json::parse(text), to_dict(c));
  cm.add_device(device("a", "A"));
  EXPECT_EQ(mode_of(DEVICES_FILE()), 0600u);
  std::size_t entries = 0;
  for (auto& e : fs::directory_iterator(CONFIG_DIR())) entries += e.path().filename() != "certs";
  EXPECT_EQ(entries, 2u) << "no temporary files left behind";
}

TEST(Config, EmptyObjectTakesFreshDefaultsAndStaysUnchanged) {
  TempHome home;
  write_file(CONFIG_FILE(), "{}");
  std::string first_id = ConfigManager().config().device_id;
  std::string second_id = ConfigManager().config().device_id;
  EXPECT_NE(first_id, second_id);
  EXPECT_EQ(read_file(CONFIG_FILE()), "{}");
}

TEST(Config, UnusableSettingsAreReplacedAndKeptAsBackup) {
  for (const std::string& bad : std::vector<std::string>{
           R"({"device_id": "x", "seventh": 1})", "[]", "{not json", R"({"port": "52637"})",
           R"({"auto_accept": 1})", R"({"port": 107138})", R"({"port": -1})", R"({"port": 1e400})",
           R"({"downloads_dir": ""})",
           "{\"a\": " + std::string(50000, '[') + std::string(50000, ']') + "}"}) {
    TempHome home;
    write_file(CONFIG_FILE(), bad);
    ConfigManager cm;
    EXPECT_EQ(Json::parse(read_file(CONFIG_FILE())), to_dict(cm.config())) << bad;
    EXPECT_EQ(read_file(CONFIG_DIR() / "config.json.bak"), bad);
    // The user is told, with where the old settings went.
    const auto problems = cm.load_problems();
    ASSERT_EQ(problems.size(), 1u) << bad;
    EXPECT_EQ(problems[0].title, "Settings Reset");
    EXPECT_EQ(problems[0].message.rfind(
                  "The settings in " + CONFIG_FILE().string() + " could not be read (", 0),
              0u)
        << problems[0].message;
    EXPECT_NE(
        problems[0].message.find("The old file is kept as " + CONFIG_FILE().string() + ".bak."),
        std::string::npos)
        << problems[0].message;
  }
  TempHome fine;
  EXPECT_TRUE(ConfigManager().load_problems().empty()) << "a first start is no problem";
}

TEST(Config, MissingKeyIsGeneratedInMemoryUntilTheNextSave) {
  TempHome home;
  const std::string text =
      R"({"device_id": "id-1", "device_name": "N\u00e9", "port": 1234, "downloads_dir": "/d", "auto_accept": true})";
  write_file(CONFIG_FILE(), text);
  ConfigManager cm;
  AppConfig c = cm.config();
  EXPECT_EQ(c.device_id, "id-1");
  EXPECT_EQ(c.device_name, "N\u00e9");
  EXPECT_EQ(c.port, 1234);
  EXPECT_TRUE(c.auto_accept);
  EXPECT_EQ(c.encryption_key.size(), 44u);
  EXPECT_EQ(read_file(CONFIG_FILE()), text);
  cm.save_config();
  EXPECT_EQ(Json::parse(read_file(CONFIG_FILE()))["encryption_key"], c.encryption_key);
  EXPECT_NE(read_file(CONFIG_FILE()).find("\"N\\u00e9\""), std::string::npos);
}

TEST(Config, RegistryKeepsOrderAndWritesOnlyOnChange) {
  TempHome home;
  ConfigManager cm;
  cm.add_device(device("a", "A"));
  cm.add_device(device("b", "B"));
  Device a2 = device("a", "A2");
  cm.add_device(a2);                   // replaced in place
  cm.update_device(device("c", "C"));  // unknown id: added at the end
  std::vector<std::string> ids;
  for (auto& d : cm.list_devices()) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(cm.get_device("a")->name, "A2");
  EXPECT_FALSE(cm.get_device("zzz"));

  fs::remove(DEVICES_FILE());
  cm.remove_device("zzz");
  EXPECT_FALSE(fs::exists(DEVICES_FILE())) << "removing an unknown id writes nothing";
  cm.remove_device("b");
  cm.remove_device("a");
  cm.remove_device("c");
  EXPECT_EQ(read_file(DEVICES_FILE()), "[]");

  // Removed and stored again: goes to the end.
  cm.add_device(device("x", "X"));
  cm.add_device(device("y", "Y"));
  cm.remove_device("x");
  cm.add_device(device("x", "X"));
  EXPECT_EQ(cm.list_devices().back().id, "x");
}

TEST(Config, RegistryFileRoundTripsExactly) {
  TempHome home;
  {
    ConfigManager cm;
    Device d = device("id-\u00e9", "Caf\u00e9 \U0001F600", "host.local");
    d.port = 4000;
    d.last_seen = "2026-12-15T10:00:00.123456";
    d.is_online = true;
    cm.add_device(d);
    cm.add_device(device("plain", "Plain"));
  }
  const std::string text = read_file(DEVICES_FILE());
  EXPECT_EQ(
      text,
      test::python(
          "import json,sys; sys.stdout.write(json.dumps(json.loads(sys.stdin.read()), indent=2))",
          text));
  EXPECT_NE(text.find("\\ud83d\\ude00"), std::string::npos);
  EXPECT_NE(text.find("\"last_seen\": null"), std::string::npos);
  ConfigManager again;
  auto list = again.list_devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Caf\u00e9 \U0001F600");
  EXPECT_EQ(list[0].last_seen, "2026-12-15T10:00:00.123456");
  EXPECT_EQ(read_file(DEVICES_FILE()), text);
}

TEST(Config, DuplicateIdsKeepFirstPositionAndSecondValues) {
  TempHome home;
  write_file(DEVICES_FILE(), R"([{"id": "a", "name": "first", "host": "h"},
    {"id": "b", "name": "B", "host": "h"}, {"id": "a", "name": "second", "host": "h2"}])");
  ConfigManager cm;
  auto list = cm.list_devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "a");
  EXPECT_EQ(list[0].name, "second");
  EXPECT_EQ(list[0].port, 52637);
  EXPECT_FALSE(list[0].last_seen);
}

TEST(Config, UnusableRegistryIsEmptyUntouchedThenBackedUp) {
  for (const std::string& bad :
       std::vector<std::string>{R"([{"id": "a", "name": "A"}])", R"({"id": "a"})", "[1]", "[{",
                                R"([{"id": "a", "name": "A", "host": "h", "extra": 1}])",
                                R"([{"id": "a", "name": "A", "host": "h", "port": "80"}])",
                                R"([{"id": "a", "name": "A", "host": "h", "port": 65536}])",
                                "[" + std::string(50000, '[') + std::string(50000, ']') + "]"}) {
    TempHome home;
    write_file(DEVICES_FILE(), bad);
    ConfigManager cm;
    EXPECT_TRUE(cm.list_devices().empty()) << bad;
    ASSERT_EQ(cm.load_problems().size(), 1u);
    EXPECT_EQ(cm.load_problems()[0].title, "Devices Not Loaded");
    EXPECT_NE(cm.load_problems()[0].message.find(DEVICES_FILE().string() + ".bak"),
              std::string::npos);
    EXPECT_EQ(read_file(DEVICES_FILE()), bad);
    EXPECT_FALSE(fs::exists(CONFIG_DIR() / "devices.json.bak"));
    cm.add_device(device("n", "New"));
    EXPECT_EQ(read_file(CONFIG_DIR() / "devices.json.bak"), bad);
    ASSERT_EQ(Json::parse(read_file(DEVICES_FILE())).size(), 1u);
  }
}

TEST(Config, TemporaryFilesOfKilledSavesGoAtTheNextStart) {
  TempHome home;
  { ConfigManager first; }
  const fs::path dir = CONFIG_DIR();
  for (const char* left : {".config.json.tmp-a1b2c3", ".devices.json.tmp-zzzzzz"})
    write_file(dir / left, "partial");
  // A save in progress elsewhere holds its file; other names are not ours to touch.
  write_file(dir / ".config.json.tmp-held00", "saving");
  UniqueFd held(::open((dir / ".config.json.tmp-held00").c_str(), O_RDONLY));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  write_file(dir / "config.json.tmp-nodot", "keep");
  ConfigManager second;
  EXPECT_FALSE(fs::exists(dir / ".config.json.tmp-a1b2c3"));
  EXPECT_FALSE(fs::exists(dir / ".devices.json.tmp-zzzzzz"));
  EXPECT_TRUE(fs::exists(dir / ".config.json.tmp-held00"));
  EXPECT_TRUE(fs::exists(dir / "config.json.tmp-nodot"));
}

// Two managers in one process (as in tests of two devices): each saves where it was made,
// whatever HOME says by then.
TEST(Config, SavesGoToTheFolderItWasMadeFor) {
  TempHome first;
  ConfigManager cm;
  const fs::path folder = first.path() / ".config" / "lumvex";
  TempHome second;
  AppConfig c = cm.config();
  c.device_name = "First";
  cm.save_config(c);
  cm.add_device(device("a", "A"));
  EXPECT_EQ(config_from_text(read_file(folder / "config.json")).device_name, "First");
  EXPECT_EQ(devices_from_text(read_file(folder / "devices.json")).size(), 1u);
  EXPECT_FALSE(fs::exists(second.path() / ".config")) << "nothing lands in the later HOME";
}

TEST(Config, FolderBlockedByFileFailsConstruction) {
  TempHome home;
  write_file(home.path() / ".config", "not a folder");
  EXPECT_THROW(ConfigManager(), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace lumvex
