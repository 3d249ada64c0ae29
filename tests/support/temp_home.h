#pragma once
// The one throw-away HOME of every test level: a fresh folder that HOME points at for the
// life of the object. The earlier HOME comes back afterwards (or none, when there was
// none), so a test never leaks its HOME into the next one.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace lumvex::test {

class TempHome {
 public:
  explicit TempHome(const std::string& tag = "home") {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / ("lumvex-" + tag + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary HOME");
    path_ = tmpl;
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    if (old_home_)
      ::setenv("HOME", old_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_home_;
};

}  // namespace lumvex::test
