#!/usr/bin/env bash
# Checks that every C++ source follows its .clang-format, then builds and runs every test: an
# AddressSanitizer + UndefinedBehaviorSanitizer build that runs every test, the concurrency tests under
# ThreadSanitizer, every fuzz target on a fixed budget, the Linux ARM64 build (optimised, no sanitizer) with
# every test under qemu-user, and the Windows x86-64 build with its tests under wine. Each test runs at
# least once, under a sanitizer wherever it can; the step `plain` (the tests
# of an optimised native build without sanitizers) is there to be named by hand.
#
#   bash scripts/test.sh                 every step but plain
#   bash scripts/test.sh plain tsan      only the steps named
#   JOBS=N                               parallel jobs (default: all cores)
#   TEST_JOBS=N                          tests run at once on this machine (default: twice JOBS)
#   FUZZ_RUNS=N                          inputs per fuzz target in the gate (fixed seed, deterministic)
#   FUZZ_SECONDS=N                       fuzz for N seconds per target instead, random seed, corpus kept in
#                                        build-fuzz/corpus (longer runs by hand; not for the gate)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
all_steps=(format asan tsan fuzz arm64 windows)
steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=("${all_steps[@]}")

TALVEK_WITH_TESTS=1 bash scripts/install-deps.sh  # the test tools too, Debian's chromium among them
jobs=${JOBS:-$(nproc)}
# Many tests spend much of their time waiting on a program, a socket or a poll interval: two per core keep
# the cores busy (measured on 2 cores: plain tests 190 s -> 134 s, ASan 518 s -> 415 s).
test_jobs=${TEST_JOBS:-$((jobs * 2))}
node_modules=$(bash scripts/npm-tools.sh)

# The compiler cache lives outside the clone (ccache's own default folder); paths are taken relative to the
# clone so that a fresh clone elsewhere still hits it, for the files compiled alone (CMake before 4.0 writes
# absolute paths into the units of cmake/Talvek.cmake). CMakeLists.txt picks ccache up when it is installed.
# Depend mode takes the headers from the compiler's dependency file instead of running the preprocessor
# once more on every miss (about 30 s less for a plain build on 2 cores with an empty cache).
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
fi

configure() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -DTALVEK_NODE_MODULES="$node_modules" "$@" >/dev/null
}

build() {
  local dir=$1; shift
  cmake --build "$dir" -j "$jobs" "$@"
}

# ctest starts the tests it has timed before longest first. A fresh build folder gets the times of
# tests/test-costs.txt (the long tests of the ASan build, and the test executables under qemu), so that its
# first run does not start a 90 s test last.
seed_costs() {
  local file=$1/Testing/Temporary/CTestCostData.txt
  if [ ! -f "$file" ]; then
    mkdir -p "$(dirname "$file")"
    cp tests/test-costs.txt "$file"
  fi
}

# run_tests <dir> [ctest args]; TEST_WRAPPER (a command prefix) runs ctest under e.g. setarch.
run_tests() {
  local dir=$1; shift
  echo "-- $(cd "$dir" && ctest -N "$@" | tail -n 1 | sed 's/^ *//'), after $((SECONDS - start)) s of the step"
  seed_costs "$dir"
  (cd "$dir" && ${TEST_WRAPPER:-} ctest --output-on-failure -j "$test_jobs" "$@")
}

# Sources follow the .clang-format that applies to them (scripts/check-format.sh --fix rewrites them).
build_format() { :; }
test_format() { bash scripts/check-format.sh; }

build_plain() {
  configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVEK_SANITIZE= -DTALVEK_FUZZ=OFF -DTALVEK_TESTS=ON
  build build
}
test_plain() { run_tests build; }

build_asan() {
  configure build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVEK_SANITIZE=address,undefined -DTALVEK_BENCH=OFF \
    -DTALVEK_TESTS=ON
  build build-asan
  # Test files of a module share one executable; catch two of them defining one name differently.
  bash scripts/check-test-odr.sh build-asan
}
test_asan() { ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan; }

# Only the concurrency test executables and what they link are built.
build_tsan() {
  configure build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVEK_SANITIZE=thread -DTALVEK_BENCH=OFF \
    -DTALVEK_CONCURRENCY_ONLY=ON
  build build-tsan --target talvek_concurrency_tests
}
# TSan needs a fixed memory layout on kernels with high mmap randomisation.
test_tsan() { TEST_WRAPPER="setarch $(uname -m) -R" run_tests build-tsan -L concurrency; }

# The gate replays the seeds and runs a fixed number of inputs from a fixed seed on an empty scratch corpus,
# so a chance finding cannot fail an unrelated change. FUZZ_SECONDS switches to open-ended runs by hand.
fuzz_one() {
  local f=$1 runs=$2 name corpus rc=0
  local -a seeds budget
  name=$(basename "$f")
  seeds=()
  [ -d "tests/fuzz-seeds/${name#fuzz_}" ] && seeds=("tests/fuzz-seeds/${name#fuzz_}")
  if [ -n "${FUZZ_SECONDS:-}" ]; then
    corpus=build-fuzz/corpus/$name
    mkdir -p "$corpus"
    budget=(-max_total_time="$FUZZ_SECONDS")
    echo "-- $name (${FUZZ_SECONDS}s)"
  else
    corpus=$(mktemp -d)
    local n=$runs
    # The WebSocket harness makes a real connection and waits for replies per input (about 150 runs/s):
    # a tenth of the budget keeps it to seconds.
    [ "$name" = fuzz_ws_frames ] && n=$((runs / 10))
    budget=(-seed=1 -runs="$n")
    echo "-- $name (${#seeds[@]} seed folder(s), $n runs, seed 1)"
  fi
  "$f" "${budget[@]}" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 \
    -artifact_prefix=build-fuzz/artifacts/"$name"- "$corpus" "${seeds[@]}" > build-fuzz/"$name".log 2>&1 || rc=$?
  [ -n "${FUZZ_SECONDS:-}" ] || rm -rf "$corpus"
  if [ "$rc" -ne 0 ]; then
    tail -n 20 build-fuzz/"$name".log
    echo "fuzz target $name failed (log: build-fuzz/$name.log)"
    return 1
  fi
  echo "$name: $(grep -E '^#[0-9]+.*DONE|^Done' build-fuzz/"$name".log | tail -n 1)"
}

build_fuzz() {
  CC=clang CXX=clang++ configure build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTALVEK_SANITIZE=address,undefined -DTALVEK_FUZZ=ON -DTALVEK_TESTS=OFF -DTALVEK_BENCH=OFF
  build build-fuzz --target talvek_fuzz_targets
}

test_fuzz() {
  local runs=${FUZZ_RUNS:-20000} f out failed=0
  local -a targets
  mkdir -p build-fuzz/artifacts
  shopt -s nullglob
  targets=(build-fuzz/fuzz/fuzz_*)
  # One target per core at a time; each reports into its own file, printed in name order at the end.
  for f in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    out=build-fuzz/$(basename "$f")
    rm -f "$out.rc"
    { fuzz_one "$f" "$runs" >"$out.summary" 2>&1; echo $? >"$out.rc"; } &
  done
  wait
  for f in "${targets[@]}"; do
    out=build-fuzz/$(basename "$f")
    cat "$out.summary"
    [ "$(cat "$out.rc" 2>/dev/null)" = 0 ] || failed=1
  done
  [ "$failed" -eq 0 ] || exit 1
}

# The ARM64 and the Windows scripts build (argument "build") and then test; the Linux side of their file
# exchanges is the ASan build when there is one (the whole run), else the plain build.
native_build() { if [ -f build-asan/CMakeCache.txt ]; then echo build-asan; else echo build; fi; }
build_arm64() {
  [ -f scripts/test-arm64.sh ] || return 0
  JOBS=$jobs TALVEK_NODE_MODULES="$node_modules" TALVEK_NATIVE_BUILD=$(native_build) bash scripts/test-arm64.sh build
}
test_arm64() {
  if [ ! -f scripts/test-arm64.sh ]; then
    echo "scripts/test-arm64.sh not present, skipped"
    return
  fi
  # Under emulation the tests keep the cores busy: one per core.
  seed_costs build-arm64
  JOBS=$jobs TALVEK_NODE_MODULES="$node_modules" TALVEK_NATIVE_BUILD=$(native_build) bash scripts/test-arm64.sh
}

# MinGW-w64, wine64 and the libraries Debian ships for MinGW only as sources (cached outside the clone,
# TALVEK_WIN_DEPS_CACHE).
build_windows() {
  bash scripts/install-windows-deps.sh
  JOBS=$jobs bash scripts/build-windows-deps.sh
  JOBS=$jobs TALVEK_NODE_MODULES="$node_modules" TALVEK_NATIVE_BUILD=$(native_build) bash scripts/test-windows.sh build
}
test_windows() {
  JOBS=$jobs TALVEK_NODE_MODULES="$node_modules" TALVEK_NATIVE_BUILD=$(native_build) bash scripts/test-windows.sh
}

for step in "${steps[@]}"; do
  declare -F "build_$step" >/dev/null || { echo "unknown step: $step (steps: ${all_steps[*]})"; exit 2; }
done
mkdir -p build-logs
# Each step's tests run while the next step builds beside them at a lower priority: tests spend much of
# their time waiting, and the build takes what they leave. The build's output goes to build-logs/<step>.log.
ahead_pid=""
stop_tree() {
  local child
  for child in $(pgrep -P "$1" 2>/dev/null); do stop_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
trap '[ -z "$ahead_pid" ] || stop_tree "$ahead_pid"' EXIT
for i in "${!steps[@]}"; do
  step=${steps[$i]}
  next=${steps[$((i + 1))]:-}
  start=$SECONDS
  if [ -z "$ahead_pid" ]; then
    echo "== $step: build"
    "build_$step"
  else
    echo "== $step: build (begun beside the tests before)"
    if ! wait "$ahead_pid"; then
      ahead_pid=""
      tail -n 60 "build-logs/$step.log"
      echo "the $step build failed (log: build-logs/$step.log)"
      exit 1
    fi
    tail -n 1 "build-logs/$step.log"
  fi
  ahead_pid=""
  if [ -n "$next" ]; then
    (
      renice -n 10 -p "$BASHPID" >/dev/null
      begun=$SECONDS
      "build_$next"
      echo "$next built in $((SECONDS - begun)) s, beside the $step tests"
    ) >"build-logs/$next.log" 2>&1 &
    ahead_pid=$!
  fi
  echo "== $step: tests"
  # In a subshell, so that its waits are for its own jobs alone.
  ("test_$step")
  echo "== $step done in $((SECONDS - start)) s"
done
echo "All test suites passed."
