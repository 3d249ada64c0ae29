#!/bin/bash
# Discovery without mDNS: no daemon at start, and a daemon that goes away while running.
# Either way one line is printed and the health monitor keeps working.
. "$(dirname "$0")/discovery_lib.sh"

ENROLLED='[{"id": "id-beta", "name": "Beta", "host": "10.77.0.2", "port": 5001, "last_seen": null, "is_online": false}]'
make_home a id-a Alpha 5000 "$ENROLLED"
make_home beta id-beta Beta 5001
start_peer beta b
wait_line beta '^discovery started$'

# No daemon at start.
bash "$HOSTS_SH" stop-avahi a
start_peer a a --health-interval 0.3
wait_line a '^mDNS discovery unavailable: Daemon not running$'
wait_line a '^device_status id-beta true$'
stop_peer a
[ "$(count_lines a 'mDNS discovery unavailable')" = 1 ] || fail "line printed more than once"

# The daemon goes away under a running discovery.
bash "$HOSTS_SH" start-avahi a
make_home a id-a Alpha 5000 "$ENROLLED"
start_peer a a --health-interval 0.3
wait_line a '^discovery started$'
wait_line a '^device_status id-beta true$'
pid=${PEER_PIDS[a]}
bash "$HOSTS_SH" stop-avahi a
wait_line a '^mDNS discovery unavailable: '
# Still alive, not spinning: under 0.2 s of CPU over 2 s.
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
before=$(ticks)
sleep 2
kill -0 "$pid" 2>/dev/null || fail "discovery died with its daemon"
used=$(($(ticks) - before))
[ "$used" -lt $(($(getconf CLK_TCK) / 5)) ] || fail "busy after the daemon left: $used ticks in 2 s"
[ "$(count_lines a 'mDNS discovery unavailable')" = 1 ] || fail "line printed more than once"
# The health monitor still sees B leave.
stop_peer beta
wait_line a '^device_status id-beta false$'
echo "PASS"
