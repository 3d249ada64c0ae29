/*
 * Turns the output of system tools and the results of probes into findings, and findings into
 * checks with a sentence for the user and, where one is known, a fix. The parsers for ufw,
 * firewalld and nftables each reduce their text to a FirewallFinding, which firewall_check words
 * and pairs with the commands that open what is blocked. Routes, interface addresses and probe
 * outcomes are judged by functions of their own. Nothing here runs a command or reads a file:
 * fixes are only lists of arguments, and all input comes from the caller.
 */
#include "core/diagnostics/diagnose.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace lumvex {

namespace {

using nlohmann::json;

// Splits at any run of whitespace, so the padding of column output leaves no empty words.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The views point into `text`, which must outlive them. An empty line in the middle is kept, but a
// final newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The whole text must be the number: "80x", an empty string or a value too big for long gives
// nothing, not a partial result.
std::optional<long> number(std::string_view text, int base = 10) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "52637", "6000:6007", "22,80,443" (ufw) or "6000-6007" (firewalld) holding `port`.
bool ports_hold(std::string_view list, int port, char range_mark) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view one = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    const auto mark = one.find(range_mark);
    const auto low = number(one.substr(0, mark));
    const auto high = mark == std::string_view::npos ? low : number(one.substr(mark + 1));
    if (low && high && *low <= port && port <= *high) return true;
  }
  return false;
}

// A port rule of ufw ("52637/tcp", "5353", "Anywhere") holding `port` over `protocol`.
bool ufw_target_holds(const std::string& target, const std::string& protocol, int port) {
  // "Anywhere" as a target names no port, so the rule covers every port and both protocols.
  if (target == "Anywhere") return true;
  const auto slash = target.find('/');
  // A target without a slash holds for both protocols: "5353" matches tcp and udp, "5353/tcp" only
  // tcp. Application names such as "OpenSSH" are not numbers and so match no port.
  if (slash != std::string::npos && target.substr(slash + 1) != protocol) return false;
  return ports_hold(std::string_view(target).substr(0, slash), port, ':');
}

// ---- nftables: a new incoming IPv4 packet walked through the input chains ----

struct Packet {
  std::string protocol;  // "tcp" or "udp"
  int port = 0;
};

// `unknown` means the match looks at something not modelled here, such as a source address or an
// interface. Ruleset::walk passes over the rule then, just as for `no`.
enum class Test { yes, no, unknown };

// Asks `is` about one value, or about each member of an nft set until one fits. Other objects, a
// range for instance, go to `is` whole, so the predicate has to understand them itself.
bool value_holds(const json& right, const std::function<bool(const json&)>& is) {
  if (right.is_object()) {
    if (auto set = right.find("set"); set != right.end() && set->is_array()) {
      for (const json& item : *set)
        if (value_holds(item, is)) return true;
      return false;
    }
  }
  return is(right);
}

// Understands destination ports and the transport protocol. `holds` stays empty for anything else,
// which keeps "not understood" apart from "does not match".
Test test_match(const json& match, const Packet& packet) {
  const json left = match.value("left", json());
  const json right = match.value("right", json());
  const std::string op = match.value("op", "==");
  if (op != "==" && op != "!=" && op != "in") return Test::unknown;
  std::optional<bool> holds;
  if (left.contains("payload")) {
    const json& payload = left["payload"];
    const std::string protocol = payload.value("protocol", "");
    const std::string field = payload.value("field", "");
    if ((protocol == "tcp" || protocol == "udp" || protocol == "th") && field == "dport") {
      // A tcp port match can never apply to a udp packet, whatever the operator, so this returns
      // before "!=" could turn the answer round. "th" is the transport header of either protocol
      // and goes on to the port.
      if (protocol != "th" && protocol != packet.protocol) return Test::no;
      holds = value_holds(right, [&](const json& v) {
        if (v.is_number_integer()) return v.get<int>() == packet.port;
        if (v.is_object() && v.contains("range")) {
          const json& r = v["range"];
          return r.is_array() && r.size() == 2 && r[0].is_number_integer() &&
                 r[1].is_number_integer() && r[0].get<int>() <= packet.port &&
                 packet.port <= r[1].get<int>();
        }
        return false;
      });
    } else if (protocol == "ip" && field == "protocol") {
      holds = value_holds(right, [&](const json& v) { return v == packet.protocol; });
    }
  } else if (left.contains("meta") && left["meta"].value("key", "") == "l4proto") {
    holds = value_holds(right, [&](const json& v) { return v == packet.protocol; });
  }
  if (!holds) return Test::unknown;
  // "!=" flips the result. For `dport != 22` and port 52637, holds is false and the operator test
  // is true; they differ, so the answer is yes. With a set, "!=" is yes only if no member fits.
  return (*holds != (op == "!=")) ? Test::yes : Test::no;
}

// A chain with an empty hook is reached only by a jump or goto from another chain; its policy is
// not used.
struct Chain {
  std::string family, table, name, hook, policy;
  std::vector<json> rules;
};

// `none` means the rules ran out without deciding: a calling chain then goes on after its jump,
// and for an input chain the policy decides.
enum class Verdict { none, accept, drop };

struct Ruleset {
  std::vector<Chain> chains;

  // Family and table are part of the key because two tables may each have a chain with the same
  // name. The pointer is into `chains` and is valid only while that vector does not change.
  const Chain* find(const std::string& family, const std::string& table,
                    const std::string& name) const {
    for (const Chain& chain : chains)
      if (chain.family == family && chain.table == table && chain.name == name) return &chain;
    return nullptr;
  }

  // What the chain decides about the packet; `depth` bounds jumps that loop.
  Verdict walk(const Chain& chain, const Packet& packet, int depth = 0) const {
    // Gives up undecided, so a loop of jumps ends in the input chain's policy.
    if (depth > 16) return Verdict::none;
    for (const json& rule : chain.rules) {
      const json expr = rule.value("expr", json::array());
      // The steps of a rule run left to right, and each must let the packet through to reach the
      // verdict. Leaving this loop with `break` ends only this rule; the next one is then tried.
      for (const json& step : expr) {
        if (!step.is_object() || step.empty()) continue;
        const std::string kind = step.begin().key();
        const json& body = step.begin().value();
        if (kind == "match") {
          const Test test = test_match(body, packet);
          if (test != Test::yes) break;
        } else if (kind == "accept") {
          return Verdict::accept;
        } else if (kind == "drop" || kind == "reject") {
          return Verdict::drop;
        } else if (kind == "jump" || kind == "goto") {
          const Chain* target = find(chain.family, chain.table, body.value("target", ""));
          const Verdict inner = target ? walk(*target, packet, depth + 1) : Verdict::none;
          // A jump comes back if its target did not decide, and the next rule follows. A goto does
          // not come back, so its result ends this chain too, even when it is `none`.
          if (inner != Verdict::none || kind == "goto") return inner;
          break;
        } else if (kind == "return") {
          return Verdict::none;
        } else if (kind != "counter" && kind != "log" && kind != "comment") {
          // A statement this reading does not know (limit, mark, nat…): the rule may or may
          // not decide, so it is passed over.
          break;
        }
      }
    }
    return Verdict::none;
  }
};

// At least one of the two flags must be true: with both false it would still name mDNS.
std::string port_words(bool port, bool mdns, int number_of_port) {
  const std::string tcp = "port " + std::to_string(number_of_port) + "/tcp";
  const std::string udp = "mDNS (5353/udp)";
  if (port && mdns) return tcp + " and " + udp;
  return port ? tcp : udp;
}

}  // namespace

// Reads the status line, the optional default line and the rule table. No status line means the
// text is not ufw's and gives nothing; an inactive firewall gives a finding that blocks nothing.
std::optional<FirewallFinding> parse_ufw_status(std::string_view text, int port) {
  FirewallFinding finding;
  bool status_seen = false;
  bool default_denies = true;  // `ufw status` without verbose does not say; ufw's default
  std::optional<bool> tcp_allowed, udp_allowed;
  bool in_rules = false;
  for (std::string_view line : lines_of(text)) {
    if (line.rfind("Status:", 0) == 0) {
      status_seen = true;
      // Looks for "inactive" because "active" is found in both words.
      finding.active = line.find("inactive") == std::string_view::npos;
      continue;
    }
    if (line.rfind("Default:", 0) == 0) {
      const auto incoming = line.find("(incoming)");
      const std::string_view before = line.substr(0, incoming);
      // Only the part before "(incoming)" counts. In "Default: deny (incoming), allow (outgoing)"
      // the later "allow" is about outgoing traffic and must not be seen.
      default_denies = before.find("allow") == std::string_view::npos;
      continue;
    }
    if (line.rfind("--", 0) == 0) {
      in_rules = true;
      continue;
    }
    // Rules start below the dashed line, which keeps the column headings from being read as a
    // rule.
    if (!in_rules) continue;
    const std::vector<std::string> w = words(line);
    const auto action = std::find_if(w.begin(), w.end(), [](const std::string& word) {
      return word == "ALLOW" || word == "DENY" || word == "REJECT" || word == "LIMIT";
    });
    // The words before the action are the rule's target, so a line that has no action or starts
    // with one is not a rule.
    if (action == w.end() || action == w.begin()) continue;
    const std::vector<std::string> target(w.begin(), action);
    // IPv6 rows are skipped so that they cannot settle the answer for IPv4. Outgoing rules on the
    // next line do not concern incoming packets.
    if (std::find(target.begin(), target.end(), "(v6)") != target.end()) continue;
    if (action + 1 != w.end() && action[1] == "OUT") continue;
    // LIMIT lets connections in up to a rate, so it counts as allowing.
    const bool allows = *action == "ALLOW" || *action == "LIMIT";
    // ufw takes the first rule that matches.
    if (!tcp_allowed && ufw_target_holds(target[0], "tcp", port)) tcp_allowed = allows;
    if (!udp_allowed && ufw_target_holds(target[0], "udp", MDNS_PORT)) udp_allowed = allows;
  }
  if (!status_seen) return std::nullopt;
  if (!finding.active) return finding;
  // With no matching rule the default decides. If only "52637/tcp ALLOW" is listed and the default
  // denies, port 52637 is open while mDNS is blocked.
  finding.blocks_port = !tcp_allowed.value_or(!default_denies);
  finding.blocks_mdns = !udp_allowed.value_or(!default_denies);
  return finding;
}

// Nothing is returned when no line sets ENABLED, which differs from false. If several lines do,
// the last one wins; a commented line does not start with the key and is ignored.
std::optional<bool> ufw_conf_enabled(std::string_view conf) {
  std::optional<bool> enabled;
  for (std::string_view line : lines_of(conf)) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.rfind("ENABLED=", 0) != 0) continue;
    std::string value(line.substr(8));
    std::erase_if(value, [](char c) { return c == '"' || c == '\'' || c == ' ' || c == '\r'; });
    enabled = value == "yes";
  }
  return enabled;
}

// The state is unknown, not problem, as the rules could not be read. The fix therefore holds both
// commands, for the port and for mDNS.
Check ufw_unreadable_check(int port) {
  Check check;
  check.topic = CheckTopic::firewall;
  check.title = "Firewall";
  check.state = CheckState::unknown;
  check.sentence =
      "The firewall (ufw) is on, and only an administrator can read its rules: it "
      "may block incoming " +
      port_words(true, true, port);
  check.fix = ufw_fix(port);
  return check;
}

// The lists do not say whether firewalld runs, so `active` is set without a test and the caller
// must call this only when it does. mDNS is open through either 5353/udp or the "mdns" service.
FirewallFinding parse_firewalld(std::string_view ports, std::string_view services, int port) {
  FirewallFinding finding;
  finding.active = true;
  bool tcp_open = false, udp_open = false;
  for (const std::string& entry : words(ports)) {
    const auto slash = entry.find('/');
    if (slash == std::string::npos) continue;
    const std::string protocol = entry.substr(slash + 1);
    const std::string_view range = std::string_view(entry).substr(0, slash);
    if (protocol == "tcp" && ports_hold(range, port, '-')) tcp_open = true;
    if (protocol == "udp" && ports_hold(range, MDNS_PORT, '-')) udp_open = true;
  }
  for (const std::string& service : words(services))
    if (service == "mdns") udp_open = true;
  finding.blocks_port = !tcp_open;
  finding.blocks_mdns = !udp_open;
  return finding;
}

std::optional<FirewallFinding> parse_nft_ruleset(std::string_view text, int port) {
  // The last argument makes bad JSON return a discarded value, not throw; that is no object, so
  // the next test turns it into nothing.
  const json doc = json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.contains("nftables") || !doc["nftables"].is_array())
    return std::nullopt;
  Ruleset set;
  // All chains are collected before any rule is attached, so a rule finds its chain wherever the
  // two stand in the list. Rules keep their listed order, which is the order walk tries them in.
  for (const json& item : doc["nftables"]) {
    if (!item.is_object()) continue;
    if (auto chain = item.find("chain"); chain != item.end() && chain->is_object()) {
      set.chains.push_back({chain->value("family", ""),
                            chain->value("table", ""),
                            chain->value("name", ""),
                            chain->value("hook", ""),
                            chain->value("policy", "accept"),
                            {}});
    }
  }
  for (const json& item : doc["nftables"]) {
    if (!item.is_object()) continue;
    if (auto rule = item.find("rule"); rule != item.end() && rule->is_object()) {
      for (Chain& chain : set.chains)
        if (chain.family == rule->value("family", "") && chain.table == rule->value("table", "") &&
            chain.name == rule->value("chain", ""))
          chain.rules.push_back(*rule);
    }
  }
  FirewallFinding finding;
  // A packet has to pass every input chain, since an accept in one does not spare it the next. So
  // one drop is enough to block, and the results are joined with "or".
  for (const Chain& chain : set.chains) {
    if (chain.hook != "input" || (chain.family != "ip" && chain.family != "inet")) continue;
    auto dropped = [&](Packet packet) {
      Verdict verdict = set.walk(chain, packet);
      if (verdict == Verdict::none)
        verdict = chain.policy == "drop" ? Verdict::drop : Verdict::accept;
      return verdict == Verdict::drop;
    };
    const bool port_dropped = dropped({"tcp", port});
    const bool mdns_dropped = dropped({"udp", MDNS_PORT});
    // An input chain with no rules and an accept policy filters nothing and does not make the
    // firewall active.
    if (chain.policy == "drop" || !chain.rules.empty()) finding.active = true;
    if ((port_dropped || mdns_dropped) && finding.chain.empty()) {
      finding.family = chain.family;
      finding.table = chain.table;
      finding.chain = chain.name;
    }
    finding.blocks_port = finding.blocks_port || port_dropped;
    finding.blocks_mdns = finding.blocks_mdns || mdns_dropped;
  }
  return finding;
}

// firewall_check removes commands by position: the port must stay first and mDNS last.
Fix ufw_fix(int port) {
  return {FixKind::allow_ufw,
          ALLOW_LABEL,
          {{"pkexec", "ufw", "allow", std::to_string(port) + "/tcp"},
           {"pkexec", "ufw", "allow", std::to_string(MDNS_PORT) + "/udp"}}};
}

// One command with both options, so the user is asked for rights once. The port stands at index 2
// and the service last, which firewall_check relies on. Without --permanent the change lasts only
// until firewalld reloads.
Fix firewalld_fix(int port) {
  return {FixKind::allow_firewalld,
          ALLOW_LABEL,
          {{"pkexec", "firewall-cmd", "--add-port=" + std::to_string(port) + "/tcp",
            "--add-service=mdns"}}};
}

// "insert" puts a rule at the head of the chain, where its accept comes before any drop; "add"
// would put it after them. `where` must name a chain.
Fix nft_fix(const FirewallFinding& where, int port) {
  Fix fix{FixKind::allow_nft, ALLOW_LABEL, {}};
  auto rule = [&](const std::string& protocol, int number) {
    fix.commands.push_back({"pkexec", "nft", "insert", "rule", where.family, where.table,
                            where.chain, protocol, "dport", std::to_string(number), "accept"});
  };
  if (where.blocks_port) rule("tcp", port);
  if (where.blocks_mdns) rule("udp", MDNS_PORT);
  return fix;
}

// "start" runs the service now and does not enable it for the next boot.
Fix start_mdns_fix() {
  return {FixKind::start_mdns, START_LABEL, {{"pkexec", "systemctl", "start", "avahi-daemon"}}};
}

// `tool` is shown to the user and also picks the fix: "ufw", "firewalld", or any other name for
// nftables. That last case gets a fix only if the finding names a chain to put the rules in.
Check firewall_check(const std::string& tool, const FirewallFinding& finding, int port) {
  Check check;
  check.topic = CheckTopic::firewall;
  check.title = "Firewall";
  if (!finding.active) {
    check.state = CheckState::ok;
    check.sentence = "The firewall (" + tool + ") is not active";
    return check;
  }
  if (!finding.blocks_port && !finding.blocks_mdns) {
    check.state = CheckState::ok;
    check.sentence = "The firewall (" + tool + ") lets " + port_words(true, true, port) + " in";
    return check;
  }
  check.state = CheckState::problem;
  std::string effect = finding.blocks_port && finding.blocks_mdns
                           ? "other devices can neither find this computer nor send to it"
                       : finding.blocks_port ? "other devices cannot send to this computer"
                                             : "other devices cannot find this computer by itself";
  check.sentence = "The firewall (" + tool + ") blocks incoming " +
                   port_words(finding.blocks_port, finding.blocks_mdns, port) + ": " + effect;
  if (tool == "ufw") {
    Fix fix = ufw_fix(port);
    // Only what is blocked is opened.
    if (!finding.blocks_mdns) fix.commands.pop_back();
    // At most one of these two removals happens, because a finding that blocks nothing has
    // returned above. If only the port is blocked, the one command left is the allow for it.
    if (!finding.blocks_port) fix.commands.erase(fix.commands.begin());
    check.fix = fix;
  } else if (tool == "firewalld") {
    Fix fix = firewalld_fix(port);
    auto& words_of = fix.commands.front();
    if (!finding.blocks_mdns) words_of.pop_back();
    if (!finding.blocks_port) words_of.erase(words_of.begin() + 2);
    check.fix = fix;
  } else if (!finding.chain.empty()) {
    check.fix = nft_fix(finding, port);
  }
  return check;
}

// `problem` is empty when the service runs; otherwise it is the service's own message, shown below
// the sentence.
Check mdns_check(const std::optional<std::string>& problem) {
  Check check;
  check.topic = CheckTopic::mdns;
  check.title = "mDNS service";
  if (!problem) {
    check.state = CheckState::ok;
    check.sentence = "The mDNS service is running";
    return check;
  }
  check.state = CheckState::problem;
  check.sentence = MDNS_OFF_TEXT;
  check.lines.push_back("The service says: " + *problem);
  check.fix = start_mdns_fix();
  return check;
}

// Reads the table from /proc/net/route and gives the interface that traffic to the internet leaves
// by, or nothing when no such route is up.
std::optional<std::string> default_route_interface(std::string_view proc_net_route) {
  std::optional<std::string> best;
  int best_bits = -1;
  long best_metric = 0;
  for (std::string_view line : lines_of(proc_net_route)) {
    const std::vector<std::string> w = words(line);
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
    if (w.size() < 8 || w[0] == "Iface") continue;
    // Destination, flags and mask are hexadecimal there, the metric decimal. The heading and short
    // lines are dropped above, and a line with any unreadable number is dropped here.
    const auto destination = number(w[1], 16), flags = number(w[3], 16), metric = number(w[6]),
               mask = number(w[7], 16);
    if (!destination || !flags || !metric || !mask) continue;
    if (!(*flags & 0x1)) continue;  // RTF_UP
    // Only routes that cover half the addresses or more: 0.0.0.0/0, or the two /1 halves
    // that VPNs lay over the default route.
    int bits = 0;
    if (*mask == 0)
      bits = 0;
    else if (*mask == 0x80)
      bits = 1;  // /proc/net/route writes the mask in host order
    else
      continue;
    // The more specific route wins first, as in the kernel, and the metric only breaks ties. A /1
    // route with metric 50 beats a /0 with metric 0; of two /0 routes with metrics 100 and 600 the
    // first is taken. On a full tie the earlier line stays.
    if (bits > best_bits || (bits == best_bits && *metric < best_metric)) {
      best = w[0];
      best_bits = bits;
      best_metric = *metric;
    }
  }
  return best;
}

// Either the name or the kind is enough, so a tunnel with a name of its own is still found by its
// link type, and "wg0" is found even if its kind is not known.
bool is_vpn_interface(const std::string& name, const InterfaceKind& kind) {
  for (const char* prefix : {"tun", "wg", "tap", "ppp"})
    if (name.rfind(prefix, 0) == 0) return true;
  constexpr int ARPHRD_NONE_TYPE = 65534;  // tun and WireGuard devices have no link layer
  constexpr int ARPHRD_PPP_TYPE = 512;
  return kind.point_to_point || kind.type == ARPHRD_NONE_TYPE || kind.type == ARPHRD_PPP_TYPE;
}

// A VPN counts as a problem only when it holds the default route. An interface missing from
// `kinds` is judged with a default InterfaceKind, so its name can still give it away.
Check vpn_check(const std::optional<std::string>& default_interface,
                const std::map<std::string, InterfaceKind>& kinds) {
  Check check;
  check.topic = CheckTopic::vpn;
  check.title = "VPN";
  if (default_interface) {
    const auto kind = kinds.find(*default_interface);
    if (is_vpn_interface(*default_interface,
                         kind == kinds.end() ? InterfaceKind{} : kind->second)) {
      check.state = CheckState::problem;
      check.sentence = VPN_TEXT;
      check.lines.push_back("The default route goes through " + *default_interface);
      return check;
    }
  }
  check.state = CheckState::ok;
  check.sentence = default_interface ? "No VPN holds the default route (" + *default_interface + ")"
                                     : "No VPN holds the default route";
  return check;
}

Check addresses_check(const std::vector<InterfaceAddress>& interfaces,
                      const std::string& advertised) {
  Check check;
  check.topic = CheckTopic::addresses;
  check.title = "Addresses";
  bool advertised_listed = false;
  std::set<std::pair<std::string, std::string>> shown;
  for (const InterfaceAddress& entry : interfaces) {
    // Addresses that are down or loopback are left out before the comparison, so advertising one
    // of them is reported as a problem.
    if (!entry.up || entry.loopback || entry.address.empty()) continue;
    // The same address listed twice for one interface is shown once; the same address on two
    // interfaces gives two lines.
    if (!shown.insert({entry.interface, entry.address}).second) continue;
    const bool is_advertised = entry.address == advertised;
    advertised_listed = advertised_listed || is_advertised;
    check.lines.push_back(entry.interface + ": " + entry.address +
                          (is_advertised ? " (advertised)" : ""));
  }
  if (check.lines.empty()) {
    check.state = CheckState::problem;
    check.sentence = "This computer has no address on a local network: connect it to one";
  } else if (!advertised_listed) {
    check.state = CheckState::problem;
    check.sentence = "This computer advertises " + advertised +
                     ", which is not one of its local network addresses";
  } else {
    check.state = CheckState::ok;
    check.sentence = "Other devices are told to reach this computer at " + advertised;
  }
  return check;
}

// The first member of the answer is whether lumvex itself answered, not whether the probe
// succeeded. The details are compared as exact text, so they must match what fills Outcome::detail
// word for word; any other detail falls through to the general sentence at the end.
ProbeAnswer probe_answer(const std::string& host, int port, const Outcome& outcome,
                         const std::string& name) {
  // A colon in the host means an IPv6 address, which needs brackets so that its last group is not
  // run together with the port.
  const bool v6 = host.find(':') != std::string::npos;
  const std::string where = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  const std::string other =
      "Something else answers at " + where + ": it does not speak lumvex's protocol";
  if (outcome.ok()) return {true, "lumvex on '" + name + "' answers at " + where};
  switch (outcome.reason) {
    // True although the probe failed: lumvex is there, only with an identity that does not match
    // the known one.
    case Reason::identity_changed:
      return {true, "lumvex answers at " + where +
                        ", but not with the identity this computer knows for that device"};
    case Reason::unreachable:
      if (outcome.detail == "connection refused")
        return {false, where +
                           " refused the connection: lumvex does not run there, or listens "
                           "on another port"};
      if (outcome.detail == "timed out")
        return {false, "No answer from " + where +
                           " in time: the computer is off, the address is wrong, or a firewall "
                           "drops the connection"};
      if (outcome.detail == "no route to host" || outcome.detail == "network is unreachable")
        return {false, "No route to " + host + ": it is not on a network this computer reaches"};
      if (outcome.detail == "name not found")
        return {false, "The name '" + host + "' was not found"};
      // The connection was made but the greeting went unanswered, so the port is open and another
      // program is taken to hold it.
      if (outcome.detail == "no answer to the greeting") return {false, other};
      break;
    case Reason::unexpected_reply:
    case Reason::no_answer:
    case Reason::connection_lost:
      return {false, other};
    default:
      break;
  }
  return {false, "Could not reach " + where + ": " +
                     (outcome.detail.empty() ? std::string("it failed") : outcome.detail)};
}

}  // namespace lumvex
