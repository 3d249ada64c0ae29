#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/api/address.h"

namespace lumvex {
namespace {

// Each typed address with what the user is told (nothing: accepted).
TEST(Address, WhatIsAcceptedAndWhyNot) {
  const std::string ipv4_needs =
      " is not an IPv4 address: it needs four numbers from 0 to 255, like 192.168.1.20";
  const std::string only = "A host name has only letters, digits, hyphens and dots, not ";
  const std::string hyphen = "A part of a host name cannot start or end with a hyphen";
  const std::string empty_part = "A host name cannot start with a dot or have two dots in a row";
  struct Case {
    std::string host;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"192.168.1.20", std::nullopt},
      {"0.0.0.0", std::nullopt},
      {"255.255.255.255", std::nullopt},
      {"300.1.2.3", "\"300.1.2.3\"" + ipv4_needs},
      {"1.2.3.256", "\"1.2.3.256\"" + ipv4_needs},
      {"10.1", "\"10.1\"" + ipv4_needs},  // resolvers would read it as 10.0.0.1
      {"1.2.3.4.5", "\"1.2.3.4.5\"" + ipv4_needs},
      {"1.2.3.", "\"1.2.3.\"" + ipv4_needs},
      {"010.0.0.1", "\"010.0.0.1\"" + ipv4_needs},  // octal to some resolvers
      {"1234", "\"1234\"" + ipv4_needs},
      {"::1", std::nullopt},
      {"fe80::1c2b:3dff:fe4a:5e6f", std::nullopt},
      {"2001:db8::192.168.1.20", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"fe80::zz", "\"fe80::zz\" is not an IPv6 address"},
      {"1:2:3:4:5:6:7:8:9", "\"1:2:3:4:5:6:7:8:9\" is not an IPv6 address"},
      {"[::1]", "Write an IPv6 address without brackets, like fe80::1"},
      {"nas:52637", "Enter the port in the Port field, not after the address"},
      {"10.0.0.1:52637", "Enter the port in the Port field, not after the address"},
      {"studio-laptop", std::nullopt},
      {"Studio-Laptop.local", std::nullopt},
      {"nas.example.org.", std::nullopt},
      {"3com", std::nullopt},
      {"a1.2b", std::nullopt},
      {std::string(63, 'a') + ".lan", std::nullopt},
      {std::string(64, 'a') + ".lan",
       "Each part of a host name between dots is at most 63 characters long"},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd'),
       std::nullopt},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd'),
       "A host name is at most 253 characters long"},
      {"-laptop", hyphen},
      {"laptop-.lan", hyphen},
      {"my..laptop", empty_part},
      {".laptop", empty_part},
      {"my laptop", "A host name cannot contain spaces"},
      {" laptop", "A host name cannot contain spaces"},
      {"my_laptop", only + "\"_\""},
      {"b\xc3\xbcro-pc", only + "\"\xc3\xbc\""},
      {"http://nas", "Enter the address alone, without \"http://\""},
      {"", "Enter an IP address or host name"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(address_problem(c.host), c.problem) << c.host;
  }
}

TEST(Address, PortsFromOneTo65535) {
  const std::pair<std::string, std::optional<int>> cases[] = {
      {"1", 1},
      {"80", 80},
      {"52637", 52637},
      {"65535", 65535},
      {"0080", 80},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"70000", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"80 ", std::nullopt},
      {"8o", std::nullopt},
      {"+80", std::nullopt},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(parse_port(text), port) << text;
}

TEST(Address, SameHost) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"nas.lan", "NAS.lan", true},     {"nas.lan.", "nas.lan", true},   {"::1", "0:0::1", true},
      {"10.0.0.1", "10.0.0.1", true},   {"10.0.0.1", "10.0.0.2", false}, {"nas", "nas.lan", false},
      {"10.0.0.1", "010.0.0.1", false},
  };
  for (const auto& [a, b, same] : cases) {
    EXPECT_EQ(same_host(a, b), same) << a << " / " << b;
    EXPECT_EQ(same_host(b, a), same) << b << " / " << a;
  }
}

}  // namespace
}  // namespace lumvex
