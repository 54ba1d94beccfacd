#!/bin/bash
# CPU and resident memory of the real service polling N simulated drives, inside network and mount
# namespaces of its own (the host network is not touched).
#   bench/devices/service_load.sh BUILD_DIR [SECONDS] [N...]     (root; default 20 s, N = 1 10 50)
set -u
build=$(cd "${1:?build directory}" && pwd)
seconds=${2:-20}
shift 2 2>/dev/null || shift $#
counts=("$@")
[ ${#counts[@]} -eq 0 ] && counts=(1 10 50)

if [ -z "${TALVEK_BENCH_INSIDE:-}" ]; then
    exec env TALVEK_BENCH_INSIDE=1 PATH="$PATH:/usr/sbin:/sbin" unshare --net --mount -- bash "$0" "$build" "$seconds" "${counts[@]}"
fi

ip link set lo up
tick=$(getconf CLK_TCK)
echo "(shared, loaded machine: figures are indicative only; ${seconds} s per run after start-up)"
for n in "${counts[@]}"; do
    unshare --net -- sleep 3600 & holder=$!
    sleep 0.3
    ns=/proc/$holder/ns/net
    ip link add gwb type veth peer name devb netns "$holder"
    ip link set gwb up
    ip addr add 10.97.0.1/16 dev gwb
    args=()
    cmds="ip link set lo up; ip link set devb up"
    for i in $(seq 1 "$n"); do
        a=10.97.1.$i
        cmds="$cmds; ip addr add $a/16 dev devb"
        args+=(--drive --bind "$a" --port 44818 --udp-port 44818 --name "PowerFlex 525")
    done
    nsenter --net="$ns" sh -c "$cmds"
    nsenter --net="$ns" "$build/tools/devsim/devsim" "${args[@]}" > /dev/null &
    sim=$!
    work=$(mktemp -d)
    (cd "$work" && "$build/main" --provision --server-port 18190 > /dev/null)
    (cd "$work" && exec "$build/main" > "$work/out.txt" 2>&1) &
    main=$!
    for _ in $(seq 1 300); do grep -q "Serving on" "$work/out.txt" 2>/dev/null && break; sleep 0.2; done
    found=$(grep -c "Found matching device" "$work/out.txt")
    sleep 2
    read -r -a s0 < <(cut -d' ' -f14,15 "/proc/$main/stat")
    sleep "$seconds"
    read -r -a s1 < <(cut -d' ' -f14,15 "/proc/$main/stat")
    rss=$(awk '/VmRSS/ {print $2}' "/proc/$main/status")
    threads=$(awk '/Threads/ {print $2}' "/proc/$main/status")
    ticks=$(( (s1[0] + s1[1]) - (s0[0] + s0[1]) ))
    cpu=$(awk -v t="$ticks" -v k="$tick" -v s="$seconds" 'BEGIN { printf "%.1f", 100 * t / k / s }')
    echo "$n drive(s): $found polled, CPU ${cpu}% of one core, RSS ${rss} kB, ${threads} threads"
    kill "$main" "$sim" "$holder" 2>/dev/null
    wait "$main" "$sim" "$holder" 2>/dev/null
    ip link del gwb 2>/dev/null
    rm -rf "$work"
done
