#!/usr/bin/env bash
# Cross-builds the Linux ARM64 program into build-arm64/ (build-arm64/main) with Debian's cross toolchain.
# Arguments are the targets to build (default: main); "all" builds the tests as well.
# JOBS sets the parallel jobs; extra configure options can be given in TALVEK_ARM64_CMAKE_ARGS.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-arm64-deps.sh
jobs=${JOBS:-$(nproc)}
dir=${TALVEK_ARM64_BUILD_DIR:-build-arm64}

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# shellcheck disable=SC2086
cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVEK_SANITIZE= -DTALVEK_FUZZ=OFF -DTALVEK_BENCH=OFF \
  "${launcher[@]}" ${TALVEK_ARM64_CMAKE_ARGS:-} >/dev/null
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(main)
for t in "${targets[@]}"; do
  cmake --build "$dir" -j "$jobs" --target "$t"
done
