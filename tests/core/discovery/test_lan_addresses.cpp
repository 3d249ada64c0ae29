#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/api/address.h"
#include "core/discovery/discovery.h"

namespace lumvex {
namespace {

TEST(LanAddresses, UpInterfacesWithoutLoopback) {
  const std::vector<InterfaceAddress> interfaces = {
      {"lo", "127.0.0.1", true, true},     {"eth0", "192.168.1.5", true, false},
      {"wlan0", "10.0.0.3", false, false},                                        // down
      {"eth1", "172.16.0.2", true, false}, {"eth0", "192.168.1.5", true, false},  // listed twice
  };
  EXPECT_EQ(lan_addresses_of(interfaces), (std::vector<std::string>{"192.168.1.5", "172.16.0.2"}));
  EXPECT_TRUE(lan_addresses_of({{"lo", "127.0.0.1", true, true}}).empty());
}

// What the machine shows, run in a child inside a network namespace of its own: a LAN
// interface with an address but no default route. The route probe finds no route there;
// the interface's address is still what the other computers reach, and what is advertised.
std::string in_lan_without_gateway(bool probe) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    std::string text = "no namespace";
    if (::unshare(CLONE_NEWNET) == 0 &&
        std::system("ip link add lv0 type veth peer name lv1 && ip addr add 10.1.2.3/24 dev lv0 "
                    "&& ip link set lv0 up && ip link set lv1 up") == 0) {
      text.clear();
      if (probe) {
        text = DeviceDiscovery::_get_local_ip();
      } else {
        for (const std::string& a : lan_addresses()) text += a + " ";
      }
    }
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return got;
}

TEST(LanAddresses, FoundWithoutADefaultRoute) {
  const std::string probed = in_lan_without_gateway(true);
  if (probed == "no namespace") GTEST_SKIP() << "needs root to make a network namespace";
  EXPECT_EQ(probed, "10.1.2.3") << "advertised and in the pairing code: the LAN address";
  EXPECT_EQ(in_lan_without_gateway(false), "10.1.2.3 ");
}

}  // namespace
}  // namespace lumvex
