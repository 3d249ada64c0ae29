#pragma once
// Names and codes as people see them.
#include <cstddef>
#include <string>
#include <string_view>

namespace lumvex {

// `name` with every format character written out, "\u202E" (and "\U000E0041" past
// U+FFFF), so that a name from another computer shows all it holds and none of it hides,
// joins or reorders what stands beside it. Anything else, bytes that are not UTF-8
// included, stays as it is.
std::string escape_format_characters(std::string_view name);

// "042 917": easier to read out and compare.
std::string grouped_code(const std::string& code);
// A fingerprint in groups of four hex digits, easier to compare aloud ("1a2b 3c4d …"), the
// first `groups` of them (all when 0).
std::string grouped_fingerprint(std::string_view fingerprint, std::size_t groups = 0);

}  // namespace lumvex
