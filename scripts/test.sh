#!/usr/bin/env bash
# Builds and runs every test: a plain build, an AddressSanitizer + UndefinedBehaviorSanitizer build,
# the concurrency tests under ThreadSanitizer, a short run of every fuzz target, and the Linux ARM64
# build with its tests under qemu-user.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
TALVEK_WITH_BROWSER=1 bash scripts/install-deps.sh  # the console test drives Debian's chromium
jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-20}
node_modules=$(bash scripts/npm-tools.sh)

configure_build() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -DTALVEK_NODE_MODULES="$node_modules" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== plain build"
configure_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVEK_SANITIZE= -DTALVEK_FUZZ=OFF
(cd build && ctest --output-on-failure -j "$jobs")

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
configure_build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVEK_SANITIZE=address,undefined -DTALVEK_BENCH=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$jobs")

echo "== ThreadSanitizer (concurrency tests)"
configure_build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVEK_SANITIZE=thread -DTALVEK_BENCH=OFF \
  -DTALVEK_CONCURRENCY_ONLY=ON
# TSan needs a fixed memory layout on kernels with high mmap randomisation.
(cd build-tsan && setarch "$(uname -m)" -R ctest --output-on-failure -j "$jobs" -L concurrency)

echo "== fuzz targets (${fuzz_seconds}s each)"
CC=clang CXX=clang++ configure_build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTALVEK_SANITIZE=address,undefined -DTALVEK_FUZZ=ON -DTALVEK_TESTS=OFF -DTALVEK_BENCH=OFF
shopt -s nullglob
for f in build-fuzz/fuzz/fuzz_*; do
  name=$(basename "$f")
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=()
  [ -d "tests/fuzz-seeds/${name#fuzz_}" ] && seeds=("tests/fuzz-seeds/${name#fuzz_}")
  echo "-- $name"
  "$f" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 "$corpus" "${seeds[@]}" 2>&1 | tail -n 3
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "fuzz target $name failed"; exit 1; }
done
echo "== Linux ARM64 (cross build, tests under qemu-user)"
JOBS=$jobs TALVEK_NODE_MODULES="$node_modules" TALVEK_NATIVE_BUILD=build bash scripts/test-arm64.sh
echo "All test suites passed."
