#!/usr/bin/env bash
# Tear-down while traffic runs, in the peer-link lab (tests/harness/natLab.sh,
# both clients on the public bridge): c1 and c2 log on and form a peer link;
# then, in each of ROUNDS rounds (DLK_TEARDOWN_ROUNDS, 2), c1 carries iperf3
# both ways through the tunnel to the LAN host and over the peer link to c2's
# vip, and is stopped with SIGTERM during a further iperf3 to c2 (the link up,
# blocks in flight); c2 sees the link go; c1 starts again for the next round.
# After a restart the link forms again within two attempts of the peer-link
# timers (an attempt falls back at 11 s and the next traffic starts another),
# and the iperf3 to c2 takes it: a capture on the bridge sees its datagrams
# straight between c1 and c2, while the gateway relays next to none of them.
# Every link is built on the proofs of the pair's secret: neither side logs a
# proof that did not match.
# Every stop ends with status 0 and no sanitizer report. Meant for the
# sanitizer builds: in a ThreadSanitizer build (make tsan) the daemon is that
# build's, and every race between the workers and the tear-down is a report.
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/natLab.sh"

for tool in iperf3 openssl tcpdump nft nsenter jq dnsmasq; do
    command -v $tool >/dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
/usr/bin/python3 -c 'import cryptography' 2>/dev/null || { echo "SKIP - python3-cryptography missing"; exit 77; }
[[ $(id -u) -eq 0 ]] || { echo "SKIP: needs root"; exit 77; }
ROUNDS=${DLK_TEARDOWN_ROUNDS:-2}
# Reports of either sanitizer go to the client's own /tmp.
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}log_path=/tmp/sanitizer"

h_init
# The AS tells c2 when c1's session ends: c2 takes the link down then.
NL_AS_OFFLINE=1
nl_up none none
nl_start_both

# linked N COUNT: client N has logged both link directions COUNT times.
linked()
{
    local other=${NL_VIP[$((3 - $1))]} log
    log=$(nl_log "$1")
    [[ $(grep -cF "TX DLK link created for $other" "$log" 2>/dev/null) -ge $2 &&
        $(grep -cF "RX DLK link created for $other" "$log" 2>/dev/null) -ge $2 ]]
}
# link_up COUNT: pings from c1 to c2's vip until both sides have logged their
# link COUNT times (at most 60 s: the attempts follow the first packets).
link_up()
{
    local i
    for ((i = 0; i < 120; i++)); do
        linked 1 "$1" && linked 2 "$1" && return 0
        nl_exec 1 ping -n -q -c 1 -W 1 10.8.3.18 >/dev/null 2>&1
        sleep 0.4
    done
    return 1
}
# iperf DEST [ARGS]: a 2-s iperf3 from c1 that moved data.
iperf()
{
    local dest=$1 out bits
    shift
    # A lost path fails the check instead of waiting out the TCP connect.
    out=$(nl_exec 1 iperf3 -c "$dest" -t 2 -J --connect-timeout 10000 "$@" 2>/dev/null)
    bits=$(jq -r '.end.sum_received.bits_per_second // 0' <<<"$out" 2>/dev/null | cut -d. -f1)
    [[ ${bits:-0} -gt 0 ]]
}
no_report() { nl_exec "$1" bash -c '! ls /tmp/sanitizer* >/dev/null 2>&1'; }
removed() { grep -cF "link removed: 10.8.3.17" "$(nl_log 2)" 2>/dev/null; }

for ((round = 1; round <= ROUNDS; round++)); do
    p="round $round"
    # A server of its own each round: the one of the round before may still
    # wait for the client that vanished with c1.
    port=$((5300 + round))
    nl_exec 2 iperf3 -s -D -B 10.8.3.18 -p $port >/dev/null 2>&1
    t0=$(date +%s.%N)
    h_check "$p: c1 and c2 log their peer link" link_up "$round"
    took=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
    h_check "$p: the link formed $took s after c1's tunnel was up (within two attempts, 23 s)" \
        awk -v d="$took" 'BEGIN { exit !(d <= 23) }'
    h_check "$p: no proof failed on either side" \
        test "$(grep -c 'does not match' "$(nl_log 1)" "$(nl_log 2)" | awk -F: '{ n += $2 } END { print n + 0 }')" -eq 0
    h_check "$p: iperf3 c1 -> LAN host through the tunnel" iperf 192.168.50.10
    h_check "$p: iperf3 LAN host -> c1 through the tunnel" iperf 192.168.50.10 -R
    # Where c1's traffic to c2 goes: on the bridge, straight between the two
    # clients' addresses, not relayed by the gateway.
    relayed0=$(nl_relayed 10.8.3.17 10.8.3.18)
    nl_capture_start "link$round" "udp and host ${NL_WAN[1]} and host ${NL_WAN[2]}"
    h_check "$p: iperf3 c1 -> c2 over the peer link" iperf 10.8.3.18 -p $port
    nl_capture_stop "link$round"
    direct=$(awk '$NF == "data"' "$H_WORK/link$round.txt" | grep -c .)
    relayed=$(($(nl_relayed 10.8.3.17 10.8.3.18) - relayed0))
    h_check "$p: the iperf3 to c2 went straight between c1 and c2 ($direct data datagrams on the bridge, $relayed frames relayed by the gateway)" \
        test "$direct" -ge 100 -a "$relayed" -lt 20
    h_check "$p: iperf3 c2 -> c1 over the peer link" iperf 10.8.3.18 -p $port -R
    # SIGTERM once the last iperf3 carries data (its first interval report).
    nl_exec 1 iperf3 -c 10.8.3.18 -p $port -t 30 -i 0.5 --forceflush >"$H_WORK/iperf.$round" 2>&1 &
    ip=$!
    h_wait_for 10 grep -q "sec .*bits/sec" "$H_WORK/iperf.$round"
    before=$(removed)
    h_check "$p: traffic over the peer link while c1 stops" grep -q "sec .*bits/sec" "$H_WORK/iperf.$round"
    h_check "$p: c1 stops during it with status 0" nl_stop 1
    kill "$ip" 2>/dev/null
    wait "$ip" 2>/dev/null
    h_check "$p: c1 logged \"gatewayInterface stopped.\"" nl_logged 1 "gatewayInterface stopped." "$round" 1
    h_check "$p: no sanitizer report from c1" no_report 1
    h_check "$p: c2 takes its link to c1 down" nl_logged 2 "link removed: 10.8.3.17" $((before + 1)) 30
    ((round < ROUNDS)) && nl_start 1 && h_check "$p: c1 starts again" nl_established 1 $((round + 1))
done
h_check "c2 is still running" nl_alive 2
h_check "c2 stops with status 0" nl_stop 2
h_check "no sanitizer report from c2" no_report 2
for n in 1 2; do
    nl_exec "$n" bash -c 'for f in /tmp/sanitizer*; do [[ -e $f ]] && head -n 60 "$f"; done'
done
h_done
