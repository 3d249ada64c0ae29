#pragma once
// Header values of the page server that need care: file names for downloads, byte ranges,
// cookies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumvex {

// Content-Disposition for a download of `name`: a plain ASCII fallback for old browsers and
// the exact name in UTF-8 as RFC 5987 encodes it (RFC 6266). Nothing in `name` can end the
// header or add a parameter.
std::string content_disposition(std::string_view name);

// One byte range of a file of `size` bytes: [first, last], both inside the file.
struct ByteRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t length() const { return last - first + 1; }
};

// What a Range header asks of a file of `size` bytes.
struct RangeRequest {
  enum class Kind {
    whole,          // no usable range (none, another unit, several ranges): send it all
    part,           // one satisfiable range
    unsatisfiable,  // a range wholly past the end: 416
  } kind = Kind::whole;
  ByteRange range;
};
RangeRequest parse_range(std::string_view header, std::int64_t size);

// The value of cookie `name` in a Cookie header, if it is there.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name);

}  // namespace lumvex
