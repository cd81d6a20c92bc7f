#!/usr/bin/env bash
# Bidirectional runs: back-to-back `iperf3 --bidir` runs through the
# daemon's gateway tunnel while the AS pushes a switch every 5 s and busy
# processes load the machine. iperf3 pairs the two streams of a run by the
# order the server accepts their connections, so a daemon that lets a later
# packet of the tunnel device overtake an earlier one can hold a run with
# one direction never moving.
#
#   c 10.200.0.9 [utun0] -- g 10.200.0.1 [test AS, test gateway, gwt0 10.8.3.1]
#                           g 192.168.50.1 -- lan 192.168.50.10 [iperf3 -s]
#
# Each run is `iperf3 --bidir -t BIDIR_SECONDS` (3) from c to the LAN host,
# ended after BIDIR_SECONDS + 20 s if it has not ended by itself. A run
# counts as moving when each direction carried 1 MB or more (from iperf3's
# JSON: the bytes the server received and the bytes the client received);
# a run that fails or is ended counts as 0 bytes both ways. A run stood
# still when a direction carried nothing in one of its seconds after the
# first (iperf3's intervals; the pairing fault's mark: both directions
# stop); a run under 1 MB that never stood still was slow, not stuck. The switch
# pushes alternate with and without a supernode (its route comes and goes),
# as in the soak.
#
# Printed: one line a run (bytes each way, moving, slow or still), then the
# count of runs under 1 MB and of runs that stood still, the smallest
# direction seen, the reconnects and the load
# average before and after. Nothing is asserted; not run by `make test`
# (BIDIR_RUNS of 100 take about 8 minutes): start it by hand (root).
#
# Usage: bench/bidir/run.sh [BUILD-DIR] [OUT-DIR]
# Environment: BIDIR_RUNS (100), BIDIR_SECONDS (3), BIDIR_LOAD (busy
# processes beside the runs, 4).
# The lab's settings (OSTRELD, GATEWAY, W, PW, NL, ...) are read by
# bench/pushLab.sh.
# shellcheck disable=SC2034
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
OUT=${2:-/var/tmp/ostrel-bidir.$$}
RUNS=${BIDIR_RUNS:-100}
SECS=${BIDIR_SECONDS:-3}
LOAD=${BIDIR_LOAD:-4}
MIN_BYTES=$((1024 * 1024))
export OSTREL_SOURCE_DIR=$root OSTREL_BINARY_DIR=$build
source "$root/tests/harness/netns.sh"
source "$root/tests/harness/gatewayLab.sh"
source "$root/bench/pushLab.sh"
push_lab_init bidir iperf3 openssl jq timeout

# Pushes for every run at its longest, and a minute more.
push_lab_up $((RUNS * (SECS + 22) + 120)) 5201

# The load: busy processes started here (each killed by its pid at the end).
for ((i = 0; i < LOAD; i++)); do
    bash -c 'while :; do :; done' &
    H_PID[load_$i]=$!
done
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
printf '%-4s %14s %14s %s\n' run "bytes up" "bytes down" result | tee "$OUT/runs.txt"
under=0 still=0 smallest=-1
for ((r = 1; r <= RUNS; r++)); do
    json=$OUT/run-$r.json
    timeout -k 2 $((SECS + 20)) ip netns exec "$NC" iperf3 -c 192.168.50.10 -p 5201 --bidir -t "$SECS" \
        --connect-timeout 3000 -J >"$json" 2>&1
    up=$(jq -r '.end.sum_received.bytes // 0' "$json" 2>/dev/null || echo 0)
    down=$(jq -r '.end.sum_received_bidir_reverse.bytes // 0' "$json" 2>/dev/null || echo 0)
    up=${up%.*} down=${down%.*}
    [[ $up =~ ^[0-9]+$ ]] || up=0
    [[ $down =~ ^[0-9]+$ ]] || down=0
    # Seconds after the first in which a direction carried nothing.
    idle=$(jq -r '[.intervals[1:][] | select(.sum.bytes == 0 or .sum_bidir_reverse.bytes == 0)] | length' \
        "$json" 2>/dev/null || echo 0)
    [[ $idle =~ ^[0-9]+$ ]] || idle=0
    result=moving
    if ((up == 0 || down == 0 || idle > 0)); then
        result=STILL
        still=$((still + 1))
    fi
    if ((up < MIN_BYTES || down < MIN_BYTES)); then
        if [[ $result == moving ]]; then result="UNDER 1 MB (slow, never still)"; else result="STILL, UNDER 1 MB"; fi
        under=$((under + 1))
    elif [[ $result == moving ]]; then
        rm -f "$json"
    fi
    low=$((up < down ? up : down))
    ((smallest < 0 || low < smallest)) && smallest=$low
    printf '%-4s %14s %14s %s\n' "$r" "$up" "$down" "$result" | tee -a "$OUT/runs.txt"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
for ((i = 0; i < LOAD; i++)); do
    kill "${H_PID[load_$i]}" 2>/dev/null
done
reconnects=$(($(dlog | grep -c "Tunnel established.") - 1))
pushes=$(grep -c '"cmd": *6' "$OUT/as.jsonl" 2>/dev/null || echo 0)
echo "total: runs $RUNS, under 1 MB $under, stood still $still, smallest direction $smallest bytes, reconnects $reconnects," \
    "AS transcript lines with command 6: $pushes, busy processes $LOAD," \
    "load average before $load_before, after $load_after, daemon $(kill -0 "$DPID" 2>/dev/null && echo running || echo GONE)" |
    tee -a "$OUT/runs.txt"
dlog >"$OUT/ostreld.log"
exit 0
