#!/usr/bin/env bash
# Soak: transfers through the daemon's gateway tunnel while the AS pushes a
# switch every 5 s, with captures on the tunnel device and the outer
# interface on both sides, to find a transfer that stops while pings pass.
#
#   c 10.200.0.9 [utun0] -- g 10.200.0.1 [test AS, test gateway, gwt0 10.8.3.1]
#                           g 192.168.50.1 -- lan 192.168.50.10 [iperf3 -s]
#
# For SOAK_MINUTES (30): iperf3 up (c -> lan) and down (-R) at once, each
# capped at SOAK_RATE (300M) so that the captures keep a minute or more, and
# each a run of SOAK_RUN seconds (20) after another, so new connections are
# opened throughout (a run that ends early is followed by the next at once);
# ping -i 0.2 to the LAN host beside them; switch pushes every 5 s
# alternating with and without a supernode (its route comes and goes). The
# captures (tcpdump, 128-byte snap) on c's utun0 and eth0 and g's gwt0 and
# eth0 run as rings.
#
# Counted truthfully:
# - a ping is lost only when its sequence number never comes back (a reply
#   late by seconds still counts as answered; "no answer yet" is no loss);
#   a minute's pings are those sent in it, judged once they are 5 s old;
# - each direction of the tunnel device on its own: a direction is stalled
#   from the moment it has moved under 64 kB/s for 5 s of the clock, and the
#   stalled seconds are clock seconds (not turns of the sampling loop); when
#   a stall begins the rings are copied out to stall-N/ 20 s later, with the
#   daemon's log so far.
#
# Printed: a line a minute (connections opened, bytes each way on utun0,
# pings sent and lost, reconnects, stalled seconds each way), then the
# totals. Not run by `make test`: start it by hand (root), in the
# background, it is long.
#
# Usage: bench/soak/run.sh [BUILD-DIR] [OUT-DIR]
# Environment: SOAK_MINUTES (30), SOAK_RATE (iperf3 -b, 300M), SOAK_RUN
# (seconds of one iperf3 run, 20), SOAK_RING (ring files a capture keeps,
# of 50 MB each, 8).
# The lab's settings (OSTRELD, GATEWAY, W, PW, NL, ...) are read by
# bench/pushLab.sh.
# shellcheck disable=SC2034
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
OUT=${2:-/var/tmp/ostrel-soak.$$}
MIN=${SOAK_MINUTES:-30}
RATE=${SOAK_RATE:-300M}
RING=${SOAK_RING:-8}
RUN=${SOAK_RUN:-20}
export OSTREL_SOURCE_DIR=$root OSTREL_BINARY_DIR=$build
source "$root/tests/harness/netns.sh"
source "$root/tests/harness/gatewayLab.sh"
source "$root/bench/pushLab.sh"
push_lab_init soak iperf3 tcpdump openssl jq

push_lab_up $((MIN * 60 + 60)) 5201 5202

cap() { # NS DEV NAME
    mkdir -p "$W/cap/$3"
    ip netns exec "$1" tcpdump -Z root -i "$2" -s 128 -n -w "$W/cap/$3/ring" -C 50 -W "$RING" -U >/dev/null 2>&1 &
    H_PID[cap_$3]=$!
}
cap "$NC" utun0 c-utun0
cap "$NC" eth0 c-eth0
cap "$NG" gwt0 g-gwt0
cap "$NG" eth0 g-eth0

end=$(($(date +%s) + MIN * 60))
ip netns exec "$NC" ping -D -O -i 0.2 -W 1 192.168.50.10 >"$OUT/ping.txt" 2>&1 &
H_PID[ping]=$!
# Runs of RUN seconds, one after another, each a new connection; a run that
# could not start (the tunnel being rebuilt) is tried again a second later.
# Every start is a line in connections-NAME.txt.
iperf_loop() { # PORT FLAGS NAME
    local n=0 left
    while left=$((end - $(date +%s))); ((left > 2)); do
        n=$((n + 1))
        echo "$n $(date +%s)" >>"$OUT/connections-$3.txt"
        ip netns exec "$NC" iperf3 -c 192.168.50.10 -p "$1" $2 -b "$RATE" -t $((left < RUN ? left : RUN)) \
            --connect-timeout 3000 -i 10 --forceflush >>"$OUT/iperf-$3.txt" 2>&1 || sleep 1
    done
}
iperf_loop 5201 "" up &
H_PID[iperf_up]=$!
iperf_loop 5202 -R down &
H_PID[iperf_down]=$!

stat_of() { ip netns exec "$NC" cat /sys/class/net/utun0/statistics/"$1" 2>/dev/null || echo 0; }
# pings_between LOW HIGH: "sent lost" for the sequence numbers in (LOW, HIGH]
# by ping's output: lost are those without a reply line.
pings_between() {
    awk -v lo="$1" -v hi="$2" '
        /bytes from/ && match($0, /icmp_seq=[0-9]+/) {
            seq = substr($0, RSTART + 9, RLENGTH - 9) + 0
            if (seq > lo && seq <= hi) answered[seq] = 1
        }
        END {
            n = 0
            for (s in answered) n++
            sent = hi > lo ? hi - lo : 0
            print sent, sent - n
        }' "$OUT/ping.txt"
}
# The highest sequence number ping has reported, answered or not (a late
# reply's line can follow a later ping's).
last_seq() {
    awk 'match($0, /icmp_seq=[0-9]+/) { s = substr($0, RSTART + 9, RLENGTH - 9) + 0; if (s > m) m = s } END { print m + 0 }' \
        "$OUT/ping.txt"
}
connections() { cat "$OUT"/connections-*.txt 2>/dev/null | wc -l; }
now_s() { echo "$EPOCHREALTIME"; }
# Arithmetic on clock seconds with microseconds, in awk; at_least A B: A >= B.
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
at_least() { awk "BEGIN { exit !($1 >= $2) }"; }

printf '%-6s %5s %14s %14s %6s %5s %10s %9s %9s\n' minute conns "bytes up" "bytes down" pings lost reconnects stall-up-s stall-dn-s |
    tee "$OUT/minutes.txt"
minute=0
t_prev=$(now_s) t_minute=${t_prev%.*}
tx=$(stat_of tx_bytes) rx=$(stat_of rx_bytes)
m_tx=$tx m_rx=$rx
m_conns=$(connections)
m_seq=0 sent_all=0 lost_all=0
m_est=$(dlog | grep -c "Tunnel established.")
# Per direction: the last time it moved at 64 kB/s or more, whether it is in
# a stall, the stalled seconds (total and at the last minute's line), stalls.
declare -A moved stalled stall_s m_stall stalls_of
for d in up down; do
    moved[$d]=$t_prev stalled[$d]=0 stall_s[$d]=0 m_stall[$d]=0 stalls_of[$d]=0
done
stalls=0 copy_at=0
while (($(date +%s) < end)); do
    sleep 1
    t=$(now_s)
    dt=$(calc "$t - $t_prev")
    ntx=$(stat_of tx_bytes) nrx=$(stat_of rx_bytes)
    declare -A delta=([up]=$((ntx - tx)) [down]=$((nrx - rx)))
    for d in up down; do
        if at_least "${delta[$d]}" "65536 * $dt"; then
            if ((stalled[$d])); then
                echo "  $d moving again $(date +%T) after $(calc "$t - ${moved[$d]}") s" | tee -a "$OUT/stalls.txt"
            fi
            moved[$d]=$t stalled[$d]=0
        elif at_least "$t - ${moved[$d]}" 5; then
            if ((stalled[$d])); then
                stall_s[$d]=$(calc "${stall_s[$d]} + $dt")
            else
                # The stall began 5 s ago; those seconds count too.
                stalled[$d]=1
                stall_s[$d]=$(calc "${stall_s[$d]} + $t - ${moved[$d]}")
                stalls=$((stalls + 1)) stalls_of[$d]=$((stalls_of[$d] + 1))
                echo "stall $stalls ($d) from $(date -d @"${moved[$d]%.*}" +%T)" | tee -a "$OUT/stalls.txt"
                copy_at=$(($(date +%s) + 20))
            fi
        fi
    done
    tx=$ntx rx=$nrx t_prev=$t
    if ((copy_at && $(date +%s) >= copy_at)); then
        mkdir -p "$OUT/stall-$stalls"
        cp -r "$W/cap/." "$OUT/stall-$stalls/"
        dlog >"$OUT/stall-$stalls/ostreld.log"
        copy_at=0
    fi
    if (($(date +%s) - t_minute >= 60)); then
        t_minute=$((t_minute + 60)) minute=$((minute + 1))
        # Pings of 5 s ago and before are judged: 25 at one each 0.2 s.
        top=$(($(last_seq) - 25))
        ((top < m_seq)) && top=$m_seq
        read -r sent lost < <(pings_between "$m_seq" "$top")
        sent_all=$((sent_all + sent)) lost_all=$((lost_all + lost)) m_seq=$top
        est=$(dlog | grep -c "Tunnel established.")
        conns=$(connections)
        printf '%-6s %5s %14s %14s %6s %5s %10s %9.1f %9.1f\n' $minute $((conns - m_conns)) \
            $((tx - m_tx)) $((rx - m_rx)) "$sent" "$lost" $((est - m_est)) \
            "$(calc "${stall_s[up]} - ${m_stall[up]}")" "$(calc "${stall_s[down]} - ${m_stall[down]}")" |
            tee -a "$OUT/minutes.txt"
        m_tx=$tx m_rx=$rx m_est=$est m_conns=$conns
        m_stall[up]=${stall_s[up]} m_stall[down]=${stall_s[down]}
    fi
done
# The last pings get their 5 s; then every one sent until the end is judged.
final=$(last_seq)
sleep 5
read -r sent lost < <(pings_between "$m_seq" "$final")
sent_all=$((sent_all + sent)) lost_all=$((lost_all + lost))
echo "total: connections $(connections), pings $sent_all lost $lost_all, stalls up ${stalls_of[up]} (${stall_s[up]} s) down ${stalls_of[down]} (${stall_s[down]} s), reconnects $(($(dlog | grep -c "Tunnel established.") - 1)), daemon $(kill -0 "$DPID" 2>/dev/null && echo running || echo GONE)" |
    tee -a "$OUT/minutes.txt"
grep -h "receiver\|sender" "$OUT"/iperf-*.txt | tail -4
dlog >"$OUT/ostreld.log"
kill "${H_PID[iperf_up]}" "${H_PID[iperf_down]}" 2>/dev/null
exit 0
