#!/bin/bash
# Flood benchmarks against the real service binary (run by hand, as root; not part of CI):
#   bench/server/flood_bench.sh BUILD_DIR [SCENARIOS] [SECONDS] [AFTER] [COUNT] [WINDOW]
#     SCENARIOS  any of 1 2 3 4 (default 1234); SECONDS of flood in 1-3 (default 20); AFTER: seconds waited
#     after it before the last figures (default 20); COUNT messages per command in 4 (default 2000); WINDOW
#     seconds watched per command in 4 (default 1.5).
# BUILD_DIR is a plain build with -DTALVEK_BENCH=ON (targets main, devsim_program and bench_server_flood).
#
# Everything runs in network and mount namespaces made here: only lo is up, plus a veth pair to a nested
# namespace where devsim serves one drive and one controller (scenario 4 only). The host tools the service runs
# (nmcli, ip, bluetoothctl, timedatectl, systemctl, sysctl, sdptool, sudo, reboot) are slow fakes that append
# their arguments to a file and sleep 2 s: first in PATH, and bind-mounted over the absolute paths the service
# uses. Host directories the service may write (/etc/network, /etc/NetworkManager, /etc/systemd/system,
# /usr/local/sbin, /media) are covered with tmpfs. Nothing reaches the host's network or files.
set -u
build=$(cd "${1:?build directory}" && pwd)
scenarios=${2:-1234}
seconds=${3:-20}
after=${4:-20}
count=${5:-2000}
window=${6:-1.5}
here=$(cd "$(dirname "$0")" && pwd)

for f in main tools/devsim/devsim bench/bench_server_flood; do
    [ -x "$build/$f" ] || { echo "missing $build/$f (cmake --build $build --target main devsim_program bench_server_flood)" >&2; exit 2; }
done

if [ -z "${TALVEK_FLOOD_INSIDE:-}" ]; then
    [ "$(id -u)" = 0 ] || { echo "run as root: the benchmark makes namespaces" >&2; exit 2; }
    exec env TALVEK_FLOOD_INSIDE=1 PATH="/usr/sbin:/sbin:$PATH" unshare --net --mount --propagation private -- \
        bash "$0" "$build" "$scenarios" "$seconds" "$after" "$count" "$window"
fi

ip link set lo up
for d in /etc/network /etc/NetworkManager /etc/systemd/system /usr/local/sbin /media; do
    [ -d "$d" ] && mount -t tmpfs tmpfs "$d"
done
mkdir -p /etc/NetworkManager/dispatcher.d

tmp=$(mktemp -d /tmp/talvek-flood.XXXXXX)
mount -t tmpfs tmpfs "$tmp"
fakes=$tmp/fakes
log=$tmp/tool-calls.log
mkdir -p "$fakes"
: > "$log"

# The nested namespace of the simulated devices, joined by a veth pair whose gateway side gets its address only
# for scenario 4 (discovery from an address takes 12 to 24 s at every start).
holder=""
sim=""
if [[ $scenarios == *4* ]]; then
    unshare --net -- sleep 3600 & holder=$!
    sleep 0.3
    ip link add gwf type veth peer name devf netns "$holder"
    ip link set gwf up
    nsenter --net=/proc/$holder/ns/net sh -c \
        'ip link set lo up; ip link set devf up; ip addr add 10.97.1.1/16 dev devf; ip addr add 10.97.1.2/16 dev devf'
    nsenter --net=/proc/$holder/ns/net "$build/tools/devsim/devsim" \
        --drive --bind 10.97.1.1 --port 44818 --udp-port 44818 --name "PowerFlex 525" \
        --logix --bind 10.97.1.2 --port 44818 --udp-port 44818 --name "1769-L32E/B LOGIX5332E" > /dev/null &
    sim=$!
fi
realip=$tmp/real-ip
cp "$(command -v ip)" "$realip"

# The delay is read from a file: the benchmark sets it to 0 while the service starts (its Bluetooth set-up runs
# five tools before the last command is bound), to 2 s otherwise.
echo 2 > "$fakes/delay"
for t in nmcli ip bluetoothctl timedatectl systemctl sysctl sdptool reboot hciconfig rfkill iw; do
    printf '#!/bin/sh\necho "%s $*" >> "%s"\nsleep "$(cat "%s" 2>/dev/null || echo 2)"\n' "$t" "$log" "$fakes/delay" > "$fakes/$t"
    chmod 755 "$fakes/$t"
done
# sudo runs what it is given, after its own delay.
printf '#!/bin/sh\necho "sudo $*" >> "%s"\nsleep "$(cat "%s" 2>/dev/null || echo 2)"\n[ "$1" = -n ] && shift\nexec "$@"\n' \
    "$log" "$fakes/delay" > "$fakes/sudo"
chmod 755 "$fakes/sudo"
# The service and the scripts it writes reach some tools by absolute path, or put /usr/sbin first in PATH.
for t in ip sysctl reboot; do [ -e "/usr/sbin/$t" ] && mount --bind "$fakes/$t" "$(readlink -f /usr/sbin/$t)"; done
for t in systemctl timedatectl; do [ -e "/usr/bin/$t" ] && mount --bind "$fakes/$t" "/usr/bin/$t"; done

echo "flood benchmarks: $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) CPUs, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo);" \
     "floods ${seconds} s, figures ${after} s after; ${count} messages per command (window ${window} s)"
flood=$build/bench/bench_server_flood
early=${scenarios//4/}
[ -n "$early" ] && "$flood" "$build/main" "$fakes" "$log" "$early" "$seconds" "$after" "$count" "$window"
if [ -n "$holder" ]; then
    "$realip" addr add 10.97.0.1/16 dev gwf
    "$flood" "$build/main" "$fakes" "$log" 4 "$seconds" "$after" "$count" "$window" 10.97.1.1 10.97.1.2
fi
echo "host-tool calls recorded: $(wc -l < "$log")"

[ -n "$sim" ] && kill "$sim" 2>/dev/null
[ -n "$holder" ] && kill "$holder" 2>/dev/null
wait 2>/dev/null
umount "$tmp" 2>/dev/null
rmdir "$tmp" 2>/dev/null
exit 0
