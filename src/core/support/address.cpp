/*
 * Checks a typed host and port, compares hosts and lists this machine's IPv4 addresses.
 * address_problem picks the test from the characters: digits and dots alone must form an IPv4
 * address, a colon calls for IPv6, and the rest is checked as a host name. It returns nullopt for
 * good input and otherwise a sentence to show the user. No name is resolved here, and the
 * functions share no state.
 */
#include "core/api/address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "core/support/asio.h"

namespace lumvex {

namespace {

// Host names are limited by what DNS carries (RFC 1035): 63 bytes a label, 253 in all.
constexpr std::size_t MAX_LABEL = 63;
// The messages in host_name_problem spell out 63 and 253, so they have to change along with these
// limits.
constexpr std::size_t MAX_NAME = 253;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string quoted(std::string_view text) {
  // Appended, not "literal" + std::string&&: GCC 12 warns falsely (-Wrestrict) on that in
  // optimised builds.
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

// Empty parts are kept so that callers can reject them: "a..b" gives "a", "" and "b", and empty
// text gives one empty part. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Four decimal numbers 0 to 255 without leading zeros: a leading zero means octal to some
// resolvers, so "010.0.0.1" would reach 8.0.0.1.
bool is_ipv4(std::string_view text) {
  const auto parts = split_dots(text);
  if (parts.size() != 4) return false;
  for (std::string_view part : parts) {
    // At most three digits get through, so `value` cannot pass 999 below. A single "0" is
    // accepted, "00" is not.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (char c : part) {
      if (!is_digit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
  }
  return true;
}

bool is_ipv6(std::string_view text) {
  error_code ec;
  asio::ip::make_address_v6(std::string(text), ec);
  return !ec;
}

// The whole character that starts at `at`, so a message never shows half of a UTF-8 one.
std::string_view character_at(std::string_view text, std::size_t at) {
  // Continuation bytes in UTF-8 have 10 as their top two bits. For "é", bytes C3 A9, the end moves
  // past A9 and both bytes are returned.
  std::size_t end = at + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return text.substr(at, end - at);
}

std::optional<std::string> host_name_problem(std::string_view name) {
  // Runs first, so that the later checks see plain ASCII, where the size in bytes is the number of
  // characters.
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == ' ' || c == '\t') return "A host name cannot contain spaces";
    if (!is_letter(c) && !is_digit(c) && c != '-' && c != '.')
      return "A host name has only letters, digits, hyphens and dots, not " +
             quoted(character_at(name, i));
  }
  // A lone "." is left as it is and fails below as an empty label. "host.." loses one dot and
  // fails the same way.
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);  // the root, written out
  if (name.size() > MAX_NAME) return "A host name is at most 253 characters long";
  for (std::string_view label : split_dots(name)) {
    if (label.empty()) return "A host name cannot start with a dot or have two dots in a row";
    if (label.size() > MAX_LABEL)
      return "Each part of a host name between dots is at most 63 characters long";
    if (label.front() == '-' || label.back() == '-')
      return "A part of a host name cannot start or end with a hyphen";
  }
  return std::nullopt;
}

// Gives names one form for comparing: "NAS.local." becomes "nas.local". Only ASCII letters are
// changed.
std::string lower_name(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (out.size() > 1 && out.back() == '.') out.pop_back();
  return out;
}

}  // namespace

std::optional<std::string> address_problem(std::string_view host) {
  if (host.empty()) return "Enter an IP address or host name";
  if (host.find_first_not_of("0123456789.") == std::string_view::npos) {
    if (is_ipv4(host)) return std::nullopt;
    return quoted(host) +
           " is not an IPv4 address: it needs four numbers from 0 to 255, like 192.168.1.20";
  }
  if (host.find(':') != std::string_view::npos) {
    if (is_ipv6(host)) return std::nullopt;
    // The usual slips: a web address, or the port typed after the host.
    if (host.front() == '[') return "Write an IPv6 address without brackets, like fe80::1";
    if (const auto scheme = host.find("://"); scheme != std::string_view::npos)
      return "Enter the address alone, without " + quoted(host.substr(0, scheme + 3));
    if (host.find(':') == host.rfind(':'))
      return "Enter the port in the Port field, not after the address";
    return quoted(host) + " is not an IPv6 address";
  }
  return host_name_problem(host);
}

std::optional<int> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    // Checked after each digit, so `value` stays small and a long run of digits cannot overflow
    // it. Leading zeros are allowed: "0080" gives 80.
    if (value > 65535) return std::nullopt;
  }
  if (value < 1) return std::nullopt;
  return value;
}

bool same_host(std::string_view a, std::string_view b) {
  error_code ec_a, ec_b;
  const auto ip_a = asio::ip::make_address(std::string(a), ec_a);
  const auto ip_b = asio::ip::make_address(std::string(b), ec_b);
  // Compared as addresses, so "::1" equals "0:0:0:0:0:0:0:1" although the texts differ.
  if (!ec_a && !ec_b) return ip_a == ip_b;
  // An address and a name end up here as text and differ, even if the name would resolve to that
  // address.
  return lower_name(a) == lower_name(b);
}

std::vector<std::string> lan_addresses_of(const std::vector<InterfaceAddress>& interfaces) {
  std::vector<std::string> out;
  for (const InterfaceAddress& entry : interfaces) {
    if (!entry.up || entry.loopback || entry.address.empty()) continue;
    // Keeps the order of the input and drops repeats.
    if (std::find(out.begin(), out.end(), entry.address) == out.end()) out.push_back(entry.address);
  }
  return out;
}

std::vector<std::string> lan_addresses() {
  return lan_addresses_of(interface_addresses());
}

std::vector<InterfaceAddress> interface_addresses() {
  std::vector<InterfaceAddress> interfaces;
  ifaddrs* list = nullptr;
  // A failure looks the same to the caller as a machine without interfaces.
  if (::getifaddrs(&list) != 0) return {};
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface can have no address at all, so the pointer is tested before the family. Other
    // families, IPv6 among them, are passed over.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
    // Interfaces that are down and loopback ones are reported too, with their flags;
    // lan_addresses_of does the filtering. An interface with two IPv4 addresses gives two entries.
    interfaces.push_back({i->ifa_name ? i->ifa_name : "", text, (i->ifa_flags & IFF_UP) != 0,
                          (i->ifa_flags & IFF_LOOPBACK) != 0});
  }
  ::freeifaddrs(list);
  return interfaces;
}

}  // namespace lumvex
