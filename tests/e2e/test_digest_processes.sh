#!/bin/bash
# Files between lumvex-peer processes of every kind, both ways: a lumvex device (XXH3-128
# between two of them), one that checks with SHA-256 only (--no-xxh3) and a device of the
# base protocol (--plain). Each pair sends a file, sends a folder, and downloads a file; each
# file must arrive whole, under its name, with no partial file left. Loopback only.
#   test_digest_processes.sh PATH-TO-lumvex-peer
set -uo pipefail
PEER=$1
WORK=$(mktemp -d /tmp/lumvex-digests.XXXXXX)
# shellcheck source=peer_processes_lib.sh
source "$(dirname "$0")/peer_processes_lib.sh"

# What each kind of device is told on its command line.
declare -A FLAGS=([lumvex]="" [sha-only]="--no-xxh3" [base]="--plain")

SRC=$WORK/src
mkdir -p "$SRC/Album/inner"
# Big enough to go through the pipelined stream, with an odd tail.
head -c $(((5 << 20) + 4321)) /dev/urandom >"$SRC/big.bin"
head -c 70000 /dev/urandom >"$SRC/Album/a.bin"
head -c 3 /dev/urandom >"$SRC/Album/inner/b.bin"

pairs=0
for from in lumvex sha-only base; do
  for to in lumvex sha-only base; do
    what="$from -> $to"
    RECV=$WORK/recv-$from-$to
    SEND=$WORK/send-$from-$to
    mkdir -p "$RECV/.config/lumvex" "$SEND/.config/lumvex" "$RECV/dl" "$SEND/dl"
    port=$(free_port)
    printf '{"device_name": "Desk", "port": %d, "downloads_dir": "%s"}' "$port" "$RECV/dl" \
      >"$RECV/.config/lumvex/config.json"
    printf '{"device_name": "Laptop", "downloads_dir": "%s"}' "$SEND/dl" \
      >"$SEND/.config/lumvex/config.json"
    cp "$SRC/big.bin" "$RECV/served.bin"
    # shellcheck disable=SC2086 # the flags are words
    HOME=$RECV "$PEER" ${FLAGS[$to]} serve --auto-accept --allow-browse >"$WORK/serve.log" 2>&1 &
    server=$!
    pids+=("$server")
    for _ in $(seq 200); do grep -q 'Transfer server listening' "$WORK/serve.log" && break; sleep 0.05; done
    grep -q 'Transfer server listening' "$WORK/serve.log" || fail "$what: the receiver did not listen"

    # shellcheck disable=SC2086
    HOME=$SEND "$PEER" ${FLAGS[$from]} --no-retry send 127.0.0.1 "$port" "$SRC/big.bin" \
      >"$WORK/send.log" 2>&1 || fail "$what: the file was not sent"
    cmp -s "$SRC/big.bin" "$RECV/dl/big.bin" || fail "$what: the sent file differs"
    # shellcheck disable=SC2086
    HOME=$SEND "$PEER" ${FLAGS[$from]} --no-retry send 127.0.0.1 "$port" "$SRC/Album" \
      >"$WORK/send-folder.log" 2>&1 || fail "$what: the folder was not sent"
    # A base-protocol device on either side takes the folder's files one by one, loose.
    for f in a.bin inner/b.bin; do
      got=$RECV/dl/Album/$f
      [ -f "$got" ] || got=$RECV/dl/$(basename "$f")
      cmp -s "$SRC/Album/$f" "$got" || fail "$what: $f of the folder differs or is missing"
    done
    # shellcheck disable=SC2086
    HOME=$SEND "$PEER" ${FLAGS[$from]} download 127.0.0.1 "$port" "$RECV/served.bin" \
      >"$WORK/download.log" 2>&1 || fail "$what: the download failed"
    cmp -s "$SRC/big.bin" "$SEND/dl/served.bin" || fail "$what: the downloaded file differs"
    leftover=$(find "$RECV/dl" "$SEND/dl" -name '*.lumvex-part')
    [ -z "$leftover" ] || fail "$what: partial files are left: $leftover"

    kill "$server"
    wait "$server" 2>/dev/null
    echo "ok: $what"
    pairs=$((pairs + 1))
  done
done
echo "$pairs pairs exchanged files both ways"
