# Shared by the discovery tests: sourced, not run. Builds the two test hosts (skipping
# with exit 77 where that is impossible), starts and stops discovery peers on them, and
# tears everything down on exit.
set -euo pipefail

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
HOSTS_SH=$E2E_DIR/netns_hosts.sh
BUILD_DIR=${LUMVEX_BUILD_DIR:-$E2E_DIR/../../build}
# The program that runs discovery and prints its hook calls ("serve --discovery").
PEER=${LUMVEX_DISCOVERY_PEER:-$BUILD_DIR/tests/lumvex-discovery-probe}
bash "$HOSTS_SH" check
[ -x "$PEER" ] || { echo "skipped: $PEER is not built"; exit 77; }

WORK=$(mktemp -d /tmp/lumvex-e2e-work.XXXXXX)
declare -A PEER_PIDS=()

cleanup() {
  local name
  for name in "${!PEER_PIDS[@]}"; do kill -TERM "${PEER_PIDS[$name]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  bash "$HOSTS_SH" down
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
bash "$HOSTS_SH" up

fail() {
  echo "FAIL: $*" >&2
  local f
  for f in "$WORK"/*.out; do
    [ -f "$f" ] && { echo "--- $(basename "$f")" >&2; cat "$f" >&2; }
  done
  exit 1
}

hexec() { bash "$HOSTS_SH" exec "$@"; }

# make_home NAME ID DEVICE_NAME PORT [DEVICES_JSON]: a HOME with a config (and registry).
make_home() {
  local home=$WORK/home-$1
  mkdir -p "$home/.config/lumvex"
  python3 - "$home/.config/lumvex" "$2" "$3" "$4" "${5:-}" <<'PY'
import json, sys
folder, dev_id, name, port, devices = sys.argv[1:]
with open(folder + "/config.json", "w") as f:
    json.dump({"device_id": dev_id, "device_name": name, "port": int(port)}, f)
if devices:
    with open(folder + "/devices.json", "w") as f:
        f.write(devices)
PY
}

# start_peer NAME HOST [ARGS...]: runs discovery with HOME NAME on HOST; output in NAME.out.
start_peer() {
  local name=$1 host=$2
  shift 2
  # A plain command, not a function: $! is then the peer itself (the harness execs it).
  bash "$HOSTS_SH" exec "$host" env HOME="$WORK/home-$name" "$PEER" serve --discovery "$@" \
    >"$WORK/$name.out" 2>&1 &
  PEER_PIDS[$name]=$!
}

stop_peer() {
  local pid=${PEER_PIDS[$1]}
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset "PEER_PIDS[$1]"
}

out() { cat "$WORK/$1.out"; }

# wait_line NAME REGEX [SECONDS]: until NAME's output has a matching line.
wait_line() {
  local deadline=$((SECONDS + ${3:-10}))
  until grep -Eq -- "$2" "$WORK/$1.out" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "$1 printed no line matching: $2"
    sleep 0.1
  done
}

count_lines() { grep -Ec -- "$2" "$WORK/$1.out" || true; }

# The pairing code, computed independently of the code under test.
pairing_code() {
  python3 -c 'import hashlib,sys; h=hashlib.sha256(sys.argv[1].encode()).hexdigest()[:8].upper(); print(h[:4]+"-"+h[4:])' "$1"
}

# browse_json HOST: resolved _lumvex._tcp records as seen by avahi-browse (a client we
# did not write), one JSON object per line: name (unescaped), address, port, txt.
browse_json() {
  hexec "$1" avahi-browse -rpt _lumvex._tcp 2>/dev/null | python3 -c '
import json, re, sys
def unescape(s):
    raw = re.sub(rb"\\(\d{3})", lambda m: bytes([int(m.group(1))]), s.encode())
    return re.sub(rb"\\(.)", rb"\1", raw).decode("utf-8", "replace")
for line in sys.stdin:
    f = line.rstrip("\n").split(";")
    if f[0] != "=" or f[2] != "IPv4":
        continue
    txt = dict(t.split("=", 1) for t in re.findall(r"\"((?:[^\"\\]|\\.)*)\"", f[9]))
    txt = {k: unescape(v) for k, v in txt.items()}
    print(json.dumps({"name": unescape(f[3]), "address": f[7], "port": int(f[8]), "txt": txt}))
'
}

# wait_browse HOST PYTHON_CONDITION [SECONDS]: polls avahi-browse on HOST until the
# condition over `records` (list of browse_json objects) holds; leaves them in $WORK/browse.
wait_browse() {
  local deadline=$((SECONDS + ${3:-10}))
  while :; do
    browse_json "$1" >"$WORK/browse" || true
    if python3 -c '
import json, sys
records = [json.loads(l) for l in open(sys.argv[1])]
sys.exit(0 if ('"$2"') else 1)' "$WORK/browse"; then return 0; fi
    [ $SECONDS -lt $deadline ] || fail "avahi-browse on $1 never showed: $2 (last: $(cat "$WORK/browse"))"
    sleep 0.3
  done
}
