#!/bin/bash
# The tray mode on a desktop without a system tray, as a person starts it: `lumvex` on a
# virtual display that no tray host serves (as on stock GNOME). Its window "lumvex" must
# show; the first start records that the tray hint was given, in the desktop side's
# settings and not in config.json; choosing a device opens that device's menu; a second
# start is answered by the running one, whose window stays up; a tray that appears later
# takes the icon while the window stays; an interrupt still ends it with 0. With
# LUMVEX_SCREENSHOT=file.png the window, a device's menu open, is saved there.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${LUMVEX_BUILD_DIR:-$HERE/../../build}
LUMVEX=$BUILD/lumvex

if [ "${1:-}" != inner ]; then
  for tool in xvfb-run xdotool import trayer xwininfo; do
    command -v $tool >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
  done
  [ -x "$LUMVEX" ] || { echo "skipped: $LUMVEX not built"; exit 77; }
  exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" inner
fi

WORK=$(mktemp -d /tmp/lumvex-notray-e2e.XXXXXX)
pid=
tray_pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  [ -n "$tray_pid" ] && kill "$tray_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$WORK"/*.log; do echo "--- $f"; cat "$f"; done; cat "$WORK/tree.log" 2>/dev/null; exit 1; }
. "$HERE/x11_lib.sh"

export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run XDG_CURRENT_DESKTOP=GNOME QT_QPA_PLATFORM=xcb
# A bus that cannot exist: nothing reaches the machine's mDNS responder, nothing multicasts.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/lumvex-test-bus
# Nor the desktop's notifications: without a tray they would go there.
unset DBUS_SESSION_BUS_ADDRESS
mkdir -p "$HOME/.config/lumvex" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
CONFIG='{"device_id": "00000000-0000-4000-8000-0000000000aa", "device_name": "Study PC", "port": 0}'
printf '%s' "$CONFIG" >"$HOME/.config/lumvex/config.json"
# Two devices that nothing answers for: the list shows them offline.
printf '%s' '[{"id": "id-laptop", "name": "Laptop", "host": "127.0.0.1", "port": 9, "last_seen": null, "is_online": false},
 {"id": "id-phone", "name": "Phone", "host": "127.0.0.1", "port": 9, "last_seen": null, "is_online": false}]' \
  >"$HOME/.config/lumvex/devices.json"

"$LUMVEX" >"$WORK/lumvex.log" 2>&1 &
pid=$!
w=$(wait_window lumvex) || fail "no window titled lumvex"
echo "ok: without a tray the window 'lumvex' shows"
for _ in $(seq 100); do grep -q 'Transfer server listening' "$WORK/lumvex.log" && break; sleep 0.1; done
grep -q 'Transfer server listening' "$WORK/lumvex.log" || fail "the server did not listen"

grep -q 'hint_shown=true' "$HOME/.config/lumvex/lumvex.conf" 2>/dev/null ||
  fail "the tray hint was not remembered in lumvex.conf"
grep -q 'no_tray\|hint' "$HOME/.config/lumvex/config.json" && fail "config.json holds the tray hint"
echo "ok: the tray hint is remembered in lumvex.conf, not in config.json"

# A device chosen in the list opens its menu: one more window shows. The list is where the
# keyboard starts, so the first device is a key away, wherever the layout put it.
eval "$(xdotool getwindowgeometry --shell "$w")"
before=$(xdotool search --onlyvisible --name '' | wc -l)
xdotool windowfocus --sync "$w" key Down Return
for _ in $(seq 40); do
  [ "$(xdotool search --onlyvisible --name '' | wc -l)" -gt "$before" ] && break
  sleep 0.05
done
[ "$(xdotool search --onlyvisible --name '' | wc -l)" -gt "$before" ] || fail "no menu for the device"
if [ -n "${LUMVEX_SCREENSHOT:-}" ]; then
  # The screen as it is, cut to the window (no window manager draws a frame here).
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$LUMVEX_SCREENSHOT" ||
    fail "no screenshot"
  echo "ok: screen saved to $LUMVEX_SCREENSHOT"
fi
xdotool key Escape
echo "ok: choosing a device in the list opens its menu"

out=$("$LUMVEX" 2>&1)
[ "$out" = "lumvex is already running" ] || fail "a second start said: $out"
sleep 0.5
xdotool search --onlyvisible --name '^lumvex$' | grep -qx "$w" || fail "the window went away"
echo "ok: a second start is answered by the running lumvex; its window is up"

# A tray that appears later takes the icon, and lumvex goes on with its window.
trayer --edge top --align right --widthtype request --height 32 --transparent false \
  >"$WORK/trayer.log" 2>&1 &
tray_pid=$!
docked=
for _ in $(seq 100); do
  # The icon's window, reparented into trayer's panel, shows under the panel in the tree.
  xwininfo -root -tree >"$WORK/tree.log"
  grep -A6 '"panel"' "$WORK/tree.log" | grep -q '"lumvex"' && { docked=1; break; }
  sleep 0.1
done
[ -n "$docked" ] || fail "the icon did not go into the tray that appeared"
sleep 0.5
kill -0 "$pid" 2>/dev/null || fail "lumvex ended when a tray appeared"
xdotool search --onlyvisible --name '^lumvex$' | grep -qx "$w" || fail "the window went away"
echo "ok: a tray that appears later takes the icon; the window stays"

kill -INT "$pid"
wait "$pid"
status=$?
pid=
[ $status -eq 0 ] || fail "an interrupt ended lumvex with $status"
echo "ok: an interrupt ends it with 0"
