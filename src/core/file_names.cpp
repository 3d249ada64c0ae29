#include "file_names.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace lumvex {
namespace {

[[noreturn]] void refuse(const std::string& name) {
  // Control characters written out: the reason is printed and shown, and must stay one line.
  std::string shown;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      shown += escaped;
    } else {
      shown += static_cast<char>(c);
    }
  }
  throw ProtocolError("Invalid file name: '" + shown + "'");
}

bool is_device_name(const std::string& component) {
  // The device is named by what comes before the first dot, blanks at its end ignored:
  // "nul.txt" and "CON .log" open devices too.
  std::string base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::array<const char*, 6> plain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* device : plain)
    if (base == device) return true;
  if (base.rfind("COM", 0) != 0 && base.rfind("LPT", 0) != 0) return false;
  // Ports are numbered 0 to 9, and Windows reads the superscripts ¹ ² ³ (UTF-8 below) as
  // digits too.
  const std::string_view number = std::string_view(base).substr(3);
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

std::size_t cut_at_character(const std::string& text, std::size_t most) {
  if (text.size() <= most) return text.size();
  std::size_t cut = most;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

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
  if (name.find('\0') != std::string::npos) throw ProtocolError("Invalid file name");
  const char* separators = rules == NameRules::windows ? "/\\" : "/";
  auto separator = name.find_last_of(separators);
  std::string last = separator == std::string::npos ? name : name.substr(separator + 1);
  if (last.empty() || last == "." || last == ".." || is_partial_name(last)) refuse(name);
  // A control character would ring, move the cursor or break the line wherever the name is
  // shown or listed.
  for (unsigned char c : last)
    if (c < 0x20 || c == 0x7F) refuse(name);
  if (rules == NameRules::windows) {
    for (unsigned char c : last)
      if (std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos)
        refuse(name);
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
  if (dot != std::string::npos && dot != 0 && dot != name.size() - 1) {
    stem = name.substr(0, dot);
    suffix = name.substr(dot);
  }
  std::string number = "_";
  number += std::to_string(counter);
  // A name the file system takes must still give numbered names it takes: the stem gives
  // way, or the whole name where the suffix alone leaves no room.
  if (stem.size() + number.size() + suffix.size() > MAX_COMPONENT_BYTES) {
    if (suffix.size() + number.size() >= MAX_COMPONENT_BYTES) {
      stem = name;
      suffix.clear();
    }
    stem.resize(cut_at_character(stem, MAX_COMPONENT_BYTES - number.size() - suffix.size()));
  }
  return stem + number + suffix;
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
