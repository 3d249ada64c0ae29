#!/usr/bin/env bash
# The Windows-only code, built with mingw-w64 and run under Wine in a throwaway prefix:
# the Explorer entry's registry code (install, reinstall from another copy, the per-user
# fallback, removal and the installed test, against a real registry implementation), and
# the rules that keep an offered name inside the downloads folder.
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)

cxx=$(command -v x86_64-w64-mingw32-g++-posix || true)
[ -n "$cxx" ] || { echo "SKIP: x86_64-w64-mingw32-g++-posix not installed (g++-mingw-w64-x86-64-posix)"; exit 77; }
wine=$(command -v wine64 || true)
[ -n "$wine" ] || [ ! -x /usr/lib/wine/wine64 ] || wine=/usr/lib/wine/wine64
[ -n "$wine" ] || { echo "SKIP: wine64 not installed"; exit 77; }
wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || wineserver=/usr/lib/wine/wineserver

work=$(mktemp -d /tmp/lumvex-wine.XXXXXX)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  "$wineserver" -k >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

"$cxx" -std=c++20 -O1 -static -Wall -Wextra -Werror -I"$here/src" \
  "$here/src/core/platform/shell_integration.cpp" "$here/tests/wine/shell_integration_check.cpp" \
  -o "$work/check.exe" || { echo "FAIL: cross-compiling the registry code"; exit 1; }

# Two copies in folders whose names hold spaces: the command value must quote the whole path.
mkdir -p "$work/first copy" "$work/Program Files/second copy"
cp "$work/check.exe" "$work/first copy/lumvex.exe"
cp "$work/check.exe" "$work/Program Files/second copy/lumvex.exe"

"$wine" wineboot -i >/dev/null 2>&1
first=$("$wine" "$work/first copy/lumvex.exe" install 2>/dev/null | tr -d '\r')
case "$first" in
  '"'*'first copy\lumvex.exe" --send "%1"') echo "first copy installed: $first" ;;
  *) echo "FAIL: first install printed: '$first'"; exit 1 ;;
esac
"$wine" "$work/Program Files/second copy/lumvex.exe" suite "$first" 2>/dev/null | tr -d '\r'
registry_status=${PIPESTATUS[0]}

"$cxx" -std=c++20 -O1 -static -Wall -Wextra -Werror -I"$here/src" \
  "$here/src/core/support/file_names.cpp" "$here/tests/wine/file_names_check.cpp" \
  -o "$work/names.exe" || { echo "FAIL: cross-compiling the name rules"; exit 1; }
mkdir -p "$work/area/downloads"
"$wine" "$work/names.exe" "$work/area/downloads" 2>/dev/null | tr -d '\r'
names_status=${PIPESTATUS[0]}
[ "$registry_status" -eq 0 ] && [ "$names_status" -eq 0 ]
