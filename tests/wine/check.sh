#!/usr/bin/env bash
# Builds the Windows platform layer with mingw-w64 into wine_check.exe and runs it under Wine (wine64),
# in a Wine prefix of its own that is removed afterwards. Skips with a message where Wine cannot start.
set -euo pipefail
cd "$(dirname "$0")/../.."

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
# Skipped with a message where Wine is missing or cannot start, unless LOOMLINK_REQUIRE_WINE is set (CI).
skip() { echo "wine-check skipped: $*"; [ -z "${LOOMLINK_REQUIRE_WINE:-}" ] || exit 1; exit 0; }
if [ ! -x "$wine" ]; then skip "wine64 is not installed"; fi

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all
cleanup() { "$wineserver" -k >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT

# fmt and Boost are header-only here; only their folders are added, not the host's other headers.
mkdir -p "$work/include"
ln -s /usr/include/fmt "$work/include/fmt"
ln -s /usr/include/boost "$work/include/boost"
x86_64-w64-mingw32-g++ -std=c++20 -O1 -Isrc -isystem "$work/include" -DFMT_HEADER_ONLY -static \
  -o "$work/wine_check.exe" tests/wine/wine_check.cpp src/platform/os_windows.cpp src/platform/install_windows.cpp \
  src/platform/install_steps.cpp src/sys/sysproxy.cpp -lws2_32 -liphlpapi -lbcrypt -lcrypt32

if ! timeout 180 "$wine" wineboot --init >"$work/boot.log" 2>&1 || ! timeout 60 "$wine" cmd /c ver >/dev/null 2>&1; then
  tail -n 3 "$work/boot.log"
  skip "Wine cannot start here"
fi
timeout 300 "$wine" "$work/wine_check.exe"
