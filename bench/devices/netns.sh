# Sourced by the device benchmarks that run the real service against simulated drives, so they share one way
# of keeping off the host: network and mount namespaces of their own, the drives behind a veth pair.

# Runs the calling script again with the arguments given inside new network and mount namespaces; once
# inside, brings lo up and covers the host folders the service could write.
enter_namespaces() {
    if [ -z "${TALVEK_BENCH_INSIDE:-}" ]; then
        exec env TALVEK_BENCH_INSIDE=1 PATH="$PATH:/usr/sbin:/sbin" unshare --net --mount -- bash "$0" "$@"
    fi
    ip link set lo up
    # The service writes host files only on commands this never sends; the covers make sure of it.
    local d
    for d in /etc/network /etc/NetworkManager /etc/systemd/system /media; do
        [ -d "$d" ] && mount -t tmpfs tmpfs "$d"
    done
}

# start_drives BUILD N DELAY_MS GW DEV NET: N simulated drives at 10.NET.1.1 to 10.NET.1.N, each answering
# DELAY_MS late, in a network namespace of their own reached through the veth pair GW (10.NET.0.1, here) and
# DEV (theirs). Sets holder (the process that holds their namespace) and sim (the simulator).
start_drives() {
    local build=$1 n=$2 delay=$3 gw=$4 dev=$5 net=$6
    unshare --net -- sleep 3600 &
    holder=$!
    sleep 0.3
    local ns=/proc/$holder/ns/net
    ip link add "$gw" type veth peer name "$dev" netns "$holder"
    ip link set "$gw" up
    ip addr add "10.$net.0.1/16" dev "$gw"
    local args=() cmds="ip link set lo up; ip link set $dev up" i a
    for i in $(seq 1 "$n"); do
        a=10.$net.1.$i
        cmds="$cmds; ip addr add $a/16 dev $dev"
        args+=(--drive --bind "$a" --port 44818 --udp-port 44818 --name "PowerFlex 525" --reply-delay-ms "$delay")
    done
    nsenter --net="$ns" sh -c "$cmds"
    nsenter --net="$ns" "$build/tools/devsim/devsim" "${args[@]}" > /dev/null &
    sim=$!
}
