#pragma once
// Why other devices may not see this one, or it them: the checks the desktop side shows
// when the user asks, each a plain value with a sentence to read and, where one helps, a
// fix the user may run. Nothing here runs anything; the core does (Core::run_checks).
#include <optional>
#include <string>
#include <vector>

namespace lumvex {

// The fixes the core knows how to run. The desktop side only names one; the core builds
// the commands itself, from its own settings, so nothing typed or shown decides what runs.
enum class FixKind {
  start_mdns,       // start the system's mDNS service
  allow_ufw,        // open the transfer port and mDNS in ufw
  allow_firewalld,  // the same in firewalld
  allow_nft,        // accept rules ahead of the nftables rules that drop them
};

struct Fix {
  FixKind kind = FixKind::start_mdns;
  std::string label;  // the button's text: "Start", "Allow lumvex"
  // Each command as its words, run one after the other; the first word is the program.
  std::vector<std::vector<std::string>> commands;
};

// The commands as the user reads them before they run: one per line, words separated by
// spaces.
std::string command_text(const Fix& fix);

enum class CheckState {
  ok,       // nothing wrong found
  problem,  // something found that keeps devices apart
  unknown,  // the check could not look (a tool missing or refusing); `sentence` says why
};

enum class CheckTopic { mdns, firewall, addresses, vpn };

// The topic as one lower-case word, for names of widgets and lines of tools.
inline const char* topic_name(CheckTopic topic) {
  switch (topic) {
    case CheckTopic::mdns:
      return "mdns";
    case CheckTopic::firewall:
      return "firewall";
    case CheckTopic::addresses:
      return "addresses";
    case CheckTopic::vpn:
      return "vpn";
  }
  return "other";
}

struct Check {
  CheckTopic topic = CheckTopic::mdns;
  CheckState state = CheckState::unknown;
  std::string title;               // "mDNS service", "Firewall", "Addresses", "VPN"
  std::string sentence;            // what was found, in a plain sentence
  std::vector<std::string> lines;  // details shown under it (one address per line, a rule)
  std::optional<Fix> fix;          // what the user may run about it
};

// What a probe of one address and port found.
struct ProbeAnswer {
  bool answered = false;  // lumvex answered there
  std::string text;       // the sentence to show, in either case
};

}  // namespace lumvex
