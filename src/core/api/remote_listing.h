#pragma once
// A folder of another device as its listing showed it: plain values, read from the wire
// once, on the network side, so that nothing that shows a folder parses what a peer sent.
#include <cstdint>
#include <string>
#include <vector>

namespace lumvex {

struct RemoteEntry {
  std::string name;  // as the other device sent it
  std::string path;  // where it is there
  bool is_dir = false;
  // Bytes; 0 for a folder, and for a size that is no byte count (negative, a fraction,
  // past what 64 bits hold).
  std::int64_t size = 0;
  // A name the other device could not send as text arrives with U+FFFD in place of the bad
  // bytes: it can be shown, but it names nothing there, so it is never opened or downloaded.
  bool reachable = true;
};

struct RemoteListing {
  std::string path;    // the folder listed, as the other device names it
  std::string parent;  // the folder above it there; equal to `path` at the top
  std::vector<RemoteEntry> entries;
};

}  // namespace lumvex
