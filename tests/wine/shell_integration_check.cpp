// Runs the registry code of the Explorer entry against a real Windows registry (Wine).
// Both roots are redirected to scratch keys of this test with RegOverridePredefKey, so a
// check sees only what the code under test wrote; keys with a read-only access list stand
// in for a user without administrator rights.
//
//   shell_integration_check install          installs, prints the command value
//   shell_integration_check suite FIRST_CMD   every check; FIRST_CMD is the command value an
//                                             earlier `install` from another copy wrote
#include "core/api/shell_integration.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// windows.h first: sddl.h relies on its macros.
#include <sddl.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace lumvex;

namespace {

const wchar_t* MACHINE_SCRATCH = L"Software\\LumvexTest\\Machine";
const wchar_t* USER_SCRATCH = L"Software\\LumvexTest\\User";

int failures = 0;

void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

std::wstring wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, out.data(), n);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

std::string narrow(const std::wstring& s) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

HKEY open_scratch(const wchar_t* path, REGSAM access) {
  HKEY key = nullptr;
  LSTATUS rc =
      RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, access, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    std::printf("FAIL: cannot open scratch key (%ld)\n", static_cast<long>(rc));
    std::exit(2);
  }
  return key;
}

HKEY machine_full = nullptr;  // the scratch key standing for HKEY_CLASSES_ROOT
HKEY user_full = nullptr;     // the scratch key standing for HKEY_CURRENT_USER

// Points the predefined roots at the scratch keys.
void redirect() {
  RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
  RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  HKEY machine = open_scratch(MACHINE_SCRATCH, KEY_ALL_ACCESS);
  HKEY user = open_scratch(USER_SCRATCH, KEY_ALL_ACCESS);
  if (RegOverridePredefKey(HKEY_CLASSES_ROOT, machine) != ERROR_SUCCESS ||
      RegOverridePredefKey(HKEY_CURRENT_USER, user) != ERROR_SUCCESS) {
    std::printf("FAIL: RegOverridePredefKey\n");
    std::exit(2);
  }
  RegCloseKey(machine);
  RegCloseKey(user);
}

// Reads a REG_SZ value directly from the scratch keys (not through the redirection).
std::optional<std::string> read_sz(HKEY base, const std::string& key, const wchar_t* name) {
  wchar_t data[2048];
  DWORD size = sizeof(data);
  DWORD type = 0;
  LSTATUS rc = RegGetValueW(base, wide(key).c_str(), name, RRF_RT_ANY, &type, data, &size);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  return narrow(std::wstring(data));
}

bool exists(HKEY base, const std::string& key) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(base, wide(key).c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

std::vector<std::string> subkeys(HKEY base, const std::string& key) {
  std::vector<std::string> out;
  HKEY h = nullptr;
  if (RegOpenKeyExW(base, wide(key).c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return out;
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    DWORD len = 256;
    if (RegEnumKeyExW(h, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    out.push_back(narrow(name));
  }
  RegCloseKey(h);
  return out;
}

void wipe() {
  RegDeleteTreeW(machine_full, nullptr);
  RegDeleteTreeW(user_full, nullptr);
}

// Creates `key`; with `sddl`, the key then gets that access list.
void make_key(HKEY base, const std::string& key, const wchar_t* sddl = nullptr) {
  HKEY h = nullptr;
  LSTATUS rc =
      RegCreateKeyExW(base, wide(key).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
  if (rc == ERROR_SUCCESS && sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr))
      rc = static_cast<LSTATUS>(GetLastError());
    else
      rc = RegSetKeySecurity(h, DACL_SECURITY_INFORMATION, sd);
    LocalFree(sd);
  }
  if (h) RegCloseKey(h);
  if (rc != ERROR_SUCCESS) {
    std::printf("FAIL: cannot make %s (%ld)\n", key.c_str(), static_cast<long>(rc));
    std::exit(2);
  }
}

// Runs `op`, reporting an escaped error as a failed check.
bool runs(const std::string& what, const std::function<void()>& op) {
  try {
    op();
    return true;
  } catch (const std::exception& e) {
    check(false, what + " threw: " + e.what());
    return false;
  }
}

std::optional<bool> installed() {
  try {
    return is_context_menu_installed();
  } catch (const std::exception& e) {
    check(false, std::string("is_context_menu_installed threw: ") + e.what());
    return std::nullopt;
  }
}

void check_entry(HKEY base, const std::string& entry, const std::string& command,
                 const std::string& expected_command, const std::string& where) {
  check(read_sz(base, entry, nullptr) == std::string("Send with lumvex"),
        where + ": entry text is \"Send with lumvex\"");
  check(read_sz(base, entry, L"Icon") == std::string(), where + ": Icon is the empty REG_SZ");
  auto cmd = read_sz(base, command, nullptr);
  check(cmd == expected_command,
        where + ": command is " + expected_command + " (got " + cmd.value_or("<none>") + ")");
}

int suite(const std::string& first_command) {
  machine_full = open_scratch(MACHINE_SCRATCH, KEY_ALL_ACCESS);
  user_full = open_scratch(USER_SCRATCH, KEY_ALL_ACCESS);
  std::string exe = get_exe_path();
  std::string expected = "\"" + exe + "\" --send \"%1\"";
  check(exe.find(' ') != std::string::npos && exe.size() > 4 &&
            exe.substr(exe.size() - 4) == ".exe" && exe[1] == ':',
        "get_exe_path is the full path of this copy, with spaces: " + exe);

  // Installing again from a second copy: one entry, with the second run's values.
  redirect();
  check(read_sz(machine_full, CONTEXT_MENU_COMMAND_KEY, nullptr) == first_command &&
            first_command != expected,
        "the first copy's install is present before the second runs");
  if (runs("install_context_menu", install_context_menu)) {
    check_entry(machine_full, CONTEXT_MENU_KEY, CONTEXT_MENU_COMMAND_KEY, expected, "machine-wide");
    check(subkeys(machine_full, "*\\shell") == std::vector<std::string>{"lumvex"},
          "one entry under *\\shell after installing twice");
    check(subkeys(machine_full, CONTEXT_MENU_KEY) == std::vector<std::string>{"command"},
          "one command key under the entry");
    check(!exists(user_full, USER_CONTEXT_MENU_KEY), "no per-user keys when machine-wide works");
  }
  check(installed() == true, "is_context_menu_installed: machine-wide entry");

  // Uninstall with both places filled removes all four keys.
  runs("_install_to_registry(current_user)",
       [&] { _install_to_registry(RegistryRoot::current_user, exe); });
  check_entry(user_full, USER_CONTEXT_MENU_KEY, USER_CONTEXT_MENU_COMMAND_KEY, expected,
              "per-user (direct)");
  if (runs("uninstall_context_menu", uninstall_context_menu)) {
    check(!exists(machine_full, CONTEXT_MENU_KEY), "uninstall removes the machine-wide entry");
    check(!exists(user_full, USER_CONTEXT_MENU_KEY), "uninstall removes the per-user entry");
  }
  check(installed() == false, "is_context_menu_installed: nothing installed");
  check(runs("uninstall_context_menu with nothing installed", uninstall_context_menu),
        "uninstall with nothing installed succeeds");

  // The entry key alone: still counts as installed, and survives uninstall because the
  // stage stops at the missing command key.
  wipe();
  make_key(machine_full, CONTEXT_MENU_KEY);
  check(installed() == true, "is_context_menu_installed: machine-wide entry without command key");
  runs("uninstall_context_menu (entry key alone)", uninstall_context_menu);
  check(exists(machine_full, CONTEXT_MENU_KEY), "an entry key without command key survives");
  wipe();
  make_key(user_full, USER_CONTEXT_MENU_KEY);
  check(installed() == true, "is_context_menu_installed: per-user entry without command key");
  runs("uninstall_context_menu (per-user entry key alone)", uninstall_context_menu);
  check(exists(user_full, USER_CONTEXT_MENU_KEY), "a per-user entry key without command survives");

  // Only per-user keys: uninstall removes them.
  wipe();
  runs("_install_to_registry(current_user)",
       [&] { _install_to_registry(RegistryRoot::current_user, exe); });
  check(installed() == true, "is_context_menu_installed: per-user entry only");
  runs("uninstall_context_menu (per-user only)", uninstall_context_menu);
  check(!exists(user_full, USER_CONTEXT_MENU_KEY), "uninstall removes per-user-only keys");

  // Without the right to write machine-wide: an existing entry key that this user may read
  // and delete but not write, as under HKEY_CLASSES_ROOT for a normal user. The per-user
  // keys are written instead.
  wipe();
  make_key(machine_full, CONTEXT_MENU_KEY, L"D:P(A;;KR;;;WD)");
  bool denied = false;
  try {
    _install_to_registry(RegistryRoot::classes_root, exe);
  } catch (const RegistryError& e) {
    denied = e.code == ERROR_ACCESS_DENIED;
    std::printf("   (refusal text: %s)\n", e.what());
  } catch (...) {
  }
  check(denied, "a read-only machine-wide entry key refuses with ERROR_ACCESS_DENIED");
  if (runs("install_context_menu without rights", install_context_menu)) {
    check(!read_sz(machine_full, CONTEXT_MENU_KEY, nullptr) &&
              !exists(machine_full, CONTEXT_MENU_COMMAND_KEY),
          "nothing written machine-wide without rights");
    check_entry(user_full, USER_CONTEXT_MENU_KEY, USER_CONTEXT_MENU_COMMAND_KEY, expected,
                "per-user fallback");
  }
  check(installed() == true, "is_context_menu_installed: per-user fallback");

  // A machine-wide command key that may not be deleted (the registry refuses a key with
  // subkeys with ERROR_ACCESS_DENIED) ends that stage quietly; the per-user stage still runs.
  wipe();
  runs("_install_to_registry(current_user)",
       [&] { _install_to_registry(RegistryRoot::current_user, exe); });
  make_key(machine_full, std::string(CONTEXT_MENU_COMMAND_KEY) + "\\extra");
  check(runs("uninstall_context_menu without rights", uninstall_context_menu),
        "uninstall without rights succeeds");
  check(exists(machine_full, CONTEXT_MENU_COMMAND_KEY) && exists(machine_full, CONTEXT_MENU_KEY),
        "machine-wide keys that may not be deleted stay");
  check(!exists(user_full, USER_CONTEXT_MENU_KEY), "uninstall without rights removes per-user");

  std::printf("%d failure(s)\n", failures);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "install") {
    open_scratch(MACHINE_SCRATCH, KEY_ALL_ACCESS);
    redirect();
    install_context_menu();
    std::printf("%s\n", context_menu_command(get_exe_path()).c_str());
    return 0;
  }
  if (mode == "suite" && argc > 2) return suite(argv[2]);
  std::fprintf(stderr, "usage: %s install | suite FIRST_COMMAND\n", argv[0]);
  return 2;
}
