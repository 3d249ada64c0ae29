#pragma once
// The failures the transfer code tells apart. Kept free of the network headers so that
// code built on its own (the name rules, for one) can throw them too.
#include <stdexcept>
#include <system_error>

namespace lumvex {

// The peer sent something this program cannot accept: a malformed frame, a message out of
// turn, an unusable file description or name.
struct ProtocolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A local file could not be opened, read, created or written: the fault is on this side,
// not the peer's or the network's. The reason is the operating system's.
struct FileError : std::system_error {
  using std::system_error::system_error;
};

}  // namespace lumvex
