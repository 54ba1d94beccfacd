#!/bin/bash
# Time from exec of the real service to its "Serving on" line with N simulated drives on a veth
# network of the script's own (network and mount namespaces: the host network and files are not touched).
#   bench/devices/startup_time.sh BUILD_DIR [N] [ROUNDS]     (root; default N = 50, 5 rounds)
#   REPLY_DELAY_MS=3 bench/devices/startup_time.sh ...      each simulated drive answers 3 ms late
# Every round starts the service in the same working directory, so round 1 is a first start and the
# later ones restarts with the logs of the earlier rounds. Discovery alone takes two quiet periods of
# 6 s (the floor); the figure after it is what the service does between discovery and listening.
# Goal: at most 15 s with 50 drives.
set -u
build=$(cd "${1:?build directory}" && pwd)
n=${2:-50}
rounds=${3:-5}
delay=${REPLY_DELAY_MS:-0}
. "$(cd "$(dirname "$0")" && pwd)/netns.sh"

enter_namespaces "$build" "$n" "$rounds"
port=18192
start_drives "$build" "$n" "$delay" gws devs 98
work=$(mktemp -d)
trap 'kill "$sim" "$holder" 2>/dev/null; wait 2>/dev/null; ip link del gws 2>/dev/null; rm -rf "$work"' EXIT
(cd "$work" && "$build/main" --provision --server-port "$port" > /dev/null)
sleep 0.5

echo "(shared, loaded machine: figures are indicative only; $n drive(s) answering ${delay} ms late)"
results=()
for r in $(seq 1 "$rounds"); do
    # Starts the service, stamps its lines, and ends it once it listens: "<discovery s> <serving s> <drives>".
    line=$(cd "$work" && python3 - "$build/main" <<'EOF'
import os, signal, subprocess, sys, time
t0 = time.monotonic()
p = subprocess.Popen([sys.argv[1]], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
discovery = serving = None
drives = 0
deadline = t0 + 180
for raw in p.stdout:
    text = raw.decode(errors="replace")
    now = time.monotonic() - t0
    if text.startswith("Discovery pass 2"):
        discovery = now
    drives += text.startswith("Connecting to Powerflex")
    if text.startswith("Serving on"):
        serving = now
        break
    if time.monotonic() > deadline:
        break
p.send_signal(signal.SIGTERM)
try:
    p.wait(timeout=15)
except subprocess.TimeoutExpired:
    p.kill()
    p.wait()
print("%.3f %.3f %d" % (discovery or -1, serving or -1, drives))
EOF
)
    read -r disc serve drives <<< "$line"
    echo "  round $r: discovery done at ${disc} s, serving at ${serve} s (+$(awk -v a="$serve" -v b="$disc" 'BEGIN { printf "%.3f", a - b }') s after discovery), $drives drive(s) connected"
    results+=("$serve $disc")
done
median() { sort -n | awk '{ v[NR] = $1 } END { printf "min %.3f s, median %.3f s", v[1], v[int((NR + 1) / 2)] }'; }
echo "start to listening with $n drives: $(printf '%s\n' "${results[@]}" | cut -d' ' -f1 | median)" \
     "(goal 15 s); of it after discovery: $(printf '%s\n' "${results[@]}" | awk '{ print $1 - $2 }' | median)"
