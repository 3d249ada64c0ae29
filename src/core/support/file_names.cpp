#include "core/support/file_names.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace lumvex {
namespace {

// The code point that starts at name[i] and its length in bytes; a byte that starts no
// well-formed sequence reads as U+FFFD, one byte long.
std::pair<char32_t, std::size_t> code_point_at(std::string_view name, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(name[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 1;
  char32_t c = lead;
  if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    length = 3, c = lead & 0x0F;
  } else if (lead >= 0xC2 && lead < 0xE0) {
    length = 2, c = lead & 0x1F;
  } else {
    return {lead >= 0x80 ? 0xFFFD : lead, 1};
  }
  if (i + length > name.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < least[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0xFFFD, 1};
  return {c, length};
}

bool is_bidi_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E ||
         c == 0x200F || c == 0x061C;
}

[[noreturn]] void refuse(const std::string& name, const char* why = nullptr) {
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
  // Format characters too: a reversed run would turn the reason itself around.
  std::string text = "Invalid file name";
  if (why) text += std::string(" (") + why + ")";
  throw ProtocolError(text + ": '" + escape_format_characters(shown) + "'");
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
  const std::size_t room =
      MAX_COMPONENT_BYTES - 1 - number.size() - std::char_traits<char>::length(PARTIAL_SUFFIX);
  std::string kept = name;
  if (kept.size() > room) {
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
  if (has_bidi_control(last)) refuse(name, "bidirectional control character");
  if (rules == NameRules::windows) {
    for (unsigned char c : last)
      if (std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos)
        refuse(name);
    if (last.back() == '.' || last.back() == ' ' || is_device_name(last)) refuse(name);
  }
  return last;
}

bool has_bidi_control(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    const auto [c, length] = code_point_at(name, i);
    if (is_bidi_control(c)) return true;
    i += length;
  }
  return false;
}

bool is_format_character(char32_t c) {
  // Unicode 14, category Cf, as ranges.
  static constexpr std::pair<char32_t, char32_t> FORMAT[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& [first, last] : FORMAT)
    if (c >= first && c <= last) return true;
  return false;
}

std::string escape_format_characters(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto [c, length] = code_point_at(name, i);
    if (is_format_character(c)) {
      char written[12];
      if (c <= 0xFFFF)
        std::snprintf(written, sizeof written, "\\u%04X", static_cast<unsigned>(c));
      else
        std::snprintf(written, sizeof written, "\\U%08X", static_cast<unsigned>(c));
      out += written;
    } else {
      out.append(name.substr(i, length));
    }
    i += length;
  }
  return out;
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

fs::path next_free_name(const fs::path& folder, const std::string& name, int& counter) {
  for (;; ++counter) {
    fs::path candidate = folder / numbered_name(name, counter);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

}  // namespace lumvex
