/*
 * Converts between JSON values and text, and tests or repairs UTF-8. Reading first scans the raw
 * bytes against the depth and count caps, and only then lets nlohmann build the value. Writing
 * walks the value recursively and appends to one string. Strings and keys pass through the same
 * UTF-8 decoder that the validity check and the repair function use, so all three agree on what is
 * well formed. A decoding failure travels as JsonTextError, which those two helpers catch.
 */
#include "core/support/json_text.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace lumvex {
namespace {

void append_u16(std::string& out, unsigned unit) {
  // The format pads to four hex digits but does not truncate, so callers must pass a single 16-bit
  // unit.
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", unit);
  out += buf;
}

// Decodes one UTF-8 sequence starting at s[i]; advances i. Throws on malformed input,
// since a text that is not Unicode cannot be written as JSON faithfully.
char32_t decode_utf8(const std::string& s, std::size_t& i) {
  // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and pass
  // the ASCII test below.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  int extra;
  char32_t cp;
  if (c < 0x80) {
    ++i;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    extra = 1, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3, cp = c & 0x07;
  } else {
    throw JsonTextError("invalid UTF-8 in text");
  }
  for (int k = 1; k <= extra; ++k) {
    // The bounds test must come first, since a sequence may be cut off by the end of the text.
    if (i + k >= s.size() || (byte(i + k) & 0xC0) != 0x80)
      throw JsonTextError("invalid UTF-8 in text");
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Smallest code point that needs each number of extra bytes. C0 80 decodes to 0, below 0x80, so
  // this overlong form is refused. Entry 0 is a filler, as ASCII has already returned.
  static const char32_t min_for[] = {0, 0x80, 0x800, 0x10000};
  if (cp < min_for[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    throw JsonTextError("invalid UTF-8 in text");
  // Moves only on success; after a throw, i still points at the lead byte.
  i += extra + 1;
  return cp;
}

void append_string(std::string& out, const std::string& s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = decode_utf8(s, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        // Continues the for loop, not the switch, so the general output below is skipped.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (cp >= 0x20 && cp <= 0x7E) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      append_u16(out, static_cast<unsigned>(cp));
    } else {
      char32_t v = cp - 0x10000;
      append_u16(out, 0xD800 + static_cast<unsigned>(v >> 10));
      append_u16(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    }
  }
  out += '"';
}

void append_scalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::string:
      append_string(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    // Kept apart from the signed case because values above the int64 maximum would not survive
    // that conversion.
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    default:
      out += v.dump();
      break;  // floats and anything else: never written by us
  }
}

// indent < 0: wire form; otherwise the file form at that nesting depth.
void write(std::string& out, const Json& v, int indent, int depth, const char* nl) {
  const bool obj = v.is_object();
  if (!obj && !v.is_array()) return append_scalar(out, v);
  // The outermost container has depth 0, so 64 nested containers pass and a 65th throws, matching
  // check_shape. Scalars have already returned and do not count as a level.
  if (depth >= MAX_JSON_DEPTH) throw JsonTextError("JSON value nested too deeply");
  if (v.empty()) {
    out += obj ? "{}" : "[]";
    return;
  }
  out += obj ? '{' : '[';
  bool first = true;
  auto open_item = [&] {
    if (!first) out += indent < 0 ? ", " : ",";
    first = false;
    if (indent >= 0) {
      out += nl;
      // Items sit one level deeper than their container's closing bracket: with indent 2 at depth
      // 1, four spaces here and two before the bracket.
      out.append(static_cast<std::size_t>(indent) * (depth + 1), ' ');
    }
  };
  if (obj) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      open_item();
      append_string(out, it.key());
      out += ": ";
      write(out, it.value(), indent, depth + 1, nl);
    }
  } else {
    for (const auto& item : v) {
      open_item();
      write(out, item, indent, depth + 1, nl);
    }
  }
  if (indent >= 0) {
    out += nl;
    out.append(static_cast<std::size_t>(indent) * depth, ' ');
  }
  out += obj ? '}' : ']';
}

// Refuses a text nested deeper or holding more values than the caps before the parser
// builds anything from it. One pass over the bytes: a fraction of what parsing costs.
void check_shape(std::string_view text) {
  int depth = 0;
  // Every value but a container's first one follows a comma; the first follows its opening.
  std::size_t values = 1;
  bool opened = false;  // the last character outside blanks opened a container
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string and brackets or commas inside
      // strings are not counted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    // Must run before opened is reset. A closing bracket straight after an opening one means an
    // empty container, which adds no value.
    if (opened && c != '}' && c != ']') ++values;
    opened = false;
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > MAX_JSON_DEPTH) throw JsonTextError("JSON nested too deeply");
      opened = true;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',') {
      ++values;
    } else {
      continue;
    }
    if (values > MAX_JSON_VALUES) throw JsonTextError("JSON text holds too many values");
  }
}

}  // namespace

Json parse_json(std::string_view text) {
  check_shape(text);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // parse_error for syntax, out_of_range for numbers such as 1e400
    throw JsonTextError(e.what());
  }
}

std::string dump_wire(const Json& value) {
  std::string out;
  // The negative indent selects the wire form, in which the newline argument goes unused.
  write(out, value, -1, 0, "");
  return out;
}

std::string dump_file(const Json& value, const char* newline) {
  std::string out;
  write(out, value, 2, 0, newline);
  return out;
}

bool is_valid_utf8(const std::string& text) {
  try {
    // Each successful decode advances i by at least one byte, so the loop ends.
    for (std::size_t i = 0; i < text.size();) decode_utf8(text, i);
    return true;
  } catch (const JsonTextError&) {
    return false;
  }
}

std::string replace_invalid_utf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    try {
      decode_utf8(text, i);
      out.append(text, start, i - start);
    } catch (const JsonTextError&) {
      out += "\xef\xbf\xbd";
      // Resumes one byte after the failed start, so valid text right behind a broken sequence
      // survives: E2 82 41 yields two replacement characters and then A.
      i = start + 1;
    }
  }
  return out;
}

const char* platform_newline() {
#ifdef _WIN32
  return "\r\n";
#else
  return "\n";
#endif
}

}  // namespace lumvex
