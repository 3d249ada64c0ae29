#!/bin/bash
# Discovery between two test hosts with real avahi-daemons: host A runs one device;
# host B runs four (an enrolled one that moved, a new one, a namesake of A, and one whose
# name is too long for an instance name).
. "$(dirname "$0")/discovery_lib.sh"

LONG_NAME=$(python3 -c 'print("é" * 40)')  # 80 bytes of UTF-8
make_home a id-a Alpha 5000 \
  '[{"id": "id-beta", "name": "Beta (enrolled)", "host": "10.77.0.99", "port": 5999, "last_seen": null, "is_online": true}]'
make_home beta id-beta Beta 5001
make_home gamma id-gamma "Gamma ü" 5002
make_home twin id-twin Alpha 5003
make_home long id-long "$LONG_NAME" 5004

start_peer a a
wait_line a '^discovery started$'
# The namesake joins once A's name is established. Two hosts probing one name at the
# same moment may step through "#2", "#3"... together until they part, which is
# Avahi's business, not what this test is about.
wait_browse b 'any(r["txt"].get("device_id") == "id-a" for r in records)'
for p in beta gamma twin long; do start_peer $p b; done

# A hears every device of B: the enrolled one is updated (address, and the port it now
# listens on; the name stays the one the user knows) and reported, the others announced.
wait_line a '^device_status id-beta true$'
for id in gamma twin long; do wait_line a "^new_device \{\"id\": \"id-$id\""; done
grep -q '^new_device {"id": "id-gamma", "name": "Gamma \\u00fc", "host": "10.77.0.2", "port": 5002, "last_seen": "[0-9T:.-]*", "is_online": true}$' \
  "$WORK/a.out" || fail "new_device line for gamma is not as expected"
grep -q '"id": "id-twin", "name": "Alpha"' "$WORK/a.out" || fail "namesake announced under another name"

python3 - "$(bash "$HOSTS_SH" home a)" "$WORK/home-a/.config/lumvex/devices.json" <<'PY' || fail "registry of A after the move"
import json, sys
(d,) = json.load(open(sys.argv[2]))
assert (d["host"], d["is_online"], d["name"], d["port"]) == ("10.77.0.2", True, "Beta (enrolled)", 5001), d
assert d["last_seen"], d
PY

# avahi-browse sees our TXT as published (with the key that says we encrypt), both namesakes,
# and the shortened long name.
BETA_CODE=$(pairing_code "id-beta:10.77.0.2:5001")
wait_browse a '
  any(r["txt"] == {"device_id": "id-beta", "device_name": "Beta", "pairing_code": "'"$BETA_CODE"'",
                   "tls": "1"}
      and r["name"] == "Beta" and r["address"] == "10.77.0.2" and r["port"] == 5001 for r in records)
  and sorted((r["name"], r["txt"]["device_id"]) for r in records if r["txt"]["device_name"] == "Alpha")
      in ([("Alpha", "id-a"), ("Alpha #2", "id-twin")], [("Alpha", "id-twin"), ("Alpha #2", "id-a")])
  and any(r["name"] == "é" * 31 and r["txt"]["device_name"] == "é" * 40 for r in records)'

# Heard again at the same address while online: nothing. The restarted peer withdraws
# and re-announces its record; A resolves it anew.
stop_peer beta
start_peer beta b
wait_line beta '^discovery started$'
sleep 3
wait_browse a 'any(r["txt"].get("device_id") == "id-beta" for r in records)'
sleep 1

# Each device reported exactly once; our own record never.
[ "$(count_lines a '^device_status ')" = 1 ] || fail "device_status reported more than once"
for id in gamma twin long; do
  [ "$(count_lines a "^new_device \{\"id\": \"id-$id\"")" = 1 ] || fail "id-$id announced more than once"
done
[ "$(count_lines a '^new_device ')" = 3 ] || fail "unexpected announcements"
[ "$(count_lines a 'mDNS discovery unavailable')" = 0 ] || fail "mDNS failed on A"
echo "PASS"
