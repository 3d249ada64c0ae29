#pragma once
// What a browsing device may see of this computer.
#include <string>
#include <vector>

namespace lumvex {

struct ShareSettings {
  std::vector<std::string> folders;  // absolute paths as the user chose them
  bool share_hidden = false;         // entries whose names begin with "."

  bool operator==(const ShareSettings&) const = default;
};

// For people: "Home (hidden files excluded)", "Home, /srv/media (hidden files included)",
// "nothing".
std::string describe_sharing(const ShareSettings& settings);

}  // namespace lumvex
