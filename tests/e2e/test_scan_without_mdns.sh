#!/bin/bash
# No mDNS daemon on host A: the real program says so, asks every address of its network
# instead, and enrols the test peer that answers on host B.
. "$(dirname "$0")/discovery_lib.sh"

LUMVEX=$BUILD_DIR/lumvex
[ -x "$LUMVEX" ] || { echo "skipped: $LUMVEX is not built"; exit 77; }

B_ID=00000000-0000-4000-8000-00000000000b
make_home a 00000000-0000-4000-8000-00000000000a Alpha 5000
# The scan asks at its own port: B serves at the same one.
make_home b "$B_ID" Beta 5000
hexec b env HOME="$WORK/home-b" "$PEER" serve >"$WORK/b.out" 2>&1 &
PEER_PIDS[b]=$!
wait_line b "^Transfer server listening on "

bash "$HOSTS_SH" stop-avahi a
started=$SECONDS
bash "$HOSTS_SH" exec a env HOME="$WORK/home-a" QT_QPA_PLATFORM=offscreen "$LUMVEX" \
  >"$WORK/a.out" 2>"$WORK/a.err" &
PEER_PIDS[a]=$!
wait_line a '^mDNS discovery unavailable: Daemon not running$'

# Enrolled as a device heard by mDNS would be, within the scan's 10 s.
until python3 - "$WORK/home-a/.config/lumvex/devices.json" "$B_ID" 2>/dev/null <<'PY'
import json, sys
devices = json.load(open(sys.argv[1]))
assert [(d["id"], d["name"], d["host"], d["port"], d["is_online"]) for d in devices] == \
    [(sys.argv[2], "Beta", "10.77.0.2", 5000, True)], devices
PY
do
  [ $((SECONDS - started)) -lt 15 ] || fail "A did not enrol B: $(cat "$WORK/home-a/.config/lumvex/devices.json" 2>/dev/null)"
  sleep 0.2
done
# The scan asked B once, and never itself.
[ "$(count_lines b "^Connection from \('10\.77\.0\.1'")" -ge 1 ] || fail "B heard no connection from A"
! grep -Eq "^Connection from \('10\.77\.0\.1'" "$WORK/a.out" || fail "A asked itself"
echo "PASS"
