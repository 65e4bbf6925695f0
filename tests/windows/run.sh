#!/bin/sh
# Every check of the Windows build under wine, in one X session:
# the unit tests (ctest with wine as the emulator), the smoke test of the
# program and the installer test.
#
# tests/windows/run.sh <build folder>   (inside xvfb-run)
set -eu
build=$(readlink -f "$1")
here=$(dirname "$(readlink -f "$0")")
prefix=$(mktemp -d /tmp/orvanta-wine-tests-XXXXXX)
trap '/usr/lib/wine/wineserver64 -k 2>/dev/null || true; rm -rf "$prefix"' EXIT
# The prefix is made once before the tests run side by side.
WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
(cd "$build" && WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all ctest -j "$(nproc)" --output-on-failure --timeout 600)
"$here/smoke.sh" "$build/orvanta.exe"
"$here/installer.sh" "$build/orvanta-setup.exe"
