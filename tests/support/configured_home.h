#pragma once
// A temporary HOME with the settings of a device under test.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/storage/config.h"
#include "support/temp_home.h"

namespace lumvex::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The settings of a device under test: its name, port 0 (any free port), where received
// files land and whether offers are taken without asking.
inline void configure_device(ConfigManager& config, const std::string& name,
                             const fs::path& downloads, bool auto_accept) {
  AppConfig settings = config.config();
  settings.port = 0;
  settings.device_name = name;
  settings.downloads_dir = downloads.string();
  settings.auto_accept = auto_accept;
  config.save_config(settings);
}

// A temporary HOME with the settings of a device under test: its name, port 0 (any free
// port), downloads in "dl" under the home, auto-accept off.
class ConfiguredHome {
  TempHome home_;  // first: everything below is made inside it

 public:
  explicit ConfiguredHome(const std::string& device_name = "Tester")
      : home_("device"), dir(home_.path()), downloads(dir / "dl") {
    config = std::make_unique<ConfigManager>();
    configure_device(*config, device_name, downloads, false);
  }
  void set_auto_accept(bool on) {
    AppConfig settings = config->config();
    settings.auto_accept = on;
    config->save_config(settings);
  }
  // The names in the downloads folder, sorted.
  std::vector<std::string> downloaded() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(downloads, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  const fs::path dir;
  const fs::path downloads;
  std::unique_ptr<ConfigManager> config;
};

}  // namespace lumvex::test
