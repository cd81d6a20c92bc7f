#!/usr/bin/env bash
# Peer links that cannot form or stop working, two daemons across NATs
# (tests/harness/natLab.sh). Two labs run side by side, each in a process of
# its own:
#
# giveup (both clients behind symmetric NATs): no direct link can form; c1
#   pings c2 all along, through the gateway. About 301 s after its first
#   attempt c1 logs "Peer 10.8.3.18 can not establish DLK link.", keeps no
#   protect route for c2's addresses, and starts no attempt (no notify
#   request) in the 60 s after; both daemons stay up.
#
# link (both behind cone NATs):
#   holes: while c1 runs an iperf3 to the LAN host the link forms; the hole
#     packets ("This is a hole packet") cross the bridge with TTL 5 at most,
#     and no data datagram of the tunnel leaves with a TTL under 60.
#   kill: c2 killed with SIGKILL: c1 logs "try to link down" (12-15 s later
#     as the keepalive passes go; 20 s allowed) and its pings go through the
#     gateway again (the gateway's relay count grows); c2 restarted: the
#     direct link comes back.
#   echo: with c2 ignoring ICMP echo, c1's keepalives go unanswered; c1 logs
#     "SEND DNCN_TX_KEEPALIVE_ECHO to 10.8.3.18", c2 answers it through the
#     gateway, and the link stays up for 60 s.
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/natLab.sh"
for tool in iperf3 openssl tcpdump nft conntrack nsenter; do
    command -v $tool >/dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
/usr/bin/python3 -c 'import cryptography' 2>/dev/null || { echo "SKIP - python3-cryptography missing"; exit 77; }

C1=10.8.3.17
C2=10.8.3.18

# ---- helpers (inside a lab) ----

# log_time N TEXT: the time (epoch seconds) of the first log line of client N
# holding TEXT; status 1 when there is none.
log_time()
{
    local line stamp day hms
    line=$(grep -m 1 -F -- "$2" "$(nl_log "$1")" 2>/dev/null)
    [[ -n $line ]] || return 1
    stamp=${line#*[}
    stamp=${stamp%%]*} # 2026/12/12 19:52:22:424666
    day=${stamp% *}
    hms=${stamp#* }
    echo "$(date -d "$day ${hms%:*}" +%s).${hms##*:}"
}
# count_logged N TEXT: how many log lines of client N hold TEXT.
count_logged() { grep -cF -- "$2" "$(nl_log "$1")" 2>/dev/null; }
# logged_after N MARK TEXT: how many lines holding TEXT follow the first line
# holding MARK in client N's log.
logged_after()
{
    awk -v m="$2" -v t="$3" 'index($0, m) { seen = 1; next } seen && index($0, t) { n++ } END { print n + 0 }' \
        "$(nl_log "$1")"
}
now() { date +%s.%N; }
# bg N NAME OUT CMD...: CMD in client N in the background, its output to OUT;
# its pid (the command's own, to signal it) in BG and H_PID[NAME].
bg()
{
    local n=$1 name=$2 out=$3
    shift 3
    nsenter -t "${NL_HOLD[$n]}" -m -n -- "$@" >"$out" 2>&1 &
    BG=$!
    H_PID[$name]=$BG
}
# cap_start NAME FILTER [TCPDUMP OPTIONS]: tcpdump on the bridge to
# $H_WORK/NAME.txt (its messages NAME.err); cap_stop NAME ends it.
declare -A CAP=()
cap_start()
{
    local name=$1 filter=$2 i
    shift 2
    ip netns exec "$(h_ns wan)" tcpdump -i br0 -n "$@" "$filter" >"$H_WORK/$name.txt" 2>"$H_WORK/$name.err" &
    CAP[$name]=$!
    # shellcheck disable=SC2034 # H_PID: netns.sh's, which kills what it lists
    H_PID["cap_$name"]=$!
    h_wait_log "$H_WORK/$name.err" 'listening on' || echo "    capture $name did not start"
}
cap_stop()
{
    kill -INT "${CAP[$1]}" 2>/dev/null
    wait "${CAP[$1]}" 2>/dev/null
}
# secs A B: B - A in seconds, one decimal.
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
# within X LO HI: LO <= X <= HI
within() { awk -v x="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(x >= lo && x <= hi) }'; }
no_sanitizer_report() { ! nl_exec "$1" bash -c 'ls /tmp/sanitizer.* >/dev/null 2>&1'; }
# no_route_for ROUTES ADDRESS...: no line of ROUTES (ip route) is for one of the addresses.
no_route_for()
{
    local routes=$1 a
    shift
    for a; do
        awk -v a="$a" '{ split($1, p, "/"); if (p[1] == a) f = 1 } END { exit f }' <<<"$routes" || return 1
    done
}
both_clean() { no_sanitizer_report 1 && no_sanitizer_report 2; }
both_alive() { nl_alive 1 && nl_alive 2; }
pings_unanswered() { ! nl_exec "$1" ping -c 2 -i 0.3 -W 1 "$2" >/dev/null 2>&1; }
c2_gave_up()
{
    local text="Peer $C1 can not establish DLK link."
    grep -qF "$text" "$(nl_log 2)" && test "$(logged_after 2 "$text" "BEGIN IKE WITH $C1")" -eq 0
}
show_sanitizer_reports()
{
    local n
    for n in 1 2; do
        nl_exec "$n" bash -c 'for f in /tmp/sanitizer.*; do [[ -e $f ]] && head -n 40 "$f"; done' 2>/dev/null
    done
}
# A failed lab shows the peer-link lines of both logs.
show_dlk_lines()
{
    local n
    for n in 1 2; do
        echo "--- c$n (DLK) lines, last 40"
        grep -F '(DLK)' "$(nl_log "$n")" 2>/dev/null | grep -v 'add dlt ip' | cut -c1-200 | tail -n 40
    done
}


# ---- giveup: both behind symmetric NATs ----
lab_giveup()
{
    h_init
    local W=$H_WORK
    nl_up symmetric symmetric
    nl_start_both giveup
    bg 1 ping "$W/ping.txt" ping -i 0.5 -W 2 $C2
    local ping=$BG
    h_check "giveup: c1's first attempt within 30 s of its pings" nl_logged 1 "BEGIN IKE WITH $C2" 1 30
    local first give elapsed
    first=$(log_time 1 "BEGIN IKE WITH $C2")
    local text="Peer $C2 can not establish DLK link."
    if nl_logged 1 "$text" 1 400; then
        give=$(log_time 1 "$text")
        elapsed=$(secs "$first" "$give")
        # The give-up comes at the first fall-back at least 301 s after the
        # first attempt: attempts (renewed by the traffic every 10 s) fall
        # back 11 s after they start, so 301 to 301 + 21 s, and a little
        # more on a busy machine.
        h_check "giveup: \"$text\" $elapsed s after the first attempt (301-335 s)" within "$elapsed" 301 335
    else
        h_fail "giveup: \"$text\" within 400 s"
        give=$(now)
    fi
    local routes
    routes=$(nl_exec 1 ip route show proto 185)
    h_check "giveup: ip route show proto 185 in c1 lists none of c2's addresses (${NL_WAN[2]}, ${NL_LANIP[2]})" \
        no_route_for "$routes" "${NL_WAN[2]}" "${NL_LANIP[2]}"
    local relayed_at_give
    relayed_at_give=$(nl_relayed $C1 $C2)
    # 60 s from the give-up on: no new attempt and no notify request.
    local wait_for
    wait_for=$(awk -v g="$give" -v n="$(now)" 'BEGIN { w = g + 60 - n; print (w > 0 ? w : 0) }')
    sleep "$wait_for"
    h_check "giveup: no attempt in the 60 s after (\"BEGIN IKE WITH $C2\" after the give-up: $(logged_after 1 "$text" "BEGIN IKE WITH $C2"))" \
        test "$(logged_after 1 "$text" "BEGIN IKE WITH $C2")" -eq 0
    h_check "giveup: no notify request in the 60 s after" \
        test "$(logged_after 1 "$text" "SEND DNCN_NOTIFY_REQUEST to $C2")" -eq 0
    local relayed_end
    relayed_end=$(nl_relayed $C1 $C2)
    h_check "giveup: pings keep flowing through the gateway (relayed c1 -> c2: $relayed_at_give at the give-up, $relayed_end 60 s later)" \
        test "$((relayed_end - relayed_at_give))" -ge 60
    h_check "giveup: no direct link on either side" \
        test "$(($(count_logged 1 'DLK link created') + $(count_logged 2 'DLK link created')))" -eq 0
    h_check "giveup: c2 gave up on c1 too, and made no attempt after" c2_gave_up
    kill -INT "$ping" 2>/dev/null
    wait "$ping" 2>/dev/null
    local sent got
    sent=$(awk '/packets transmitted/ { print $1 }' "$W/ping.txt")
    got=$(awk '/packets transmitted/ { print $4 }' "$W/ping.txt")
    h_check "giveup: c1's pings answered all along ($got of $sent)" \
        test "${sent:-0}" -gt 500 -a "$((${got:-0} * 100))" -ge "$((${sent:-1} * 95))"
    h_check "giveup: both daemons still up" both_alive
    h_check "giveup: no sanitizer report" both_clean
    ((H_FAILS)) && { show_dlk_lines; show_sanitizer_reports; }
    nl_stop 1
    nl_stop 2
    h_done
}

# ---- link: both behind cone NATs ----

lab_link()
{
    h_init
    local W=$H_WORK
    nl_up cone cone
    nl_start_both link

    # holes: the datagrams that cross the bridge with a TTL under 60 (the
    # hole packets and any data datagram that got their TTL), and a count of
    # the others.
    nl_capture_start lowttl 'udp and ip[8] < 60'
    cap_start highttl 'udp and ip[8] >= 60' -w /dev/null
    local ip0 ip1 i
    ip0=$(now)
    bg 1 iperf "$W/iperf.json" iperf3 -c 192.168.50.10 -t 12 -J
    local iperf=$BG
    sleep 2
    # Traffic between the clients starts the attempts of both sides: each
    # answers the other's notify with hole packets.
    bg 1 ping1 "$W/ping1.txt" ping -i 0.2 -W 2 $C2
    local ping1=$BG
    bg 2 ping2 /dev/null ping -c 20 -i 0.2 -W 2 $C1
    wait "$iperf"
    ip1=$(now)
    sleep 0.5
    nl_capture_stop lowttl
    cap_stop highttl
    # Lines "TIME SRC:PORT > DST:PORT ttl TTL len LEN KIND" (natLab.sh).
    local holes hole_ttls low_data high bps
    holes=$(awk -v w="${NL_WAN[1]}:" -v a="$ip0" -v b="$ip1" \
        '$9 == "hole" && index($2, w) == 1 && $1 >= a && $1 <= b' "$W/lowttl.txt" | grep -c .)
    hole_ttls=$(awk '$9 == "hole" { print $6 }' "$W/lowttl.txt" | sort -nu | tr '\n' ' ')
    # Hop probes (UDP to port 39554) carry small TTLs by design; they are no data.
    low_data=$(awk '$9 != "hole" && $4 !~ /:39554$/' "$W/lowttl.txt")
    high=$(awk '/packets captured/ { print $1 }' "$W/highttl.err")
    bps=$(jq -r '.end.sum_sent.bits_per_second // 0' "$W/iperf.json" 2>/dev/null | cut -d. -f1)
    h_check "holes: iperf3 to the LAN host ran ($((${bps:-0} / 1000000)) Mbit/s; $high datagrams with TTL >= 60 crossed the bridge)" \
        test "${bps:-0}" -gt 0 -a "${high:-0}" -ge 1000
    h_check "holes: c1 sent hole packets during the iperf3 ($holes seen from ${NL_WAN[1]})" test "$holes" -ge 1
    h_check "holes: every \"This is a hole packet\" crossed with TTL <= 5 (TTLs seen: ${hole_ttls:-none})" \
        test -n "$hole_ttls" -a "$(awk '$9 == "hole" && $6 > 5' "$W/lowttl.txt" | grep -c .)" -eq 0
    h_check "holes: no data datagram with TTL under 60 ($(grep -c . <<<"$low_data") seen)" test -z "$low_data"
    [[ -z $low_data ]] || head -n 5 <<<"$low_data"

    # kill: the link is up both ways first.
    h_check "kill: c1 has its TX link to c2" nl_logged 1 "TX DLK link created for $C2" 1 30
    h_check "kill: c1 has its RX link from c2" nl_logged 1 "RX DLK link created for $C2" 1 30
    # A few keepalive passes on the built link: none takes it down.
    sleep 8
    local downs0
    downs0=$(count_logged 1 "try to link down")
    h_check "kill: the built link stays up while c2 runs (\"try to link down\" $downs0 times)" test "$downs0" -eq 0
    local k0 k1 r1 r2 down_after=""
    k0=$(now)
    nl_kill 2
    for ((i = 0; i < 300; i++)); do
        if [[ $(count_logged 1 "try to link down") -gt $downs0 ]]; then
            k1=$(now)
            down_after=$(secs "$k0" "$k1")
            break
        fi
        sleep 0.1
    done
    # Keepalive passes come every 3 s; the send side goes down when the
    # fourth keepalive after the last answered one is unanswered: at the
    # fifth pass after the kill, 12-15 s later and a little more on a busy
    # machine.
    h_check "kill: c1 logs \"try to link down\" ${down_after:+$down_after s after the kill }(within 20 s)" \
        test -n "$down_after" -a "$(awk -v d="${down_after:-99}" 'BEGIN { print (d <= 20) }')" = 1
    r1=$(nl_relayed $C1 $C2)
    relayed_past() { (($(nl_relayed $C1 $C2) >= $1)); }
    h_wait_for 20 relayed_past $((r1 + 10))
    r2=$(nl_relayed $C1 $C2)
    h_check "kill: c1's pings go through the gateway again (relayed c1 -> c2 $r1, then $r2)" \
        test "$((r2 - r1))" -ge 10
    local s0 s1 back=""
    s0=$(now)
    nl_start 2
    h_check "kill: c2 restarted: Tunnel established." nl_established 2 2
    for ((i = 0; i < 900; i++)); do
        if [[ $(count_logged 1 "TX DLK link created for $C2") -ge 2 ]]; then
            s1=$(now)
            back=$(secs "$s0" "$s1")
            break
        fi
        sleep 0.1
    done
    h_check "kill: the direct link comes back ${back:+$back s after the restart }(within 90 s)" test -n "$back"
    kill -INT "$ping1" 2>/dev/null
    wait "$ping1" 2>/dev/null

    # echo: c2's kernel stops answering pings; c1's keepalives over the link
    # go unanswered, and the keepalive echo through the peer-link controller
    # keeps the link.
    cap_start direct "udp and src host ${NL_WAN[1]} and dst host ${NL_WAN[2]}" -l -tt
    local echoes0 replies0 e1
    # The link is settled (the restart's attempts are over) before the window.
    sleep 3
    downs0=$(count_logged 1 "try to link down")
    echoes0=$(count_logged 1 "SEND DNCN_TX_KEEPALIVE_ECHO to $C2")
    replies0=$(count_logged 2 "SEND DNCN_TX_KEEPALIVE_REPLY to $C1")
    nl_exec 2 sysctl -qw net.ipv4.icmp_echo_ignore_all=1
    h_check "echo: c2 ignores ICMP echo" pings_unanswered 1 $C2
    sleep 60
    e1=$(now)
    cap_stop direct
    local echoes replies direct_late
    echoes=$(($(count_logged 1 "SEND DNCN_TX_KEEPALIVE_ECHO to $C2") - echoes0))
    replies=$(($(count_logged 2 "SEND DNCN_TX_KEEPALIVE_REPLY to $C1") - replies0))
    h_check "echo: c1 logs \"SEND DNCN_TX_KEEPALIVE_ECHO to $C2\" ($echoes times in 60 s)" test "$echoes" -ge 1
    h_check "echo: c2 answers through the gateway (\"SEND DNCN_TX_KEEPALIVE_REPLY to $C1\" $replies times)" \
        test "$replies" -ge 1
    h_check "echo: no \"try to link down\" in c1 for 60 s" test "$(count_logged 1 "try to link down")" -eq "$downs0"
    direct_late=$(awk -v from="$(awk -v b="$e1" 'BEGIN { printf "%.3f", b - 15 }')" '$1 >= from' "$W/direct.txt" | grep -c ' > ')
    h_check "echo: c1 still sends to c2 directly at the end of the 60 s ($direct_late datagrams in the last 15 s)" \
        test "$direct_late" -ge 3
    h_check "echo: c1 still has its TX link (no \"TX link removed\" since the restart)" \
        test "$(logged_after 1 "TX DLK link created for $C2" "TX link removed: $C2")" -le 1
    nl_exec 2 sysctl -qw net.ipv4.icmp_echo_ignore_all=0
    h_check "link: both daemons still up" both_alive
    h_check "link: no sanitizer report" both_clean
    ((H_FAILS)) && { show_dlk_lines; show_sanitizer_reports; }
    nl_stop 1
    nl_stop 2
    h_done
}

case ${1:-} in
giveup) lab_giveup; exit ;;
link) lab_link; exit ;;
esac

# Both labs side by side; their lines, then the sum.
OUT=$(mktemp -d /run/ostrel-natfaults.XXXXXX)
bash "$0" giveup >"$OUT/giveup" 2>&1 &
P_GIVEUP=$!
bash "$0" link >"$OUT/link" 2>&1 &
P_LINK=$!
trap 'kill -TERM $P_GIVEUP $P_LINK 2>/dev/null; wait; rm -rf "$OUT"; exit 130' INT TERM
wait $P_LINK
RC_LINK=$?
wait $P_GIVEUP
RC_GIVEUP=$?
cat "$OUT/link" "$OUT/giveup"
rm -rf "$OUT"
for rc in $RC_LINK $RC_GIVEUP; do
    [[ $rc -eq 77 ]] && exit 77
done
[[ $RC_LINK -eq 0 ]] || echo "FAIL - the cone lab ended with status $RC_LINK"
[[ $RC_GIVEUP -eq 0 ]] || echo "FAIL - the symmetric lab ended with status $RC_GIVEUP"
[[ $RC_LINK -eq 0 && $RC_GIVEUP -eq 0 ]]
