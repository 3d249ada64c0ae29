#pragma once
// What a browsing device may see of this computer: the shared folders and whether hidden
// entries count. Kept in "sharing.json" in the config folder, beside config.json, whose
// form stays the protocol's own.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/sharing.h"
#include "core/support/json_text.h"

namespace lumvex {

// The home folder alone, hidden entries excluded.
ShareSettings default_sharing();
Json to_dict(const ShareSettings& settings);

// What sharing.json holds. Throws JsonTextError or RecordError for a text that is no
// usable record.
ShareSettings sharing_from_text(std::string_view text);


// The checks a browsing request passes, made from the settings at the moment of the
// request. Every decision is taken on canonical paths ("..", "." and symbolic links
// resolved), so neither "~/../../etc" nor a link to /etc leads out of a shared folder.
// Touches the file system: build and use it off the network loop.
class ShareScope {
 public:
  // `config_folder`: this installation's own folder (keys, settings, pins), which is never
  // reachable, whatever is shared.
  ShareScope(const ShareSettings& settings, const std::filesystem::path& config_folder);

  bool empty() const { return roots_.empty(); }
  // The canonical path `requested` leads to, when a browsing device may reach it; nothing
  // otherwise. A path that does not exist is reachable when it would lie inside.
  std::optional<std::filesystem::path> resolve(const std::string& requested) const;
  // Whether the entry `name` of the reachable folder `folder` (canonical) may be shown; a
  // symbolic link only when its target is reachable too.
  bool shows(const std::filesystem::path& folder, const std::string& name) const;
  // A shared folder itself (canonical): as far up as a browsing device can go.
  bool is_root(const std::filesystem::path& canonical) const;
  // The shared folders that exist, in the order chosen, as chosen (not canonical).
  const std::vector<std::filesystem::path>& roots() const { return chosen_; }

 private:
  bool _reachable(const std::filesystem::path& canonical,
                  const std::filesystem::path& lexical) const;

  std::vector<std::filesystem::path> chosen_;
  std::vector<std::filesystem::path> roots_;  // canonical, parallel to chosen_
  std::filesystem::path config_folder_;       // canonical
  bool share_hidden_ = false;
};

}  // namespace lumvex
