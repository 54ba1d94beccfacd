#!/usr/bin/env bash
# Builds the Windows test programs (scripts/build-windows.sh) and runs each once under wine64, with a
# private wine prefix inside the build folder; the wine server is stopped afterwards.
# Runs the suites that build for Windows so far; the others still use Linux-only facilities.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${TALVEK_WINDOWS_BUILD_DIR:-build-windows}
suites=(pq_pq_reader_test pq_pq_damaged_test pq_pq_roundtrip_test)
jobs=${JOBS:-3}

TALVEK_WINDOWS_BUILD_DIR=$dir JOBS=$jobs bash scripts/build-windows.sh "${suites[@]}"

export WINEPREFIX=$PWD/$dir/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap '/usr/lib/wine/wineserver64 -k 2>/dev/null || true' EXIT
[ -f "$WINEPREFIX/system.reg" ] || /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
start=$(date +%s)
(cd "$dir" && ctest --output-on-failure -j "$jobs" -R "^($(IFS='|'; echo "${suites[*]}"))\$")
echo "Windows suites under wine: $(($(date +%s) - start)) s"
