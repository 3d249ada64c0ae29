#pragma once
// A pairing link: one line that tells another computer where this one is and which
// certificate it will show, short enough to paste, type or carry in a QR code:
//
//   lumvex://pair?host=192.168.1.20&port=52637&id=<device id>&fp=<64 hex>&name=Bob%20Laptop
//
// A device added from a link is trusted with the link's fingerprint before it was ever
// contacted, so whoever hands over the link vouches for the certificate. That is why reading
// one refuses everything unclear instead of guessing, and says what is wrong.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lumvex {

inline constexpr std::string_view PAIRING_LINK_START = "lumvex://pair?";

struct PairingLink {
  std::string host;  // an address another computer reaches this one at
  int port = 0;
  std::string device_id;
  std::string fingerprint;  // SHA-256 of the certificate, 64 lowercase hex
  std::string name;
  bool operator==(const PairingLink&) const = default;
};

// A text that is no usable pairing link; what() names what is wrong, for the user.
struct PairingLinkError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string make_pairing_link(const PairingLink& link);

// Spaces and line breaks around the link are ignored (copied text often brings them); keys
// this version does not know are skipped, so that later versions may add some. Throws
// PairingLinkError.
PairingLink parse_pairing_link(std::string_view text);

// Whether the user meant `text` as a pairing link rather than an address: it starts with the
// link's scheme. Such a text is then read as a link, errors included.
bool looks_like_pairing_link(std::string_view text);

// Bytes outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex), as URLs escape them.
std::string percent_encode(std::string_view text);
// The bytes %XX stands for; nothing when a % is not followed by two hex digits. '+' stays
// '+': the links we make never write a space as one.
std::optional<std::string> percent_decode(std::string_view text);


}  // namespace lumvex
