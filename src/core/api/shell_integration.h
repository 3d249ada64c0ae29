#pragma once
// The "Send with lumvex" entry in the Explorer context menu of every file. Only Windows has
// the registry that holds it; elsewhere every operation below fails with an error and
// changes nothing.
#include <stdexcept>
#include <string>

namespace lumvex {

// Machine-wide keys, under HKEY_CLASSES_ROOT.
inline constexpr const char* CONTEXT_MENU_KEY = "*\\shell\\lumvex";
inline constexpr const char* CONTEXT_MENU_COMMAND_KEY = "*\\shell\\lumvex\\command";
// Per-user keys, under HKEY_CURRENT_USER: where the entry goes without administrator rights.
inline constexpr const char* USER_CONTEXT_MENU_KEY = "Software\\Classes\\*\\shell\\lumvex";
inline constexpr const char* USER_CONTEXT_MENU_COMMAND_KEY =
    "Software\\Classes\\*\\shell\\lumvex\\command";

inline constexpr const char* CONTEXT_MENU_TEXT = "Send with lumvex";
inline constexpr const char* NO_REGISTRY_ERROR = "Windows registry is not available on this system";

// The two places the entry can stand in; each root key has its own key paths.
enum class RegistryRoot { classes_root, current_user };

// A refusal of the registry, with the system's own text and its error code.
struct RegistryError : std::runtime_error {
  RegistryError(const std::string& what, long code) : std::runtime_error(what), code(code) {}
  long code;
};

// Writes the entry machine-wide, or per-user when machine-wide writing is refused.
void install_context_menu();
// Removes the entry from both places; "not there" and "not allowed" are not failures.
void uninstall_context_menu();
// True when the entry key exists in either place.
bool is_context_menu_installed();
// Writes the entry's three values under `root`, creating missing keys.
void _install_to_registry(RegistryRoot root, const std::string& exe_path);
// The full path of the running executable (UTF-8).
std::string get_exe_path();
// `"exe_path" --send "%1"`: the path is quoted even without spaces.
std::string context_menu_command(const std::string& exe_path);

}  // namespace lumvex
