// Answers to browsing: the shared roots, a folder's listing, what may be downloaded.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/support/asio.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "core/net/async_util.h"
#include "core/net/link.h"
#include "core/storage/batch_tree.h"
#include "core/storage/checksum.h"
#include "core/storage/shared_folders.h"
#include "core/support/crypto.h"
#include "core/support/errors.h"
#include "core/transfer/file_stream.h"
#include "core/transfer/server/answer_state.h"
#include "core/transfer/server/server_state.h"
#include "core/transfer/transfer.h"
#include "core/transfer/transfer_tracker.h"

// GCC 12 pairs a coroutine frame's class-specific operator delete with the global operator
// new that Asio's frame allocator falls back to, and reports a mismatch that is not there
// (both sides are Asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace fs = std::filesystem;

namespace lumvex {

namespace {

std::string parent_of(const std::string& normal) {
  auto slash = normal.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return normal.substr(0, slash);
}

std::string join(const std::string& folder, const std::string& name) {
  if (folder == ".") return name;
  if (folder == "/") return "/" + name;
  return folder + "/" + name;
}

// With several shared folders and home not among them, an empty path has no one folder
// to stand for: the answer lists the shared folders themselves, as a file manager's
// places do, under the empty path, from which there is no way further up.
std::string shared_roots_frame(const ShareScope& scope) {
  std::vector<std::pair<std::string, std::string>> roots;  // name, path
  for (const auto& root : scope.roots()) {
    std::string path = replace_invalid_utf8(root.string());
    std::string name = root.has_filename() ? replace_invalid_utf8(root.filename().string()) : path;
    roots.emplace_back(std::move(name), std::move(path));
  }
  std::sort(roots.begin(), roots.end());
  Json entries = Json::array();
  for (auto& [name, path] : roots) {
    Json entry = Json::object();
    entry["name"] = std::move(name);
    entry["is_dir"] = true;
    entry["size"] = 0;
    entry["path"] = std::move(path);
    entries.push_back(std::move(entry));
  }
  Json payload = Json::object();
  payload["path"] = "";
  payload["parent"] = "";
  payload["entries"] = std::move(entries);
  return Message{MessageType::LIST_DIR_RESPONSE, std::move(payload)}.to_bytes();
}

}  // namespace

// ('127.0.0.1', 52637): how console lines name a peer or the listener.
std::string address_pair(const tcp::endpoint& endpoint) {
  return "('" + endpoint.address().to_string() + "', " + std::to_string(endpoint.port()) + ")";
}

// Repeated separators and "." components dropped, ".." kept, no trailing separator.
std::string normal_form(const std::string& path) {
  bool absolute = !path.empty() && path[0] == '/';
  std::string out = absolute ? "/" : "";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out.empty() ? "." : out;
}

std::string error_frame(const std::string& text) {
  return Message{MessageType::ERROR, one_member("error", text)}.to_bytes();
}

// The reply to a listing request, as a whole frame: LIST_DIR_RESPONSE, or ERROR when
// `requested` lies outside `scope`, is no folder, or its listing would not fit in one frame
// (no reader would take it). Runs on a worker: a folder of a hundred thousand entries
// takes seconds. The text is written entry by entry, so a huge folder never exists as a
// JSON tree in memory.
std::string listing_frame(const std::string& requested, const ShareScope& scope) {
  if (scope.empty()) return error_frame(ACCESS_DENIED);
  std::string folder = requested;
  if (folder.empty()) {
    // Home, as the protocol means it, while it is shared; otherwise the one shared folder
    // there is, or all of them side by side.
    const std::string home = home_dir().string();
    if (scope.resolve(home))
      folder = home;
    else if (scope.roots().size() == 1)
      folder = scope.roots().front().string();
    else
      return shared_roots_frame(scope);
  }
  const std::optional<fs::path> canonical = scope.resolve(folder);
  if (!canonical) return error_frame(ACCESS_DENIED);
  std::error_code ec;
  if (!fs::is_directory(fs::status(*canonical, ec))) return error_frame("Directory not found");
  // Names that are not UTF-8 cannot travel in a JSON header: they are shown with U+FFFD in
  // place of the bad bytes (and cannot be opened under that name), rather than hidden.
  std::string normal = replace_invalid_utf8(normal_form(folder));
  // A shared folder is as far up as a browsing device goes: it is its own parent there,
  // as a root folder is.
  const std::string parent = scope.is_root(*canonical) ? normal : parent_of(normal);

  struct Entry {
    std::string name;
    bool is_dir;
    std::int64_t size;
  };
  std::vector<Entry> entries;
  // What is read is the folder the path leads to now, the one that was checked.
  for (const auto& item : fs::directory_iterator(*canonical)) {
    if (!scope.shows(*canonical, item.path().filename().string())) continue;
    std::string name = replace_invalid_utf8(item.path().filename().string());
    std::error_code status_ec;
    auto status = fs::status(item.path(), status_ec);
    bool is_dir = !status_ec && fs::is_directory(status);
    std::int64_t size = 0;
    if (!status_ec && fs::is_regular_file(status)) {
      std::error_code size_ec;
      auto bytes = fs::file_size(item.path(), size_ec);
      if (size_ec) continue;
      size = static_cast<std::int64_t>(bytes);
    }
    entries.push_back({std::move(name), is_dir, size});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });

  // Byte for byte what writing the whole message at once gives.
  std::string header = R"({"version": 1, "type": )" +
                       std::to_string(static_cast<int>(MessageType::LIST_DIR_RESPONSE)) +
                       R"(, "payload": {"path": )" + dump_wire(Json(normal)) + R"(, "parent": )" +
                       dump_wire(Json(parent)) + R"(, "entries": [)";
  bool first = true;
  for (const auto& e : entries) {
    Json object = Json::object();
    object["name"] = e.name;
    object["is_dir"] = e.is_dir;
    object["size"] = e.size;
    object["path"] = join(normal, e.name);
    if (!first) header += ", ";
    first = false;
    header += dump_wire(object);
    if (header.size() > MAX_HEADER_SIZE)
      return error_frame("Folder too large to list (" + std::to_string(entries.size()) +
                         " entries)");
  }
  header += "]}}";
  if (header.size() > MAX_HEADER_SIZE)
    return error_frame("Folder too large to list (" + std::to_string(entries.size()) + " entries)");
  return frame_around(header);
}

// Throws the system's error unless `path` can be opened for reading now.
void check_readable(const std::string& path) {
  FilePtr probe(std::fopen(path.c_str(), "rb"));
  if (!probe) throw std::system_error(errno, std::generic_category());
}

}  // namespace lumvex
