#!/usr/bin/env bash
# Builds main.exe and the Windows test programs (scripts/build-windows.sh) and runs them under wine64, with
# a private wine prefix inside the build folder; the wine server is stopped afterwards. Each test program
# runs once, all its cases in one start. Suites that need Linux-only facilities are not built for Windows
# (TALVEK_LINUX_ONLY_TESTS in their folder's CMakeLists.txt). Parquet files are passed between this build
# and the Linux build in TALVEK_NATIVE_BUILD (default build/, configured if missing; with TALVEK_NODE_MODULES
# hyparquet reads the Windows build's files too). With the argument "build" it stops after the Windows build.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${TALVEK_WINDOWS_BUILD_DIR:-build-windows}
suites=(pq_tests work_concurrency_tests auth_tests auth_concurrency_tests server_tests server_concurrency_tests platform_tests)
jobs=${JOBS:-3}

native=${TALVEK_NATIVE_BUILD:-build}  # the Linux build that reads the Windows build's files

start=$(date +%s)
TALVEK_WINDOWS_BUILD_DIR=$dir JOBS=$jobs bash scripts/build-windows.sh main "${suites[@]}" pq_exchange logger_exchange
[ "${1:-}" != build ] || exit 0
if [ ! -f "$native/CMakeCache.txt" ]; then
  cmake -S . -B "$native" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVEK_SANITIZE= -DTALVEK_FUZZ=OFF \
    ${TALVEK_NODE_MODULES:+-DTALVEK_NODE_MODULES="$TALVEK_NODE_MODULES"} >/dev/null
fi
# One target per call: a regeneration in the first call would leave make without the second.
for t in pq_exchange logger_exchange; do cmake --build "$native" -j "$jobs" --target "$t"; done
echo "Windows build: $(($(date +%s) - start)) s"

export WINEPREFIX=$PWD/$dir/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap '/usr/lib/wine/wineserver64 -k 2>/dev/null || true' EXIT
[ -f "$WINEPREFIX/system.reg" ] || /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
start=$(date +%s)
# A program is one test, or its shards (<program>_shardN) and the suites it runs apart (<program>_<Suite>).
tests_of() { echo "^($1)(_shard[0-9]+|_[A-Z][A-Za-z0-9]*)?\$"; }
for s in "${suites[@]}"; do
  listed=$(cd "$dir" && ctest -N -R "$(tests_of "$s")")
  grep -q '^Total Tests: [1-9]' <<<"$listed" || { echo "$s: no test of that program in $dir" >&2; exit 1; }
done
(cd "$dir" && ctest --output-on-failure -j "$jobs" -R "$(tests_of "$(IFS='|'; echo "${suites[*]}")")")

work=$(mktemp -d)
trap 'rm -rf "$work"; /usr/lib/wine/wineserver64 -k 2>/dev/null || true' EXIT
wine=/usr/lib/wine/wine64

# Files between the two builds, first the Parquet layer alone, then a record log appended through the
# Logger: the Windows build writes a set and reads it back, the Linux build reads the same files; then the
# other way round. Neither writer depends on anything of the machine, so the two sets must be the same bytes.
for tool in pq_exchange logger_exchange; do
  sub=$([ "$tool" = pq_exchange ] && echo pq || echo logger)
  node=()
  [ "$tool" = pq_exchange ] && [ -n "${TALVEK_NODE_MODULES:-}" ] && node=("$TALVEK_NODE_MODULES")
  "$wine" "$dir/tests/$sub/$tool.exe" write "$work/$tool/windows"
  "$wine" "$dir/tests/$sub/$tool.exe" check "$work/$tool/windows"
  "$native/tests/$sub/$tool" check "$work/$tool/windows" "${node[@]}"
  "$native/tests/$sub/$tool" write "$work/$tool/linux"
  "$wine" "$dir/tests/$sub/$tool.exe" check "$work/$tool/linux"
  (cd "$work/$tool/linux" && find . -name '*.parquet' | sort) >"$work/$tool.files"
  [ -s "$work/$tool.files" ] || { echo "$tool wrote no files" >&2; exit 1; }
  (cd "$work/$tool/windows" && find . -name '*.parquet' | sort) | cmp - "$work/$tool.files" ||
    { echo "$tool: the Windows and the Linux build named their files differently" >&2; exit 1; }
  while read -r f; do cmp "$work/$tool/linux/$f" "$work/$tool/windows/$f"; done <"$work/$tool.files"
done

# The program's modes: the help texts, provisioning into a scratch folder, then service mode there.
"$wine" "$dir/main.exe" --help | grep -q '^Usage: main ' || { echo "main.exe --help: no usage text" >&2; exit 1; }
"$wine" "$dir/main.exe" --provision --help | grep -q -- '--admin-password' ||
  { echo "main.exe --provision --help: no option list" >&2; exit 1; }
rc=0
"$wine" "$dir/main.exe" --provision --frobnicate >/dev/null 2>&1 || rc=$?
[ "$rc" = 2 ] || { echo "main.exe --provision with an unknown option exited $rc, not 2" >&2; exit 1; }
(cd "$work" && TALVEK_ADMIN_PASSWORD='Windows#Check1' "$wine" "$OLDPWD/$dir/main.exe" --provision --work-dir . \
   --device-name 'Win Gateway' --server-ip 127.0.0.1 --server-port 8125 >provision.log 2>&1) ||
  { cat "$work/provision.log" >&2; echo "main.exe --provision failed" >&2; exit 1; }
grep -q 'Provisioning complete.' "$work/provision.log" && grep -q '"isAdmin": true' "$work/auth.json" &&
  ! grep -q 'Windows#Check1' "$work/auth.json" ||
  { echo "main.exe --provision: no admin account, or the password stored in clear" >&2; exit 1; }

# Service mode answers /status on loopback, in a network namespace with only lo and a private mount
# namespace (discovery then finds no address). The wine server is stopped first so that the program's
# own server starts inside the namespaces.
/usr/lib/wine/wineserver64 -k 2>/dev/null || true
(cd "$work" && timeout 120 unshare --net --mount --propagation private -- sh -c '
  ip link set lo up
  /usr/lib/wine/wine64 "$1" >service.log 2>&1 &
  for i in $(seq 1 60); do
    sleep 1
    curl -s -m 2 -o status.json http://127.0.0.1:8125/status && [ -s status.json ] && break
  done
  /usr/lib/wine/wineserver64 -k' sh "$OLDPWD/$dir/main.exe") || true
grep -q '"Talvek server online"' "$work/status.json" 2>/dev/null ||
  { cat "$work/service.log" >&2; echo "main.exe in service mode did not answer /status under wine" >&2; exit 1; }
echo "Windows suites and main.exe modes under wine: $(($(date +%s) - start)) s"
