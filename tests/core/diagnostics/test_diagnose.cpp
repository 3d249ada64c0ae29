/*
 * Feeds firewall, routing and probe texts to the diagnosis functions and compares the states,
 * sentences and commands that come back. A firewall text goes through a parser to an optional
 * finding, and firewall_check turns a finding into a state, a sentence and, where something is
 * blocked, a fix. The tables cover the first half of that path, the test of sentences and commands
 * the second. Proposed commands are only compared as text. The tests of run_program are the ones
 * that start processes, and the tests share nothing but constant inputs.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/diagnostics/diagnose.h"
#include "core/diagnostics/system_checks.h"

namespace lumvex {
namespace {

// The sample texts and the expected sentences spell 52637 out, so changing this value alone makes
// the tables fail.
constexpr int PORT = 52637;

// What a parser should find. For example {true, false, true} reads: the firewall is on, the TCP
// port is let in, mDNS is blocked.
struct Blocks {
  bool active, port, mdns;
};

// Compares a parser's answer with a table row. An empty optional means that the text was not
// recognised, which is different from a finding with three times false: that one says the firewall
// was understood and blocks nothing.
void expect_finding(const std::optional<FirewallFinding>& got, const std::optional<Blocks>& want,
                    const std::string& name) {
  // A failed ASSERT returns from this helper only, so the caller's loop goes on with its next row.
  // It also guards the dereferences below.
  ASSERT_EQ(got.has_value(), want.has_value()) << name;
  // Both are empty at this point, so there is nothing left to compare.
  if (!want) return;
  EXPECT_EQ(got->active, want->active) << name;
  EXPECT_EQ(got->blocks_port, want->port) << name;
  EXPECT_EQ(got->blocks_mdns, want->mdns) << name;
}

// Denies incoming traffic by default: a row that appends no matching rule therefore expects the
// port and mDNS both blocked. It ends with the column rule, so that rules can be appended
// directly.
const char* UFW_HEAD =
    "Status: active\n"
    "Logging: on (low)\n"
    "Default: deny (incoming), allow (outgoing), disabled (routed)\n"
    "New profiles: skip\n\n"
    "To                         Action      From\n"
    "--                         ------      ----\n";

// For each of 52637/tcp and 5353/udp the first matching incoming IPv4 rule decides, and the
// default policy decides when none matches.
TEST(Firewall, UfwStatusTable) {
  const std::string head = UFW_HEAD;
  struct Case {
    const char* name;
    std::string text;
    std::optional<Blocks> want;
  };
  const Case cases[] = {
      {"inactive", "Status: inactive\n", Blocks{false, false, false}},
      {"deny by default, only ssh open",
       head + "22/tcp                     ALLOW IN    Anywhere\n"
              "22/tcp (v6)                ALLOW IN    Anywhere (v6)\n",
       Blocks{true, true, true}},
      {"both opened",
       head + "52637/tcp                  ALLOW IN    Anywhere\n"
              "5353/udp                   ALLOW IN    Anywhere\n",
       Blocks{true, false, false}},
      {"a port without protocol opens tcp, not 5353",
       head + "52637                      ALLOW IN    Anywhere\n", Blocks{true, false, true}},
      {"a range and a list",
       head + "52000:53000/tcp            ALLOW IN    192.168.1.0/24\n"
              "80,5353/udp                ALLOW IN    Anywhere\n",
       Blocks{true, false, false}},
      {"only IPv6 opened", head + "52637/tcp (v6)             ALLOW IN    Anywhere (v6)\n",
       Blocks{true, true, true}},
      {"the first matching rule wins",
       head + "52637/tcp                  DENY IN     Anywhere\n"
              "52637/tcp                  ALLOW IN    Anywhere\n",
       Blocks{true, true, true}},
      {"outgoing rules do not count", head + "52637/tcp                  ALLOW OUT   Anywhere\n",
       Blocks{true, true, true}},
      {"allow by default, the port denied",
       "Status: active\nDefault: allow (incoming), allow (outgoing), disabled (routed)\n\n"
       "To                         Action      From\n"
       "--                         ------      ----\n"
       "52637/tcp                  REJECT IN   Anywhere\n",
       Blocks{true, true, false}},
      {"not ufw's status", "ERROR: You need to be root to run this script\n", std::nullopt},
  };
  for (const Case& c : cases) expect_finding(parse_ufw_status(c.text, PORT), c.want, c.name);
}

TEST(Firewall, UfwSwitchedOnWhenItsRulesCannotBeRead) {
  // The third row is quoted and ends in CR LF, and still has to read as yes. Without an ENABLED
  // line the answer is empty and not false, because nothing is known then.
  const std::pair<const char*, std::optional<bool>> confs[] = {
      {"# /etc/ufw/ufw.conf\n#\n\n# Set to yes to start on boot.\nENABLED=yes\n\nLOGLEVEL=low\n",
       true},
      {"ENABLED=no\n", false},
      {"ENABLED=\"yes\"\r\n", true},
      {"LOGLEVEL=low\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [conf, enabled] : confs) EXPECT_EQ(ufw_conf_enabled(conf), enabled) << conf;
  // Only the port goes in, as there are no rules to judge. The state is therefore unknown and the
  // sentence says "may block", yet the fix still offers both openings.
  const Check unread = ufw_unreadable_check(PORT);
  EXPECT_EQ(unread.state, CheckState::unknown);
  EXPECT_EQ(unread.sentence,
            "The firewall (ufw) is on, and only an administrator can read its rules: it may block "
            "incoming port 52637/tcp and mDNS (5353/udp)");
  ASSERT_TRUE(unread.fix);
  // Each command stands on its own line with its own pkexec.
  EXPECT_EQ(command_text(*unread.fix), "pkexec ufw allow 52637/tcp\npkexec ufw allow 5353/udp");
}

// Here a range is written with a hyphen, where ufw uses a colon. mDNS counts as let in by the
// service name mdns or by 5353/udp among the ports, and 52637/udp does not open the TCP port.
// Nothing listed means blocked, as the first row shows.
TEST(Firewall, FirewalldTable) {
  struct Case {
    const char* ports;
    const char* services;
    Blocks want;
  } cases[] = {
      {"", "dhcpv6-client ssh", {true, true, true}},
      {"52637/tcp", "dhcpv6-client mdns ssh", {true, false, false}},
      {"52000-53000/tcp 5353/udp", "ssh", {true, false, false}},
      {"52637/udp", "ssh", {true, true, true}},
  };
  for (const Case& c : cases)
    expect_finding(parse_firewalld(c.ports, c.services, PORT), c.want,
                   std::string(c.ports) + " | " + c.services);
}

// Captured from nft 1.0.6 in a test namespace.
const char* NFT_INET =
    R"({"nftables": [{"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", "json_schema_version": 1}}, {"table": {"family": "inet", "name": "filter", "handle": 1}}, {"chain": {"family": "inet", "table": "filter", "name": "input", "handle": 1, "type": "filter", "hook": "input", "prio": 0, "policy": "accept"}}, {"rule": {"family": "inet", "table": "filter", "chain": "input", "handle": 2, "expr": [{"match": {"op": "in", "left": {"ct": {"key": "state"}}, "right": ["established", "related"]}}, {"accept": null}]}}, {"rule": {"family": "inet", "table": "filter", "chain": "input", "handle": 3, "expr": [{"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "lo"}}, {"accept": null}]}}, {"rule": {"family": "inet", "table": "filter", "chain": "input", "handle": 4, "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 52637}}, {"drop": null}]}}, {"rule": {"family": "inet", "table": "filter", "chain": "input", "handle": 6, "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "udp", "field": "dport"}}, "right": {"set": [1900, 5353]}}}, {"counter": {"packets": 0, "bytes": 0}}, {"reject": {"type": "icmpx", "expr": "port-unreachable"}}]}}, {"rule": {"family": "inet", "table": "filter", "chain": "input", "handle": 7, "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": {"range": [6000, 6010]}}}, {"accept": null}]}}]})";
// A drop policy, and a chain jumped to that lets mDNS in and returns everything but ssh.
const char* NFT_JUMP =
    R"({"nftables": [{"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", "json_schema_version": 1}}, {"table": {"family": "ip", "name": "t", "handle": 1}}, {"chain": {"family": "ip", "table": "t", "name": "input", "handle": 1, "type": "filter", "hook": "input", "prio": 0, "policy": "drop"}}, {"chain": {"family": "ip", "table": "t", "name": "allowed", "handle": 2}}, {"rule": {"family": "ip", "table": "t", "chain": "input", "handle": 3, "expr": [{"jump": {"target": "allowed"}}]}}, {"rule": {"family": "ip", "table": "t", "chain": "allowed", "handle": 4, "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "udp", "field": "dport"}}, "right": 5353}}, {"accept": null}]}}, {"rule": {"family": "ip", "table": "t", "chain": "allowed", "handle": 5, "expr": [{"match": {"op": "!=", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 22}}, {"return": null}]}}]})";

TEST(Firewall, NftRulesetTable) {
  // A chain of family ip6 sees no IPv4 packets, so even its drop policy must not be reported as an
  // active firewall.
  const std::string ip6_only =
      R"({"nftables": [{"chain": {"family": "ip6", "table": "f", "name": "in", "hook": "input", "policy": "drop"}}]})";
  // The field "th dport" is the port of whichever transport protocol is carried, so this one rule
  // accepts both 52637/tcp and 5353/udp. It stands before the unconditional drop, and the first
  // verdict ends the walk.
  const std::string accepted_first =
      R"({"nftables": [{"chain": {"family": "inet", "table": "f", "name": "in", "hook": "input", "policy": "drop"}},
          {"rule": {"family": "inet", "table": "f", "chain": "in", "expr": [{"match": {"op": "==", "left": {"meta": {"key": "l4proto"}}, "right": {"set": ["tcp", "udp"]}}}, {"match": {"op": "==", "left": {"payload": {"protocol": "th", "field": "dport"}}, "right": {"set": [5353, 52637]}}}, {"accept": null}]}},
          {"rule": {"family": "inet", "table": "f", "chain": "in", "expr": [{"drop": null}]}}]})";
  // Unlike the ufw row limited to a subnet, a match on the source is not taken as an opening here,
  // so the drop policy decides for both ports.
  const std::string only_from_lan =
      R"({"nftables": [{"chain": {"family": "inet", "table": "f", "name": "in", "hook": "input", "policy": "drop"}},
          {"rule": {"family": "inet", "table": "f", "chain": "in", "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "saddr"}}, "right": {"prefix": {"addr": "10.0.0.0", "len": 8}}}}, {"accept": null}]}}]})";
  struct Case {
    const char* name;
    std::string json;
    std::optional<Blocks> want;
  };
  // In NFT_INET the drop for 52637 and the reject for 1900 and 5353 come before the accept policy,
  // so both are blocked. In NFT_JUMP the input chain jumps to "allowed": 5353/udp is accepted
  // there, while 52637/tcp differs from 22, returns to the input chain, finds no further rule and
  // falls to the drop policy. Hence {true, true, false}.
  const Case cases[] = {
      {"drop and reject rules", NFT_INET, Blocks{true, true, true}},
      {"jump, return and a drop policy", NFT_JUMP, Blocks{true, true, false}},
      {"no rules", R"({"nftables": [{"metainfo": {"version": "1.0.6"}}]})",
       Blocks{false, false, false}},
      {"IPv6 only", ip6_only, Blocks{false, false, false}},
      {"accepted before the drop", accepted_first, Blocks{true, false, false}},
      // A rule on the source may or may not let the other device in: not counted on.
      {"accepted only from some sources", only_from_lan, Blocks{true, true, true}},
      {"not JSON", "Error: Operation not permitted", std::nullopt},
  };
  for (const Case& c : cases) expect_finding(parse_nft_ruleset(c.json, PORT), c.want, c.name);
}

// The sentence must name just what is blocked and what follows from it, and the fix must open just
// that: two commands for both, one for either alone.
TEST(Firewall, SentencesAndTheCommandsShown) {
  FirewallFinding both{true, true, true, "", "", ""};
  Check ufw = firewall_check("ufw", both, PORT);
  EXPECT_EQ(ufw.state, CheckState::problem);
  EXPECT_EQ(ufw.sentence,
            "The firewall (ufw) blocks incoming port 52637/tcp and mDNS (5353/udp): other devices "
            "can neither find this computer nor send to it");
  ASSERT_TRUE(ufw.fix);
  EXPECT_EQ(ufw.fix->label, "Allow lumvex");
  EXPECT_EQ(command_text(*ufw.fix), "pkexec ufw allow 52637/tcp\npkexec ufw allow 5353/udp");

  FirewallFinding port_only{true, true, false, "", "", ""};
  Check firewalld = firewall_check("firewalld", port_only, PORT);
  EXPECT_EQ(firewalld.sentence,
            "The firewall (firewalld) blocks incoming port 52637/tcp: other devices cannot send to "
            "this computer");
  ASSERT_TRUE(firewalld.fix);
  EXPECT_EQ(command_text(*firewalld.fix), "pkexec firewall-cmd --add-port=52637/tcp");
  // The same finding gives different commands: firewalld opens mDNS by its service name, ufw by
  // port and protocol.
  FirewallFinding mdns_only{true, false, true, "", "", ""};
  EXPECT_EQ(command_text(*firewall_check("firewalld", mdns_only, PORT).fix),
            "pkexec firewall-cmd --add-service=mdns");
  EXPECT_EQ(command_text(*firewall_check("ufw", mdns_only, PORT).fix), "pkexec ufw allow 5353/udp");

  // The nftables commands have to name a family, table and chain, here inet filter input. This
  // finding therefore comes from the parser, while the ones written by hand leave their strings
  // empty.
  const auto nft = parse_nft_ruleset(NFT_INET, PORT);
  ASSERT_TRUE(nft);
  Check nft_check = firewall_check("nftables", *nft, PORT);
  ASSERT_TRUE(nft_check.fix);
  EXPECT_EQ(nft_check.fix->kind, FixKind::allow_nft);
  // The verb has to be insert, which puts the rule at the head of the chain. A rule added at the
  // end would stand behind the drop for 52637 and never be reached.
  EXPECT_EQ(command_text(*nft_check.fix),
            "pkexec nft insert rule inet filter input tcp dport 52637 accept\n"
            "pkexec nft insert rule inet filter input udp dport 5353 accept");

  // An active firewall that blocks neither is no problem: the sentence confirms it and no fix is
  // offered.
  Check open = firewall_check("nftables", FirewallFinding{true, false, false, "", "", ""}, PORT);
  EXPECT_EQ(open.state, CheckState::ok);
  EXPECT_EQ(open.sentence, "The firewall (nftables) lets port 52637/tcp and mDNS (5353/udp) in");
  EXPECT_FALSE(open.fix);
}

TEST(Mdns, OffGivesTheSentenceAndStart) {
  // The argument is the reason why mDNS is unavailable, and an empty optional, as further down,
  // means that it works.
  const Check off = mdns_check(std::string("Daemon not running"));
  EXPECT_EQ(off.state, CheckState::problem);
  EXPECT_EQ(off.sentence, "Automatic discovery is off because the mDNS service is not running");
  ASSERT_TRUE(off.fix);
  EXPECT_EQ(off.fix->label, "Start");
  EXPECT_EQ(command_text(*off.fix), "pkexec systemctl start avahi-daemon");
  // The service's own words go into the detail lines, apart from the sentence, which stays the
  // same whatever the reason.
  EXPECT_EQ(off.lines, std::vector<std::string>{"The service says: Daemon not running"});
  const Check on = mdns_check(std::nullopt);
  EXPECT_EQ(on.state, CheckState::ok);
  EXPECT_FALSE(on.fix);
}

// The layout of Linux's /proc/net/route: fields are parted by tabs and addresses are hexadecimal
// in the machine's byte order, so on a little-endian machine 0101A8C0 is 192.168.1.1. Bit 0 of the
// flags says that the route is up.
const char* ROUTE_HEAD =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Two steps are checked per row: default_route_interface picks the interface that carries traffic
// to the internet, then vpn_check judges that interface by its name and kind.
TEST(Vpn, DefaultRouteTable) {
  const std::string head = ROUTE_HEAD;
  struct Case {
    const char* name;
    std::string routes;
    // May be empty: an interface without an entry is judged by its name alone, so tun0 still
    // counts as a VPN and eth0 does not.
    std::map<std::string, InterfaceKind> kinds;
    std::optional<std::string> route_via;
    bool vpn;
  };
  // Between two full defaults the lower metric wins, 50 on wg0 against 100 on eth0. OpenVPN leaves
  // the old default in place and adds two routes with mask 00000080, that is 128.0.0.0. Together
  // they cover every address and are more specific than the default, so tun0 must win. A route
  // with flags 0000 is down and is skipped.
  const Case cases[] = {
      {"home network",
       head + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
              "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       {{"eth0", {false, 1}}},
       "eth0",
       false},
      {"a WireGuard default with a lower metric",
       head + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
              "wg0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0\n",
       {{"eth0", {false, 1}}, {"wg0", {false, 65534}}},
       "wg0",
       true},
      {"OpenVPN's two halves over the default",
       head + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
              "tun0\t00000000\t0100080A\t0003\t0\t0\t0\t00000080\t0\t0\t0\n"
              "tun0\t00000080\t0100080A\t0003\t0\t0\t0\t00000080\t0\t0\t0\n",
       {},
       "tun0",
       true},
      {"a point-to-point device of another name",
       head + "vpn7\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n",
       {{"vpn7", {true, 1}}},
       "vpn7",
       true},
      {"a route that is down does not count",
       head + "tun0\t00000000\t00000000\t0000\t0\t0\t0\t00000000\t0\t0\t0\n"
              "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       {},
       "eth0",
       false},
      {"no default route",
       head + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       {},
       std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    const auto via = default_route_interface(c.routes);
    EXPECT_EQ(via, c.route_via) << c.name;
    const Check check = vpn_check(via, c.kinds);
    // Without a default route there is no interface to judge, and that counts as ok, not as a
    // problem.
    EXPECT_EQ(check.state, c.vpn ? CheckState::problem : CheckState::ok) << c.name;
    if (c.vpn) {
      EXPECT_EQ(check.sentence,
                "A VPN is active: devices on your home network may not be reachable");
    }
  }
}

TEST(Addresses, EachWithItsInterfaceAndTheAdvertisedOneMarked) {
  // Each entry holds name, address, whether it is up and whether it is loopback. The list expected
  // below leaves out lo as loopback and eth1 as down.
  const std::vector<InterfaceAddress> interfaces{{"lo", "127.0.0.1", true, true},
                                                 {"eth0", "192.168.1.20", true, false},
                                                 {"wlan0", "10.0.0.5", true, false},
                                                 {"eth1", "172.16.0.9", false, false}};
  const Check check = addresses_check(interfaces, "192.168.1.20");
  EXPECT_EQ(check.state, CheckState::ok);
  EXPECT_EQ(check.sentence, "Other devices are told to reach this computer at 192.168.1.20");
  EXPECT_EQ(check.lines,
            (std::vector<std::string>{"eth0: 192.168.1.20 (advertised)", "wlan0: 10.0.0.5"}));
  // Advertising the loopback address is a problem even while the list holds usable addresses,
  // since other devices cannot reach this computer there.
  EXPECT_EQ(addresses_check(interfaces, "127.0.0.1").state, CheckState::problem);
  EXPECT_EQ(addresses_check({interfaces[0]}, "127.0.0.1").sentence,
            "This computer has no address on a local network: connect it to one");
}

// For Reason::unreachable the detail text chooses the sentence, so words such as "timed out" or
// "connection refused" are part of the contract with the code that produces them. Three different
// outcomes share the sentence about something else answering, and Reason::failed passes its detail
// on as it is.
TEST(Probe, AnswerTable) {
  struct Case {
    Outcome outcome;
    bool answered;
    std::string text;
  } cases[] = {
      {Outcome::success(), true, "lumvex on 'Bob' answers at 192.168.1.20:52637"},
      {Outcome::because(Reason::unreachable, "connection refused"), false,
       "192.168.1.20:52637 refused the connection: lumvex does not run there, or listens on "
       "another port"},
      {Outcome::because(Reason::unreachable, "timed out"), false,
       "No answer from 192.168.1.20:52637 in time: the computer is off, the address is wrong, or "
       "a firewall drops the connection"},
      {Outcome::because(Reason::unreachable, "no route to host"), false,
       "No route to 192.168.1.20: it is not on a network this computer reaches"},
      {Outcome::because(Reason::unreachable, "network is unreachable"), false,
       "No route to 192.168.1.20: it is not on a network this computer reaches"},
      {Outcome::because(Reason::unreachable, "no answer to the greeting"), false,
       "Something else answers at 192.168.1.20:52637: it does not speak lumvex's protocol"},
      {Outcome::because(Reason::unexpected_reply, "frame too large"), false,
       "Something else answers at 192.168.1.20:52637: it does not speak lumvex's protocol"},
      {Outcome::because(Reason::no_answer, "5 s"), false,
       "Something else answers at 192.168.1.20:52637: it does not speak lumvex's protocol"},
      {Outcome::because(Reason::failed, "bad file descriptor"), false,
       "Could not reach 192.168.1.20:52637: bad file descriptor"},
  };
  for (const Case& c : cases) {
    const ProbeAnswer answer = probe_answer("192.168.1.20", PORT, c.outcome, "Bob");
    EXPECT_EQ(answer.answered, c.answered) << c.text;
    EXPECT_EQ(answer.text, c.text);
  }
  // An IPv6 address is put in brackets, as otherwise its last group and the port would run
  // together.
  EXPECT_EQ(probe_answer("fe80::1", PORT, Outcome::success(), "Bob").text,
            "lumvex on 'Bob' answers at [fe80::1]:52637");
}

TEST(Programs, RunWithoutAShellAndEndInTime) {
  // The program printf repeats its format for each argument, so the output shows the arguments as
  // they arrived: "a b" is still one, and $HOME; is neither expanded nor cut at the semicolon. A
  // shell would have changed both.
  const ProgramRun printed =
      run_program({"printf", "%s|", "a b", "$HOME;"}, std::chrono::seconds(5));
  EXPECT_TRUE(printed.started);
  EXPECT_EQ(printed.status, 0);
  EXPECT_EQ(printed.output, "a b|$HOME;|");
  EXPECT_EQ(run_program({"false"}, std::chrono::seconds(5)).status, 1);
  // A program that cannot be found is told apart from one that ran and failed: started is false
  // here, while "false" ran and gave status 1.
  EXPECT_FALSE(run_program({"no-such-program-here"}, std::chrono::seconds(5)).started);
  // The C locale keeps programs from translating their output, which the parsers match by English
  // words.
  EXPECT_NE(run_program({"env"}, std::chrono::seconds(5)).output.find("LC_ALL=C\n"),
            std::string::npos);
  const auto before = std::chrono::steady_clock::now();
  // The program would run for 30 s and is given 200 ms. Status -1 marks a run without an exit
  // status of its own.
  const ProgramRun stuck = run_program({"sleep", "30"}, std::chrono::milliseconds(200));
  EXPECT_EQ(stuck.status, -1);
  // The bound is far above 200 ms, to bear a busy machine, and well below the 30 s that waiting
  // for the program would take.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
}

}  // namespace
}  // namespace lumvex
