#!/bin/bash
# Both sides of one transfer as people see them: the real program in tray mode on test
# host B, its Transfers window opened by a second start, and `lumvex --send` on host A,
# each on a virtual display of its own. The link from A to B is slowed so the transfer
# lasts a few seconds; both screens are captured while it runs, and again on B when it
# ended. The file must then be whole on B, and only a hidden partial file while it ran.
# LUMVEX_E2E_SHOTS=FOLDER keeps the pictures (a.png, b.png, b-after.png).
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
HOSTS_SH="$HERE/netns_hosts.sh"
BUILD=${LUMVEX_BUILD_DIR:-$HERE/../../build}
LUMVEX=$BUILD/lumvex

if [ "${1:-}" != inner ]; then
  bash "$HOSTS_SH" check || exit $?
  for tool in xvfb-run xdotool import tc trayer xwininfo; do
    command -v $tool >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
  done
  [ -x "$LUMVEX" ] || { echo "skipped: $LUMVEX not built"; exit 77; }
  exec bash "$HOSTS_SH" with -- bash "$0" inner
fi

WORK=$(mktemp -d /tmp/lumvex-transfers-e2e.XXXXXX)
chmod 755 "$WORK"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$WORK"/*.log; do echo "--- $f"; cat "$f"; done; exit 1; }
on() { bash "$HOSTS_SH" exec "$@"; }
wait_file() {  # FILE SECONDS
  for _ in $(seq $(($2 * 10))); do [ -e "$1" ] && return 0; sleep 0.1; done
  return 1
}

HOME_A=$(bash "$HOSTS_SH" home a)
HOME_B=$(bash "$HOSTS_SH" home b)
mkdir -p "$HOME_A/.config/lumvex" "$HOME_B/.config/lumvex"
printf '{"device_name": "Host B", "port": 52637, "downloads_dir": "%s", "auto_accept": true}' \
  "$HOME_B/incoming" >"$HOME_B/.config/lumvex/config.json"
printf '{"device_name": "Host A"}' >"$HOME_A/.config/lumvex/config.json"
printf '[{"id": "id-b", "name": "Host B", "host": "10.77.0.2", "port": 52637, "last_seen": null, "is_online": true}]' \
  >"$HOME_A/.config/lumvex/devices.json"
FILE="$HOME_A/holiday.mp4"
head -c 48000000 /dev/urandom >"$FILE"
# 64 Mbit/s from A to B: about six seconds for the file.
ip netns exec lumvex-e2e-a tc qdisc add dev veth0 root tbf rate 64mbit burst 64kb latency 400ms ||
  fail "cannot slow the link"

# B: the tray, then a second start, which opens the Transfers window. It captures its
# screen when A says so, and once more after the transfer. Its desktop has a system tray
# (trayer): without one, a second start would bring up the window that stands in for it.
cat >"$WORK/b_screen.sh" <<'SCREEN'
#!/bin/bash
lumvex=$1 work=$2
trayer --edge top --align right --widthtype request --height 32 --transparent false \
  >"$work/trayer.log" 2>&1 &
tray=$!
for _ in $(seq 100); do
  xwininfo -root -tree | grep -q '"panel": ("panel" "trayer")' && break
  sleep 0.1
done
QT_QPA_PLATFORM=xcb "$lumvex" >"$work/b.log" 2>&1 &
app=$!
for _ in $(seq 100); do grep -q 'Transfer server listening' "$work/b.log" && break; sleep 0.1; done
QT_QPA_PLATFORM=xcb "$lumvex" >"$work/b-second.log" 2>&1
for _ in $(seq 100); do
  xdotool search --onlyvisible --name '^Transfers$' >/dev/null 2>&1 && break
  sleep 0.1
done
xdotool search --onlyvisible --name '^Transfers$' >/dev/null 2>&1 && touch "$work/b.ready"
for _ in $(seq 600); do [ -e "$work/shoot" ] && break; sleep 0.05; done
import -window root "$work/b.png"
touch "$work/b.shot"
for _ in $(seq 600); do [ -e "$work/done" ] && break; sleep 0.1; done
sleep 0.5
import -window root "$work/b-after.png"
touch "$work/b.finished"
kill -INT $app
wait $app
kill $tray
SCREEN
on b xvfb-run -a -s "-screen 0 900x520x24" bash "$WORK/b_screen.sh" "$LUMVEX" "$WORK" \
  >"$WORK/b-screen.log" 2>&1 &
pids+=($!)
wait_file "$WORK/b.ready" 20 || fail "B did not show its Transfers window"
grep -qx 'lumvex is already running' "$WORK/b-second.log" || fail "the second start on B did not say so"
echo "ok: a second start on B opened its Transfers window"

# A: the send mode. Send, capture the screen while the data moves, let B capture too.
cat >"$WORK/a_screen.sh" <<'SCREEN'
#!/bin/bash
lumvex=$1 file=$2 work=$3 incoming=$4
. "$5"
"$lumvex" --send "$file" >"$work/a.log" 2>&1 &
app=$!
w=$(wait_window "Send with lumvex") || { echo "no send dialog"; kill $app; exit 2; }
xdotool windowfocus --sync "$w" key Return
# Data moves once the partial file exists on B; a moment later both windows show it.
for _ in $(seq 300); do [ -e "$incoming/.holiday.mp4.lumvex-part" ] && break; sleep 0.05; done
sleep 1.5
import -window root "$work/a.png"
# Mid-transfer: only the hidden partial file exists on B.
ls -a "$incoming" >"$work/incoming-mid.txt" 2>&1
touch "$work/shoot"
for _ in $(seq 100); do [ -e "$work/b.shot" ] && break; sleep 0.05; done
b=$(wait_window "Success") || { echo "no success box"; kill $app; exit 2; }
xdotool windowfocus --sync "$b" key Return
wait $app
SCREEN
on a xvfb-run -a -s "-screen 0 640x360x24" bash "$WORK/a_screen.sh" "$LUMVEX" "$FILE" "$WORK" \
  "$HOME_B/incoming" "$HERE/x11_lib.sh" >"$WORK/a-screen.log" 2>&1
status=$?
touch "$WORK/done"
[ $status -eq 0 ] || fail "lumvex --send on A ended with $status"
grep -qx '.holiday.mp4.lumvex-part' "$WORK/incoming-mid.txt" ||
  fail "no partial file on B mid-transfer: $(cat "$WORK/incoming-mid.txt")"
grep -qx 'holiday.mp4' "$WORK/incoming-mid.txt" && fail "the final name existed before the file was whole"
echo "ok: mid-transfer, B held only the hidden partial file"
cmp -s "$FILE" "$HOME_B/incoming/holiday.mp4" || fail "the file did not land on B whole"
echo "ok: the file landed on B whole"
wait_file "$WORK/b.finished" 20 || fail "B took no picture after the transfer"
for shot in a.png b.png b-after.png; do
  [ -s "$WORK/$shot" ] || fail "no $shot"
done
if [ -n "${LUMVEX_E2E_SHOTS:-}" ]; then
  mkdir -p "$LUMVEX_E2E_SHOTS"
  cp "$WORK/a.png" "$WORK/b.png" "$WORK/b-after.png" "$LUMVEX_E2E_SHOTS/"
  echo "pictures in $LUMVEX_E2E_SHOTS"
fi
echo "PASS"
