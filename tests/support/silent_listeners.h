#pragma once
// Loopback addresses for scans: silent listeners, and ranges of 127.0.0.x.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/support/file_handles.h"

namespace lumvex::test {

// A socket that takes connections into its backlog at `address`:`port` and never says a
// word: what a greeting to something that is not lumvex meets.
inline UniqueFd silent_listener(const std::string& address, int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << address;
  EXPECT_EQ(::listen(fd.get(), 16), 0);
  return fd;
}

inline std::vector<std::string> loopback_range(int first, int last) {
  std::vector<std::string> out;
  for (int i = first; i <= last; ++i) out.push_back("127.0.0." + std::to_string(i));
  return out;
}

}  // namespace lumvex::test
