#pragma once
// Files that are always whole: written beside their final name and renamed over it, and
// the temporaries a killed writer left behind cleared away.
#include <filesystem>
#include <functional>
#include <string>

namespace lumvex {

// Removes the regular files in `folder` whose names `matches` and that no process holds
// locked: what a writer killed half-way left behind. A writer that still runs holds an
// flock on its file (on Windows, the open file cannot be removed).
void remove_unheld_files(const std::filesystem::path& folder,
                         const std::function<bool(const std::string&)>& matches);

// Writes `content` so that the file at `path` holds either its old content or the new one,
// never a truncated mix: temporary file in the same folder, flushed, renamed over the old.
// On POSIX the file gets `mode`.
void write_file_atomically(const std::filesystem::path& path, const std::string& content,
                           unsigned mode = 0600);

}  // namespace lumvex
