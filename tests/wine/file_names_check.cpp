// The name rules built for Windows and run under Wine: each offered name either is refused
// or becomes a file that lands directly inside the downloads folder, never beside or
// above it, and never on a device.
//
//   file_names_check FOLDER     every check; FOLDER is an empty scratch folder
#include "core/support/file_names.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using namespace lumvex;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path folder = fs::absolute(argv[1]);
  const fs::path outside = folder.parent_path();
  int failures = 0;
  auto check = [&](bool ok, const std::string& what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!ok) ++failures;
  };
  const std::vector<std::string> offered = {
      "..\\..\\x.txt", "C:\\x.txt",  "\\x.txt",   "C:x.txt",  "x.txt:stream", "CON",
      "nul.txt",       "COM1",       "a.txt.",    "a.txt ",   ".. ",          "what?.txt",
      "../../y.txt",   "report.pdf", "dir\\z.txt", "..",      "\\\\server\\share\\w.txt",
  };
  for (const std::string& name : offered) {
    std::string component;
    try {
      component = final_component(name);
    } catch (const ProtocolError&) {
      check(true, "refused " + name);
      continue;
    }
    const fs::path target = folder / component;
    FILE* f = _wfopen(target.wstring().c_str(), L"wbx");
    if (!f) {
      check(false, "could not create " + component + " for " + name);
      continue;
    }
    std::fputs("data", f);
    std::fclose(f);
    // The file Windows made is a direct child of the folder, under the name we chose.
    bool inside = fs::exists(target) && fs::canonical(target).parent_path() == fs::canonical(folder);
    check(inside, name + " -> " + component);
  }
  // Nothing arrived beside the folder.
  for (const char* escaped : {"x.txt", "y.txt", "w.txt"})
    check(!fs::exists(outside / escaped), std::string("nothing outside: ") + escaped);
  std::printf("%s\n", failures == 0 ? "all name checks passed" : "name checks FAILED");
  return failures == 0 ? 0 : 1;
}
