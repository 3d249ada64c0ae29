#pragma once
// What a user may type as a device's address and port. The checks catch typing mistakes
// before a device is enrolled; whether the address answers is the health monitor's business.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumvex {

inline constexpr const char* PORT_RANGE_MESSAGE = "Port must be a number from 1 to 65535";

// Nothing when `host` is an IPv4 literal, an IPv6 literal or a well-formed host name;
// otherwise why not, in words for the user. Text made only of digits and dots counts as an
// IPv4 address: resolvers read "300.1.2.3" or "10.1" as numbers, never as names.
std::optional<std::string> address_problem(std::string_view host);

// The port written in `text` (decimal digits only), or nothing when it is not one from 1
// to 65535.
std::optional<int> parse_port(std::string_view text);

// Whether two typed addresses name the same place: host names compare without regard to
// case or a final dot, IP literals by the address they denote ("::1" and "0::1").
bool same_host(std::string_view a, std::string_view b);

// One IPv4 address of one network interface, as the system lists them.
struct InterfaceAddress {
  std::string interface;
  std::string address;  // dotted IPv4
  bool up = false;
  bool loopback = false;
};

// The addresses other computers on the LAN can reach this one at: those of the interfaces
// that are up, loopback left out, in the system's order, each once.
std::vector<std::string> lan_addresses_of(const std::vector<InterfaceAddress>& interfaces);
// The same for this machine now. Unlike a route probe it needs no default route: a LAN
// without a gateway still has addresses.
std::vector<std::string> lan_addresses();
// Every IPv4 address of every interface, as the system lists them now.
std::vector<InterfaceAddress> interface_addresses();

}  // namespace lumvex
