/*
 * Checks file names and derives new ones from them. final_component cuts a path to its last part
 * and throws ProtocolError for a part it refuses. numbered_name and next_free_name find a variant
 * not yet taken in a folder. partial_name builds the dotted, suffixed form that is_partial_name
 * recognises, and final_component refuses names of that form.
 */
#include "file_names.h"

#include <array>
#include <cctype>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace lumvex {
namespace {

[[noreturn]] void refuse(const std::string& name) {
  throw ProtocolError("Invalid file name: '" + name + "'");
}

bool is_device_name(const std::string& component) {
  // The device is named by what comes before the first dot, blanks at its end ignored:
  // "nul.txt" and "CON .log" open devices too.
  std::string base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::array<const char*, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  for (const char* device : plain)
    if (base == device) return true;
  // COM1 to COM9 and LPT1 to LPT9 match; COM0 and COM10 do not.
  return base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) &&
         base[3] >= '1' && base[3] <= '9';
}

}  // namespace

bool is_partial_name(const std::string& file_name) {
  const std::string_view suffix = PARTIAL_SUFFIX;
  // The extra 1 demands at least one character between the leading dot and the suffix.
  return file_name.size() > suffix.size() + 1 && file_name[0] == '.' &&
         file_name.compare(file_name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string partial_name(const std::string& name, int counter) {
  std::string number;
  if (counter > 0) {
    // Built in two steps: GCC 12 warns falsely (-Wrestrict) on "literal" + std::string&&
    // in optimised builds.
    number = "_";
    number += std::to_string(counter);
  }
  // Only the name gives way, so dot, number and suffix still fit within MAX_COMPONENT_BYTES.
  const std::size_t room =
      MAX_COMPONENT_BYTES - 1 - number.size() - std::char_traits<char>::length(PARTIAL_SUFFIX);
  std::string kept = name;
  if (kept.size() > room) {
    // Steps back over UTF-8 continuation bytes so that the cut does not split a character: with
    // room 5 and a three-byte character at bytes 4 to 6, cut falls to 4.
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;
    kept.resize(cut);
  }
  return "." + kept + number + PARTIAL_SUFFIX;
}

std::string final_component(const std::string& name, NameRules rules) {
  // As a C string the name would end at the null, so the system would see a different name from
  // the one checked here.
  if (name.find('\0') != std::string::npos) throw ProtocolError("Invalid file name");
  const char* separators = rules == NameRules::windows ? "/\\" : "/";
  auto separator = name.find_last_of(separators);
  std::string last = separator == std::string::npos ? name : name.substr(separator + 1);
  if (last.empty() || last == "." || last == ".." || is_partial_name(last)) refuse(name);
  if (rules == NameRules::windows) {
    for (unsigned char c : last)
      if (c < 0x20 ||
          std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos)
        refuse(name);
    // Windows drops dots and blanks at the end of a name, so such a name would reach another file.
    if (last.back() == '.' || last.back() == ' ' || is_device_name(last)) refuse(name);
  }
  return last;
}

std::string final_component(const std::string& name) {
#ifdef _WIN32
  return final_component(name, NameRules::windows);
#else
  return final_component(name, NameRules::posix);
#endif
}

std::string numbered_name(const std::string& name, int counter) {
  if (counter == 0) return name;
  auto dot = name.rfind('.');
  std::string stem = name, suffix;
  // A dot at either end starts no extension: with counter 2, "a.txt" gives "a_2.txt" but
  // ".profile" gives ".profile_2".
  if (dot != std::string::npos && dot != 0 && dot != name.size() - 1) {
    stem = name.substr(0, dot);
    suffix = name.substr(dot);
  }
  return stem + "_" + std::to_string(counter) + suffix;
}

// Counts up from the caller's counter and leaves it at the number used.
fs::path next_free_name(const fs::path& folder, const std::string& name, int& counter) {
  for (;; ++counter) {
    fs::path candidate = folder / numbered_name(name, counter);
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as taken.
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

}  // namespace lumvex
