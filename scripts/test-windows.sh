#!/usr/bin/env bash
# Builds the Windows test programs (scripts/build-windows.sh) and runs each once under wine64, with a
# private wine prefix inside the build folder; the wine server is stopped afterwards.
# Arguments are ctest label expressions (default: the suites that build for Windows so far).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${TALVEK_WINDOWS_BUILD_DIR:-build-windows}
labels=${1:-'^(pq|logger|auth)$'}
jobs=${JOBS:-3}

TALVEK_WINDOWS_BUILD_DIR=$dir JOBS=$jobs bash scripts/build-windows.sh tests-windows

export WINEPREFIX=$PWD/$dir/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'wineserver -k 2>/dev/null || true' EXIT
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1 || true
start=$(date +%s)
(cd "$dir" && ctest --output-on-failure -j "$jobs" -L "$labels")
echo "Windows suites under wine: $(($(date +%s) - start)) s"
