#!/bin/bash
# Prints how long host A's discovery takes to announce a device that starts on host B,
# next to the time avahi-browse -rp on A takes to resolve the same record in the same
# run (the responder's own floor). Median over 5 runs; target: ratio <= 1.25, and never
# more than 2 s. Needs root (test hosts in network namespaces); LUMVEX_BUILD_DIR as for
# the tests.
. "$(dirname "$0")/../tests/e2e/discovery_lib.sh"

stamp() { python3 -u -c '
import sys, time
for line in sys.stdin:
    print(f"{time.time():.6f} {line}", end="", flush=True)'; }

RUNS=5
results=()
for i in $(seq $RUNS); do
  make_home "a$i" "id-a-$i" "Alpha $i" 5000
  make_home "b$i" "id-b-$i" "Beta $i" 5001
  bash "$HOSTS_SH" exec a env HOME="$WORK/home-a$i" "$PEER" serve --discovery > >(stamp >"$WORK/a$i.out") 2>&1 &
  PEER_PIDS[a$i]=$!
  bash "$HOSTS_SH" exec a avahi-browse -rp _lumvex._tcp > >(stamp >"$WORK/browse$i.out") 2>/dev/null &
  browse_pid=$!
  wait_line "a$i" ' discovery started$'
  sleep 0.5  # let both browsers settle before B appears
  t0=$(python3 -c 'import time; print(f"{time.time():.6f}")')
  bash "$HOSTS_SH" exec b env HOME="$WORK/home-b$i" "$PEER" serve --discovery >"$WORK/b$i.out" 2>&1 &
  PEER_PIDS[b$i]=$!
  wait_line "a$i" "new_device \{\"id\": \"id-b-$i\""
  deadline=$((SECONDS + 10))
  until grep -q "^[0-9.]* =;.*;Beta\\\\032$i;" "$WORK/browse$i.out"; do
    [ $SECONDS -lt $deadline ] || fail "avahi-browse never resolved Beta $i"
    sleep 0.05
  done
  t_ours=$(grep -m1 "new_device {\"id\": \"id-b-$i\"" "$WORK/a$i.out" | cut -d' ' -f1)
  t_browse=$(grep -m1 "^[0-9.]* =;.*;Beta\\\\032$i;" "$WORK/browse$i.out" | cut -d' ' -f1)
  results+=("$(python3 -c "import sys; t0,a,b=map(float,sys.argv[1:]); print(f'{a-t0:.3f} {b-t0:.3f}')" "$t0" "$t_ours" "$t_browse")")
  echo "run $i: discovery ${results[-1]% *} s, avahi-browse ${results[-1]#* } s"
  kill -TERM "$browse_pid" 2>/dev/null || true
  stop_peer "b$i"
  stop_peer "a$i"
  sleep 1.5  # let the goodbyes pass before the next run
done
printf '%s\n' "${results[@]}" | python3 -c '
import statistics, sys
rows = [tuple(map(float, l.split())) for l in sys.stdin]
ours = statistics.median(r[0] for r in rows)
floor = statistics.median(r[1] for r in rows)
print(f"discovery_latency: median {ours:.3f} s from start of B to on_new_device on A; "
      f"avahi-browse -rp {floor:.3f} s; ratio {ours / floor:.2f} (target <= 1.25, and <= 2 s)")'
