#!/bin/bash
# The checks on a test host, as the window runs them: nftables rules that drop the transfer
# port and mDNS are found with the exact commands that let them in, and those commands do
# (another host reaches the port again); a tunnel that takes the default route is seen as a
# VPN, whatever its name; the mDNS check follows the daemon going away.
. "$(dirname "$0")/discovery_lib.sh"
NFT=$(command -v nft) || { echo "skipped: nft is not installed"; exit 77; }
SYSTEMCTL=$(command -v systemctl || echo systemctl)
NET=${LUMVEX_NETNS_NET:-10.77.0}

make_home a id-a Alpha 5000
make_home b id-b Beta 5001
checks() {
  hexec a env HOME="$WORK/home-a" "$PEER" checks >"$WORK/checks.out" 2>&1 </dev/null ||
    fail "the checks failed"
}
has() { grep -qxF -- "$1" "$WORK/checks.out" || fail "no line: $1"; }
starts() { grep -q "^$1" "$WORK/checks.out" || fail "no line starting: $1"; }
# Whether Beta reaches Alpha's server, through the probe a user would type.
reaches() {
  hexec b env HOME="$WORK/home-b" "$PEER" ping "$NET.1" 5000 >"$WORK/ping.out" 2>&1 </dev/null
}

start_peer a a
wait_line a '^discovery started$'
checks
has "mdns: ok: The mDNS service is running"
has "firewall: ok: The firewall (nftables) is not active"
has "  veth0: $NET.1 (advertised)"
reaches || fail "Beta does not reach Alpha before any rule"

hexec a "$NFT" add table inet guard
hexec a "$NFT" add chain inet guard input '{ type filter hook input priority 0; policy accept; }'
hexec a "$NFT" add rule inet guard input ct state established,related accept
hexec a "$NFT" add rule inet guard input tcp dport 5000 drop
hexec a "$NFT" add rule inet guard input udp dport 5353 counter drop
reaches && fail "Beta reaches Alpha through the drop rule"
checks
has "firewall: problem: The firewall (nftables) blocks incoming port 5000/tcp and mDNS (5353/udp): other devices can neither find this computer nor send to it"
has "  Allow lumvex: pkexec $NFT insert rule inet guard input tcp dport 5000 accept"
has "  Allow lumvex: pkexec $NFT insert rule inet guard input udp dport 5353 accept"

# What pkexec would run, as root already.
grep '^  Allow lumvex: pkexec ' "$WORK/checks.out" | sed 's/^  Allow lumvex: pkexec //' >"$WORK/fix"
while read -r -a words; do hexec a "${words[@]}" </dev/null; done <"$WORK/fix"
checks
has "firewall: ok: The firewall (nftables) lets port 5000/tcp and mDNS (5353/udp) in"
reaches || fail "Beta does not reach Alpha after the fix"

# A tunnel device named like no VPN holds the default route: seen by what it is. (A root
# without /dev/net/tun, as some build roots are, cannot make one.)
starts "vpn: ok: No VPN holds the default route"
if [ -c /dev/net/tun ]; then
  hexec a ip tuntap add dev corpnet0 mode tun || fail "no tunnel device could be made"
  hexec a ip link set corpnet0 up
  hexec a ip route replace default dev corpnet0
  checks
  has "vpn: problem: A VPN is active: devices on your home network may not be reachable"
  has "  The default route goes through corpnet0"
  hexec a ip link del corpnet0
  checks
  starts "vpn: ok: No VPN holds the default route"
else
  echo "skipped the VPN part: no /dev/net/tun here"
fi
stop_peer a

bash "$HOSTS_SH" stop-avahi a
checks
has "mdns: problem: Automatic discovery is off because the mDNS service is not running"
has "  The service says: Daemon not running"
has "  Start: pkexec $SYSTEMCTL start avahi-daemon"
echo "PASS: test_diagnose_firewall"
