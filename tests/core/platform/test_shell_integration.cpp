// clang-format off
#include "core/api/shell_integration.h"  // first: the header stands alone
// clang-format on

#include <gtest/gtest.h>

#include <filesystem>

namespace lumvex {

// Pins the exact command line built for the context menu and, off Windows, that registry calls
// throw one fixed error while the executable path still resolves.
TEST(ShellIntegration, CommandQuotesThePathEvenWithoutSpaces) {
  // The shell replaces %1 with the chosen path; its own quotes keep a path with spaces as one
  // argument.
  EXPECT_EQ(context_menu_command("C:\\Program Files\\lumvex\\lumvex.exe"),
            "\"C:\\Program Files\\lumvex\\lumvex.exe\" --send \"%1\"");
  EXPECT_EQ(context_menu_command("C:\\lumvex.exe"), "\"C:\\lumvex.exe\" --send \"%1\"");
}

#ifndef _WIN32
TEST(ShellIntegration, EveryRegistryOperationFailsWithoutWindows) {
  auto expect_no_registry = [](auto op) {
    try {
      op();
      // Reached only when op returns normally, so a silent no-op fails too.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Windows registry is not available on this system");
    }
  };
  expect_no_registry(install_context_menu);
  expect_no_registry(uninstall_context_menu);
  expect_no_registry(is_context_menu_installed);
  expect_no_registry([] { _install_to_registry(RegistryRoot::current_user, "/bin/true"); });
}

TEST(ShellIntegration, ExePathIsThisProcess) {
  // Paths compare as text, so get_exe_path must return the link's resolved target, not
  // "/proc/self/exe" itself.
  EXPECT_EQ(std::filesystem::path(get_exe_path()), std::filesystem::canonical("/proc/self/exe"));
}
#endif

}  // namespace lumvex
