#!/usr/bin/env bash
# Cross-builds the Windows x86-64 program into build-windows/ (build-windows/main.exe), linked -static
# with MinGW-w64 (posix threads). The libraries Debian lacks for MinGW come from
# scripts/build-windows-deps.sh (cached, so only the first run builds them).
# Arguments are the targets to build (default: main). JOBS sets the parallel jobs (default 3);
# extra configure options can be given in TALVEK_WINDOWS_CMAKE_ARGS.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/build-windows-deps.sh
jobs=${JOBS:-3}
dir=${TALVEK_WINDOWS_BUILD_DIR:-build-windows}
deps=${TALVEK_WIN_DEPS_CACHE:-$HOME/.cache/talvek-win-deps}/prefix

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(main)
tests=OFF
[ "${targets[*]}" != main ] && tests=ON
# shellcheck disable=SC2086
cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/x86_64-w64-mingw32.cmake" \
  -DTALVEK_WIN_DEPS="$deps" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVEK_SANITIZE= -DTALVEK_FUZZ=OFF \
  -DTALVEK_BENCH=OFF -DTALVEK_TESTS=$tests "${launcher[@]}" ${TALVEK_WINDOWS_CMAKE_ARGS:-} >/dev/null
for t in "${targets[@]}"; do
  cmake --build "$dir" -j "$jobs" --target "$t"
done
if [[ " ${targets[*]} " == *" main "* ]]; then
  # The program defines GetSystemTimePreciseAsFileTime itself (src/platform/windows/PreciseTime.cpp):
  # kernel32 of Windows 7 lacks it, and an import of it would stop main.exe from loading there.
  imports=$(x86_64-w64-mingw32-objdump -p "$dir/main.exe")
  if grep -q 'GetSystemTimePreciseAsFileTime' <<<"$imports"; then
    echo "main.exe imports GetSystemTimePreciseAsFileTime; the local definition was not linked ahead of kernel32" >&2
    exit 1
  fi
  # Service start-up asks for the 1 ms timer (src/main.cpp); without it every sleep and timed wait
  # rounds up to Windows' 15.6 ms tick.
  if ! awk '/DLL Name:/ { dll = toupper($3) } dll == "WINMM.DLL" && $NF == "timeBeginPeriod" { found = 1 }
            END { exit !found }' <<<"$imports"; then
    echo "main.exe does not import timeBeginPeriod from WINMM.dll; it is not linked with winmm" >&2
    exit 1
  fi
  echo "main.exe: $(stat -c %s "$dir/main.exe") bytes; GetSystemTimePreciseAsFileTime not imported;" \
    "timeBeginPeriod imported from WINMM.dll"
fi
