#!/bin/bash
# For scripts that drive the real program on a virtual display (sourced there).

# Prints the id of the visible window titled exactly $1, waiting up to 10 s; fails if none.
wait_window() {
  local w
  for _ in $(seq 200); do
    w=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1)
    [ -n "$w" ] && { echo "$w"; return 0; }
    sleep 0.05
  done
  return 1
}
