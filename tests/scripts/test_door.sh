#!/usr/bin/env bash
# The desktop program sees the core only through core/api, and what it sees there is plain:
# the door's headers include each other and the standard library, nothing else.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
status=0
around=$(grep -rn '#include "core/' "$root/src/gui" "$root/src/main.cpp" | grep -v '#include "core/api/')
if [ -n "$around" ]; then
  echo "FAIL: the desktop program includes the core around its door:"
  echo "$around"
  status=1
fi
# Standard headers are <name> or <name/name> without a dot; anything else is a library's.
leaks=$(grep -n '#include' "$root"/src/core/api/*.h | grep -v -E '#include ("core/api/[a-z_]+\.h"|<[a-z_/]+>)$')
if [ -n "$leaks" ]; then
  echo "FAIL: the door's headers include more than each other and the standard library:"
  echo "$leaks"
  status=1
fi
[ "$status" -eq 0 ] && echo "the door holds: $(ls "$root"/src/core/api/*.h | wc -l) headers"
exit "$status"
