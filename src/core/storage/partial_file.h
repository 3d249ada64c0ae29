#pragma once
// Received data that is not verified yet: a hidden file ".{name}.lumvex-part" (numbered when
// taken) in the folder it belongs in, created exclusively and locked for as long as its
// object lives, so that a later start can tell a leftover of a killed process from a
// receive in progress. The object keeps the folder open: publishing and removal happen
// where the file was made, even if the folder was moved meanwhile. The data reaches a final
// name only through publish() or publish_as(); otherwise the file is removed with its
// object. One thread at a time (the network loop).
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "core/support/file_handles.h"

namespace lumvex {

class PartialFile {
 public:
  // In `folder`, made first if need be. Throws FileError.
  static PartialFile create(const std::filesystem::path& folder, const std::string& name);
#ifndef _WIN32
  // In the folder open as `folder` (its path `folder_path` only for messages).
  static PartialFile create_in(UniqueFd folder, const std::filesystem::path& folder_path,
                               const std::string& name);
#endif
  // The partial file at `path` that an interrupted receive kept, taken over to go on with
  // it: opened without following links, and locked, so that two receives never share one.
  // Throws FileError when it is gone, is not a plain file, or a receive holds it.
  static PartialFile reopen(const std::filesystem::path& path);
#ifndef _WIN32
  static PartialFile reopen_in(UniqueFd folder, const std::filesystem::path& folder_path,
                               const std::string& name);
#endif
  PartialFile() = default;
  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&& other) noexcept;
  ~PartialFile();

  const std::filesystem::path& path() const { return path_; }
  // A stream for writing the data.
  FilePtr open_stream();
  // A stream that writes from `offset` on; whatever lay beyond it is cut off.
  FilePtr open_stream_at(std::int64_t offset);
  // A stream that reads the data from the start.
  FilePtr read_stream();
  // Lets go of the file without removing it: an interrupted receive keeps it to go on later.
  void keep();
  // Moves the data to `name` in its folder, never replacing an existing entry, even one
  // that appears meanwhile: false when the name is taken. Throws FileError otherwise.
  bool publish_as(const std::string& name);
  // Moves the data to the first free name for `name` in its folder ("a.txt", "a_1.txt",
  // …), never replacing anything. Returns the final path.
  std::filesystem::path publish(const std::string& name);

 private:
  void _discard();
  std::filesystem::path path_;
#ifndef _WIN32
  UniqueFd folder_;
  std::string name_;  // in folder_; empty once nothing is left to remove
  UniqueFd lock_;     // holds the lock that marks the receive as running
#endif
};

// Removes the partial files in `folder` and the folders below it (links not followed) that
// no running receive holds: leftovers of a process that was killed. Nothing else is touched,
// and neither are those in `keep` (full paths, as the walk from `folder` names them): data
// kept for a sender to resume. Blocking: a large tree takes a while to walk.
void remove_stale_partials(const std::filesystem::path& folder,
                           const std::set<std::string>& keep = {});

}  // namespace lumvex
