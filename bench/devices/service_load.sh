#!/bin/bash
# CPU, resident memory and poll rate of the real service polling N simulated drives, inside network
# and mount namespaces of its own (the host network and the host's files are not touched).
#   bench/devices/service_load.sh BUILD_DIR [SECONDS] [N...]     (root; default 20 s, N = 1 10 50)
#   REPLY_DELAY_MS=3 bench/devices/service_load.sh ...           each simulated drive answers 3 ms late
# Poll cycles are counted from each drive's in-memory history (one sample a cycle) over the CPU window.
set -u
build=$(cd "${1:?build directory}" && pwd)
seconds=${2:-20}
shift 2 2>/dev/null || shift $#
counts=("$@")
[ ${#counts[@]} -eq 0 ] && counts=(1 10 50)
delay=${REPLY_DELAY_MS:-0}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/netns.sh"

enter_namespaces "$build" "$seconds" "${counts[@]}"
tick=$(getconf CLK_TCK)
port=18190
echo "(shared, loaded machine: figures are indicative only; ${seconds} s per run after start-up;" \
     "drives answer ${delay} ms late)"
for n in "${counts[@]}"; do
    start_drives "$build" "$n" "$delay" gwb devb 97
    work=$(mktemp -d)
    (cd "$work" && "$build/main" --provision --server-port "$port" > /dev/null)
    (cd "$work" && exec "$build/main" > "$work/out.txt" 2>&1) &
    main=$!
    for _ in $(seq 1 300); do grep -q "Serving on" "$work/out.txt" 2>/dev/null && break; sleep 0.2; done
    found=$(grep -c "Found matching device" "$work/out.txt")
    sleep 2
    t0=$(date +%s%3N)
    read -r -a s0 < <(cut -d' ' -f14,15 "/proc/$main/stat")
    sleep "$seconds"
    read -r -a s1 < <(cut -d' ' -f14,15 "/proc/$main/stat")
    t1=$(date +%s%3N)
    cycles=0
    for i in $(seq 1 "$n"); do
        c=$(python3 "$here/ws_ask.py" "$port" "requestHistory:10.97.1.$i,$t0" |
            awk -F, -v t1="$t1" '/^[0-9]+,/ && $1 <= t1 { c++ } END { print c + 0 }')
        cycles=$((cycles + c))
    done
    rss=$(awk '/VmRSS/ {print $2}' "/proc/$main/status")
    threads=$(awk '/Threads/ {print $2}' "/proc/$main/status")
    ticks=$(( (s1[0] + s1[1]) - (s0[0] + s0[1]) ))
    cpu=$(awk -v t="$ticks" -v k="$tick" -v s="$seconds" 'BEGIN { printf "%.1f", 100 * t / k / s }')
    rate=$(awk -v c="$cycles" -v n="$n" -v ms=$((t1 - t0)) 'BEGIN { printf "%.1f", 1000 * c / n / ms }')
    per=$(awk -v t="$ticks" -v k="$tick" -v s="$seconds" -v n="$n" 'BEGIN { printf "%.2f", 100 * t / k / s / n }')
    echo "$n drive(s): $found polled, ${rate} polls/s per drive, CPU ${cpu}% of one core (${per}% per drive," \
         "$(awk -v p="$per" 'BEGIN { printf "%.2f", p }')x the 1 % goal), RSS ${rss} kB, ${threads} threads"
    kill "$main" "$sim" "$holder" 2>/dev/null
    wait "$main" "$sim" "$holder" 2>/dev/null
    ip link del gwb 2>/dev/null
    rm -rf "$work"
done
