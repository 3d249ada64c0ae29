#!/bin/bash
# Two private test hosts for mDNS tests: each a network namespace joined to the other by
# one veth pair, with a private /run (mount namespace), its own D-Bus system bus, its
# own avahi-daemon and its own HOME. Nothing runs in the machine's own network
# namespace, and a daemon refuses to start there.
#
#   netns_hosts.sh up                 build hosts a (10.77.0.1) and b (10.77.0.2)
#   netns_hosts.sh down               stop the daemons (by recorded pid), remove all
#   netns_hosts.sh exec HOST CMD...   run CMD in HOST: its netns, its bus, its HOME
#   netns_hosts.sh home HOST          print HOST's HOME folder
#   netns_hosts.sh stop-avahi HOST | start-avahi HOST
#   netns_hosts.sh with -- CMD...     up, run CMD (in the machine's namespace: put
#                                     "netns_hosts.sh exec" in front of each client), down
#                                     also on failure or signal; exits with CMD's status
#   netns_hosts.sh check              exit 77 with a reason when hosts cannot be built
#
# Env: LUMVEX_NETNS_PREFIX (netns names, default lumvex-e2e), LUMVEX_NETNS_STATE (state
# folder), LUMVEX_NETNS_NET (first three octets, default 10.77.0).
# A run that died half-way leaves state behind; the next `up` removes it first, so the
# harness can run any number of times in a row.
set -euo pipefail

PREFIX=${LUMVEX_NETNS_PREFIX:-lumvex-e2e}
STATE=${LUMVEX_NETNS_STATE:-/tmp/$PREFIX}
NET=${LUMVEX_NETNS_NET:-10.77.0}
ROOT_NETNS=$(readlink /proc/self/ns/net)
HOSTS=(a b)
SELF=$(readlink -f "$0")

ns() { echo "$PREFIX-$1"; }
addr() { [ "$1" = a ] && echo "$NET.1" || echo "$NET.2"; }
die() {
  echo "netns_hosts: $*" >&2
  exit 1
}
bus_addr() { echo "unix:path=$STATE/$1/run/dbus/system_bus_socket"; }

check() {
  local tool
  [ "$(id -u)" = 0 ] || { echo "skipped: needs root for network namespaces"; exit 77; }
  for tool in ip unshare nsenter dbus-daemon dbus-send avahi-daemon avahi-browse python3; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
  done
  local probe="$PREFIX-probe$$"
  if ! ip netns add "$probe" 2>/dev/null; then
    echo "skipped: network namespaces are not available here"
    exit 77
  fi
  ip netns del "$probe"
}

write_dbus_conf() {
  # Test-only bus: permissive, and no service activation, so an absent avahi-daemon is
  # reported as absent instead of being started.
  cat >"$STATE/dbus.conf" <<'EOF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
}

write_avahi_conf() { # host
  # A host name of its own: all namespaces share the machine's name, and two daemons
  # with one name would fight over it.
  cat >"$STATE/$1/avahi-daemon.conf" <<EOF
[server]
host-name=$PREFIX-$1
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=veth0
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=no
publish-a-on-ipv6=no
[reflector]
enable-reflector=no
[rlimits]
EOF
}

start_avahi() { # host: joins the host's network and mount namespace (its /run)
  local hd=$STATE/$1
  nsenter --target "$(cat "$hd/dbus.pid")" --net --mount -- /bin/sh -c '
      [ "$(readlink /proc/self/ns/net)" != "$1" ] || { echo "refusing: machine namespace" >&2; exit 1; }
      exec avahi-daemon -f "$2" --no-drop-root --no-chroot --no-rlimits --no-proc-title' \
    sh "$ROOT_NETNS" "$hd/avahi-daemon.conf" </dev/null >>"$hd/avahi.log" 2>&1 &
  echo $! >"$hd/avahi.pid"
}

wait_avahi() { # host: until the daemon reports AVAHI_SERVER_RUNNING (2)
  local hd=$STATE/$1 i
  for i in $(seq 200); do
    if DBUS_SYSTEM_BUS_ADDRESS=$(bus_addr "$1") dbus-send --system --print-reply \
      --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState 2>/dev/null |
      grep -q 'int32 2'; then
      return 0
    fi
    kill -0 "$(cat "$hd/avahi.pid")" 2>/dev/null || die "avahi-daemon of $1 exited: $(cat "$hd/avahi.log")"
    sleep 0.05
  done
  die "avahi-daemon of $1 not running after 10 s: $(cat "$hd/avahi.log")"
}

start_host() { # host
  local h=$1 n hd i
  n=$(ns "$h")
  hd=$STATE/$h
  mkdir -p "$hd/run" "$hd/home"
  # The mount namespace is made inside the netns; its first process is the bus. /run is
  # bound from $hd/run, so the bus socket is also reachable from here.
  ip netns exec "$n" unshare --mount --propagation private -- /bin/sh -c '
      [ "$(readlink /proc/self/ns/net)" != "$1" ] || { echo "refusing: machine namespace" >&2; exit 1; }
      mount --bind "$2/run" /run && mkdir -p /run/dbus /run/avahi-daemon || exit 1
      exec dbus-daemon --config-file="$3" --nofork --nopidfile' \
    sh "$ROOT_NETNS" "$hd" "$STATE/dbus.conf" </dev/null >"$hd/dbus.log" 2>&1 &
  echo $! >"$hd/dbus.pid"
  for i in $(seq 150); do
    [ -S "$hd/run/dbus/system_bus_socket" ] && break
    sleep 0.02
  done
  [ -S "$hd/run/dbus/system_bus_socket" ] || die "dbus-daemon of $h did not start: $(cat "$hd/dbus.log")"
  start_avahi "$h"
}

up() {
  [ "$(id -u)" = 0 ] || die "needs root"
  down
  mkdir -p "$STATE"
  write_dbus_conf
  ip netns add "$(ns a)"
  ip netns add "$(ns b)"
  ip link add veth0 netns "$(ns a)" type veth peer name veth0 netns "$(ns b)"
  local h n
  for h in "${HOSTS[@]}"; do
    n=$(ns "$h")
    mkdir -p "$STATE/$h"
    ip -n "$n" link set lo up
    ip -n "$n" addr add "$(addr "$h")/24" dev veth0
    ip -n "$n" link set veth0 up
    # A default route over the veth, so the local-address probe finds the veth address.
    ip -n "$n" route add default dev veth0
    write_avahi_conf "$h"
  done
  touch "$STATE/up"
  for h in "${HOSTS[@]}"; do start_host "$h"; done
  for h in "${HOSTS[@]}"; do wait_avahi "$h"; done
}

stop_pid() { # pidfile program: TERM, then KILL after 5 s; a zombie counts as gone
  [ -f "$1" ] || return 0
  local p i
  p=$(cat "$1")
  # A pid left by an earlier run may belong to someone else by now.
  { tr '\0' ' ' <"/proc/$p/cmdline"; } 2>/dev/null | grep -q "$2" || return 0
  kill -TERM "$p" 2>/dev/null || return 0
  for i in $(seq 100); do
    [ -d "/proc/$p" ] && [ "$(awk '{print $3}' "/proc/$p/stat" 2>/dev/null)" != Z ] || return 0
    sleep 0.05
  done
  kill -KILL "$p" 2>/dev/null || true
}

down() {
  local h
  for h in "${HOSTS[@]}"; do
    stop_pid "$STATE/$h/avahi.pid" avahi-daemon
    stop_pid "$STATE/$h/dbus.pid" dbus-daemon
  done
  for h in "${HOSTS[@]}"; do
    if ip netns list | grep -qw "$(ns "$h")"; then
      # Whatever a test left running inside our hosts goes with them.
      local p
      for p in $(ip netns pids "$(ns "$h")"); do kill -KILL "$p" 2>/dev/null || true; done
      ip netns del "$(ns "$h")"
    fi
  done
  rm -rf "$STATE"
}

host_exec() { # host cmd...
  local h=$1
  shift
  [ -S "$STATE/$h/run/dbus/system_bus_socket" ] || die "host $h is not up"
  exec ip netns exec "$(ns "$h")" env DBUS_SYSTEM_BUS_ADDRESS="$(bus_addr "$h")" \
    HOME="$STATE/$h/home" "$@"
}

cmd=${1:-}
shift || true
case $cmd in
  check) check ;;
  up) up ;;
  down) down ;;
  exec) host_exec "$@" ;;
  home) echo "$STATE/$1/home" ;;
  stop-avahi)
    stop_pid "$STATE/$1/avahi.pid" avahi-daemon
    rm -f "$STATE/$1/run/avahi-daemon/pid"
    ;;
  start-avahi)
    start_avahi "$1"
    wait_avahi "$1"
    ;;
  with)
    [ "${1:-}" = -- ] && shift
    trap 'down' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    up
    # CMD runs in the background so that a signal to us is handled at once (bash defers
    # traps while a foreground child runs); it is passed on to CMD.
    set +e
    "$@" &
    cmdpid=$!
    trap 'kill -TERM $cmdpid 2>/dev/null; exit 143' TERM
    trap 'kill -TERM $cmdpid 2>/dev/null; exit 130' INT
    wait $cmdpid
    rc=$?
    set -e
    exit $rc
    ;;
  *)
    echo "usage: $0 check | up | down | exec HOST CMD... | home HOST | stop-avahi HOST | start-avahi HOST | with -- CMD..." >&2
    exit 2
    ;;
esac
