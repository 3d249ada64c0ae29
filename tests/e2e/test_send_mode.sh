#!/bin/bash
# The send mode as a person uses it: `lumvex --send FILE` on test host A, driven on a
# virtual display with xdotool (Return on "Send", Return on the success box), against
# `lumvex` in tray mode with auto-accept on host B. Also: a missing path ends at once.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
HOSTS_SH="$HERE/netns_hosts.sh"
BUILD=${LUMVEX_BUILD_DIR:-$HERE/../../build}
LUMVEX=$BUILD/lumvex

if [ "${1:-}" != inner ]; then
  bash "$HOSTS_SH" check || exit $?
  for tool in xvfb-run xdotool; do
    command -v $tool >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
  done
  [ -x "$LUMVEX" ] || { echo "skipped: $LUMVEX not built"; exit 77; }
  out=$("$LUMVEX" --send /no/such/file.bin 2>&1)
  status=$?
  case "$out" in *"not available in this build"*) echo "skipped: $out"; exit 77 ;; esac
  if [ "$out" != "File not found: /no/such/file.bin" ] || [ $status -ne 1 ]; then
    echo "FAIL: a missing path gave status $status and: $out"
    exit 1
  fi
  echo "ok: a missing path prints 'File not found: ...' and ends with 1"
  exec bash "$HOSTS_SH" with -- bash "$0" inner
fi

WORK=$(mktemp -d /tmp/lumvex-send-e2e.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$WORK"/*.log; do echo "--- $f"; cat "$f"; done; exit 1; }
on() { bash "$HOSTS_SH" exec "$@"; }

HOME_A=$(bash "$HOSTS_SH" home a)
HOME_B=$(bash "$HOSTS_SH" home b)
mkdir -p "$HOME_A/.config/lumvex" "$HOME_B/.config/lumvex"
printf '{"device_name": "Host B", "port": 52637, "downloads_dir": "%s", "auto_accept": true}' \
  "$HOME_B/incoming" >"$HOME_B/.config/lumvex/config.json"
printf '[{"id": "id-b", "name": "Host B", "host": "10.77.0.2", "port": 52637, "last_seen": null, "is_online": true}]' \
  >"$HOME_A/.config/lumvex/devices.json"
FILE="$HOME_A/holiday photos.bin"
head -c 3000000 /dev/urandom >"$FILE"

# B: the tray mode (no tray on the offscreen platform; its server runs all the same).
on b env QT_QPA_PLATFORM=offscreen "$LUMVEX" >"$WORK/b.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q 'Transfer server listening' "$WORK/b.log" && break; sleep 0.1; done
grep -q 'Transfer server listening' "$WORK/b.log" || fail "the tray on B did not listen"

# A: the send mode on its own virtual display, in A's network namespace.
cat >"$WORK/drive.sh" <<'DRIVE'
#!/bin/bash
# Runs on the virtual display: starts the send mode, presses Return where a person would.
. "$4"
"$1" --send "$2" >"$3/a.log" 2>&1 &
app=$!
w=$(wait_window "Send with lumvex") || { echo "no send dialog"; kill $app; exit 2; }
xdotool windowfocus --sync "$w" key Return
b=$(wait_window "Success") || { echo "no success box"; kill $app; exit 2; }
xdotool windowfocus --sync "$b" key Return
wait $app
DRIVE
on a xvfb-run -a -s "-screen 0 1024x768x24" bash "$WORK/drive.sh" "$LUMVEX" "$FILE" "$WORK" "$HERE/x11_lib.sh" \
  >"$WORK/drive.log" 2>&1
status=$?
[ $status -eq 0 ] || fail "lumvex --send ended with $status"
echo "ok: lumvex --send ended with 0 after the success box"
cmp -s "$FILE" "$HOME_B/incoming/holiday photos.bin" || fail "the file did not land on B whole"
echo "ok: the file landed on B: $(stat -c %s "$HOME_B/incoming/holiday photos.bin") bytes"
