/*
 * Writes and reads pairing links: a fixed start, then key=value parts joined by '&' with
 * percent-encoded values. Parsing trims the text, checks its length and start, and splits the rest
 * into a table of five fields. The values are checked one by one only after all five are known to
 * be there. What is refused ends in a PairingLinkError worded for the user, while the small
 * helpers report failure through their return value.
 */
#include "core/api/pairing_link.h"

#include <array>
#include <cstdint>

#include "core/api/address.h"
#include "core/support/crypto.h"

namespace lumvex {

namespace {

// Far more than address, id, fingerprint and a long name need; a text this long was not
// meant as a link, and a QR code could not carry it anyway.
constexpr std::size_t MAX_LINK_SIZE = 2048;

constexpr std::string_view HEX_DIGITS = "0123456789ABCDEF";

// Takes both cases, unlike the encoder, which writes capitals only; -1 marks anything else.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The parameter is unsigned so that bytes from 0x80 up compare as large values and get encoded.
// The ranges are spelled out because isalnum depends on the locale.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only `text` is lowered, so `start` must be given in lowercase; a capital in it would never
// match.
bool starts_with_nocase(std::string_view text, std::string_view start) {
  if (text.size() < start.size()) return false;
  for (std::size_t i = 0; i < start.size(); ++i)
    if (lower(text[i]) != start[i]) return false;
  return true;
}

// A value as the user may see it in a message: quoted, and cut when long.
std::string in_quotes(std::string_view value) {
  constexpr std::size_t shown = 40;
  if (value.size() <= shown) return "\"" + std::string(value) + "\"";
  // The escaped bytes are an ellipsis in UTF-8, put inside the quotes.
  return "\"" + std::string(value.substr(0, shown)) + "\xE2\x80\xA6\"";
}

// Code points that change how the text around them is shown (bidirectional overrides,
// invisible joiners) or are no text at all: a name carrying them could pose as another.
bool hides_or_reorders(std::uint32_t cp) {
  // The ranges take in tab and newline, zero-width characters, direction marks and isolates, and
  // the byte order mark. U+200D is among them, so a name with emoji joined by it is refused as
  // well.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

// Nothing when `text` is well-formed UTF-8 with only showable characters; else why not.
std::optional<std::string> name_problem(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // The top bits of the first byte give the length of the sequence. 0 marks a byte that cannot
    // start one, such as a stray continuation byte.
    std::size_t length = b0 < 0x80           ? 1
                         : (b0 >> 5) == 0x6  ? 2
                         : (b0 >> 4) == 0xE  ? 3
                         : (b0 >> 3) == 0x1E ? 4
                                             : 0;
    // Tested before the inner loop, which then reads only inside the text.
    if (length == 0 || i + length > text.size()) return "is not UTF-8 text";
    // Strips the length bits from the first byte: the mask is 0x1F for two bytes, 0x0F for three
    // and 0x07 for four.
    std::uint32_t cp = length == 1 ? b0 : b0 & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return "is not UTF-8 text";
      // Each further byte adds six bits: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
      cp = (cp << 6) | (b & 0x3F);
    }
    // The least code point each length may carry, indexed by length. It refuses longer spellings
    // than needed: C0 AF decodes to 0x2F, which is below 0x80.
    static constexpr std::array<std::uint32_t, 5> smallest = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return "is not UTF-8 text";
    if (hides_or_reorders(cp)) return "contains control or formatting characters";
    i += length;
  }
  return std::nullopt;
}

// One key the parser knows, with what the link gave for it.
struct Field {
  std::string_view key;
  std::string_view meaning;  // for messages
  // Empty until the key was seen. "id=" sets it to an empty text, so a second "id=" still counts
  // as a repeat.
  std::optional<std::string> value;
};

}  // namespace

// '&', '=' and '%' are encoded too, so a value cannot be mistaken for the link's own structure:
// "a&b" becomes "a%26b".
std::string percent_encode(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte)) {
      out += c;
    } else {
      out += '%';
      out += HEX_DIGITS[byte >> 4];
      out += HEX_DIGITS[byte & 0xF];
    }
  }
  return out;
}

// Nothing when an escape is cut short or has a wrong digit. A '+' stays a plus. The result may
// hold any bytes, so callers check the decoded value.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist: "%4" has size 2 and fails at i = 0, while "%41" passes and gives 4 *
    // 16 + 1 = 65, the letter A.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    // Skips the two digits; the loop's own step moves past the '%'.
    i += 2;
  }
  return out;
}

// Checks nothing itself. parse_pairing_link wants all five values non-empty, so the caller has to
// fill every field. The keys must stay the same as in the parser's table.
std::string make_pairing_link(const PairingLink& link) {
  return std::string(PAIRING_LINK_START) + "host=" + percent_encode(link.host) +
         "&port=" + std::to_string(link.port) + "&id=" + percent_encode(link.device_id) +
         "&fp=" + percent_encode(link.fingerprint) + "&name=" + percent_encode(link.name);
}

// Looks at the scheme only, so a damaged link also counts; parse_pairing_link then says what is
// wrong with it.
bool looks_like_pairing_link(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && starts_with_nocase(text.substr(start), "lumvex:");
}

PairingLink parse_pairing_link(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) throw PairingLinkError("The pairing link is empty");
  // The search from the end cannot fail, since a character other than white space was just found.
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  // Measured after trimming, so white space around a pasted link does not count.
  if (text.size() > MAX_LINK_SIZE)
    throw PairingLinkError("The pairing link is too long (" + std::to_string(text.size()) +
                           " characters; a pairing link has at most " +
                           std::to_string(MAX_LINK_SIZE) + ")");
  // Some programs that pass links on add a slash after the host part: "pair/?".
  std::string_view query;
  const std::string_view with_slash = "lumvex://pair/?";
  if (starts_with_nocase(text, PAIRING_LINK_START)) {
    query = text.substr(PAIRING_LINK_START.size());
  } else if (starts_with_nocase(text, with_slash)) {
    query = text.substr(with_slash.size());
  } else {
    throw PairingLinkError("This is not a lumvex pairing link: one starts with \"" +
                           std::string(PAIRING_LINK_START) + "\"");
  }

  // The order matters: the checks below reach the fields by index.
  std::array<Field, 5> fields = {{{"host", "address", {}},
                                  {"port", "port", {}},
                                  {"id", "device id", {}},
                                  {"fp", "certificate fingerprint", {}},
                                  {"name", "device name", {}}}};
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view part = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    // Lets a doubled or trailing '&' pass.
    if (part.empty()) continue;
    // Splits at the first '='; any later one belongs to the value.
    const std::size_t equals = part.find('=');
    if (equals == std::string_view::npos)
      throw PairingLinkError("The pairing link's part " + in_quotes(part) +
                             " is not of the form key=value");
    const std::string_view key = part.substr(0, equals);
    // Keys are compared with their case. One that is not in the table matches no field and is
    // ignored, its value not even decoded.
    for (Field& field : fields) {
      if (field.key != key) continue;
      if (field.value)
        throw PairingLinkError("The pairing link gives the " + std::string(field.meaning) +
                               " twice");
      field.value = percent_decode(part.substr(equals + 1));
      if (!field.value)
        throw PairingLinkError("The pairing link's " + std::string(field.meaning) +
                               " is garbled: a % must be followed by two hexadecimal digits");
    }
  }
  // From here on all five values can be dereferenced.
  for (const Field& field : fields)
    if (!field.value || field.value->empty())
      throw PairingLinkError("The pairing link has no " + std::string(field.meaning) + " (" +
                             std::string(field.key) + "=)");

  PairingLink link;
  link.host = *fields[0].value;
  // This and the checks below see decoded values, so an escape cannot carry anything past them.
  if (const auto problem = address_problem(link.host))
    throw PairingLinkError("The pairing link's address is wrong: " + *problem);
  const std::optional<int> port = parse_port(*fields[1].value);
  if (!port)
    throw PairingLinkError("The pairing link's port " + in_quotes(*fields[1].value) +
                           " is not a number from 1 to 65535");
  link.port = *port;
  link.device_id = *fields[2].value;
  if (!is_device_id(link.device_id))
    throw PairingLinkError("The pairing link's device id " + in_quotes(link.device_id) +
                           " is not a device id (8-4-4-4-12 hexadecimal digits)");
  const std::string& fingerprint = *fields[3].value;
  if (fingerprint.size() != 64 ||
      fingerprint.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    throw PairingLinkError(
        "The pairing link's certificate fingerprint must be 64 hexadecimal digits, not " +
        in_quotes(fingerprint));
  // Lowered so that a link in capitals yields the same fingerprint text as one in small letters.
  for (char c : fingerprint) link.fingerprint += lower(c);
  link.name = *fields[4].value;
  if (const auto problem = name_problem(link.name))
    throw PairingLinkError("The pairing link's device name " + *problem);
  // Looking for spaces is enough here, as name_problem has already refused tabs and line breaks.
  if (link.name.find_first_not_of(' ') == std::string::npos)
    throw PairingLinkError("The pairing link has no device name (name=)");
  return link;
}

}  // namespace lumvex
