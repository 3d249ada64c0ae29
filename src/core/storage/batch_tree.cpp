#include "core/storage/batch_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <numeric>
#include <string_view>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace lumvex {

// ---------------------------------------------------------------- judging an offer

namespace {

// Room for a name inside a refusal: enough to recognise it, short enough for one line.
constexpr std::size_t SHOWN_NAME_BYTES = 80;

// A peer's name as a refusal quotes it: cut at a character boundary when long, control and
// format characters written out so that they neither vanish, break nor reorder the line.
std::string quoted_name(std::string_view name) {
  std::string_view kept = name;
  if (kept.size() > SHOWN_NAME_BYTES) {
    std::size_t cut = SHOWN_NAME_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;
    kept = kept.substr(0, cut);
  }
  std::string out = "\"";
  for (unsigned char c : kept) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (kept.size() < name.size()) out += "...";
  out += '"';
  // Format characters too: a reversed run would turn the reason itself around.
  return escape_format_characters(out);
}

std::string refusal(const char* what, std::string_view name) {
  std::string text = what;
  text += ": ";
  text += quoted_name(name);
  return text;
}

// Why one name cannot be a path of a batch, or nothing.
std::optional<std::string> name_refusal(const std::string& name, NameRules rules) {
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return refusal("Control character in batch path", name);
  if (has_bidi_control(name)) return refusal("Bidirectional control character in batch path", name);
  if (name.size() > MAX_PATH_BYTES) return refusal("Path too long in batch", name);
  if (rules == NameRules::windows && name.find('\\') != std::string::npos)
    return refusal("Unsafe path in batch", name);
  // A leading "/" shows as an empty first component.
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string component = name.substr(start, end - start);
    if (component.size() > MAX_COMPONENT_BYTES) return refusal("Name too long in batch", name);
    try {
      // Empty, "." and "..", the partial-file form, and under the Windows rules what
      // Windows would read as something else.
      final_component(component, rules);
    } catch (const ProtocolError&) {
      return refusal("Unsafe path in batch", name);
    }
    if (end == name.size()) return std::nullopt;
    start = end + 1;
  }
}

// Paths in the order of their components: "/" sorts before every character, so whatever
// lies below a path follows it directly ("a", "a/b", "a!" and not "a", "a!", "a/b").
bool by_components(std::string_view a, std::string_view b) {
  auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return rank(x) < rank(y); });
}

// The folders a path makes: each of its components for a folder, all but the last for a file.
std::size_t folders_of(const FileInfo& entry) {
  const auto slashes =
      static_cast<std::size_t>(std::count(entry.name.begin(), entry.name.end(), '/'));
  return entry.is_dir ? slashes + 1 : slashes;
}

// How many whole leading components two paths share.
std::size_t shared_components(std::string_view a, std::string_view b) {
  std::size_t shared = 0;
  for (std::size_t i = 0;; ++i) {
    const bool a_ends = i == a.size() || a[i] == '/';
    const bool b_ends = i == b.size() || b[i] == '/';
    if (a_ends && b_ends) ++shared;
    if (a_ends != b_ends || i == a.size() || i == b.size()) return shared;
    if (a[i] != b[i]) return shared;
  }
}

}  // namespace

std::optional<std::string> batch_refusal(const std::vector<FileInfo>& files,
                                         std::int64_t total_size, NameRules rules,
                                         const fs::path& landing) {
  if (files.empty()) return "Empty batch";
  if (files.size() > MAX_BATCH_ENTRIES)
    return "Too many entries in batch: " + std::to_string(files.size()) + " (at most " +
           std::to_string(MAX_BATCH_ENTRIES) + ")";
  // What a landed path holds besides the batch's own name: the folder and a separator.
  const std::size_t landed_before = landing.empty() ? 0 : landing.string().size() + 1;
  std::int64_t sum = 0;
  bool overflow = false;
  for (const FileInfo& entry : files) {
    if (auto why = name_refusal(entry.name, rules)) return why;
    if (!landing.empty() &&
        landed_before + entry.name.size() + LANDING_ROOM > MAX_LANDED_PATH_BYTES)
      return refusal("Path too long for the downloads folder", entry.name);
    if (entry.size < 0) return refusal("Negative size in batch", entry.name);
    if (entry.is_dir || overflow) continue;
    // Both are non-negative: only the upper end can be passed.
    if (entry.size > std::numeric_limits<std::int64_t>::max() - sum)
      overflow = true;
    else
      sum += entry.size;
  }
  if (overflow || sum != total_size)
    return "Total size of batch does not match its files: " + std::to_string(total_size) +
           " announced, " + (overflow ? std::string("more") : std::to_string(sum)) +
           " in its files";

  // Sorting costs n log n comparisons of names whose total length the header limit bounds;
  // looking up every parent of every path would cost the square of each path's length.
  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return by_components(files[a].name, files[b].name);
  });
  // In this order the folders a path adds are those it does not share with the path before
  // it: whatever it shares with an earlier path, it shares with that one too.
  std::size_t folders = folders_of(files[order[0]]);
  for (std::size_t i = 1; i < order.size(); ++i) {
    const FileInfo& above = files[order[i - 1]];
    const FileInfo& entry = files[order[i]];
    const std::string& name = entry.name;
    if (name == above.name) return refusal("Duplicate path in batch", name);
    // Duplicates are gone, so if anything lies below `above`, the next path does.
    if (!above.is_dir && name.size() > above.name.size() && name[above.name.size()] == '/' &&
        name.compare(0, above.name.size(), above.name) == 0)
      return refusal("Path below a file in batch", name);
    folders += folders_of(entry) - std::min(shared_components(above.name, name),
                                            std::min(folders_of(above), folders_of(entry)));
    if (folders > MAX_BATCH_FOLDERS)
      return "Too many folders in batch: more than " + std::to_string(MAX_BATCH_FOLDERS);
  }
  if (folders > MAX_BATCH_FOLDERS)
    return "Too many folders in batch: more than " + std::to_string(MAX_BATCH_FOLDERS);
  return std::nullopt;
}

std::optional<std::string> batch_refusal(const std::vector<FileInfo>& files,
                                         std::int64_t total_size, const fs::path& landing) {
#ifdef _WIN32
  return batch_refusal(files, total_size, NameRules::windows, landing);
#else
  return batch_refusal(files, total_size, NameRules::posix, landing);
#endif
}

// ---------------------------------------------------------------- landing

namespace {

// The components of a path of the batch. The landing checks each path again on its own:
// whatever reaches it, nothing unsafe is created.
std::vector<std::string> components_of(const std::string& relative) {
#ifdef _WIN32
  auto why = name_refusal(relative, NameRules::windows);
#else
  auto why = name_refusal(relative, NameRules::posix);
#endif
  if (why) throw ProtocolError(*why);
  std::vector<std::string> components;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    components.push_back(relative.substr(start, end - start));
    if (end == relative.size()) return components;
    start = end + 1;
  }
}

// "{name}_{counter}" for a folder: a dot does not split a folder's name as it does a
// file's ("v1.2" → "v1.2_1"). The name is cut (at a character boundary) where the number
// would make it longer than a file system takes.
std::string numbered_folder_name(const std::string& name, int counter) {
  if (counter == 0) return name;
  std::string number = "_";
  number += std::to_string(counter);
  std::size_t keep = std::min(name.size(), MAX_COMPONENT_BYTES - number.size());
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
    --keep;
  return name.substr(0, keep) + number;
}

}  // namespace

BatchLanding::BatchLanding(const fs::path& downloads) : downloads_(downloads) {
  std::error_code ec;
  fs::create_directories(downloads, ec);
  if (ec) throw_file_error(ec.value(), "Cannot create", downloads);
#ifndef _WIN32
  downloads_fd_.reset(::open(downloads.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!downloads_fd_) throw_file_error(errno, "Cannot open", downloads);
#else
  if (!fs::is_directory(downloads, ec)) throw_file_error(ENOTDIR, "Cannot open", downloads);
#endif
}

BatchLanding::~BatchLanding() = default;

const BatchLanding::TopFolder& BatchLanding::_top_folder(const std::string& batch_name) {
  if (auto known = tops_.find(batch_name); known != tops_.end()) return known->second;
  for (int counter = 0;; ++counter) {
    std::string candidate = numbered_folder_name(batch_name, counter);
    const fs::path shown = downloads_ / candidate;
#ifndef _WIN32
    // Creating it is the test for a free name: an existing entry of any kind, a dangling
    // link too, makes this fail, so an earlier folder is never taken over.
    if (::mkdirat(downloads_fd_.get(), candidate.c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;
      throw_file_error(errno, "Cannot create", shown);
    }
    struct stat made {};
    if (::fstatat(downloads_fd_.get(), candidate.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0)
      throw_file_error(errno, "Cannot open", shown);
    TopFolder top{std::move(candidate), static_cast<std::uint64_t>(made.st_dev),
                  static_cast<std::uint64_t>(made.st_ino)};
#else
    std::error_code ec;
    if (fs::exists(fs::symlink_status(shown, ec))) continue;
    if (!fs::create_directory(shown, ec)) {
      if (!ec) continue;  // taken between the look and the creation
      throw_file_error(ec.value(), "Cannot create", shown);
    }
    TopFolder top{std::move(candidate)};
#endif
    return tops_.emplace(batch_name, std::move(top)).first->second;
  }
}

BatchLanding::Entered BatchLanding::_enter(const std::vector<std::string>& components) {
  const TopFolder& top = _top_folder(components.front());
  std::vector<std::string> local = components;
  local.front() = top.local_name;
  Entered entered;
  entered.path = downloads_;
#ifndef _WIN32
  // Walked from the downloads folder every time, holding one folder at a time: a path of
  // any depth costs two descriptors while it is walked and one at its end. A folder
  // swapped for a link since the last walk then refuses.
  for (std::size_t depth = 0; depth < local.size(); ++depth) {
    const int parent = depth == 0 ? downloads_fd_.get() : entered.fd.get();
    const char* name = local[depth].c_str();
    entered.path /= local[depth];
    constexpr int FOLDER = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(parent, name, FOLDER));
    // The top folder was made by _top_folder(); one that is gone is not made again.
    if (!next && errno == ENOENT && depth > 0) {
      if (::mkdirat(parent, name, 0777) != 0 && errno != EEXIST)
        throw_file_error(errno, "Cannot create", entered.path);
      next.reset(::openat(parent, name, FOLDER));
    }
    if (!next) throw_file_error(errno, "Cannot open", entered.path);
    if (depth == 0) {
      // Another folder under the top folder's name is not the batch's own.
      struct stat opened {};
      if (::fstat(next.get(), &opened) != 0) throw_file_error(errno, "Cannot open", entered.path);
      if (static_cast<std::uint64_t>(opened.st_dev) != top.device ||
          static_cast<std::uint64_t>(opened.st_ino) != top.inode)
        throw_file_error(ENOENT, "Cannot open", entered.path);
    }
    entered.fd = std::move(next);
  }
#else
  // Not built here: path by path, refusing links, without the POSIX guard against a swap
  // between the look and the use.
  for (std::size_t depth = 0; depth < local.size(); ++depth) {
    entered.path /= local[depth];
    std::error_code ec;
    if (depth > 0) fs::create_directory(entered.path, ec);
    if (ec) throw_file_error(ec.value(), "Cannot create", entered.path);
    const fs::file_status status = fs::symlink_status(entered.path, ec);
    if (ec || fs::is_symlink(status) || !fs::is_directory(status))
      throw_file_error(ENOTDIR, "Cannot open", entered.path);
  }
#endif
  return entered;
}

std::map<std::string, KeptTop> BatchLanding::top_folders() const {
  std::map<std::string, KeptTop> out;
  for (const auto& [name, top] : tops_) out[name] = {top.local_name, top.device, top.inode};
  return out;
}

bool BatchLanding::adopt_top(const std::string& batch_name, const KeptTop& top) {
  if (top.local.empty() || top.local.find('/') != std::string::npos || top.local == "." ||
      top.local == "..")
    return false;
#ifndef _WIN32
  struct stat st {};
  if (::fstatat(downloads_fd_.get(), top.local.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != top.device ||
      static_cast<std::uint64_t>(st.st_ino) != top.inode)
    return false;
#endif
  tops_[batch_name] = TopFolder{top.local, top.device, top.inode};
  return true;
}

BatchPartial BatchLanding::reopen_partial(const std::string& relative,
                                          const std::string& partial_name) {
  BatchPartial partial;
  Entered entered = _folder_of_file(relative, partial);
#ifndef _WIN32
  partial.file_ = PartialFile::reopen_in(std::move(entered.fd), entered.path, partial_name);
#else
  partial.file_ = PartialFile::reopen(entered.path / partial_name);
#endif
  return partial;
}

bool BatchLanding::holds(const std::string& relative, std::int64_t size,
                         std::int64_t mtime_ns) noexcept {
  try {
    std::vector<std::string> components = components_of(relative);
    if (components.size() < 2 || !tops_.count(components.front())) return false;
    const std::string name = components.back();
    components.pop_back();
    Entered entered = _enter(components);
#ifndef _WIN32
    struct stat st {};
    if (::fstatat(entered.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const std::int64_t at =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return S_ISREG(st.st_mode) && st.st_size == size && at == mtime_ns;
#else
    return false;
#endif
  } catch (...) {
    return false;
  }
}

void BatchLanding::make_folder(const std::string& relative) {
  _enter(components_of(relative));
}

bool BatchLanding::set_folder_time(const std::string& relative, std::int64_t ns) noexcept {
  try {
    Entered entered = _enter(components_of(relative));
#ifndef _WIN32
    return set_modification_time_ns(entered.fd.get(), ns);
#else
    return set_modification_time_ns(entered.path, ns);
#endif
  } catch (...) {
    return false;
  }
}

BatchLanding::Entered BatchLanding::_folder_of_file(const std::string& relative,
                                                    BatchPartial& partial) {
  std::vector<std::string> components = components_of(relative);
  partial.final_name_ = components.back();
  partial.loose_ = components.size() == 1;
  components.pop_back();
  Entered entered;
  entered.path = downloads_;
  if (!components.empty()) entered = _enter(components);
#ifndef _WIN32
  // The partial keeps its folder open: publishing and removal happen where it was made.
  if (partial.loose_) entered.fd.reset(::fcntl(downloads_fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!entered.fd) throw_file_error(errno, "Cannot open", entered.path);
#endif
  return entered;
}

BatchPartial BatchLanding::create_partial(const std::string& relative) {
  BatchPartial partial;
  Entered entered = _folder_of_file(relative, partial);
#ifndef _WIN32
  partial.file_ = PartialFile::create_in(std::move(entered.fd), entered.path, partial.final_name_);
#else
  partial.file_ = PartialFile::create(entered.path, partial.final_name_);
#endif
  return partial;
}

fs::path BatchLanding::publish(BatchPartial& partial) {
  const fs::path folder_path = partial.file_.path().parent_path();
  for (int counter = 0;; ++counter) {
    const std::string target =
        partial.loose_ ? numbered_name(partial.final_name_, counter) : partial.final_name_;
    if (partial.file_.publish_as(target)) {
      if (partial.loose_) ++loose_files_;
      return folder_path / target;
    }
    // Only a loose file moves on to another name: inside the batch's folders, a taken name
    // means something other than the batch put it there.
    if (!partial.loose_) throw_file_error(EEXIST, "Cannot save", folder_path / target);
  }
}

fs::path BatchLanding::shown_path() const {
  if (tops_.size() == 1 && loose_files_ == 0) return downloads_ / tops_.begin()->second.local_name;
  return downloads_;
}

}  // namespace lumvex
