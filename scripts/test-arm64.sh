#!/usr/bin/env bash
# CI step for the Linux ARM64 program: the cross build in the plain configuration, every test executable
# once under qemu-user, Parquet files passed between the ARM64 and the x86-64 build (and hyparquet), and
# the ARM64 program's modes under qemu-user, the service in a network and mount namespace of its own.
# Every test executable runs once under qemu-user, and the programs of the build it starts (the service
# program, the device simulator, itself again inside a network namespace) run under qemu-user too
# (tests/Emulator.h). With the argument "build" it stops after the build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}
node_modules=${TALVEK_NODE_MODULES:-$(bash scripts/npm-tools.sh)}
native=${TALVEK_NATIVE_BUILD:-build}
arm=${TALVEK_ARM64_BUILD_DIR:-build-arm64}
qemu=(qemu-aarch64 -L /)  # the :arm64 runtime of multiarch, as in cmake/aarch64-linux-gnu.cmake
port=18190

echo "== ARM64 cross build"
TALVEK_ARM64_BUILD_DIR=$arm TALVEK_ARM64_CMAKE_ARGS="-DTALVEK_NODE_MODULES=$node_modules" JOBS=$jobs \
  bash scripts/build-arm64.sh all
[ "${1:-}" != build ] || exit 0

echo "== ARM64 tests under qemu-user (one start per test executable)"
start=$(date +%s)
(cd "$arm" && ctest --output-on-failure -j "$jobs")
echo "ARM64 suite under emulation: $(($(date +%s) - start)) s"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "== Parquet files between the ARM64 and the x86-64 build"
if [ ! -f "$native/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$native" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVEK_SANITIZE= -DTALVEK_FUZZ=OFF \
    -DTALVEK_NODE_MODULES="$node_modules" >/dev/null
fi
cmake --build "$native" -j "$jobs" --target pq_exchange
"${qemu[@]}" "$arm/tests/pq/pq_exchange" write "$tmp/arm64"
"$native/tests/pq/pq_exchange" check "$tmp/arm64" "$node_modules"
"$native/tests/pq/pq_exchange" write "$tmp/x86-64"
"${qemu[@]}" "$arm/tests/pq/pq_exchange" check "$tmp/x86-64"
# The writer depends on nothing of the machine, so the two sets are the same bytes.
for f in "$tmp"/arm64/*.parquet; do
  cmp "$f" "$tmp/x86-64/$(basename "$f")"
done

echo "== the ARM64 program under qemu-user"
work=$tmp/work
mkdir -p "$work"
ln -s "$root/frontend-example" "$work/frontend-example"
"${qemu[@]}" "$arm/main" --help >"$tmp/main-help.txt"
grep -q -- '--provision' "$tmp/main-help.txt"
echo "--help: $(wc -l <"$tmp/main-help.txt") lines of usage"
"${qemu[@]}" "$arm/main" --provision --help >"$tmp/help.txt"
grep -q '^Usage: main --provision \[options\]$' "$tmp/help.txt"
echo "--provision --help: $(wc -l <"$tmp/help.txt") lines of usage"
TALVEK_ADMIN_PASSWORD=arm64-check "${qemu[@]}" "$arm/main" --provision --work-dir "$work" --server-port "$port"
[ -s "$work/auth.json" ]
# Service mode (started in the directory that holds Logs/ and auth.json) always runs discovery and the
# USB check: only inside a network namespace with lo alone and a private mount namespace, its client in
# there with it.
WORK=$work PORT=$port unshare --net --mount -- sh -c '
  set -e
  PATH=$PATH:/usr/sbin:/sbin
  ip link set lo up
  cd "$WORK"
  "$@" >service.log 2>&1 &
  pid=$!
  trap "kill $pid 2>/dev/null; wait $pid 2>/dev/null || true" EXIT
  for i in $(seq 1 120); do
    if reply=$(curl -fsS "http://127.0.0.1:$PORT/status" 2>/dev/null); then
      echo "/status: $reply"
      case $reply in *"Talvek server online"*) ;; *) echo "unexpected /status reply"; exit 1 ;; esac
      sleep 5
      echo "idle resident memory under qemu-user (includes the emulator): $(grep VmRSS /proc/$pid/status)"
      exit 0
    fi
    kill -0 $pid 2>/dev/null || break
    sleep 1
  done
  echo "the service did not answer /status:"; cat service.log; exit 1
' sh "${qemu[@]}" "$(cd "$arm" && pwd)/main"
aarch64-linux-gnu-strip -o "$tmp/main.stripped" "$arm/main"
echo "stripped ARM64 program: $(stat -c %s "$tmp/main.stripped") bytes"
echo "ARM64 checks passed."
