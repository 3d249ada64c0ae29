#!/bin/bash
# The real program in tray mode on host A (auto-accept on), a test peer with discovery on
# host B: A enrols B by itself, B sends A a file, and an interrupt ends A cleanly.
. "$(dirname "$0")/discovery_lib.sh"

LUMVEX=$BUILD_DIR/lumvex
[ -x "$LUMVEX" ] || { echo "skipped: $LUMVEX is not built"; exit 77; }

make_home a 00000000-0000-4000-8000-00000000000a Alpha 5000
python3 - "$WORK/home-a/.config/lumvex/config.json" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c["auto_accept"] = True
json.dump(c, open(sys.argv[1], "w"))
PY
make_home b 00000000-0000-4000-8000-00000000000b Beta 5001

bash "$HOSTS_SH" exec a env HOME="$WORK/home-a" QT_QPA_PLATFORM=offscreen "$LUMVEX" \
  >"$WORK/a.out" 2>"$WORK/a.err" &
A_PID=$!
PEER_PIDS[a]=$A_PID
wait_line a "^Transfer server listening on \('0.0.0.0', 5000\)$"
start_peer b b
wait_line b '^discovery started$'

# A enrols B from what it heard, without asking.
deadline=$((SECONDS + 15))
until python3 - "$WORK/home-a/.config/lumvex/devices.json" 2>/dev/null <<'PY'
import json, sys
devices = json.load(open(sys.argv[1]))
assert [(d["id"], d["name"], d["host"], d["port"], d["is_online"]) for d in devices] == \
    [("00000000-0000-4000-8000-00000000000b", "Beta", "10.77.0.2", 5001, True)], devices
PY
do
  [ $SECONDS -lt $deadline ] || fail "A did not enrol B: $(cat "$WORK/home-a/.config/lumvex/devices.json" 2>/dev/null)"
  sleep 0.2
done

# B sends a file; it lands in A's downloads folder under its own name, intact.
head -c 300000 /dev/urandom >"$WORK/report.bin"
hexec b env HOME="$WORK/home-b" "$PEER" send 10.77.0.1 5000 "$WORK/report.bin" >"$WORK/send.out" 2>&1 ||
  fail "send failed: $(cat "$WORK/send.out")"
cmp "$WORK/report.bin" "$WORK/home-a/Downloads/lumvex/report.bin" || fail "received file differs"

# An interrupt: "Shutting down..." and status 0 within a second.
kill -INT "$A_PID"
start=$(date +%s%N)
status=0
wait "$A_PID" || status=$?
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
unset "PEER_PIDS[a]"
[ "$status" = 0 ] || fail "A exited with $status"
[ "$elapsed_ms" -lt 1000 ] || fail "A took ${elapsed_ms} ms to end"
[ "$(tail -n 2 "$WORK/a.out")" = "$(printf '\nShutting down...')" ] || fail "no shutdown line"
echo "PASS"
