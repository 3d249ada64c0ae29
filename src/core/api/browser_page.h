#pragma once
// The browser page: while a page session is open, this computer serves a page at a secret
// address that any phone or computer with a browser can open to send files here (the
// receive side) and to fetch the files shared for it (the share side). Plain values.
#include <string>
#include <vector>

namespace lumvex {

// One open page session. The address carries `token` as its first path segment; a request
// without it learns nothing.
struct PageSession {
  std::string token;                   // 32 lowercase hex digits: 128 random bits
  int port = 0;                        // where the page server listens, on every address
  std::vector<std::string> addresses;  // this computer's LAN addresses, the preferred first
  bool receiving = true;               // whether browsers may send files here
};

// "http://192.168.1.20:52638/0123…cdef/"; an IPv6 address goes in brackets.
std::string page_url(const PageSession& session, const std::string& address);

// A browser as the page server saw it: its address and what its User-Agent says.
struct BrowserVisitor {
  std::string address;  // "192.168.1.7"
  std::string browser;  // "Firefox", "Chrome", "Safari", "Edge"… or "a browser"
  std::string system;   // "Android", "iOS", "Windows", "macOS", "Linux"… or empty
};

// "a browser at 192.168.1.7 (Firefox on Android)"; "a browser at 192.168.1.7" when the
// User-Agent told nothing. Names the visitor in the Transfers window and in questions.
std::string visitor_label(const BrowserVisitor& visitor);

// Reads the browser's and the system's names off a User-Agent header.
BrowserVisitor visitor_from_user_agent(std::string address, const std::string& user_agent);

// The page server's port when none is set: the one after the transfer port, or any free one
// when the transfer port is any free one (0).
inline int default_page_port(int transfer_port) {
  if (transfer_port <= 0) return 0;
  return transfer_port < 65535 ? transfer_port + 1 : transfer_port - 1;
}

}  // namespace lumvex
