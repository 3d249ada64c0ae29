/*
 * Turns header values into plain data and back: it builds the download header for a file name, and
 * picks a byte range or one cookie out of what a browser sent. The functions keep no state between
 * calls. Input that cannot be understood is no error here: parse_range falls back to the whole
 * file and cookie_value to nothing.
 */
#include "core/web/http_values.h"

#include <charconv>
#include <limits>

namespace lumvex {

// Works byte by byte, so a character of two UTF-8 bytes counts twice: "é.txt" gives the fallback
// "__.txt" and the encoded name "%C3%A9.txt".
std::string content_disposition(std::string_view name) {
  static const char* HEX = "0123456789ABCDEF";
  std::string fallback;
  std::string encoded;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '%';
    fallback += plain ? ch : '_';
    // attr-char of RFC 5987: ALPHA / DIGIT / "!#$&+-.^_`|~"
    const bool attr = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("!#$&+-.^_`|~").find(ch) != std::string_view::npos;
    if (attr) {
      encoded += ch;
    } else {
      encoded += '%';
      encoded += HEX[c >> 4];
      encoded += HEX[c & 15];
    }
  }
  if (fallback.empty()) fallback = "download";
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A run of digits only, no sign, no overflow.
std::optional<std::int64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t value = 0;
  // from_chars stops at the first character that is no digit: "12x" yields 12 without an error and
  // is turned down only because end falls short of the text's end.
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

// For a file of 1000 bytes, "bytes=-200" gives 800 to 999, "bytes=500-" gives 500 to 999,
// "bytes=900-5000" is cut to 900 to 999, and "bytes=1000-" is unsatisfiable.
RangeRequest parse_range(std::string_view header, std::int64_t size) {
  RangeRequest whole;
  header = trimmed(header);
  if (header.substr(0, 6) != "bytes=") return whole;
  std::string_view spec = trimmed(header.substr(6));
  // Several ranges would need a multipart answer; the whole file is a valid answer too.
  if (spec.find(',') != std::string_view::npos) return whole;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  const auto first_text = trimmed(spec.substr(0, dash));
  const auto last_text = trimmed(spec.substr(dash + 1));
  RangeRequest asked;
  asked.kind = RangeRequest::Kind::part;
  if (first_text.empty()) {
    // "-n": the last n bytes.
    const auto n = number(last_text);
    if (!n) return whole;
    if (*n == 0 || size == 0) return {RangeRequest::Kind::unsatisfiable, {}};
    asked.range = {size - std::min(*n, size), size - 1};
    return asked;
  }
  const auto first = number(first_text);
  if (!first) return whole;
  std::int64_t last = size - 1;
  if (!last_text.empty()) {
    const auto given = number(last_text);
    // This comes before the check against the size, so "bytes=2000-1500" counts as malformed and
    // gets the whole file, not a 416.
    if (!given || *given < *first) return whole;
    last = std::min(*given, size - 1);
  }
  if (*first >= size) return {RangeRequest::Kind::unsatisfiable, {}};
  asked.range = {*first, last};
  return asked;
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    std::string_view pair = trimmed(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    // The pair is split at its first '=', so a value may contain more of them. When a name appears
    // twice, the first one wins.
    if (trimmed(pair.substr(0, eq)) == name) return std::string(trimmed(pair.substr(eq + 1)));
  }
  return std::nullopt;
}

}  // namespace lumvex
