#!/bin/bash
# Two hosts on different subnets, joined by a router namespace that forwards between them:
# no mDNS daemon anywhere, and none could be heard across the router. B enrols A from A's
# pairing link; a ping and a send then go through, held to the certificate the link names.
# A link with another certificate in it gets nothing through.
set -euo pipefail

E2E_DIR=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR=${LUMVEX_BUILD_DIR:-$E2E_DIR/../../build}
PEER=$BUILD_DIR/tests/lumvex-peer
bash "$E2E_DIR/netns_hosts.sh" check
[ -x "$PEER" ] || { echo "skipped: $PEER is not built"; exit 77; }

PREFIX=${LUMVEX_NETNS_PREFIX:-lumvex-e2e}-route
ns() { echo "$PREFIX-$1"; }
WORK=$(mktemp -d /tmp/lumvex-e2e-route.XXXXXX)
A_PID=

teardown() {
  local h p
  for h in a r b; do
    ip netns list | grep -qw "$(ns "$h")" || continue
    for p in $(ip netns pids "$(ns "$h")"); do kill -KILL "$p" 2>/dev/null || true; done
    ip netns del "$(ns "$h")"
  done
}
cleanup() {
  [ -z "$A_PID" ] || kill -TERM "$A_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  teardown
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "FAIL: $*" >&2
  local f
  for f in "$WORK"/*.out; do
    [ -f "$f" ] && { echo "--- $(basename "$f")" >&2; cat "$f" >&2; }
  done
  exit 1
}

# a 10.78.1.1/24 -- router 10.78.1.254 | 10.78.2.254 -- b 10.78.2.1/24
teardown  # what a run that died half-way left
for h in a r b; do
  ip netns add "$(ns "$h")"
  ip -n "$(ns "$h")" link set lo up
done
ip link add veth0 netns "$(ns a)" type veth peer name veth-a netns "$(ns r)"
ip link add veth0 netns "$(ns b)" type veth peer name veth-b netns "$(ns r)"
ip -n "$(ns a)" addr add 10.78.1.1/24 dev veth0
ip -n "$(ns b)" addr add 10.78.2.1/24 dev veth0
ip -n "$(ns r)" addr add 10.78.1.254/24 dev veth-a
ip -n "$(ns r)" addr add 10.78.2.254/24 dev veth-b
for link in "a veth0" "b veth0" "r veth-a" "r veth-b"; do
  set -- $link
  ip -n "$(ns "$1")" link set "$2" up
done
ip -n "$(ns a)" route add default via 10.78.1.254
ip -n "$(ns b)" route add default via 10.78.2.254
# Forwarding in the router's namespace only; the machine's own setting stays as it is.
ip netns exec "$(ns r)" sysctl -qw net.ipv4.ip_forward=1

# on HOST HOME CMD...: runs the peer in HOST's namespace with its own HOME.
on() {
  local host=$1 home=$WORK/home-$2
  shift 2
  ip netns exec "$(ns "$host")" env HOME="$home" "$PEER" "$@"
}
make_home() { # name id device_name
  mkdir -p "$WORK/home-$1/.config/lumvex"
  printf '{"device_id": "%s", "device_name": "%s", "port": 5000}' "$2" "$3" \
    >"$WORK/home-$1/.config/lumvex/config.json"
}
A_ID=00000000-0000-4000-8000-00000000000a
make_home a "$A_ID" "Alpha Desk"
make_home b 00000000-0000-4000-8000-00000000000b Beta
make_home c 00000000-0000-4000-8000-00000000000c Gamma

on a a serve --auto-accept >"$WORK/a.out" 2>&1 &
A_PID=$!
deadline=$((SECONDS + 10))
until grep -q "^Transfer server listening on " "$WORK/a.out"; do
  [ $SECONDS -lt $deadline ] || fail "A does not listen"
  sleep 0.1
done

LINK=$(on a a link 10.78.1.1)
case $LINK in
  "lumvex://pair?host=10.78.1.1&port=5000&id=$A_ID&fp="*"&name=Alpha%20Desk") ;;
  *) fail "unexpected link: $LINK" ;;
esac

# B enrols A from the link: the device as the link names it, its pin confirmed.
on b b enrol "$LINK" >"$WORK/enrol.out" 2>&1 || fail "enrol failed: $(cat "$WORK/enrol.out")"
python3 - "$WORK/home-b/.config/lumvex" "$A_ID" "$LINK" <<'PY' || fail "B's registry or pins"
import json, sys, urllib.parse
folder, a_id, link = sys.argv[1:]
fp = urllib.parse.parse_qs(urllib.parse.urlsplit(link).query)["fp"][0]
devices = json.load(open(folder + "/devices.json"))
assert [(d["id"], d["name"], d["host"], d["port"]) for d in devices] == \
    [(a_id, "Alpha Desk", "10.78.1.1", 5000)], devices
assert fp in open(folder + "/trust.json").read(), "no pin"
PY

on b b ping-enrolled "$A_ID" >"$WORK/ping.out" 2>&1 || fail "ping failed: $(cat "$WORK/ping.out")"
head -c 300000 /dev/urandom >"$WORK/report.bin"
on b b --no-retry send-enrolled "$A_ID" "$WORK/report.bin" >"$WORK/send.out" 2>&1 ||
  fail "send failed: $(cat "$WORK/send.out")"
cmp "$WORK/report.bin" "$WORK/home-a/Downloads/lumvex/report.bin" || fail "received file differs"

# The same link with another certificate: whatever answers at A's address is not the device
# the link vouches for, and nothing goes to it.
OTHER=$(printf '%s' "$LINK" | sed -E 's/fp=[0-9a-f]{64}/fp='"$(printf 'a%.0s' $(seq 64))"'/')
on b c enrol "$OTHER" >/dev/null 2>&1 || fail "enrol of the other link failed"
if on b c ping-enrolled "$A_ID" >"$WORK/ping-other.out" 2>&1; then fail "ping to the wrong pin went through"; fi
grep -qi "identity" "$WORK/ping-other.out" || fail "no identity reason: $(cat "$WORK/ping-other.out")"
if on b c --no-retry send-enrolled "$A_ID" "$WORK/report.bin" >"$WORK/send-other.out" 2>&1; then
  fail "send to the wrong pin went through"
fi
[ ! -e "$WORK/home-a/Downloads/lumvex/report_1.bin" ] || fail "a second copy arrived"
echo "PASS"
