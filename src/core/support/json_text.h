#pragma once
// The one JSON writer. Both text forms are pure ASCII and byte-for-byte what Python's
// json.dumps prints (compact with ", " / ": " on the wire; indent=2 in the files), so
// peers and hand-written tools written against that form read us exactly.
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lumvex {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects a reader accepts and the writer writes. Real
// messages and files nest three levels; the cap keeps a small hostile document from
// exhausting the stack of the code that copies, compares or writes the value.
constexpr int MAX_JSON_DEPTH = 64;
// Most values (every element and member at every level) a reader accepts: four times the
// half million of a 100 000-entry listing, yet a header of tiny values cannot take 100 MB.
constexpr std::size_t MAX_JSON_VALUES = 2000000;

struct JsonTextError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses any valid JSON text nested at most MAX_JSON_DEPTH deep and holding at most
// MAX_JSON_VALUES values. Every way a text can be unacceptable (syntax, nesting, size, a
// number out of range) ends in JsonTextError.
Json parse_json(std::string_view text);

// Wire form: {"a": 1, "b": [1, 2]}
// Both writers throw JsonTextError for a value nested deeper than MAX_JSON_DEPTH or a text
// that is not UTF-8.
std::string dump_wire(const Json& value);

// File form: indent of two spaces, one member per line, no final line break.
// `newline` is the platform's line ending.
std::string dump_file(const Json& value, const char* newline = "\n");

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(const std::string& text);
// `text` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string replace_invalid_utf8(const std::string& text);

// The platform's line ending for the files we write.
const char* platform_newline();

}  // namespace lumvex
