#!/usr/bin/env bash
# Tunnel benchmark: throughput, latency and cost of the daemon's gateway
# tunnel against the bare routed path and two other tunnels, in one
# topology of test namespaces made and removed here:
#
#   client 10.200.0.9 -- gw 10.200.0.1 | 192.168.50.1 -- lan 192.168.50.10
#
# Candidates, one after the other on the same links (but for the ping, below):
#   bare      the routed path client -> gw -> lan (veth MTU 1500)
#   ostrel-N  ostreld (log-on to the test AS, tunnel to the test gateway,
#             algorithm level N = 1, 2, 3; utun0 MTU 1400)
#   openvpn   OpenVPN 2.6, static key, AES-256-CBC + HMAC-SHA1, --disable-dco,
#             tun MTU 1400
#   wg-go     wireguard-go, MTU 1420
# Each gets ping -i 0.005 -c 200 and iperf3 -t 10 to 192.168.50.10 with 1 and
# 4 streams, client to LAN (up) and back (down, -R). The ping is captured on
# the client's tunnel device and outer interface (tcpdump) to say where a
# round trip goes: client out (request in the device to datagram out), far
# side (datagram out to answer in: the link, the far end), client in (answer
# in to reply out of the device).
# The ping of level 3, OpenVPN and wireguard-go is interleaved: the three
# tunnels are up at once (inner subnets 10.8.3.0/24, 10.8.1.0/24 and
# 10.8.2.0/24, each answered back through its own far end by the gateway's
# route to that subnet) and their 200 pings are taken in turns, 10 rounds
# of a block of 20 to each, the client's route to 192.168.50.10 switched to
# the candidate's device before its block; each candidate's round trips,
# hops and wake-ups are pooled over its blocks. On a virtual machine the cost
# of waking an idle core drifts over minutes, so candidates pinged minutes
# apart are compared on two different hosts; in turns they share the same
# minutes. Their idle windows and iperf3 runs then follow one after the
# other as for the rest, the others up and idle. The ping lines and ratios
# say "interleaved" or "sequential". Printed per run:
# Gbit/s received, the client's CPU per Gbit/s (the cores its tunnel process
# used over the run, divided by the Gbit/s; the client is the first process
# listed), the CPU of every tunnel process (user + system time over
# the run's wall time, from /proc/PID/stat; 100% = one core), context
# switches per tunnel packet (voluntary + involuntary over all threads, from
# /proc/PID/task/*/status; packets = both directions of the client's tunnel
# device), and for ostreld its allocations (an LD_PRELOAD counter,
# liballoccount.so, one atomic add per malloc/calloc/realloc/memalign call:
# those of the run, those of a window of the same length with no traffic
# before the runs scaled to the run's wall time, and a packet's share of
# the difference) and peak RSS (VmHWM). Then the ratios and the targets
# they are held against: throughput and CPU per Gbit/s of level 3 against OpenVPN and
# wireguard-go, ping medians, peak RSS and allocations a packet. Nothing is
# asserted: figures are printed; a candidate that cannot run prints "not
# available".
#
# Placement: by default the benchmark models two machines. The cores it may
# use are split in two halves: the client side (every tunnel's client
# process, ping, iperf3's client, the captures) runs on the first, the far
# side (the test gateway and test AS, OpenVPN's server, wireguard-go's far
# end, the LAN host's iperf3 server) on the second, for every candidate
# alike. A thread woken on a core of its own side then finds what a thread
# on another machine would find; with both sides free to share cores (the
# shared placement) two single-threaded ends may run on one core and answer
# each other without waking an idle one, which no two machines can do.
# The ping prints its median, p90 and p99 beside the average; the daemon's
# idle window prints its wake-ups a second (voluntary context switches of
# all its threads with the tunnel up and no traffic).
#
# Usage (root): bench/tunnel/run.sh [BUILD-DIR]   (run by `make bench`)
# Environment: BENCH_SECONDS (iperf3 -t, 10), BENCH_ONLY (space-separated
# candidate names to run, e.g. "bare wg-go"), BENCH_NO_INSTALL=1 (do not
# apt-get the other tunnels and iperf3), BENCH_PLACEMENT (two-machines, the
# default, or shared: both sides wherever the scheduler puts them),
# BENCH_CLIENT_CPUS (a CPU list for taskset, e.g. 0,1: the client side's
# cores in place of the first half; with two machines the far side gets the
# rest, with shared placement only the client's tunnel process is pinned
# and the ratios are those of a small client), BENCH_PERF=1 (profile one more
# 1-stream upload and download of each daemon level with perf and print
# where the time goes, by thread too), BENCH_KEEP=DIR (keep the logs and transcripts there),
# BENCH_PING_ONLY=1 (the ping alone, no iperf3 runs), BENCH_SYSCALLS=1 (the
# tunnel processes' system calls a round trip, by thread, over the ping),
# BENCH_SCHED=1 (the scheduler's wake-ups and switches over the ping, on the
# captures' clock, kept with BENCH_KEEP for bench/tunnel/pingSched.py; with
# the sequential ping only), BENCH_PING_SEQUENTIAL=1 (level 3, OpenVPN and
# wireguard-go pinged one after the other, each alone, as the rest; in the
# interleaved ping the system calls of BENCH_SYSCALLS count each process's
# timers over the whole interleaved ping).
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
OSTRELD=$build/ostreld
GATEWAY=$build/tests/peer_gateway
SHIM=$build/bench/liballoccount.so
TEST_AS=$root/tests/peers/testAs.py
T=${BENCH_SECONDS:-10}
ONLY=${BENCH_ONLY:-}
CLIENT_CPUS=${BENCH_CLIENT_CPUS:-}
PLACEMENT=${BENCH_PLACEMENT:-two-machines}
FAR_CPUS=''
if [[ $PLACEMENT == two-machines ]]; then
    # The cores this script may use, in order: the first half (or
    # BENCH_CLIENT_CPUS) for the client side, the rest for the far side.
    mapfile -t cores < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
        awk -F- '{for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c}')
    if [[ -z $CLIENT_CPUS ]]; then
        CLIENT_CPUS=$(IFS=,; echo "${cores[*]:0:$((${#cores[@]} / 2))}")
    fi
    FAR_CPUS=$(printf '%s\n' "${cores[@]}" | grep -vxF -f <(tr ',' '\n' <<<"$CLIENT_CPUS") | paste -sd,)
    if [[ -z $CLIENT_CPUS || -z $FAR_CPUS ]]; then
        echo "-- two machines need two cores at least; shared placement"
        PLACEMENT=shared CLIENT_CPUS=${BENCH_CLIENT_CPUS:-} FAR_CPUS=''
    fi
elif [[ $PLACEMENT != shared ]]; then
    echo "tunnel benchmark: BENCH_PLACEMENT is two-machines or shared, not $PLACEMENT; not run"
    exit 0
fi
# The client side's processes (its tunnel process; with two machines also
# ping, iperf3's client and the captures) start through CLIENT_PIN, the far
# side's through FAR_PIN.
CLIENT_PIN=() FAR_PIN=() TOOL_PIN=()
[[ -n $CLIENT_CPUS ]] && CLIENT_PIN=(taskset -c "$CLIENT_CPUS")
[[ -n $FAR_CPUS ]] && FAR_PIN=(taskset -c "$FAR_CPUS") TOOL_PIN=("${CLIENT_PIN[@]}")
LAN=192.168.50.10
HZ=$(getconf CLK_TCK)

echo "== tunnel benchmark"
if [[ $(id -u) -ne 0 ]]; then
    echo "tunnel benchmark: needs root (network namespaces); not run"
    exit 0
fi

# The other tunnels and the tools are installed here, for this benchmark
# only: the build and the tests never need them.
if [[ -z ${BENCH_NO_INSTALL:-} ]]; then
    missing=()
    for p in openvpn wireguard-go wireguard-tools iperf3 jq tcpdump; do
        [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == "install ok installed" ]] || missing+=("$p")
    done
    if ((${#missing[@]})); then
        echo "-- installing ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >/dev/null 2>&1 ||
            echo "-- apt-get failed; candidates that need ${missing[*]} print \"not available\""
    fi
fi
for tool in iperf3 jq ping; do
    command -v $tool >/dev/null || { echo "tunnel benchmark: $tool missing; not run"; exit 0; }
done

export OSTREL_SOURCE_DIR=$root OSTREL_BINARY_DIR=$build
source "$root/tests/harness/netns.sh"
# The harness's pids by name, which its clean-up stops (declared there too).
declare -A H_PID
h_init
W=$H_WORK
in_ns() { local ns; ns=$(h_ns "$1"); shift; ip netns exec "$ns" "$@"; }
# Background processes are started with ip netns exec itself (not through a
# shell function, which would fork a subshell), so $! is their own pid.
NC=$(h_ns client) NG=$(h_ns gw) NL=$(h_ns lan)

h_netns client
h_netns gw
h_netns lan
h_veth client eth0 10.200.0.9/24 gw eth0 10.200.0.1/24
h_veth gw eth1 192.168.50.1/24 lan eth0 $LAN/24
in_ns gw sysctl -qw net.ipv4.ip_forward=1
# The LAN host answers the client's own address (bare path) and every
# tunnel's inner addresses (10.8.1.0/24 OpenVPN, 10.8.2.0/24 wireguard-go,
# 10.8.3.0/24 the daemon's vip) through the gateway.
ip -n "$(h_ns lan)" route add 10.200.0.0/24 via 192.168.50.1
ip -n "$(h_ns lan)" route add 10.8.0.0/16 via 192.168.50.1
ip netns exec "$NL" "${FAR_PIN[@]}" iperf3 -s -p 5201 >/dev/null 2>&1 &
H_PID[iperf3]=$!

echo "-- $(nproc) cores available to the benchmark ($(taskset -pc $$ | sed 's/.*: //')); load average $(cut -d' ' -f1-3 /proc/loadavg) at start; iperf3 -t $T"
if [[ $PLACEMENT == two-machines ]]; then
    echo "-- placement: two machines: client side on cores $CLIENT_CPUS, far side on cores $FAR_CPUS"
else
    echo "-- placement: shared: both sides on any core${CLIENT_CPUS:+; the client tunnel process pinned to cores $CLIENT_CPUS}"
fi

wanted() { [[ -z $ONLY ]] || [[ " $ONLY " == *" $1 "* ]]; }

# ---- figures of a process ----
# cpu_ticks PID: user + system clock ticks of the whole process.
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | awk '{print $12 + $13}'; }
# ctx_switches PID: voluntary + involuntary context switches, all threads.
ctx_switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {s += $2} END {print s + 0}'; }
# wakeups PID: voluntary context switches (sleeps that ended), all threads.
wakeups() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s + 0}'; }
# thread_wakeups PID: "TID COUNT" a thread, its voluntary context switches.
thread_wakeups()
{
    local f tid
    for f in /proc/"$1"/task/*/status; do
        tid=${f%/status} tid=${tid##*/}
        awk -v t="$tid" '/^voluntary_ctxt_switches/ {print t, $2}' "$f" 2>/dev/null
    done
}
# dev_packets NS DEV: packets through the device, both directions.
dev_packets() { ip -n "$(h_ns "$1")" -s -j link show dev "$2" 2>/dev/null | jq '.[0].stats64.rx.packets + .[0].stats64.tx.packets'; }
alloc_count() { [[ -s $1 ]] && od -An -tu8 -N8 "$1" | tr -d ' ' || echo 0; }
now() { date +%s.%N; }

# The candidate under measurement: its name, the client's tunnel device,
# its processes as "label:pid", and for the daemon the allocation file.
CAND='' DEV='' PROCS=() ALLOC_FILE=''
declare -A GBPS PING PING_MED PING_P90 PING_P99 WAKE HWM CPG APP IDLE_ALLOC HOPS LONE LOST PING_MODE
# The same of each candidate that is up (several at once for the
# interleaved ping), and the UDP port of its tunnel's datagrams.
declare -A C_DEV C_PROCS C_ALLOC C_PORT=([ostrel-1]=4500 [ostrel-2]=4500 [ostrel-3]=4500 [openvpn]=1194 [wg-go]=51820)
# keep NAME: remember the current candidate; use NAME: make it current.
keep() { C_DEV[$1]=$DEV C_PROCS[$1]=${PROCS[*]} C_ALLOC[$1]=$ALLOC_FILE; }
use() { CAND=$1 DEV=${C_DEV[$1]} ALLOC_FILE=${C_ALLOC[$1]}; read -ra PROCS <<<"${C_PROCS[$1]}"; }

# route_ok: 192.168.50.10 is reached through the candidate's device.
route_ok() { ip -n "$(h_ns client)" route get $LAN 2>/dev/null | grep -q " dev $DEV "; }
# route_to: the LAN host through the candidate's device (a host route over
# each tunnel's own, while several tunnels are up).
route_to() { ip -n "$(h_ns client)" route replace $LAN/32 dev "$DEV"; }

# iperf NAME STREAMS DIRECTION(up|down): one iperf3 run and its costs.
iperf()
{
    local name=$1 streams=$2 dir=$3 p label pid
    local -A t0 c0
    for p in "${PROCS[@]}"; do
        pid=${p#*:}
        t0[$pid]=$(cpu_ticks "$pid")
        c0[$pid]=$(ctx_switches "$pid")
    done
    local k0 a0 w0 k1 a1 w1 out rev=
    [[ $dir == down* ]] && rev=-R
    k0=$(dev_packets client "$DEV")
    a0=$(alloc_count "$ALLOC_FILE")
    w0=$(now)
    out=$(timeout $((T + 20)) ip netns exec "$(h_ns client)" "${TOOL_PIN[@]}" iperf3 -c $LAN -p 5201 -t "$T" -P "$streams" $rev -J \
        --connect-timeout 3000 2>/dev/null)
    w1=$(now)
    k1=$(dev_packets client "$DEV")
    a1=$(alloc_count "$ALLOC_FILE")
    local bps
    bps=$(jq -r '.end.sum_received.bits_per_second // empty' <<<"$out" 2>/dev/null)
    local key="$CAND,$streams$dir"
    if [[ -z $bps ]]; then
        GBPS[$key]=
        printf '  %-9s %-8s %10s\n' "$CAND" "${streams}x $dir" "failed"
        return
    fi
    GBPS[$key]=$(awk -v b="$bps" 'BEGIN {printf "%.3f", b / 1e9}')
    local wall pk line cpu csw first=1
    wall=$(awk -v a="$w0" -v b="$w1" 'BEGIN {print b - a}')
    pk=$((k1 - k0))
    line=$(printf '  %-9s %-8s %10s' "$CAND" "${streams}x $dir" "${GBPS[$key]}")
    cpu="" csw=""
    CPG[$key]=
    for p in "${PROCS[@]}"; do
        label=${p%%:*} pid=${p#*:}
        local t1 c1
        t1=$(cpu_ticks "$pid") c1=$(ctx_switches "$pid")
        if [[ -n $first ]]; then
            # The client's cores per Gbit/s.
            CPG[$key]=$(awk -v d="$((t1 - t0[$pid]))" -v hz="$HZ" -v w="$wall" -v g="${GBPS[$key]}" \
                'BEGIN {if (g > 0) printf "%.3f", d / hz / w / g}')
            line+=$(printf '   client %s cores/Gbit/s' "${CPG[$key]:--}")
            first=
        fi
        cpu+=$(awk -v l="$label" -v d="$((t1 - t0[$pid]))" -v hz="$HZ" -v w="$wall" \
            'BEGIN {printf " %s %.0f%%", l, 100 * d / hz / w}')
        csw+=$(awk -v l="$label" -v d="$((c1 - c0[$pid]))" -v n="$pk" \
            'BEGIN {if (n > 0) printf " %s %.3f", l, d / n; else printf " %s -", l}')
    done
    line+="   cpu:${cpu:- -}   ctxsw/pkt:${csw:- -}"
    if [[ -n $ALLOC_FILE ]]; then
        # Per packet: those beyond the idle rate over the run's wall time
        # (none below it).
        local idle
        idle=$(awk -v i="${IDLE_ALLOC[$CAND]:-0}" -v w="$wall" -v t="$T" 'BEGIN {printf "%.0f", i * w / t}')
        APP[$key]=$(awk -v d="$((a1 - a0))" -v i="$idle" -v n="$pk" \
            'BEGIN {if (n > 0) printf "%.5f", (d > i ? d - i : 0) / n}')
        line+=$(awk -v d="$((a1 - a0))" -v i="$idle" -v n="$pk" \
            'BEGIN {if (n > 0) printf "   allocs %d (idle rate %d), a packet %.5f", d, i, (d > i ? d - i : 0) / n}')
    fi
    line+=$(printf '   pkts %d' "$pk")
    echo "$line"
}

# hops_start, hops_stop, hops_read: the ping captured on the client's tunnel
# device and its outer interface (the candidate's own datagrams, by its
# port); pingHops.py says where each round trip went (client out, far side,
# client in) into HOPS[candidate] as "OUT FAR IN PINGS" (us, medians), and
# into LONE[candidate] the requests and replies on the device without their
# pair (a reply that came back through another tunnel). Tunnels only, with
# tcpdump. hops_start adds the current candidate's captures to CAPS (several
# candidates capture at once in the interleaved ping); hops_stop ends them all.
CAPS=()
hops_start()
{
    [[ $DEV == eth0 ]] && return 0
    command -v tcpdump >/dev/null || return 0
    local spec dev filter name
    for spec in "$DEV:icmp:in" "eth0:udp port ${C_PORT[$CAND]}:out"; do
        IFS=: read -r dev filter name <<<"$spec"
        ip netns exec "$(h_ns client)" "${TOOL_PIN[@]}" tcpdump -Z root -i "$dev" -nn -s 96 --time-stamp-precision=nano \
            -w "$W/hops.$CAND.$name.pcap" "$filter" 2>"$W/hops.$CAND.$name.err" &
        CAPS+=("$!")
    done
    # Capturing once tcpdump says it listens (within 5 s).
    h_wait_log "$W/hops.$CAND.in.err" "listening on" 1 5 && h_wait_log "$W/hops.$CAND.out.err" "listening on" 1 5
}
hops_stop()
{
    ((${#CAPS[@]})) || return 0
    # tcpdump gets its packets a block of its ring at a time, a block handed
    # over when full or after a second, and an interrupt drops the block
    # still open: the last second of the ping would be lost (the lines
    # "packets captured" and "received by filter" of its log differ).
    sleep 1.5
    kill -INT "${CAPS[@]}" 2>/dev/null
    wait "${CAPS[@]}" 2>/dev/null
    CAPS=()
}
hops_read()
{
    [[ -f $W/hops.$CAND.in.pcap ]] || return 0
    python3 "$root/bench/tunnel/pingHops.py" "$W/hops.$CAND.in.pcap" "$W/hops.$CAND.out.pcap" \
        10.200.0.9 >"$W/hops.$CAND.txt" 2>/dev/null
    local name lost
    LOST[$CAND]=''
    for name in in out; do
        lost=$(awk '/packets captured/ {c = $1} /packets received by filter/ {r = $1} END {print r - c}' "$W/hops.$CAND.$name.err")
        ((lost > 0)) && LOST[$CAND]+=" $name $lost"
    done
    HOPS[$CAND]=$(awk '$1 == "out" {print $2, $4, $6, $8}' "$W/hops.$CAND.txt")
    LONE[$CAND]=$(awk '$1 == "out" {print $10, $12}' "$W/hops.$CAND.txt")
}

# syscalls_start, syscalls_stop, syscalls_print (BENCH_SYSCALLS=1): the
# system calls of each tunnel process over the ping, by thread and call, a
# round trip's share (perf trace's summary; a count, the timers of the
# ping's second included; in the interleaved ping, those of its whole span).
# syscalls_start adds the current candidate's tracers to TRACES;
# syscalls_stop ends them all.
TRACES=()
syscalls_start()
{
    local started=${#TRACES[@]}
    if [[ -n ${BENCH_SCHED:-} && ${PING_MODE[$CAND]} == sequential ]]; then
        # The captures' clock less perf's (monotonic), to line them up.
        python3 -c 'import time; print(time.clock_gettime(time.CLOCK_REALTIME) - time.clock_gettime(time.CLOCK_MONOTONIC))' \
            >"$W/sched.$CAND.offset"
        # On the far side's cores where there are two machines: the client's
        # cores run only what a client runs.
        "${FAR_PIN[@]}" perf record -q -k CLOCK_MONOTONIC -a -e sched:sched_wakeup,sched:sched_switch \
            -o "$W/sched.$CAND.data" >/dev/null 2>&1 &
        TRACES+=("$!")
    fi
    if [[ -n ${BENCH_SYSCALLS:-} ]]; then
        local p
        for p in "${PROCS[@]}"; do
            perf trace -s -p "${p#*:}" -o "$W/syscalls.$CAND.${p%%:*}.txt" >/dev/null 2>&1 &
            TRACES+=("$!")
        done
    fi
    ((${#TRACES[@]} > started)) && sleep 1 # perf attaches
    return 0
}
syscalls_stop()
{
    ((${#TRACES[@]})) || return 0
    kill -INT "${TRACES[@]}" 2>/dev/null
    wait "${TRACES[@]}" 2>/dev/null
    TRACES=()
}
syscalls_print()
{
    [[ -n ${BENCH_SYSCALLS:-} ]] || return 0
    local p
    for p in "${PROCS[@]}"; do
        awk -v c="$CAND" -v l="${p%%:*}" '
            /events,/ {th = $2; gsub(/[(),]/, "", th)}
            th != "" && $2 ~ /^[0-9]+$/ && $3 ~ /^[0-9]+$/ {n[th] += $2; calls[th] = calls[th] sprintf(" %s %.2f", $1, $2 / 200)}
            END {for (t in n) printf "  %-9s %-8s %10s   %s thread %s: %.2f a round trip:%s\n", c, "syscalls", "", l, t, n[t] / 200, calls[t]}' \
            "$W/syscalls.$CAND.${p%%:*}.txt" | sort
    done
}

# ping_warm: handshakes, ARP and neighbour entries on the way, before a
# round trip is counted.
ping_warm() { in_ns client "${TOOL_PIN[@]}" ping -q -c 3 -i 0.2 -W 2 $LAN >/dev/null 2>&1; }

# ping_report OUT WAKEUPS: the figures of the current candidate's 200 pings
# (ping's output, one run or the blocks of the interleaved ping) and the
# wake-ups a round trip of its processes; prints them with its hops.
ping_report()
{
    local out=$1 per=$2 avg med p90 p99 loss pct rtt
    printf '%s\n' "$out" >"$W/ping.$CAND.txt"
    if [[ ${PING_MODE[$CAND]} == sequential ]]; then
        avg=$(sed -n 's|^rtt min/avg/max/mdev = [^/]*/\([^/]*\)/.*|\1|p' <<<"$out")
        rtt=$(grep '^rtt' <<<"$out" | sed 's/^rtt //')
        loss=$(grep -o '[0-9.]*% packet loss' <<<"$out")
    else
        # Pooled over the blocks: min/avg/max of the round trips, the loss
        # of all the requests sent.
        read -r avg rtt <<<"$(sed -n 's/.* time=\([0-9.]*\) ms$/\1/p' <<<"$out" |
            awk 'NR == 1 || $1 < lo {lo = $1} NR == 1 || $1 > hi {hi = $1} {s += $1}
                 END {if (NR) printf "%.3f interleaved, %d round trips: min/avg/max = %.3f/%.3f/%.3f ms", s / NR, NR, lo, s / NR, hi}')"
        loss=$(awk '/packets transmitted/ {t += $1; r += $4}
            END {if (r) printf "%g%% packet loss", 100 * (t - r) / t}' <<<"$out")
    fi
    # The median, then p90 and p99 (nearest rank) of the round trips.
    pct=$(sed -n 's/.* time=\([0-9.]*\) ms$/\1/p' <<<"$out" | sort -g |
        awk 'function rank(p) {r = int(p * NR / 100); if (r < p * NR / 100) r++; return v[r < 1 ? 1 : r]}
             {v[NR] = $1}
             END {if (NR) printf "%.3f %.3f %.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, rank(90), rank(99)}')
    read -r med p90 p99 <<<"$pct"
    PING[$CAND]=$avg
    PING_MED[$CAND]=$med
    PING_P90[$CAND]=$p90
    PING_P99[$CAND]=$p99
    printf '  %-9s %-8s %10s   median %s ms, p90 %s ms, p99 %s ms; %s, %s\n' "$CAND" "ping" "${avg:-failed} ms" \
        "${med:-?}" "${p90:-?}" "${p99:-?}" "$rtt" "${loss:-no reply}"
    [[ -n $per ]] && printf '  %-9s %-8s %10s   wake-ups a round trip:%s\n' "$CAND" "ping" "" "$per"
    if [[ -n ${HOPS[$CAND]:-} ]]; then
        local o f b n lq lr
        read -r o f b n <<<"${HOPS[$CAND]}"
        printf '  %-9s %-8s %10s   client out %s us, far side %s us, client in %s us (medians of %s pings)\n' \
            "$CAND" "hops" "" "$o" "$f" "$b" "$n"
        # Pings missing from the hops: lost by the captures, or answered
        # through another tunnel (a request without its reply on the device).
        local got
        got=$(grep -c ' time=' <<<"$out")
        ((n < got)) && printf '  %-9s %-8s %10s   %s of the %s replies in the captures (packets the captures lost:%s)\n' \
            "$CAND" "hops" "" "$n" "$got" "${LOST[$CAND]:- none}"
        read -r lq lr <<<"${LONE[$CAND]:-}"
        if [[ ${lq:-0}${lr:-0} != 00 ]]; then
            printf '  %-9s %-8s %10s   on %s: %s requests without their reply, %s replies without their request (through another tunnel?)\n' \
                "$CAND" "hops" "" "$DEV" "${lq:-?}" "${lr:-?}"
        fi
        # The slowest round trips, each put on the side whose hop grew most.
        awk -v c="$CAND" '$1 == "slow" {printf "  %-9s %-8s %10s   seq %s at %s ms: %s us (out %s, far %s, in %s): %s\n",
            c, "slow", "", $3, $5, $7, $9, $11, $13, $15}' "$W/hops.$CAND.txt"
    fi
}

# measure: ping, then the idle window and iperf3 1 and 4 streams up and down.
measure()
{
    if ! route_ok; then
        echo "  $CAND: not available (192.168.50.10 is not routed through $DEV)"
        return 1
    fi
    ping_warm
    local out p per=""
    local -A v0 v1
    PING_MODE[$CAND]=sequential
    hops_start
    syscalls_start
    for p in "${PROCS[@]}"; do v0[$p]=$(wakeups "${p#*:}"); done
    out=$(in_ns client "${TOOL_PIN[@]}" ping -i 0.005 -c 200 -W 2 $LAN 2>&1)
    for p in "${PROCS[@]}"; do v1[$p]=$(wakeups "${p#*:}"); done
    hops_stop
    syscalls_stop
    hops_read
    syscalls_print
    # Wake-ups a round trip: the voluntary context switches of each tunnel
    # process over the ping alone (the count each side pays; no time in it;
    # a process's timers over the ping's second or two count as well).
    for p in "${PROCS[@]}"; do
        per+=$(awk -v l="${p%%:*}" -v d="$((v1[$p] - v0[$p]))" 'BEGIN {printf " %s %.2f", l, d / 200}')
    done
    ping_report "$out" "$per"
    measure_rest
}

# measure_rest: after the ping, the idle window (the daemon) and the iperf3
# runs of the current candidate.
measure_rest()
{
    if [[ -n $ALLOC_FILE ]]; then
        # The allocations of a window as long as a run, with no traffic: what
        # the daemon's timers cost (keepalives, speed samples), which a run
        # counts as well. What a run counts beyond it is what its packets
        # cost. Over the same window, the daemon's wake-ups: voluntary context
        # switches of all its threads (a sleep that ended), a count the
        # machine's load does not change.
        local i0 i1 tid n pid=${PROCS[0]#*:}
        local -A v0
        while read -r tid n; do v0[$tid]=$n; done < <(thread_wakeups "$pid")
        i0=$(alloc_count "$ALLOC_FILE")
        sleep "$T"
        i1=$(alloc_count "$ALLOC_FILE")
        IDLE_ALLOC[$CAND]=$((i1 - i0))
        printf '  %-9s %-8s %10s   allocations in %s s with no traffic\n' "$CAND" "idle" "${IDLE_ALLOC[$CAND]}" "$T"
        local total=0 threads=""
        while read -r tid n; do
            n=$((n - ${v0[$tid]:-0}))
            total=$((total + n))
            ((n > 0)) && threads+=" $tid:$n"
        done < <(thread_wakeups "$pid")
        WAKE[$CAND]=$(awk -v n="$total" -v t="$T" 'BEGIN {printf "%.1f", n / t}')
        printf '  %-9s %-8s %10s   wake-ups a second with no traffic (%d in %s s; by thread:%s)\n' "$CAND" "idle" \
            "${WAKE[$CAND]}" "$total" "$T" "${threads:- none}"
    fi
    [[ -n ${BENCH_PING_ONLY:-} ]] && return 0
    local s d
    for s in 1 4; do
        for d in up down; do
            iperf "$CAND" $s $d
        done
    done
    return 0
}

# ping_interleaved CANDIDATE...: the 200 pings of each candidate, all of
# them up at once, taken in turns under the same minutes of the host (a
# virtual machine's cost of waking an idle core drifts over minutes, so two
# candidates pinged minutes apart are pinged on two different hosts): 10
# rounds of a block of 20 pings to each (the order turned by one each round,
# so that no candidate always follows the same one), the route to the LAN
# host switched to the candidate's device before its block. Each
# candidate's round trips, hops and wake-ups are pooled over its blocks.
# The LAN host answers each tunnel's inner address through the gateway, and
# the gateway sends it back through that tunnel's far end (its subnet's
# route): a reply that came back through another tunnel would miss from
# the candidate's own device, which the hops say.
ping_interleaved()
{
    local cands=("$@") c p r k n=$# per
    local -A out wk
    for c in "${cands[@]}"; do
        use "$c"
        route_to
        ping_warm
    done
    for c in "${cands[@]}"; do
        use "$c"
        PING_MODE[$c]=interleaved
        hops_start
        syscalls_start
    done
    for ((r = 0; r < 10; r++)); do
        for ((k = 0; k < n; k++)); do
            c=${cands[(r + k) % n]}
            use "$c"
            route_to
            for p in "${PROCS[@]}"; do wk[$c,$p]=$((${wk[$c,$p]:-0} - $(wakeups "${p#*:}"))); done
            # -w: ping with a count alone stops waiting after twice the
            # slowest round trip so far (or the interval) and counts a
            # slower last reply as lost, a tail of the ping's own making
            # at the end of each block; with a deadline it waits for it.
            out[$c]+=$(in_ns client "${TOOL_PIN[@]}" ping -i 0.005 -c 20 -w 10 -W 2 $LAN 2>&1)$'\n'
            for p in "${PROCS[@]}"; do wk[$c,$p]=$((wk[$c,$p] + $(wakeups "${p#*:}"))); done
        done
    done
    hops_stop
    syscalls_stop
    for c in "${cands[@]}"; do
        use "$c"
        hops_read
        syscalls_print
        # Wake-ups a round trip, over the candidate's own blocks.
        per=""
        for p in "${PROCS[@]}"; do
            per+=$(awk -v l="${p%%:*}" -v d="${wk[$c,$p]}" 'BEGIN {printf " %s %.2f", l, d / 200}')
        done
        ping_report "${out[$c]}" "$per"
    done
}

# profile_run PID...: with BENCH_PERF set, one more 1-stream upload and
# download while perf samples the given processes; where their time goes,
# by thread, object and symbol, and each thread's busiest symbols (which
# thread encrypts, which one writes: a reader that finishes packets itself
# while the link is busy shows the cipher) (the measured runs above are not
# profiled).
profile_run()
{
    command -v perf >/dev/null || { echo "  $CAND: perf missing; no profile"; return; }
    local pids dir
    pids=$(IFS=,; echo "$*")
    for dir in up down; do
        perf record -q -F 499 -g -p "$pids" -o "$W/perf.$CAND.$dir.data" -- sleep "$T" >/dev/null 2>&1 &
        local perf_pid=$!
        # Beside the samples, each thread's system calls and context
        # switches (how often a sender crosses into the kernel, and for how
        # many datagrams, shows in its send calls).
        perf stat --per-thread -x, -e raw_syscalls:sys_enter,syscalls:sys_enter_sendmmsg,context-switches \
            -p "$pids" -o "$W/stat.$CAND.$dir.txt" -- sleep "$T" >/dev/null 2>&1 &
        local stat_pid=$!
        sleep 0.5
        iperf "$CAND" 1 $dir-perf
        wait "$perf_pid" "$stat_pid"
        local data=$W/perf.$CAND.$dir.data
        # top N KEYS: the first N rows of perf's report sorted by KEYS.
        top() {
            perf report -i "$data" --stdio --no-children -g none --sort "$2" 2>/dev/null |
                awk '/^ +[0-9.]+%/ {sub(/ +- +- *$/, ""); print "    " substr($0, 1, 110)}' | head -"$1"
        }
        echo "  -- $CAND, 1x $dir under perf record: samples by thread, by object, by symbol, by thread and symbol"
        top 12 pid
        top 8 comm,dso
        top 30 comm,dso,symbol
        # The four busiest symbols of each thread with 2% of the samples or more.
        local threads
        threads=$(top 12 pid | awk '$1 + 0 >= 2 {print $2}')
        top 400 pid,symbol | awk -v keep="$threads" \
            'BEGIN {n = split(keep, k, "\n"); for (i = 1; i <= n; i++) want[k[i]] = 1} want[$2] && seen[$2]++ < 4' |
            sort -s -k2,2
        echo "  -- $CAND, 1x $dir: system calls, send calls (sendmmsg) and context switches a second, by thread"
        awk -F, -v t="$T" '$1 != "" && $2 ~ /^[0-9]+$/ {
                n[$1, $4] = $2; seen[$1] = 1
            }
            END {
                for (th in seen) {
                    s = n[th, "raw_syscalls:sys_enter"] + 0
                    if (s >= 1000 * t)
                        printf "    %-22s syscalls %8.0f   sendmmsg %8.0f   ctxsw %8.0f\n", th, s / t,
                            n[th, "syscalls:sys_enter_sendmmsg"] / t, n[th, "context-switches"] / t
                }
            }' "$W/stat.$CAND.$dir.txt" | sort -k3,3nr
    done
}

not_available() { echo "  $1: not available ($2)"; }

# stop_pid PID [SECONDS]: SIGTERM to a process started here, KILL after the wait.
stop_pid()
{
    local pid=$1 wait=${2:-5} i
    [[ -n $pid ]] || return 0
    kill -TERM "$pid" 2>/dev/null
    for ((i = 0; i < wait * 10; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 0
}

echo
printf '  %-9s %-8s %10s\n' "candidate" "run" "Gbit/s"

# ---- (a) the bare routed path ----
if wanted bare; then
    CAND=bare DEV=eth0 PROCS=() ALLOC_FILE=
    ip -n "$(h_ns client)" route add 192.168.50.0/24 via 10.200.0.1
    measure
    ip -n "$(h_ns client)" route del 192.168.50.0/24 via 10.200.0.1
fi

# Each tunnel below is brought up by NAME_up (which makes it the current
# candidate and returns 0 once it carries traffic, or prints "not
# available"), measured, and taken down by NAME_down. GROUP is set while
# the tunnels of the interleaved ping are brought up together: the route to
# the LAN is then switched by route_to, not added by the tunnel.
GROUP=''

# ---- (b) ostreld and the test gateway, levels 1-3 ----
PW=bench-pw
# The switch lists the gateway as a type-100 device: vip 10.8.3.1, vnet
# 10.8.3.0/24, routing 192.168.50.0/24.
GATEWAYS='[{"vip":"10.8.3.1","vnet":"10.8.3.0","vmask":"255.255.255.0","feature":4,"domain":"gw.lab","id":"gw-1","name":"gw","subnet":[{"net":"192.168.50.0","mask":"255.255.255.0"}]}]'
DEVICE='{"devid":"dev-1","devdomain":"alice-pc","userid":"u1","ticket":"t1","vip":7,"feature":0,"nation":0,"sgeo_update":false,"gw":{"ip":"10.200.0.1","port":4500,"tuntimeout":60}}'
NETWORKS='{"networks":[{"userid":"u1","id":"net-1","name":"Lab","owner":"alice","ad":false,"ad_suffix":""}]}'

ostrel_up()
{
    local level=$1 why=""
    CAND=ostrel-$level DEV=utun0 PROCS=() ALLOC_FILE=$W/alloc.$level
    if [[ ! -x $OSTRELD || ! -x $GATEWAY || ! -f $SHIM ]]; then
        not_available "$CAND" "build $OSTRELD, $GATEWAY and $SHIM first (make bench)"
        return 1
    fi
    local switch="{\"netid\":\"net-1\",\"algo_level\":$level,\"devices\":[],\"smartnodes\":[],\"gateways\":$GATEWAYS}"
    printf '{"accounts":{"alice@test":{"password":"%s"}},"connections":[{"session":true,"answers":{"1":{},"2":{},"3":{"body":%s},"5":{"body":%s},"6":{"body":%s}}}]}' \
        "$PW" "$DEVICE" "$NETWORKS" "$switch" >"$W/as.$level.json"
    : >"$W/as.$level.out"
    ip netns exec "$NG" "${FAR_PIN[@]}" /usr/bin/python3 "$TEST_AS" --listen 10.200.0.1:8100 --scenario "$W/as.$level.json" \
        --transcript "$W/as.$level.jsonl" >"$W/as.$level.out" 2>"$W/as.$level.err" &
    H_PID[as$level]=$!
    ip netns exec "$NG" "${FAR_PIN[@]}" "$GATEWAY" --listen 10.200.0.1:4500 --transcript "$W/gw.$level.jsonl" \
        --account "alice-pc:$PW" --tun gwt0 --tun-addr 10.8.3.1/24 2>"$W/gw.$level.err" &
    local gw_pid=$!
    H_PID[gw$level]=$gw_pid
    local i
    for i in $(seq 150); do
        grep -q READY "$W/as.$level.out" 2>/dev/null && grep -q listening "$W/gw.$level.jsonl" 2>/dev/null && break
        sleep 0.1
    done
    # The daemon as the demo runs it: the test account's profile (AS at
    # 10.200.0.1:8100, as the daemon keeps it), log level 5, in the
    # foreground in the client namespace with private /etc/Ostrel, log
    # directory and /tmp; its pid is the one started here (exec all the way).
    ip -n "$(h_ns client)" route add default via 10.200.0.1
    # shellcheck disable=SC2016 # the daemon's side is expanded there
    ip netns exec "$NC" unshare -m --propagation private bash -c "$(h_private_mounts) exec \"\$@\"" h_exec \
        env D="$OSTRELD" PW="$PW" LEVEL="$level" SHIM="$SHIM" ALLOC="$ALLOC_FILE" PIN="${CLIENT_PIN[*]}" bash -c '
        RC4="openssl enc -rc4 -K 4f7a19c2e85b30d6a1f4c87e2d695b03 -nosalt -provider legacy -provider default"
        mkdir -p /etc/Ostrel
        printf "%s" "{\"version\":2,\"account\":\"alice@test\",\"option\":{\"sws\":true},\"control_server\":{\"ip\":16828426,\"ipv6\":\"\",\"sock_fam\":2,\"port\":42015},\"users\":[{\"devid\":\"\",\"network\":\"\",\"account\":\"alice@test\",\"password\":\"$PW\",\"hash_pass\":false,\"last_snid\":\"\",\"dlt\":true,\"st\":true,\"dlt_only\":false,\"devname\":\"\",\"vip_feature\":0,\"algo_level\":$LEVEL}]}" \
            | $RC4 -out /etc/Ostrel/ostrel.cfg
        printf "%s" "{\"log\":{\"enable\":true,\"level\":5}}" >/etc/Ostrel/tarv.opt
        # The pin goes first: the counter drops LD_PRELOAD where it loads, so
        # it must load into the daemon itself, not into taskset.
        exec $PIN env LD_PRELOAD="$SHIM" OSTREL_ALLOC_COUNT_FILE="$ALLOC" "$D" -l 5
    ' >"$W/ostreld.$level.out" 2>&1 &
    local d_pid=$!
    H_PID[ostreld$level]=$d_pid
    local up=""
    for i in $(seq 300); do
        kill -0 "$d_pid" 2>/dev/null || { why="ostreld exited: $(tail -c 300 "$W/ostreld.$level.out")"; break; }
        if grep -q "Tunnel established." /proc/"$d_pid"/root/var/log/Ostrel/*.log 2>/dev/null; then
            up=1
            break
        fi
        sleep 0.1
    done
    if [[ -n $up ]]; then
        for i in $(seq 50); do route_ok && break; sleep 0.1; done
        [[ $(cat /proc/"$d_pid"/comm 2>/dev/null) == ostreld ]] || up=""
    fi
    if [[ -z $up ]]; then
        not_available "$CAND" "${why:-no \"Tunnel established.\" within 30 s}"
        ostrel_down "$level"
        return 1
    fi
    PROCS=("ostreld:$d_pid" "gateway:$gw_pid")
    keep "$CAND"
}
# ostrel_after LEVEL MEASURED: after the daemon's measure: its peak RSS and
# profile (if it was measured), the gateway's wire check.
ostrel_after()
{
    local level=$1 d_pid=${H_PID[ostreld$1]} gw_pid=${H_PID[gw$1]}
    if [[ -n $2 ]]; then
        HWM[$CAND]=$(awk '/^VmHWM/ {print $2}' /proc/"$d_pid"/status)
        [[ -n ${BENCH_PERF:-} && -n ${HWM[$CAND]:-} ]] && profile_run "$d_pid" "$gw_pid"
        [[ -n ${HWM[$CAND]:-} ]] && printf '  %-9s %-8s %10s\n' "$CAND" "VmHWM" "$((HWM[$CAND] / 1024)) MB (${HWM[$CAND]} kB)"
    fi
    local mm
    mm=$(grep -o '"mismatch[a-z_]*":[0-9]*' "$W/gw.$level.jsonl" 2>/dev/null | tail -1)
    [[ -n $mm ]] && echo "  $CAND   gateway: $mm"
    return 0
}
ostrel_down()
{
    local level=$1 d_pid=${H_PID[ostreld$1]:-}
    [[ -n $d_pid ]] && cp /proc/"$d_pid"/root/var/log/Ostrel/*.log "$W/ostreld.$level.log" 2>/dev/null
    stop_pid "$d_pid" 12
    stop_pid "${H_PID[gw$level]:-}"
    stop_pid "${H_PID[as$level]:-}"
    unset "H_PID[ostreld$level]" "H_PID[gw$level]" "H_PID[as$level]"
    ip -n "$(h_ns client)" route del default via 10.200.0.1 2>/dev/null
    return 0
}
ostrel_run()
{
    ostrel_up "$1" || return 0
    if measure; then ostrel_after "$1" 1; else ostrel_after "$1" ''; fi
    ostrel_down "$1"
}

# ---- (c) OpenVPN 2.6, static key, AES-256-CBC + HMAC-SHA1, no DCO ----
openvpn_up()
{
    CAND=openvpn DEV=ovc PROCS=() ALLOC_FILE=
    command -v openvpn >/dev/null || { not_available openvpn "openvpn missing"; return 1; }
    (umask 077; openvpn --genkey secret "$W/ovpn.key" >/dev/null 2>&1)
    local common=(--dev-type tun --proto udp --secret "$W/ovpn.key" --cipher AES-256-CBC --auth SHA1
        --disable-dco --tun-mtu 1400 --verb 3 --ping 10 --ping-exit 120)
    ip netns exec "$NG" "${FAR_PIN[@]}" openvpn --dev ovs --local 10.200.0.1 --lport 1194 --ifconfig 10.8.1.1 10.8.1.2 --key-direction 0 \
        "${common[@]}" --log "$W/ovpn.gw.log" >"$W/ovpn.gw.out" 2>&1 &
    local s_pid=$!
    H_PID[ovs]=$s_pid
    ip netns exec "$NC" "${CLIENT_PIN[@]}" openvpn --dev ovc --remote 10.200.0.1 1194 --nobind --ifconfig 10.8.1.2 10.8.1.1 --key-direction 1 \
        "${common[@]}" --log "$W/ovpn.client.log" >"$W/ovpn.client.out" 2>&1 &
    local c_pid=$!
    H_PID[ovc]=$c_pid
    local i
    for i in $(seq 100); do
        grep -q 'Initialization Sequence Completed' "$W/ovpn.client.log" 2>/dev/null &&
            grep -q 'Initialization Sequence Completed' "$W/ovpn.gw.log" 2>/dev/null && break
        sleep 0.1
    done
    if ! grep -q 'Initialization Sequence Completed' "$W/ovpn.client.log" 2>/dev/null; then
        not_available openvpn "no tunnel: $(grep -iE 'error|fatal|options' "$W/ovpn.client.log" | tail -2 | tr '\n' ' ')"
        openvpn_down
        return 1
    fi
    [[ -n $GROUP ]] || ip -n "$(h_ns client)" route add 192.168.50.0/24 dev ovc
    PROCS=("openvpn-client:$c_pid" "openvpn-gw:$s_pid")
    keep "$CAND"
}
openvpn_down()
{
    stop_pid "${H_PID[ovc]:-}"
    stop_pid "${H_PID[ovs]:-}"
    unset 'H_PID[ovs]' 'H_PID[ovc]'
}

# ---- (d) wireguard-go ----
wg_up()
{
    CAND=wg-go DEV=wgc PROCS=() ALLOC_FILE=
    if ! command -v wireguard-go >/dev/null || ! command -v wg >/dev/null; then
        not_available wg-go "wireguard-go or wg missing"
        return 1
    fi
    # Interface names carry this run's prefix: the control sockets of
    # wireguard-go live in the host's /var/run/wireguard.
    local tag=${H_PREFIX:2:6}
    local sif=ws$tag cif=wc$tag
    DEV=$cif
    (
        umask 077
        wg genkey >"$W/wg.s.key" && wg pubkey <"$W/wg.s.key" >"$W/wg.s.pub"
        wg genkey >"$W/wg.c.key" && wg pubkey <"$W/wg.c.key" >"$W/wg.c.pub"
    )
    ip netns exec "$NG" "${FAR_PIN[@]}" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$sif" >"$W/wg.gw.log" 2>&1 &
    local s_pid=$!
    H_PID[wgs]=$s_pid
    ip netns exec "$NC" "${CLIENT_PIN[@]}" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$cif" >"$W/wg.client.log" 2>&1 &
    local c_pid=$!
    # shellcheck disable=SC2034 # the harness's clean-up reads H_PID
    H_PID[wgc]=$c_pid
    local i
    for i in $(seq 50); do
        [[ -S /var/run/wireguard/$sif.sock && -S /var/run/wireguard/$cif.sock ]] && break
        sleep 0.1
    done
    in_ns gw wg set "$sif" private-key "$W/wg.s.key" listen-port 51820 \
        peer "$(cat "$W/wg.c.pub")" allowed-ips 10.8.2.2/32
    in_ns client wg set "$cif" private-key "$W/wg.c.key" \
        peer "$(cat "$W/wg.s.pub")" endpoint 10.200.0.1:51820 allowed-ips 10.8.2.1/32,192.168.50.0/24
    ip -n "$(h_ns gw)" addr add 10.8.2.1/24 dev "$sif"
    ip -n "$(h_ns gw)" link set "$sif" mtu 1420 up
    ip -n "$(h_ns client)" addr add 10.8.2.2/24 dev "$cif"
    ip -n "$(h_ns client)" link set "$cif" mtu 1420 up
    local ok=''
    if [[ -n $GROUP ]]; then
        ip -n "$(h_ns client)" link show dev "$cif" >/dev/null 2>&1 && ok=1
    else
        ip -n "$(h_ns client)" route add 192.168.50.0/24 dev "$cif" 2>/dev/null && ok=1
    fi
    if [[ -n $ok ]]; then
        PROCS=("wg-go-client:$c_pid" "wg-go-gw:$s_pid")
        keep "$CAND"
        return 0
    fi
    not_available wg-go "no device $cif: $(tail -2 "$W/wg.client.log" | tr '\n' ' ')"
    wg_down
    return 1
}
wg_down()
{
    stop_pid "${H_PID[wgc]:-}"
    stop_pid "${H_PID[wgs]:-}"
    unset 'H_PID[wgs]' 'H_PID[wgc]'
}

# ---- the candidates, in this order ----
# Level 3, OpenVPN and wireguard-go are pinged in turns with all three up
# (ping_interleaved), unless BENCH_PING_SEQUENTIAL is set or fewer than two
# of them are wanted; their idle windows and iperf3 runs follow one after
# the other, each with the route switched to it and the others idle.
for level in 1 2; do
    wanted ostrel-$level && ostrel_run $level
done
together=()
if [[ -z ${BENCH_PING_SEQUENTIAL:-} ]]; then
    for c in ostrel-3 openvpn wg-go; do wanted $c && together+=("$c"); done
    ((${#together[@]} >= 2)) || together=()
fi
if ((${#together[@]})); then
    [[ -n ${BENCH_SCHED:-} ]] && echo "  -- BENCH_SCHED applies to the sequential ping only (BENCH_PING_SEQUENTIAL=1); not recorded"
    GROUP=1 up=()
    for c in "${together[@]}"; do
        case $c in
        ostrel-3) ostrel_up 3 ;;
        openvpn) openvpn_up ;;
        wg-go) wg_up ;;
        esac && up+=("$c")
    done
    GROUP=''
    pinged=()
    for c in "${up[@]}"; do
        use "$c"
        route_to
        if route_ok; then
            pinged+=("$c")
        else
            echo "  $c: not available (192.168.50.10 is not routed through $DEV)"
        fi
    done
    ((${#pinged[@]})) && ping_interleaved "${pinged[@]}"
    for c in "${pinged[@]}"; do
        use "$c"
        route_to
        measure_rest
        [[ $c == ostrel-3 ]] && ostrel_after 3 1
    done
    ip -n "$(h_ns client)" route del $LAN/32 2>/dev/null
    for c in "${up[@]}"; do
        case $c in
        ostrel-3) ostrel_down 3 ;;
        openvpn) openvpn_down ;;
        wg-go) wg_down ;;
        esac
    done
else
    wanted ostrel-3 && ostrel_run 3
    if wanted openvpn && openvpn_up; then
        measure
        openvpn_down
    fi
    if wanted wg-go && wg_up; then
        measure
        wg_down
    fi
fi

# ---- ratios and targets ----
ratio() { awk -v a="${1:-}" -v b="${2:-}" 'BEGIN {if (a != "" && b != "" && b > 0) printf "%.2f", a / b; else print "n/a"}'; }
# how OTHER: whether level 3 and OTHER were pinged in turns (interleaved)
# or one after the other (sequential: minutes apart, on another host).
how() { [[ ${PING_MODE[ostrel-3]:-} == interleaved && ${PING_MODE[$1]:-} == interleaved ]] && echo interleaved || echo sequential; }
verdict() { awk -v r="$1" -v t="$2" -v op="$3" 'BEGIN {if (r == "n/a") print "n/a"; else if ((op == ">=" && r >= t) || (op == "<=" && r <= t)) print "met"; else print "short"}'; }
echo
echo "== ratios and targets (printed, not asserted); placement $PLACEMENT${CLIENT_CPUS:+, client on cores $CLIENT_CPUS}${FAR_CPUS:+, far side on cores $FAR_CPUS}"
for run in 1up 1down 4up 4down; do
    t=""
    [[ $run == 1* ]] && t=target
    r=$(ratio "${GBPS[ostrel-3,$run]:-}" "${GBPS[openvpn,$run]:-}")
    printf '  level 3 / OpenVPN       %-7s throughput %6s%s\n' "$run" "$r" "${t:+   target >= 8: $(verdict "$r" 8 '>=')}"
    r=$(ratio "${GBPS[ostrel-3,$run]:-}" "${GBPS[wg-go,$run]:-}")
    printf '  level 3 / wireguard-go  %-7s throughput %6s%s\n' "$run" "$r" "${t:+   target >= 3: $(verdict "$r" 3 '>=')}"
    r=$(ratio "${CPG[ostrel-3,$run]:-}" "${CPG[openvpn,$run]:-}")
    printf '  level 3 / OpenVPN       %-7s client CPU per Gbit/s %6s%s\n' "$run" "$r" "${t:+   target <= 0.2: $(verdict "$r" 0.2 '<=')}"
    r=$(ratio "${CPG[ostrel-3,$run]:-}" "${CPG[wg-go,$run]:-}")
    printf '  level 3 / wireguard-go  %-7s client CPU per Gbit/s %6s\n' "$run" "$r"
done
for c in ostrel-1 ostrel-2 ostrel-3 openvpn wg-go; do
    if [[ -n ${PING_MED[$c]:-} ]]; then
        o=$(awk -v a="${PING[$c]:-0}" -v b="${PING[bare]:-0}" 'BEGIN {printf "%.3f", a - b}')
        m=$(awk -v a="${PING_MED[$c]:-0}" -v b="${PING_MED[bare]:-0}" 'BEGIN {printf "%.3f", a - b}')
        printf '  ping %-9s median %7s ms (%s over bare), p90 %s ms, p99 %s ms, avg %s over bare, %s\n' "$c" \
            "${PING_MED[$c]}" "$m" "${PING_P90[$c]:-?}" "${PING_P99[$c]:-?}" "$o" "${PING_MODE[$c]}"
        if [[ $c == ostrel-3 ]]; then
            r=$(ratio "${PING_MED[$c]}" "${PING_MED[openvpn]:-}")
            printf '  ping ostrel-3 median / OpenVPN'"'"'s %s %s, target <= 0.9: %s\n' "$(how openvpn)" "$r" "$(verdict "$r" 0.9 '<=')"
            r=$(ratio "${PING_MED[$c]}" "${PING_MED[wg-go]:-}")
            printf '  ping ostrel-3 median / wireguard-go'"'"'s %s %s, target <= 1: %s\n' "$(how wg-go)" "$r" "$(verdict "$r" 1 '<=')"
            r=$(ratio "${PING_P99[$c]:-}" "${PING_P99[openvpn]:-}")
            printf '  ping ostrel-3 p99 / OpenVPN'"'"'s %s %s, target <= 1.5: %s\n' "$(how openvpn)" "$r" "$(verdict "$r" 1.5 '<=')"
        fi
        if [[ $c == ostrel-3 && -n ${HOPS[$c]:-} && -n ${HOPS[openvpn]:-} ]]; then
            # The client's own share of a round trip (out + in), the far
            # side's (the test gateway's against OpenVPN's server).
            read -r a f b _ <<<"${HOPS[$c]}"
            read -r oa of ob _ <<<"${HOPS[openvpn]}"
            r=$(ratio $((a + b)) $((oa + ob)))
            printf '  ping hops ostrel-3 / OpenVPN %s: client (out + in) %s / %s us = %s, target <= 1: %s; far side %s / %s us = %s\n' \
                "$(how openvpn)" "$((a + b))" "$((oa + ob))" "$r" "$(verdict "$r" 1 '<=')" "$f" "$of" "$(ratio "$f" "$of")"
        fi
    else
        printf '  ping %-9s %7s\n' "$c" "n/a"
    fi
done
for c in ostrel-1 ostrel-2 ostrel-3; do
    printf '  ostreld idle wake-ups a second %-9s %6s\n' "$c" "${WAKE[$c]:-n/a}"
    if [[ -n ${HWM[$c]:-} ]]; then
        mb=$(awk -v k="${HWM[$c]}" 'BEGIN {printf "%.1f", k / 1024}')
        printf '  ostreld peak RSS  %-9s %6s MB   target <= 40 MB: %s\n' "$c" "$mb" "$(verdict "$mb" 40 '<=')"
    else
        printf '  ostreld peak RSS  %-9s %6s\n' "$c" "n/a"
    fi
    worst=""
    for run in 1up 1down 4up 4down; do
        a=${APP[$c,$run]:-}
        [[ -n $a ]] && worst=$(awk -v a="$a" -v w="${worst:-0}" 'BEGIN {printf "%.5f", (a > w ? a : w)}')
    done
    printf '  ostreld allocs/pkt %-9s %7s (beyond the idle window, the most of its runs)   target 0: %s\n' "$c" \
        "${worst:-n/a}" "$( [[ -n $worst ]] && verdict "$worst" 0 '<=' || echo n/a)"
done
echo "-- load average $(cut -d' ' -f1-3 /proc/loadavg) at the end (the machine is shared: figures move with it)"
[[ -n ${BENCH_KEEP:-} ]] && cp -r "$W" "$BENCH_KEEP" && echo "-- work files kept in $BENCH_KEEP"
exit 0
