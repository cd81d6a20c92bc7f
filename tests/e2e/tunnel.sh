#!/usr/bin/env bash
# The tunnel data path end to end, without the AS: the driver (tunnel.cpp)
# fills the central state as the log-on leaves it and runs the daemon's
# gatewayInterface on a real tunnel device; the test gateway carries its
# frames to a LAN behind it.
#
#   c1 198.18.0.11 -- gw 198.18.0.1 [test gateway, gwt0 10.8.3.1/24] 192.168.50.1 -- lan 192.168.50.10
#   c2 -- gw2 (muted gateway, reconnect), c3 -- gw3 (echo replies withheld): run beside c1's cases
#
# Checks: pings and the path MTU, frames the gateway injects (malformed ones
# never reach utun0), next hops, iperf3 with the MSS clamp, ARP, keepalive
# echoes (also with the gateway on UDP port 53), the gateway time-out and the
# reconnect, stop during traffic, and the idle tunnel's wake-ups.
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
DRIVER=$OSTREL_BINARY_DIR/tests/e2e_tunnel
GATEWAY=$OSTREL_BINARY_DIR/tests/peer_gateway
FRAMES=$OSTREL_SOURCE_DIR/tests/e2e/tunnelFrames.py
ACCOUNT=(--account dev1.example:secret1)
CLIENT_MAC=02:6f:73:74:00:11

for tool in iperf3 tcpdump tshark; do
    command -v $tool >/dev/null || { echo "SKIP: $tool missing (tools/install-deps.sh)"; exit 77; }
done

h_init
h_netns lan
for pair in "c1 gw" "c2 gw2" "c3 gw3"; do
    c=${pair% *} g=${pair#* }
    h_netns "$c"
    h_netns "$g"
    h_veth "$c" eth0 198.18.0.11/24 "$g" eth0 198.18.0.1/24
    ip netns exec "$(h_ns "$g")" sysctl -qw net.ipv4.ip_forward=1
done
h_veth gw eth1 192.168.50.1/24 lan eth0 192.168.50.10/24
ip netns exec "$(h_ns lan)" ip route add 10.8.3.0/24 via 192.168.50.1
in_ns() { local ns; ns=$(h_ns "$1"); shift; ip netns exec "$ns" "$@"; }

declare -A GPID DPID TR DOUT DDIR
# start RUN CLIENT GWNS PORT "GATEWAY OPTIONS" DRIVER-ARGS...
start()
{
    local run=$1 c=$2 g=$3 port=$4 gwopts=$5; shift 5
    TR[$run]=$H_WORK/$run.jsonl
    DOUT[$run]=$H_WORK/$run.out
    DDIR[$run]=$H_WORK/$run
    mkdir -p "${DDIR[$run]}"
    # shellcheck disable=SC2086
    ip netns exec "$(h_ns "$g")" "$GATEWAY" --listen 198.18.0.1:$port --transcript "${TR[$run]}" "${ACCOUNT[@]}" \
        --tun gwt0 --tun-addr 10.8.3.1/24 $gwopts 2>>"$H_WORK/$run.gw.err" &
    GPID[$run]=$!
    h_wait_log "${TR[$run]}" listening
    ip netns exec "$(h_ns "$c")" "$DRIVER" --gw 198.18.0.1 --port "$port" --domain dev1.example --password secret1 \
        --log-dir "${DDIR[$run]}" "$@" >"${DOUT[$run]}" 2>"$H_WORK/$run.err" &
    DPID[$run]=$!
}
tun_up() { h_wait_log "${DOUT[$1]}" '^tun ' 1 60; }
# iperf3 server in the LAN namespace, once it listens.
iperf_server()
{
    in_ns lan iperf3 -s -D -1 >/dev/null 2>&1
    h_wait_for 30 bash -c "ip netns exec $(h_ns lan) ss -Htln 'sport = :5201' | grep -q ."
}
# finish RUN: SIGTERM to the driver (waits for it), then to the gateway.
finish()
{
    kill -TERM "${DPID[$1]}" 2>/dev/null
    wait "${DPID[$1]}" 2>/dev/null
    kill -TERM "${GPID[$1]}" 2>/dev/null
    wait "${GPID[$1]}" 2>/dev/null
}
log_of() { cat "${DDIR[$1]}"/*.log 2>/dev/null; }
last_stats() { grep '"event":"stats"' "${TR[$1]}" | tail -1; }
stat_of() { last_stats "$1" | grep -o "\"$2\":[0-9]*" | cut -d: -f2; }

# ---- the long cases, beside the rest ----
# Muted 10 s after start, answering again at 80 s: the gateway time-out
# (reason 3), the logout, then a new HELO and a tunnel again.
start mute c2 gw2 4502 "--mute-after 10 --unmute-after 80" --level 2 --reconnect 150 --seconds 150
# Echo replies withheld, but another frame every 2 s: no time-out.
start noecho c3 gw3 4503 "--withhold-echo --beacon 2" --level 1 --seconds 125

# ---- main case: level 3 ----
start main c1 gw 4500 "" --level 3 --exit 10.8.3.5 --peer 10.8.3.30
h_check "main: tunnel up" tun_up main
pinged() { in_ns c1 ping -c 1 -W 1 192.168.50.10 >/dev/null 2>&1; }
h_check "main: a first ping through the tunnel" h_wait_for 30 pinged

# 2. Pings and the path MTU.
out=$(in_ns c1 ping -c 50 -i 0.02 -W 1 192.168.50.10)
h_check "ping -c 50 loses nothing" grep -q ' 0% packet loss' <<<"$out"
h_check "ping -M do -s 1372 is answered" bash -c "ip netns exec $(h_ns c1) ping -c 1 -W 2 -M do -s 1372 192.168.50.10 >/dev/null"
# At once: well before the 10 s a ping would wait for its answer.
t0=$(date +%s%N)
out=$(in_ns c1 ping -c 1 -W 10 -M "do" -s 1373 192.168.50.10 2>&1)
t1=$(date +%s%N)
h_check "ping -M do -s 1373 fails at once: message too long" \
    bash -c "grep -qi 'message too long' <<<'$out' && (( ($t1 - $t0) / 1000000 < 5000 ))"

finish main

# 5. Frames injected by the gateway. Their files are written once the
# driver's pid is known; the injections start when the capture on utun0 runs
# and has seen a ping through the tunnel, and end before the next ping, so the
# frames that must not reach utun0 are looked for in a capture that saw the
# frames around them.
mkdir -p "$H_WORK/frames"
inj=(--inject-start "$H_WORK/inject.go")
at=0.5
for f in ihl4 ihl15 iplen tcpoff udpcut arp30 hbh40 ttl64 ttl61 ttl255 ttl200 echopid big1500 big2000; do
    inj+=(--inject "$H_WORK/frames/$f.hex@$at")
    at=$(awk -v a=$at 'BEGIN{print a + 0.2}')
done
inj+=(--inject "$H_WORK/frames/hop109.hex@$at@10.0.0.9")
start inject c1 gw 4510 "${inj[*]}" --level 3 --exit 10.8.3.5 --peer 10.8.3.30
h_check "inject: tunnel up" tun_up inject
dpid=${DPID[inject]}
python3 "$FRAMES" "$H_WORK/frames" "$dpid"
ip netns exec "$(h_ns c1)" tcpdump -i utun0 -n -U -w "$H_WORK/inject.pcap" 2>"$H_WORK/inject.tcpdump" &
TCPD=$!
h_wait_log "$H_WORK/inject.tcpdump" "listening on"
captured() { tcpdump -r "$H_WORK/inject.pcap" -n "$@" 2>/dev/null | grep -q .; }
in_ns c1 ping -c 1 -W 2 192.168.50.10 >/dev/null
h_check "the capture on utun0 saw a ping before the injections" h_wait_for 30 captured icmp
touch "$H_WORK/inject.go"
h_check "the gateway sent every injection" h_wait_log "${TR[inject]}" '"frame":"inject:hop109.hex"' 1 60
h_check "the next ping after the injections is answered" bash -c "ip netns exec $(h_ns c1) ping -c 1 -W 2 192.168.50.10 >/dev/null"
# 7. Next hops: the LAN by its router's vip, a peer's vip by its host route,
# an outside address by an exit.
in_ns c1 ping -c 1 -W 1 10.8.3.30 >/dev/null
in_ns c1 ip route add 203.0.113.0/24 dev utun0
in_ns c1 ping -c 1 -W 1 203.0.113.5 >/dev/null
h_check "the capture saw the last ping" h_wait_for 30 captured dst host 203.0.113.5
kill -TERM "$TCPD"; wait "$TCPD" 2>/dev/null
dump=$(tcpdump -r "$H_WORK/inject.pcap" -n -v 2>/dev/null)
for f in "ihl4 20481" "ihl15 20482" "iplen 20483" "tcpoff 20484" "udpcut 20485" "ttl64 20737" "ttl255 20739" \
    "hop109 20486" "big2000 21250"; do
    h_check "injected ${f% *}: not on utun0" bash -c "! grep -q 'id ${f#* },' <<<'$dump'"
done
h_check "injected IPv6 with 40 hop-by-hop headers: not on utun0" bash -c "! grep -q '2001:db8::99' <<<'$dump'"
for f in "ttl61 20738" "ttl200 20740" "echopid 20993"; do
    h_check "injected ${f% *}: on utun0" grep -q "id ${f#* }," <<<"$dump"
done
h_check "injected 1500-byte packet: whole on utun0" grep -q 'id 21249,.*length 1500)' <<<"$dump"
h_check "echo request with the driver's pid: the kernel answers it" \
    bash -c "grep -q 'ICMP echo reply, id $((dpid & 0xFFFF)), seq 9' <<<'$dump'"
h_check "30-byte ARP ignored (no reply)" bash -c "! grep -q '\"arp\":2.*\"tpa\":\"0.0.0.0\"' ${TR[inject]}"
h_check "next hop 10.8.3.1 for the LAN" grep -q '"route":{"hop":"10.8.3.1","dst":"192.168.50.10"' "${TR[inject]}"
h_check "next hop 255.255.255.255 for a peer's vip" grep -q '"route":{"hop":"255.255.255.255","dst":"10.8.3.30"' "${TR[inject]}"
h_check "next hop: an exit's vip for an outside address" grep -q '"route":{"hop":"10.8.3.5","dst":"203.0.113.5"' "${TR[inject]}"
finish inject

# 3. iperf3 both ways with the clamp; 8. stop during iperf3 -R; 9. idle wake-ups.
start perf c1 gw 4520 "" --level 3
h_check "perf: tunnel up" tun_up perf
ip netns exec "$(h_ns lan)" tcpdump -i eth0 -n -U -w "$H_WORK/lan.pcap" 'tcp[tcpflags] & tcp-syn != 0' 2>"$H_WORK/lan.tcpdump" &
T1=$!
ip netns exec "$(h_ns c1)" tcpdump -i utun0 -n -U -w "$H_WORK/perf-utun0.pcap" 'tcp[tcpflags] & tcp-syn != 0' 2>"$H_WORK/perf.tcpdump" &
T2=$!
h_wait_log "$H_WORK/lan.tcpdump" "listening on" && h_wait_log "$H_WORK/perf.tcpdump" "listening on"
# The gateway completes the checksums of the LAN host's packets (the ACKs
# up, the data down) and cuts its large TCP segments into packets itself:
# each must reach c1's TCP with valid checksums.
tcp_counter() { in_ns "$1" nstat -asz "$2" | awk -v k="$2" '$1 == k { print $2 }'; }
segs0=$(tcp_counter c1 TcpInSegs) csum0=$(tcp_counter c1 TcpInCsumErrors) hdr0=$(tcp_counter c1 IpInHdrErrors)
iperf_server
h_check "iperf3 -t 10 completes" bash -c "timeout 60 ip netns exec $(h_ns c1) iperf3 -c 192.168.50.10 -t 10 >$H_WORK/iperf-f.txt 2>&1"
iperf_server
h_check "iperf3 -t 10 -R completes" bash -c "timeout 60 ip netns exec $(h_ns c1) iperf3 -c 192.168.50.10 -t 10 -R >$H_WORK/iperf-r.txt 2>&1"
grep -h receiver "$H_WORK"/iperf-*.txt
segs=$(($(tcp_counter c1 TcpInSegs) - segs0)) csum=$(($(tcp_counter c1 TcpInCsumErrors) - csum0))
hdr=$(($(tcp_counter c1 IpInHdrErrors) - hdr0))
h_check "iperf3 both ways: c1 took $segs segments (over 10000), $csum with a bad TCP checksum, $hdr with a bad IP header" \
    test "$segs" -gt 10000 -a "$csum" = 0 -a "$hdr" = 0
kill -TERM "$T1" "$T2"; wait "$T1" "$T2" 2>/dev/null
syn=$(tshark -r "$H_WORK/lan.pcap" -o tcp.check_checksum:TRUE -Y 'tcp.flags.syn==1 && tcp.flags.ack==0' \
    -T fields -e tcp.options.mss_val -e tcp.checksum.status 2>/dev/null)
synack=$(tshark -r "$H_WORK/perf-utun0.pcap" -o tcp.check_checksum:TRUE -Y 'tcp.flags.syn==1 && tcp.flags.ack==1' \
    -T fields -e tcp.options.mss_val -e tcp.checksum.status 2>/dev/null)
echo "SYN at the LAN host (mss, checksum): $(tr '\n' ' ' <<<"$syn")"
echo "SYN-ACK on utun0 (mss, checksum): $(tr '\n' ' ' <<<"$synack")"
mss_ok() { [[ -n $1 ]] && awk '{ if ($1 > 1350 || $2 != 1) bad = 1 } END { exit bad }' <<<"$1"; }
h_check "every SYN at the LAN host: MSS <= 1350, valid checksum" mss_ok "$syn"
h_check "every SYN-ACK on utun0: MSS <= 1350, valid checksum" mss_ok "$synack"
# The idle tunnel's wake-ups over 10 s: voluntary context switches of the
# tunnel's threads (all but the driver's own main thread, which looks at its
# signals five times a second). A count, not a share of CPU: a loaded
# machine makes every wake-up slower, not more frequent. What an idle tunnel
# may cost: three or four keepalive passes (the keepalive worker, the rx
# worker for the echo reply), as many speed samples, and one wake-up in 2 s
# of the DNS proxy client (its look at unanswered queries); the rx and tx
# workers sleep until a packet or their stop. About 20. A worker that polls a
# flag every 100 ms adds 100.
# thread_wakeups PID: "TID COUNT" for each thread but the main one.
thread_wakeups()
{
    local f tid
    for f in /proc/"$1"/task/*/status; do
        tid=${f%/status} tid=${tid##*/}
        [[ $tid == "$1" ]] || awk -v t="$tid" '/^voluntary_ctxt_switches/ { print t, $2 }' "$f" 2>/dev/null
    done
}
sleep 1
thread_wakeups "${DPID[perf]}" >"$H_WORK/wakeups.0"
sleep 10
thread_wakeups "${DPID[perf]}" >"$H_WORK/wakeups.1"
wakeups=$(awk 'NR == FNR { a[$1] = $2; next } { s += $2 - a[$1] } END { print s + 0 }' "$H_WORK/wakeups.0" "$H_WORK/wakeups.1")
echo "idle wake-ups by thread (tid before after): $(join "$H_WORK/wakeups.0" "$H_WORK/wakeups.1" | tr '\n' ';')"
h_check "idle tunnel after a 10-s burst: at most 50 wake-ups in 10 s ($wakeups)" test "$wakeups" -le 50
# Sparse traffic: 100 pings 10 ms apart. Each crosses the tunnel twice, and
# each crossing wakes the worker that reads it (tun device, socket); the
# handler and the send worker behind it sleep with nothing queued, so the
# reader finishes the packet itself. About 2 wake-ups a ping; with a
# hand-off at every step, 6.
# The test gateway, a far end as lean as the protocol allows, answers each
# ping in the wake-up its datagram brought (the LAN host's answer is in its
# device before the write returns): about 1 a ping (104 seen), at most 170
# (room for answers a loaded kernel defers); a LAN worker woken beside it
# makes at least 2 a ping (259 seen).
all_wakeups() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ { s += $2 } END { print s + 0 }'; }
thread_wakeups "${DPID[perf]}" >"$H_WORK/wakeups.2"
gw0=$(all_wakeups "${GPID[perf]}")
in_ns c1 ping -c 100 -i 0.01 -W 1 192.168.50.10 >"$H_WORK/sparse-ping.txt" 2>&1
thread_wakeups "${DPID[perf]}" >"$H_WORK/wakeups.3"
gw1=$(all_wakeups "${GPID[perf]}")
wakeups=$(awk 'NR == FNR { a[$1] = $2; next } { s += $2 - a[$1] } END { print s + 0 }' "$H_WORK/wakeups.2" "$H_WORK/wakeups.3")
h_check "100 sparse pings answered with at most 300 wake-ups ($wakeups; $(grep -o '[0-9]* received' "$H_WORK/sparse-ping.txt"))" \
    bash -c "grep -q ' 100 received' $H_WORK/sparse-ping.txt && test $wakeups -le 300"
h_check "the test gateway answered them with at most 170 wake-ups ($((gw1 - gw0)))" test $((gw1 - gw0)) -le 170
# The positive control of both counts: the same count sees the readers wake
# for the crossings (two a ping), so an idle count that stays low is no
# blind one.
h_check "the count sees the 100 pings: at least one wake-up a ping ($wakeups)" test "$wakeups" -ge 100
iperf_server
ip netns exec "$(h_ns c1)" iperf3 -c 192.168.50.10 -t 20 -R --forceflush >"$H_WORK/iperf-stop.txt" 2>&1 &
IP=$!
# Traffic flows: iperf3 has reported its second interval.
h_wait_log "$H_WORK/iperf-stop.txt" "sec .*bits/sec" 2 60
kill -TERM "${DPID[perf]}"
t0=$(date +%s%N)
wait "${DPID[perf]}"
t1=$(date +%s%N)
kill "$IP" 2>/dev/null; wait "$IP" 2>/dev/null
h_check "SIGTERM during iperf3 -R: stopped within 5 s ($(( (t1 - t0) / 1000000 )) ms)" \
    bash -c "(( ($t1 - $t0) / 1000000 < 5000 )) && grep -q 'gatewayInterface stopped.' ${DDIR[perf]}/*.log"
kill -TERM "${GPID[perf]}"; wait "${GPID[perf]}" 2>/dev/null
h_check "EtherType and IP version always agree (mismatch count $(stat_of perf mismatch))" \
    test "$(stat_of perf mismatch)" = 0

# 6. ARP: reply withheld 5 s, a second reply with another MAC, a request.
start arp c1 gw 4530 "--withhold-arp 5 --second-arp-mac --arp-request-after 8" --level 2
tun_up arp
in_ns c1 ping -c 40 -i 0.25 -W 1 192.168.50.10 >"$H_WORK/arp-ping.txt" 2>&1
finish arp
h_check "ARP withheld 5 s: no data frame reached the gateway before its reply" test "$(stat_of arp before_arp)" = 0
h_check "ARP: a second reply with another MAC changes nothing (all frames to the first)" \
    test "$(stat_of arp wrong_mac)" = 0
h_check "ARP: pings answered once the reply came" bash -c "tail -3 $H_WORK/arp-ping.txt | grep -q ' received'"
h_check "ARP request for any target answered with 10.8.3.17 and the client's MAC" \
    grep -q "\"arp\":2,\"sha\":\"$CLIENT_MAC\",\"spa\":\"10.8.3.17\"" "${TR[arp]}"

# 4. Keepalive: an echo every 3 s, also with the gateway on UDP port 53.
start dns53 c1 gw 53 "" --level 2 --eroute-default
tun_up dns53
# 7. With only an IPv4 0.0.0.0/0 route in the eroute table: an outside IPv4
# address goes to its router, an IPv6 frame goes nowhere.
in_ns c1 ip route add 203.0.113.0/24 dev utun0
in_ns c1 ip -6 addr add 2001:db8:5::17/64 dev utun0 nodad
in_ns c1 ping -c 1 -W 1 203.0.113.9 >/dev/null 2>&1
in_ns c1 ping -6 -c 2 -W 1 2001:db8:5::1 >/dev/null 2>&1
dpid=${DPID[dns53]}
# Three keepalive echoes, by the gateway's stamps two 3 s steps apart with a
# second and a half to spare.
echo_pattern="\"echo\":{\"id\":$((dpid & 0xFFFF)),"
h_wait_log "${TR[dns53]}" "$echo_pattern" 3 60
finish dns53
span=$(grep "$echo_pattern" "${TR[dns53]}" | head -3 | sed -n 's/^{"t":\([0-9.]*\),.*/\1/p' |
    awk 'NR == 1 { a = $1 } NR == 3 { printf "%.1f", $1 - a }')
h_check "gateway on UDP 53: keepalive echoes every 3 s (three in ${span:-?} s)" \
    awk -v s="${span:-99}" 'BEGIN { exit !(s <= 7.5) }'
h_check "echo carries a millisecond stamp" grep -q '"echo":{"id":[0-9]*,"seq":[0-9]*,"stamp":[1-9]' "${TR[dns53]}"
h_check "IPv4 0.0.0.0/0 in the eroute table: 203.0.113.9 goes to 10.8.3.1" \
    grep -q '"route":{"hop":"10.8.3.1","dst":"203.0.113.9"' "${TR[dns53]}"
h_check "IPv4 0.0.0.0/0 in the eroute table: no IPv6 frame is sent" bash -c "! grep -q '\"ipv\":6' ${TR[dns53]}"

# A tunnel device that keeps failing: 100-ms pauses, and after 50 failures
# in a row the tunnel is broken with reason 3.
start tunfail c1 gw 4540 "" --level 2 --tun-fail-after 3 --seconds 15
tun_up tunfail
wait "${DPID[tunfail]}"
kill -TERM "${GPID[tunfail]}"; wait "${GPID[tunfail]}" 2>/dev/null
failed_at=$(sed -n 's/^tun failing at \([0-9.]*\)/\1/p' "${DOUT[tunfail]}")
broken_at=$(sed -n 's/^broken reason 3 at \([0-9.]*\)/\1/p' "${DOUT[tunfail]}" | head -1)
h_check "failing tun device: broken with reason 3 about 5 s later (${failed_at:-?} -> ${broken_at:-never})" \
    awk -v f="${failed_at:-0}" -v b="${broken_at:-0}" 'BEGIN{d = b - f; exit !(b > 0 && d >= 4.5 && d <= 9)}'


# The long cases.
wait "${DPID[noecho]}"
h_check "echo replies withheld, a frame every 2 s: no time-out in 120 s" bash -c "! grep -q broken ${DOUT[noecho]}"
kill -TERM "${GPID[noecho]}"; wait "${GPID[noecho]}" 2>/dev/null
wait "${DPID[mute]}"
kill -TERM "${GPID[mute]}"; wait "${GPID[mute]}" 2>/dev/null
cat "${DOUT[mute]}"
broken_at=$(sed -n 's/^broken reason 3 at \([0-9.]*\)/\1/p' "${DOUT[mute]}" | head -1)
delay=$(log_of mute | sed -n 's/.*gateway tunnel timeout, delay = \([0-9]*\).*/\1/p' | head -1)
# The mute and the logout the break sends are both on the gateway's clock
# (the driver starts later than the gateway, by more on a busy machine): the
# daemon's 60 s time-out counted from its last answer, 0-3 s before the mute.
logout_at=$(awk -F'"t":' '/"dir":"in".*"event":"logout"/ { split($2, a, ","); print a[1]; exit }' "${TR[mute]}")
h_check "muted at 10 s: broken with reason 3 (driver: ${broken_at:-never} s), its logout at the gateway at ${logout_at:-never} s (68-82)" \
    awk -v b="${broken_at:-0}" -v l="${logout_at:-0}" 'BEGIN{exit !(b > 0 && l >= 68 && l <= 82)}'
h_check "gateway tunnel timeout, delay = ${delay:-none} (>= 54)" test "${delay:-0}" -ge 54
h_check "the logout reached the gateway" grep -q '"event":"logout"' "${TR[mute]}"
h_check "a new HELO after the unmute, and a tunnel again" bash -c \
    "awk -F'\"t\":' '/\"dir\":\"in\".*\"cmd\":14,/ { split(\$2, a, \",\"); if (a[1] > 80) f = 1 } END { exit !f }' ${TR[mute]} &&
     [[ \$(grep -c '^established 0' ${DOUT[mute]}) -ge 2 ]]"

[[ -n ${KEEP:-} ]] && rm -rf /tmp/tunnel-keep && cp -r "$H_WORK" /tmp/tunnel-keep
h_done
