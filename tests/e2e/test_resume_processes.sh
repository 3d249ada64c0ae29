#!/bin/bash
# Sends that outlive their receiver or sender: `lumvex-peer send` sends a file to a
# `lumvex-peer serve` that is killed outright (SIGKILL) or stopped (SIGSTOP) part-way, longer
# than the stall limit; the sender's own retry goes on from what the receiver kept. A sender
# killed outright and started again goes on too. Each time the file arrives whole, and the
# receiver writes only the rest. Loopback only.
#   test_resume_processes.sh PATH-TO-lumvex-peer
set -uo pipefail
PEER=$1
WORK=$(mktemp -d /tmp/lumvex-resume.XXXXXX)
# shellcheck source=peer_processes_lib.sh
source "$(dirname "$0")/peer_processes_lib.sh"

PORT=$(free_port)
RECV=$WORK/recv
SEND=$WORK/send
mkdir -p "$RECV/.config/lumvex" "$SEND/.config/lumvex" "$RECV/dl"
printf '{"device_name": "Desk", "port": %d, "downloads_dir": "%s", "auto_accept": true}' \
  "$PORT" "$RECV/dl" >"$RECV/.config/lumvex/config.json"
SIZE=$((512 << 20))
head -c $SIZE /dev/urandom >"$SEND/big.bin"

receiver=
start_receiver() {
  HOME=$RECV "$PEER" --stall 2 serve --auto-accept >"$WORK/$1.log" 2>&1 &
  receiver=$!
  pids+=("$receiver")
  for _ in $(seq 200); do grep -q 'Transfer server listening' "$WORK/$1.log" && return; sleep 0.05; done
  fail "the receiver did not listen"
}
partial_size() { find "$RECV/dl" -name '.*.lumvex-part' -printf '%s\n' 2>/dev/null | sort -n | tail -1; }
wait_partial_at() {
  for _ in $(seq 3000); do
    local s
    s=$(partial_size)
    [ -n "$s" ] && [ "$s" -ge "$1" ] && return
    sleep 0.005
  done
  fail "the data never reached $1 bytes"
}
written() { awk '/^wchar/ {print $2}' "/proc/$receiver/io"; }
send() {
  HOME=$SEND "$PEER" --stall 2 send 127.0.0.1 "$PORT" "$SEND/big.bin" >"$WORK/$1.log" 2>&1 &
  sender=$!
  pids+=("$sender")
}
finished_whole() {
  wait "$sender"
  local status=$?
  [ $status -eq 0 ] || fail "$1: the send ended with $status"
  cmp -s "$SEND/big.bin" "$RECV/dl/big.bin" || fail "$1: the received file differs"
  [ -z "${2:-}" ] || grep -q "retrying in" "$WORK/$2.log" || fail "$1: the sender did not say it retries"
  [ -z "$(partial_size)" ] || fail "$1: a partial file is left"
}

# The receiver killed outright a quarter of the way in, and started again.
start_receiver killed
send send-killed
wait_partial_at $((SIZE / 4))
kill -9 "$receiver"
wait "$receiver" 2>/dev/null
kept=$(partial_size)
[ -n "$kept" ] || fail "SIGKILL: nothing was kept"
ls "$RECV/.config/lumvex/resume/received/"*.json >/dev/null 2>&1 || fail "SIGKILL: no record was kept"
start_receiver restarted
finished_whole SIGKILL send-killed
w=$(written)
[ "$w" -lt $((SIZE - kept + SIZE / 10)) ] ||
  fail "SIGKILL: the restarted receiver wrote $w bytes, kept $kept: it started again"
echo "ok: SIGKILL at $kept of $SIZE bytes; the retry wrote $w bytes"
rm -f "$RECV/dl/big.bin"

# The receiver stopped longer than the stall limit, then continued.
send send-stopped
wait_partial_at $((SIZE / 4))
kill -STOP "$receiver"
kept=$(partial_size)
sleep 4
before=$(written)
kill -CONT "$receiver"
finished_whole SIGSTOP send-stopped
w=$(($(written) - before))
[ "$w" -lt $((SIZE - kept + SIZE / 10)) ] ||
  fail "SIGSTOP: the receiver wrote $w bytes after it continued, kept $kept: it started again"
echo "ok: SIGSTOP at $kept of $SIZE bytes; the retry wrote $w bytes"
rm -f "$RECV/dl/big.bin"

# The sender killed outright, and the same send started again.
send send-cut
wait_partial_at $((SIZE / 4))
kill -9 "$sender"
wait "$sender" 2>/dev/null
for _ in $(seq 100); do grep -q "Error handling client" "$WORK/restarted.log" && break; sleep 0.05; done
kept=$(partial_size)
[ -n "$kept" ] || fail "sender killed: nothing was kept"
before=$(written)
send send-again
finished_whole "sender killed"
w=$(($(written) - before))
[ "$w" -lt $((SIZE - kept + SIZE / 10)) ] ||
  fail "sender killed: the receiver wrote $w bytes for the second send, kept $kept: it started again"
echo "ok: sender killed at $kept of $SIZE bytes; the second send wrote $w bytes"
