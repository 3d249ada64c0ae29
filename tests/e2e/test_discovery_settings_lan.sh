#!/bin/bash
# Settings put to work while running, between two test hosts with real avahi-daemons: the
# device on host B changes its name and port as the Settings window saves them; host A,
# which has it enrolled, follows the new port from the advertisement alone. A port that
# another program holds is refused, and the device stays where it was.
. "$(dirname "$0")/discovery_lib.sh"

B_IP=${LUMVEX_NETNS_NET:-10.77.0}.2
make_home a id-a Alpha 5000 \
  '[{"id": "id-beta", "name": "Beta (enrolled)", "host": "'"$B_IP"'", "port": 5001, "last_seen": null, "is_online": false}]'
make_home beta id-beta Beta 5001

start_peer a a
wait_line a '^discovery started$'
start_peer beta b
wait_line beta '^discovery started$'
wait_line a '^device_status id-beta true$'

registry_port() {
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[0]["port"])' \
    "$WORK/home-a/.config/lumvex/devices.json"
}
# apply NAME PORT: what Save in the Settings window of B does.
apply() {
  printf '{"device_name": "%s", "port": %s}' "$1" "$2" >"$WORK/home-beta/.config/lumvex/apply.json"
  local before
  before=$(count_lines beta '^settings ')
  kill -HUP "${PEER_PIDS[beta]}"
  local deadline=$((SECONDS + 10))
  until [ "$(count_lines beta '^settings ')" -gt "$before" ]; do
    [ $SECONDS -lt $deadline ] || fail "beta did not answer the settings"
    sleep 0.1
  done
}
pings() { hexec a "$PEER" ping "$B_IP" "$1" >/dev/null 2>&1; }
tcp_open() {
  hexec a python3 -c 'import socket, sys; socket.create_connection((sys.argv[1], int(sys.argv[2])), 2)' \
    "$B_IP" "$1" 2>/dev/null
}

# A new name and port: advertised anew, listened on at once, the old port closed.
apply "Beta Renamed" 5011
[ "$(tail -n1 "$WORK/beta.out" | grep -c '^settings applied$')" = 1 ] || fail "settings not applied"
CODE=$(pairing_code "id-beta:$B_IP:5011")
wait_browse a '
  any(r["name"] == "Beta Renamed" and r["port"] == 5011 and r["txt"]["device_name"] == "Beta Renamed"
      and r["txt"]["pairing_code"] == "'"$CODE"'" for r in records)
  and not any(r["name"] == "Beta" for r in records)' 20
pings 5011 || fail "the new port does not answer"
! pings 5001 || fail "the old port still answers"

# A follows the port from the advertisement; the name stays the one its user gave.
deadline=$((SECONDS + 20))
until [ "$(registry_port)" = 5011 ]; do
  [ $SECONDS -lt $deadline ] || fail "A's registry kept port $(registry_port)"
  sleep 0.2
done
python3 - "$WORK/home-a/.config/lumvex/devices.json" <<'PY' || fail "registry of A after the move"
import json, sys
(d,) = json.load(open(sys.argv[1]))
assert (d["name"], d["port"], d["is_online"]) == ("Beta (enrolled)", 5011, True), d
PY

# A port another program holds on B: refused with the reason, nothing moves.
hexec b python3 -c '
import socket, time
s = socket.socket(); s.bind(("0.0.0.0", 5020)); s.listen(); time.sleep(600)' &
PEER_PIDS[squatter]=$!
deadline=$((SECONDS + 10))
until tcp_open 5020; do
  [ $SECONDS -lt $deadline ] || fail "the squatter never listened"
  sleep 0.1
done
apply "Beta Renamed" 5020
tail -n1 "$WORK/beta.out" | grep -q '^settings port refused: .*in use' || fail "a taken port was not refused"
pings 5011 || fail "the port in use stopped answering after a refused move"
python3 -c 'import json,sys; sys.exit(json.load(open(sys.argv[1]))["port"] != 5011)' \
  "$WORK/home-beta/.config/lumvex/config.json" || fail "B's settings lost the port in use"
sleep 2
wait_browse a 'any(r["name"] == "Beta Renamed" and r["port"] == 5011 for r in records)'
[ "$(registry_port)" = 5011 ] || fail "A moved to a port B never listened on"
[ "$(count_lines a 'mDNS discovery unavailable')$(count_lines beta 'mDNS discovery unavailable')" = 00 ] ||
  fail "mDNS failed"
echo "PASS"
