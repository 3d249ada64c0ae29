#pragma once
// The failures the transfer code tells apart, and how a caught one is described. Kept free
// of the network headers so that code built on its own (the name rules, for one) can throw
// them too.
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace lumvex {

// The peer sent something this program cannot accept: a malformed frame, a message out of
// turn, an unusable file description or name.
struct ProtocolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The peer closed the connection where more was due: inside a chunk stream. A peer whose
// user stopped the transfer ends it this way.
struct PeerClosedError : ProtocolError {
  using ProtocolError::ProtocolError;
};

// The peer said its user stopped the transfer (CANCEL) where more was due.
struct PeerCancelledError : PeerClosedError {
  using PeerClosedError::PeerClosedError;
};

// The other device is not the one this installation met before: its certificate does not
// match its pin, or it no longer encrypts after it once did. Nothing moves on such a
// connection. The text is what the user is told.
struct IdentityChangedError : std::runtime_error {
  // `detail`, when given, says how it showed ("answered without encryption…"), for the
  // user's outcome; `text` is the console's.
  explicit IdentityChangedError(const std::string& text, std::string detail = {})
      : std::runtime_error(text), detail(std::move(detail)) {}
  std::string detail;
};

// A local file could not be opened, read, created or written: the fault is on this side,
// not the peer's or the network's. The reason is the operating system's.
struct FileError : std::system_error {
  using std::system_error::system_error;
};

// Throws the FileError "{what} '{path}': {reason}" for the errno value `error`.
[[noreturn]] void throw_file_error(int error, const std::string& what,
                                   const std::filesystem::path& path);

// The description that goes into console lines for a caught error.
std::string describe_error(const std::exception& error);
// The same for the exception being handled; only inside a catch block.
std::string describe_current_error();

}  // namespace lumvex
