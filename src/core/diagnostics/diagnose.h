#pragma once
// Reading what the system's tools and files say, and the sentences made of it. Pure
// functions over captured text, so each reading is tested against real outputs; running the
// tools is system_checks' business.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/address.h"
#include "core/api/diagnostics.h"
#include "core/api/transfer_record.h"

namespace lumvex {

inline constexpr int MDNS_PORT = 5353;

inline constexpr const char* MDNS_OFF_TEXT =
    "Automatic discovery is off because the mDNS service is not running";
inline constexpr const char* VPN_TEXT =
    "A VPN is active: devices on your home network may not be reachable";
inline constexpr const char* ALLOW_LABEL = "Allow lumvex";
inline constexpr const char* START_LABEL = "Start";

// What a firewall does to the two kinds of packet discovery and transfers need.
struct FirewallFinding {
  bool active = false;       // the firewall runs and filters incoming packets
  bool blocks_port = false;  // incoming TCP to the transfer port is dropped or rejected
  bool blocks_mdns = false;  // incoming UDP to 5353 is
  // nftables only: where the rule that drops them lives, for the accept rule put ahead of it.
  std::string family, table, chain;
};

// `ufw status verbose`. Nothing when the text is not ufw's status (it refused, say).
std::optional<FirewallFinding> parse_ufw_status(std::string_view text, int port);
// Whether /etc/ufw/ufw.conf (readable by everyone, unlike ufw's rules) switches ufw on;
// nothing when it does not say.
std::optional<bool> ufw_conf_enabled(std::string_view conf);
// The check for a ufw that is on but whose rules this user may not read: the fix is
// offered all the same, since allowing what is already allowed changes nothing.
Check ufw_unreadable_check(int port);
// `firewall-cmd --list-ports` and `--list-services` of a running firewalld: whatever is not
// opened there is dropped by its default zone.
FirewallFinding parse_firewalld(std::string_view ports, std::string_view services, int port);
// `nft -j list ruleset`: whether a new incoming IPv4 packet to the port (TCP) or to 5353
// (UDP) would be dropped by an input chain. Rules that also test what this cannot know for
// sure (the source, the interface, the connection's state) are passed over. Nothing when
// the text is not JSON of nft's form.
std::optional<FirewallFinding> parse_nft_ruleset(std::string_view json, int port);

// The firewall check's sentence and fix for a finding of the tool named `tool` ("ufw",
// "firewalld", "nftables").
Check firewall_check(const std::string& tool, const FirewallFinding& finding, int port);
Fix ufw_fix(int port);
Fix firewalld_fix(int port);
Fix nft_fix(const FirewallFinding& where, int port);
Fix start_mdns_fix();

// The mDNS check: `problem` is why the daemon could not be reached, nothing when it was.
Check mdns_check(const std::optional<std::string>& problem);

// One network interface as the system describes it beyond its address.
struct InterfaceKind {
  bool point_to_point = false;  // IFF_POINTOPOINT
  int type = 0;                 // ARPHRD_* from /sys/class/net/NAME/type
};
// The interface that holds the default route in /proc/net/route's text (the most specific
// of the routes that cover every address, then the lowest metric), or nothing.
std::optional<std::string> default_route_interface(std::string_view proc_net_route);
// Whether the interface is a tunnel as VPNs make them.
bool is_vpn_interface(const std::string& name, const InterfaceKind& kind);
Check vpn_check(const std::optional<std::string>& default_interface,
                const std::map<std::string, InterfaceKind>& kinds);
// The addresses check: each LAN address with its interface, the advertised one marked.
Check addresses_check(const std::vector<InterfaceAddress>& interfaces,
                      const std::string& advertised);

// The sentence for a probe of host:port: `name` is the name that answered the greeting.
ProbeAnswer probe_answer(const std::string& host, int port, const Outcome& outcome,
                         const std::string& name);

}  // namespace lumvex
