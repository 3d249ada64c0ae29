#include "core/storage/shared_folders.h"

#include "core/storage/config.h"

namespace fs = std::filesystem;

namespace lumvex {

namespace {

// Without "." components, ".." resolved by the text alone, and without a trailing separator.
fs::path tidy(const fs::path& path) {
  fs::path out = path.lexically_normal();
  if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
  return out;
}

bool inside(const fs::path& root, const fs::path& path) {
  auto at = path.begin();
  for (const auto& part : root) {
    if (at == path.end() || *at != part) return false;
    ++at;
  }
  return true;
}

bool is_hidden_name(const std::string& name) {
  return !name.empty() && name[0] == '.';
}

// Whether a component of `path` below `root` (which holds it) is hidden.
bool hidden_below(const fs::path& root, const fs::path& path) {
  auto at = path.begin();
  for (auto part = root.begin(); part != root.end(); ++part) ++at;
  for (; at != path.end(); ++at)
    if (is_hidden_name(at->string())) return true;
  return false;
}

// Whether one of `roots` holds `path` with nothing hidden on the way down; `held` tells
// whether any of them holds it at all.
bool shown_by_a_root(const std::vector<fs::path>& roots, const fs::path& path, bool share_hidden,
                     bool& held) {
  held = false;
  for (const auto& root : roots) {
    if (!inside(root, path)) continue;
    held = true;
    if (share_hidden || !hidden_below(root, path)) return true;
  }
  return false;
}

}  // namespace

ShareSettings default_sharing() {
  ShareSettings settings;
  settings.folders.push_back(home_dir().string());
  return settings;
}

Json to_dict(const ShareSettings& settings) {
  Json d = Json::object();
  d["folders"] = settings.folders;
  d["share_hidden"] = settings.share_hidden;
  return d;
}

ShareSettings sharing_from_text(std::string_view text) {
  const Json d = parse_json(text);
  if (!d.is_object()) throw RecordError("sharing.json must hold an object");
  ShareSettings settings = default_sharing();
  if (auto folders = d.find("folders"); folders != d.end()) {
    if (!folders->is_array()) throw RecordError("'folders' must be a list");
    settings.folders.clear();
    for (const auto& folder : *folders) {
      if (!folder.is_string()) throw RecordError("'folders' must hold text");
      settings.folders.push_back(folder.get<std::string>());
    }
  }
  if (auto hidden = d.find("share_hidden"); hidden != d.end()) {
    if (!hidden->is_boolean()) throw RecordError("'share_hidden' must be true or false");
    settings.share_hidden = hidden->get<bool>();
  }
  return settings;
}

std::string describe_sharing(const ShareSettings& settings) {
  const fs::path home = tidy(home_dir());
  std::string text;
  for (const auto& folder : settings.folders) {
    if (folder.empty()) continue;
    if (!text.empty()) text += ", ";
    text += tidy(folder) == home ? std::string("Home") : folder;
  }
  if (text.empty()) return "nothing";
  return text + (settings.share_hidden ? " (hidden files included)" : " (hidden files excluded)");
}

ShareScope::ShareScope(const ShareSettings& settings, const fs::path& config_folder)
    : share_hidden_(settings.share_hidden) {
  std::error_code ec;
  config_folder_ = fs::weakly_canonical(fs::absolute(config_folder, ec), ec);
  // Without a place to keep out, nothing is safe to share.
  if (ec || config_folder_.empty()) return;
  for (const auto& folder : settings.folders) {
    if (folder.empty()) continue;
    const fs::path chosen = tidy(fs::absolute(folder, ec));
    if (ec) continue;
    fs::path canonical = fs::canonical(chosen, ec);
    if (ec || !fs::is_directory(canonical, ec)) continue;  // gone, or not a folder
    chosen_.push_back(chosen);
    roots_.push_back(std::move(canonical));
  }
}

bool ShareScope::_reachable(const fs::path& canonical, const fs::path& lexical) const {
  if (inside(config_folder_, canonical)) return false;
  bool held = false;
  if (!shown_by_a_root(roots_, canonical, share_hidden_, held)) return false;
  // A hidden name on the way as it was asked for ("~/.dot-link" to a plain folder) hides
  // it as much as one on the way it leads.
  if (!lexical.empty() && !shown_by_a_root(chosen_, lexical, share_hidden_, held) && held)
    return false;
  return true;
}

std::optional<fs::path> ShareScope::resolve(const std::string& requested) const {
  if (roots_.empty() || requested.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path absolute = fs::absolute(requested, ec);
  if (ec) return std::nullopt;
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  if (ec) return std::nullopt;
  canonical = tidy(canonical);
  if (!_reachable(canonical, tidy(absolute))) return std::nullopt;
  return canonical;
}

bool ShareScope::shows(const fs::path& folder, const std::string& name) const {
  if (!share_hidden_ && is_hidden_name(name)) return false;
  const fs::path entry = folder / name;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(entry, ec))) {
    const fs::path target = fs::weakly_canonical(entry, ec);
    return !ec && _reachable(tidy(target), {});
  }
  // Any other entry of a reachable folder is reachable, but for our own folder.
  return !(folder == config_folder_.parent_path() && fs::path(name) == config_folder_.filename());
}

bool ShareScope::is_root(const fs::path& canonical) const {
  for (const auto& root : roots_)
    if (root == canonical) return true;
  return false;
}

}  // namespace lumvex
