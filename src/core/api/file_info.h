#pragma once
// A file or folder as an offer, a listing or a download names it.
#include <cstdint>
#include <optional>
#include <string>

namespace lumvex {

struct FileInfo {
  std::string name;
  std::int64_t size = 0;
  std::string path;
  std::optional<std::string> checksum;
  bool is_dir = false;
  // Its modification time in nanoseconds since 1970, where the offer told it.
  std::optional<std::int64_t> mtime_ns;

  bool operator==(const FileInfo&) const = default;
};

}  // namespace lumvex
