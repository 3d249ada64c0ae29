/*
 * Adds, removes and detects a context-menu entry in the Windows registry, and finds the path of
 * the running program that the entry starts. Installing tries the classes root first and falls
 * back to the current user's keys when access is denied, so removal and detection look at both
 * places. Registry calls report through status codes, which fail() turns into a RegistryError. On
 * other platforms the registry functions throw and only get_exe_path() does real work.
 */
#include "core/api/shell_integration.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>

#include <vector>
#endif

namespace lumvex {

// Both paths are quoted so that spaces do not split them: C:\My Apps\a.exe becomes "C:\My
// Apps\a.exe" --send "%1", and the shell puts the clicked item's path in place of %1.
std::string context_menu_command(const std::string& exe_path) {
  return "\"" + exe_path + "\" --send \"%1\"";
}

#ifdef _WIN32

namespace {

// The first call has no output buffer and only returns the length needed; the second fills a
// string of that size. Empty text returns early because the API treats a length of 0 as an error.
std::wstring to_wide(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string to_utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string system_text(LSTATUS code) {
  wchar_t* buffer = nullptr;
  // The system allocates this buffer, so it has to be released with LocalFree. Inserts are ignored
  // because no arguments are passed for the placeholders a message may contain.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
  if (buffer) LocalFree(buffer);
  // System messages usually end in a line break, which would separate the text from the error
  // number appended below.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  std::string out = to_utf8(text);
  if (out.empty()) out = "Registry error";
  return out + " (error " + std::to_string(code) + ")";
}

// The raw code travels with the text so that install_context_menu() can tell a denied access from
// other failures.
[[noreturn]] void fail(LSTATUS code) {
  throw RegistryError(system_text(code), code);
}

bool not_found(long code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

HKEY root_key(RegistryRoot root) {
  return root == RegistryRoot::classes_root ? HKEY_CLASSES_ROOT : HKEY_CURRENT_USER;
}

const char* entry_key(RegistryRoot root) {
  return root == RegistryRoot::classes_root ? CONTEXT_MENU_KEY : USER_CONTEXT_MENU_KEY;
}

const char* command_key(RegistryRoot root) {
  return root == RegistryRoot::classes_root ? CONTEXT_MENU_COMMAND_KEY
                                            : USER_CONTEXT_MENU_COMMAND_KEY;
}

// Closes the key on every path out, thrown errors included.
struct Key {
  HKEY handle = nullptr;
  ~Key() {
    if (handle) RegCloseKey(handle);
  }
};

// An existing key is opened rather than refused, so installing again overwrites the old values.
// Missing parent keys are created along the way.
void create_key(HKEY root, const char* path, Key& key) {
  LSTATUS rc = RegCreateKeyExW(root, to_wide(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_SET_VALUE, nullptr, &key.handle, nullptr);
  if (rc != ERROR_SUCCESS) fail(rc);
}

void set_string(HKEY key, const wchar_t* name, const std::string& value) {
  std::wstring data = to_wide(value);
  // The registry wants the size in bytes with the terminating null included: four characters give
  // (4 + 1) * 2 = 10.
  LSTATUS rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                              static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) fail(rc);
}

// One stage of the removal: the command key first (a key is deleted only without
// subkeys), and the stage stops quietly where a key is missing or may not be deleted.
void remove_stage(RegistryRoot root) {
  for (const char* path : {command_key(root), entry_key(root)}) {
    LSTATUS rc = RegDeleteKeyW(root_key(root), to_wide(path).c_str());
    if (rc == ERROR_SUCCESS) continue;
    if (not_found(rc) || rc == ERROR_ACCESS_DENIED) return;
    fail(rc);
  }
}

// True when the key opens, false when it is missing; any other refusal is an error.
bool key_exists(HKEY root, const char* path) {
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(root, to_wide(path).c_str(), 0, KEY_READ, &key);
  if (rc == ERROR_SUCCESS) {
    RegCloseKey(key);
    return true;
  }
  if (not_found(rc)) return false;
  fail(rc);
}

}  // namespace

void _install_to_registry(RegistryRoot root, const std::string& exe_path) {
  {
    Key entry;
    create_key(root_key(root), entry_key(root), entry);
    // A null name sets the key's default value, which the shell shows as the menu text.
    set_string(entry.handle, nullptr, CONTEXT_MENU_TEXT);
    set_string(entry.handle, L"Icon", "");
  }
  Key command;
  create_key(root_key(root), command_key(root), command);
  set_string(command.handle, nullptr, context_menu_command(exe_path));
}

void install_context_menu() {
  std::string exe = get_exe_path();
  try {
    _install_to_registry(RegistryRoot::classes_root, exe);
  } catch (const RegistryError& e) {
    // Any other failure is passed on, since switching to the user's own keys only helps against
    // missing rights.
    if (e.code != ERROR_ACCESS_DENIED) throw;
    // Without administrator rights the entry still works for this user alone.
    _install_to_registry(RegistryRoot::current_user, exe);
  }
}

// An entry may exist in either place, so both stages run; a missing or protected key in the first
// does not prevent the second, but any other error does.
void uninstall_context_menu() {
  remove_stage(RegistryRoot::classes_root);
  remove_stage(RegistryRoot::current_user);
}

bool is_context_menu_installed() {
  return key_exists(HKEY_CLASSES_ROOT, CONTEXT_MENU_KEY) ||
         key_exists(HKEY_CURRENT_USER, USER_CONTEXT_MENU_KEY);
}

std::string get_exe_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    // A truncated result returns the full buffer size, so only a smaller count is a complete path.
    // The buffer grows from 260 to 520 to 1040 characters and so on until it fits.
    if (n < buffer.size()) {
      buffer.resize(n);
      return to_utf8(buffer);
    }
    buffer.resize(buffer.size() * 2);  // truncated: long paths exceed MAX_PATH
  }
}

#else  // no Windows registry here

void install_context_menu() {
  throw std::runtime_error(NO_REGISTRY_ERROR);
}
void uninstall_context_menu() {
  throw std::runtime_error(NO_REGISTRY_ERROR);
}
bool is_context_menu_installed() {
  throw std::runtime_error(NO_REGISTRY_ERROR);
}
void _install_to_registry(RegistryRoot, const std::string&) {
  throw std::runtime_error(NO_REGISTRY_ERROR);
}

std::string get_exe_path() {
  std::vector<char> buffer(4096);
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0) return {};
  // readlink() adds no terminating null, so the returned count alone sets the length of the
  // string.
  return std::string(buffer.data(), static_cast<size_t>(n));
}

#endif

}  // namespace lumvex
