#!/usr/bin/env bash
# A stranger on the wan against two daemons (tests/harness/natLab.sh) and its
# forgeries (tests/peers/dlkForger.py, at 198.18.0.66 on the bridge). The labs
# run side by side, each in a process of its own:
#
# peers (c1 and c2 behind cone NATs, split tunnelling off so that protect
#   routes are made; c1 logs at level 6; nothing answers c1's hop probes, so
#   its hop counts stay unknown; c1's NAT forwards c1's gateway port, as a
#   router does for a mapped port, so the stranger reaches it):
#   table: 1000 forged notifies in c2's name, each naming 16 public
#     addresses of the stranger's, then version-1 probes without proof: c1
#     drops them at its intake (they do not come by c2's own path), starts
#     no version-1 attempt, and makes no protect route and no hole packet for
#     the stranger (the positive control: ip route show proto 185 lists the
#     route c1 made for its own public address before them).
#   cost: one more notify of 16 public addresses and at once a keepalive echo:
#     c1's worker handles the echo less than 1 s after the notify.
# replay (c1 and c2 on the bridge itself, split tunnelling off, so that c1
#   makes protect routes for addresses off its own network): c1 pings c2
#   until the link is up both ways, while the bridge is captured (an on-path
#   observer of c2's direct auth requests to c1) and so is the inside of c1's
#   tunnel (where any device of the network gets c1's public key, in c1's
#   notifies):
#   replay: every auth request c2 sent to c1, sent again from 20 addresses of
#     the stranger's off c1's network (203.0.113.70 on): c1's worker takes
#     them (it logs each source) and refuses them: no protect route, no
#     table entry ("peer hole me succ"), no new link;
#   third device: auth requests in c2's name from the stranger's address
#     with the proof c1's public key alone gives and with one under a
#     secret of the forger's own: refused the same way;
#   and the link still carries c1's pings to c2 straight over the bridge
#   (a capture after the forgeries sees them between c1's and c2's
#   addresses).
# logon (c1 on the bridge itself): from c1's first datagram to the gateway
#   on, the stranger answers every port c1 uses, in plain text, with an
#   error 97 and a configuration header of its own; c1's log-on completes
#   all the same while the capture shows the forgeries reaching c1.
# sealed (c1 and c2 behind cone NATs): c1 pings c2 until the link is up both ways; every
#     datagram of the gateway protocol between the two (data, keepalive
#     echoes, ARP, the logout as c1 stops) is encrypted: no plain vip and no
#     plain header, while the capture saw them and c1 logged its keepalives
#     and the logout.
# divert (c1 and c2 behind cone NATs, c1's gateway port forwarded, no
#   reverse-path filter in c1 or its NAT): the version-1 diversion, the
#   tear-down with c2's vip as IP source (and a notify with the stranger's
#   key), and the keepalive black hole (lab_divert below).
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/natLab.sh"
for tool in openssl tcpdump nft nsenter; do
    command -v $tool >/dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
/usr/bin/python3 -c 'import cryptography, google.protobuf' 2>/dev/null ||
    { echo "SKIP - python3-cryptography or python3-protobuf missing"; exit 77; }
[[ $(id -u) -eq 0 ]] || { echo "SKIP: needs root"; exit 77; }

FORGER=$OSTREL_SOURCE_DIR/tests/peers/dlkForger.py
C1=10.8.3.17
C2=10.8.3.18
STRANGER=198.18.0.66

# ---- helpers (inside a lab) ----

count_logged() { grep -cF -- "$2" "$(nl_log "$1")" 2>/dev/null; }
# The time of a log line's stamp "[2026/12/12 19:52:22:424666]" in seconds.
stamp_of()
{
    local stamp day hms
    stamp=${1#*[}
    stamp=${stamp%%]*}
    day=${stamp% *}
    hms=${stamp#* }
    echo "$(date -d "$day ${hms%:*}" +%s).${hms##*:}"
}
# wait_count N TEXT COUNT SECS: until client N's log holds TEXT COUNT times.
wait_count() { nl_logged "$1" "$2" "$3" "$4"; }
forger() { ip netns exec "$(h_ns wan)" /usr/bin/python3 "$FORGER" "$@"; }
routes_of() { nl_exec "$1" ip route show proto 185 | sort; }
no_sanitizer_report() { ! nl_exec "$1" bash -c 'ls /tmp/sanitizer.* >/dev/null 2>&1'; }
show_dlk_lines()
{
    echo "--- c$1 (DLK) lines, last 30"
    grep -F '(DLK)' "$(nl_log "$1")" 2>/dev/null | grep -v 'hole packet\|add dlt ip' | cut -c1-200 | tail -n 30
}

# sealed_check PCAP: reads the capture's UDP payloads other than the peer
# links' control and hole packets (in clear by design); prints "COUNT PLAIN"
# (datagrams of the gateway protocol, and those that carry a vip or a
# gateway header in clear).
sealed_check()
{
    /usr/bin/python3 - "$1" <<'EOF'
import socket, struct, sys
data = open(sys.argv[1], "rb").read()
vips = [socket.inet_aton(v) for v in ("10.8.3.17", "10.8.3.18")]
off, count, plain = 24, 0, 0
link = struct.unpack("<I", data[20:24])[0] if len(data) >= 24 else 1
while off + 16 <= len(data):
    incl = struct.unpack("<I", data[off + 8:off + 12])[0]
    pkt = data[off + 16:off + 16 + incl]
    off += 16 + incl
    ip = pkt[14:] if link == 1 else pkt[16:]
    if len(ip) < 28 or ip[9] != 17:
        continue
    ihl = (ip[0] & 15) * 4
    payload = ip[ihl + 8:]
    # Peer-link control packets and hole packets go in clear by design.
    if payload[:3] == b"\x07\x08\x20" or payload.startswith(b"This is a hole packet"):
        continue
    count += 1
    head_plain = len(payload) >= 9 and payload[4] & 0x0E == 0x04 and payload[0] == 0 and payload[1] in (1, 34)
    if head_plain or any(v in payload for v in vips):
        plain += 1
print(count, plain)
EOF
}

# forward_port N PORT: client N's NAT forwards its gateway port, as a router
# does for a mapped port, so the stranger reaches it.
forward_port()
{
    nl_nat "$1" nft -f - <<EOF
table ip forward {
    chain pre {
        type nat hook prerouting priority dstnat; policy accept;
        iifname "eth0" udp dport ${2:-1} dnat to ${NL_LANIP[$1]}
    }
}
EOF
}

# ---- peers: forged notifies and probe, the worker's time ----
lab_peers()
{
    h_init
    NL_ST=0
    nl_up cone cone
    # Nothing answers c1's hop probes (ICMP echo to its NAT, UDP and TCP to
    # the trace port), so its own hop count stays unknown: a notify's public
    # addresses would each be traced.
    nl_nat 1 nft -f - <<EOF || h_fail "peers: the NAT's probe filter"
table inet probes {
    chain input {
        type filter hook input priority 0; policy accept;
        iifname "eth1" icmp type echo-request drop
        iifname "eth1" udp dport 39554 drop
        iifname "eth1" tcp dport 39554 drop
    }
}
EOF
    nl_gw nft -f - <<EOF || h_fail "peers: the gateway's probe filter"
table inet probes {
    chain input {
        type filter hook input priority 0; policy accept;
        udp dport 39554 drop
        tcp dport 39554 drop
    }
}
EOF
    ip -n "$(h_ns wan)" addr add $STRANGER/24 dev br0
    nl_start 1 -l 6
    nl_start 2
    local n
    for n in 1 2; do
        h_check "peers: c$n: Tunnel established." nl_established "$n"
        h_check "peers: c$n routes 10.8.3.0/24 into its tun" nl_ready "$n"
    done
    h_check "peers: c1 runs with split tunnelling off (the gateway is its exit)" \
        nl_logged 1 "select sn vip and dns map size = 1" 1 10

    # c1's gateway port, forwarded by its NAT.
    local ep port
    ep=$(nl_endpoint 1)
    port=${ep##*:}
    h_check "table: c1's gateway port is known ($ep)" test -n "$port"
    forward_port 1 "$port" || h_fail "table: the NAT's port forward"
    local r0 r1 i
    for ((i = 0; i < 100; i++)); do
        r0=$(routes_of 1)
        grep -q "^${NL_WAN[1]} " <<<"$r0" && break
        sleep 0.1
    done

    # table: 1000 notifies and a probe, plain from the wan: c1 drops them
    # at its intake (they are not c2's own path) and counts them.
    local drops0 summary
    drops0=$(count_logged 1 "DNCN_NOTIFY_REQUEST (version 2) for $C2 from $STRANGER:")
    summary=$(forger notifies --to "${NL_WAN[1]}:$port" --count 1000 --entries 16)
    h_check "table: the stranger sent 1000 notifies ($summary)" grep -q '"notifies": 1000' <<<"$summary"
    h_check "table: c1 dropped forged notifies at its intake (20 at least past its queue of 40)" \
        nl_logged 1 "DNCN_NOTIFY_REQUEST (version 2) for $C2 from $STRANGER:" $((drops0 + 20)) 30
    local probes0
    probes0=$(count_logged 1 "probe (version 1) for $C2 from $STRANGER:")
    for ((i = 0; i < 30; i++)); do
        forger probe --to "${NL_WAN[1]}:$port" >/dev/null
        nl_logged 1 "probe (version 1) for $C2 from $STRANGER:" $((probes0 + 1)) 2 && break
    done
    h_check "table: c1 dropped the stranger's version-1 probe" \
        nl_logged 1 "probe (version 1) for $C2 from $STRANGER:" $((probes0 + 1)) 1
    h_check "table: c1 began no version-1 attempt" \
        bash -c "! grep -qF 'BEGIN IKE WITH $C2, DLT HEAD VERSION = 1' '$(nl_log 1)'"
    # The positive control that the route table below is really read: it
    # lists the protect route c1's worker made for its own public address
    # (split tunnelling off) before the forgeries came.
    h_check "table: ip route show proto 185 in c1 lists c1's own public address ${NL_WAN[1]}" \
        grep -q "^${NL_WAN[1]} " <<<"$r0"
    r1=$(routes_of 1)
    local added
    # Host routes only: the default route of the all-traffic switch (the
    # same protocol) may come while this runs.
    added=$(comm -13 <(echo "$r0") <(echo "$r1") | awk '$1 ~ /^[0-9.]+$/ { print $1 }' | tr '\n' ' ')
    h_check "table: the forgeries added no protect route (added: ${added:-none})" test -z "$added"
    h_check "table: c1 logged no protect route for an address of the stranger's (\"add protect route 203.\" $(count_logged 1 'add protect route 203.') times)" \
        test "$(count_logged 1 'add protect route 203.')" -eq 0
    # A last notify of 16 public addresses, and right after it an echo: once
    # c1 has dropped the echo, the notify is long done; no hole packet went
    # to an address of the stranger's.
    local echoes
    echoes=$(count_logged 1 "DNCN_TX_KEEPALIVE_ECHO (version 2) for $C2 from $STRANGER:")
    forger notify-echo --to "${NL_WAN[1]}:$port" --entries 16 --first 90000 >/dev/null
    h_check "table: c1 dropped the stranger's echo" \
        wait_count 1 "DNCN_TX_KEEPALIVE_ECHO (version 2) for $C2 from $STRANGER:" $((echoes + 1)) 30
    h_check "table: no hole packet went to an address of the stranger's ($(count_logged 1 'send hole packet to 203.') lines)" \
        test "$(count_logged 1 'send hole packet to 203.')" -eq 0

    # cost: one notify of 16 public addresses, then an echo.
    local echoes0 t_notify t_echo took
    echoes0=$(count_logged 1 "DNCN_TX_KEEPALIVE_ECHO (version 2) for $C2 from $STRANGER:")
    forger notify-echo --to "${NL_WAN[1]}:$port" --entries 16 --first 95000 >/dev/null
    if wait_count 1 "DNCN_TX_KEEPALIVE_ECHO (version 2) for $C2 from $STRANGER:" $((echoes0 + 1)) 60; then
        # The echo's line, and the last notify's line before it.
        local -a pair
        mapfile -t pair < <(awk -v p="$C2" -v n="$((echoes0 + 1))" '
            index($0, "DNCN_NOTIFY_REQUEST (version 2) for " p " from ") { last = $0 }
            index($0, "DNCN_TX_KEEPALIVE_ECHO (version 2) for " p " from ") && ++k == n { print last; print; exit }' "$(nl_log 1)")
        t_notify=$(stamp_of "${pair[0]:-}")
        t_echo=$(stamp_of "${pair[1]:-}")
        took=$(awk -v a="$t_notify" -v b="$t_echo" 'BEGIN { printf "%.3f", b - a }')
        h_check "cost: c1's worker took the echo $took s after the notify of 16 public addresses (under 1 s)" \
            awk -v d="$took" 'BEGIN { exit !(d >= 0 && d < 1) }'
    else
        h_fail "cost: c1's worker took the echo within 60 s of the notify"
    fi
    for n in 1 2; do
        h_check "peers: c$n's daemon is still running" nl_alive "$n"
    done
    nl_stop 1
    nl_stop 2
    for n in 1 2; do
        h_check "peers: no sanitizer report from c$n" no_sanitizer_report "$n"
    done
    ((H_FAILS)) && { show_dlk_lines 1; show_dlk_lines 2; }
    h_done
}

# ---- replay: an on-path observer and a third device against the link ----
lab_replay()
{
    h_init
    local W=$H_WORK i far=203.0.113
    NL_ST=0
    nl_up none none
    # The stranger's own addresses, off c1's network (the bridge's route
    # comes with one of its addresses on it).
    ip -n "$(h_ns wan)" addr add $STRANGER/24 dev br0
    for ((i = 66; i < 90; i++)); do
        ip -n "$(h_ns wan)" addr add $far.$i/32 dev br0
    done
    # Both captures run before the daemons start: the peers meet at log-on,
    # so c2's auth requests and c1's notifies may come before the first ping.
    # The device "any" takes in the tunnel device once c1 makes it.
    nl_capture_start seen "udp and src host ${NL_WAN[2]} and dst host ${NL_WAN[1]}"
    nsenter -t "${NL_HOLD[1]}" -m -n -- tcpdump -i any --immediate-mode -n -U -s 0 -w "$W/inside.pcap" \
        "udp and dst host $C2" 2>"$W/inside.err" &
    H_PID[inside]=$!
    h_wait_log "$W/inside.err" 'listening on' || echo "    capture inside did not start"
    nl_start_both replay
    for ((i = 0; i < 60; i++)); do
        nl_logged 1 "RX DLK link created for $C2" 1 1 && nl_logged 1 "TX DLK link created for $C2" 1 1 && break
        nl_exec 1 ping -n -q -c 1 -W 1 $C2 >/dev/null 2>&1
    done
    h_check "replay: c1 has its TX and RX link with c2" nl_logged 1 "RX DLK link created for $C2" 1 1
    # The captures stop once they hold what the observer and the third
    # device work from: an auth request of c2's to c1 and c1's public key.
    local seen inside held=0
    for ((i = 0; i < 100; i++)); do
        seen=$(forger observed --to "${NL_WAN[1]}:0" --pcap "$W/seen.pcap")
        inside=$(forger observed --to "${NL_WAN[1]}:0" --pcap "$W/inside.pcap")
        [[ $seen != *'"requests": 0'* && $inside == *'"key": true'* ]] && held=1 && break
        sleep 0.1
    done
    h_check "replay: the captures hold c2's auth request ($seen) and c1's key ($inside)" test $held -eq 1
    kill -INT "${H_PID[inside]}" 2>/dev/null
    wait "${H_PID[inside]}" 2>/dev/null
    nl_capture_stop seen
    local port links0 succ0 seen0 summary
    port=$(nl_endpoint 1)
    port=${port##*:}
    links0=$(count_logged 1 "DLK link created for $C2")
    succ0=$(count_logged 1 'peer hole me succ')
    seen0=$(count_logged 1 "RECV DNCN_AUTH_REQUEST msg from peer : $C2, fromip = $far.")

    summary=$(forger replay --bind $far.66:0 --to "${NL_WAN[1]}:$port" --pcap "$W/seen.pcap" --count 20 --replay-from $far.70)
    h_check "replay: the observer sent c2's auth requests again from 20 addresses ($summary)" \
        grep -q '"sources": 20' <<<"$summary"
    h_check "replay: the capture held c2's auth requests" bash -c "! grep -q '\"requests\": 0' <<<'$summary'"
    h_check "replay: c1's worker took the replays (it logged their sources)" \
        wait_count 1 "RECV DNCN_AUTH_REQUEST msg from peer : $C2, fromip = $far." $((seen0 + 20)) 30
    summary=$(forger third --bind $far.66:0 --to "${NL_WAN[1]}:$port" --pcap "$W/inside.pcap" --vip $C2 --client-vip $C1)
    h_check "third device: c1's public key from inside the tunnel, two forged requests ($summary)" \
        grep -q '"key": true, "sent": 2' <<<"$summary"
    h_check "third device: c1's worker took them" \
        wait_count 1 "RECV DNCN_AUTH_REQUEST msg from peer : $C2, fromip = $far.66 " 2 30
    h_check "replay, third device: c1 asked for no protect route for the stranger (\"add protect route $far.\" $(count_logged 1 "add protect route $far.") times)" \
        test "$(count_logged 1 "add protect route $far.")" -eq 0
    h_check "replay, third device: c1 took no stranger's address as c2's (\"peer hole me succ\" $(count_logged 1 'peer hole me succ') times, $succ0 before)" \
        test "$(count_logged 1 'peer hole me succ')" -eq "$succ0"
    h_check "replay, third device: no new link for c2 ($(count_logged 1 "DLK link created for $C2") lines, $links0 before)" \
        test "$(count_logged 1 "DLK link created for $C2")" -eq "$links0"
    # The link still carries c1's traffic to c2, straight over the bridge.
    nl_capture_start after "udp and host ${NL_WAN[1]} and host ${NL_WAN[2]}"
    nl_exec 1 ping -n -q -c 5 -i 0.2 -W 2 $C2 >"$W/ping.txt" 2>&1
    nl_capture_stop after
    local direct
    direct=$(awk '$NF == "data"' "$W/after.txt" | grep -c .)
    h_check "replay: c1's pings to c2 answered ($(grep -o '[0-9]* received' "$W/ping.txt"))" grep -q ' 0% packet loss' "$W/ping.txt"
    # Five pings make ten datagrams; at least four round trips seen on the
    # bridge say the link carries the traffic (none go there once it is gone).
    h_check "replay: they went straight between c1 and c2 ($direct data datagrams on the bridge)" test "$direct" -ge 8
    for i in 1 2; do
        h_check "replay: c$i's daemon is still running" nl_alive "$i"
    done
    nl_stop 1
    nl_stop 2
    for i in 1 2; do
        h_check "replay: no sanitizer report from c$i" no_sanitizer_report "$i"
    done
    ((H_FAILS)) && { show_dlk_lines 1; grep -F 'AUTH_REQUEST' "$(nl_log 1)" | cut -c1-200 | tail -n 8; }
    h_done
}

# ---- logon: forged step replies while c1 logs on; then a sealed link ----
lab_logon()
{
    h_init
    local W=$H_WORK
    nl_up none none
    ip -n "$(h_ns wan)" addr add $STRANGER/24 dev br0
    # Started directly (not through a shell function) so that $! is the
    # program itself, to be signalled.
    nsenter -t "${NL_HOLD[1]}" -m -n -- tcpdump -i eth0 -n -U -w "$W/forged.pcap" "udp and src host $STRANGER" \
        2>"$W/forged.err" &
    H_PID[forged_cap]=$!
    local i
    for ((i = 0; i < 50; i++)); do
        grep -q 'listening on' "$W/forged.err" 2>/dev/null && break
        sleep 0.1
    done
    ip netns exec "$(h_ns wan)" /usr/bin/python3 "$FORGER" steps --sniff br0 --client "${NL_WAN[1]}" \
        --gw 198.18.0.1:4500 --seconds 40 >"$W/forger.out" &
    H_PID[forger]=$!
    for ((i = 0; i < 100; i++)); do
        grep -q READY "$W/forger.out" 2>/dev/null && break
        sleep 0.1
    done
    h_check "logon: the stranger watches the bridge" grep -q READY "$W/forger.out"
    nl_start 1
    h_check "logon: c1: Tunnel established. while the stranger answers every step" nl_established 1 1 60
    h_check "logon: c1 routes 10.8.3.0/24 into its tun" nl_ready 1
    kill -TERM "${H_PID[forger]}" 2>/dev/null
    wait "${H_PID[forger]}" 2>/dev/null
    kill -TERM "${H_PID[forged_cap]}" 2>/dev/null
    wait "${H_PID[forged_cap]}" 2>/dev/null
    local got
    got=$(tcpdump -r "$W/forged.pcap" -n 2>/dev/null | grep -c .)
    h_check "logon: the stranger's datagrams reached c1 ($got captured in c1)" test "$got" -ge 10
    h_check "logon: no gateway error taken (\"gateway response error\" $(count_logged 1 'gateway response error') times)" \
        test "$(count_logged 1 'gateway response error')" -eq 0

    h_check "logon: c1's daemon is still running" nl_alive 1
    nl_stop 1
    h_check "logon: no sanitizer report from c1" no_sanitizer_report 1
    ((H_FAILS)) && grep -F '(GW)' "$(nl_log 1)" 2>/dev/null | cut -c1-200 | tail -n 20
    h_done
}

# ---- sealed: the link's own messages leave encrypted ----
lab_sealed()
{
    h_init
    local W=$H_WORK i
    nl_up cone cone
    nl_capture_start sealed "udp and host ${NL_WAN[1]} and host ${NL_WAN[2]}"
    nl_start_both sealed
    # sealed: c2 joins; the link's datagrams, c1's keepalives and its logout.
    nsenter -t "${NL_HOLD[1]}" -m -n -- ping -n -c 100 -i 0.2 -W 2 $C2 >"$W/ping.txt" 2>&1 &
    H_PID[ping]=$!
    h_check "sealed: c1 has its TX link to c2" nl_logged 1 "TX DLK link created for $C2" 1 60
    h_check "sealed: c1 has its RX link from c2" nl_logged 1 "RX DLK link created for $C2" 1 30
    h_check "sealed: c1 sends keepalives to c2" wait_count 1 "send keepalive to $C2" 3 30
    kill -TERM "${H_PID[ping]}" 2>/dev/null
    wait "${H_PID[ping]}" 2>/dev/null
    local kas logouts
    kas=$(count_logged 1 "send keepalive to $C2")
    h_check "sealed: c1's daemon is still running" nl_alive 1
    nl_stop 1
    logouts=$(count_logged 1 "send logout to : $C2")
    nl_capture_stop sealed
    local seen plain
    read -r seen plain < <(sealed_check "$W/sealed.pcap")
    h_check "sealed: c1 sent keepalives ($kas) and a logout ($logouts) to c2" test "$kas" -ge 3 -a "$logouts" -ge 1
    h_check "sealed: the capture saw the gateway protocol's datagrams between them (${seen:-0})" test "${seen:-0}" -ge 20
    h_check "sealed: none of them carries a vip or a gateway header in clear (${plain:-?} do)" test "${plain:-1}" -eq 0
    nl_stop 2
    for i in 1 2; do
        h_check "sealed: no sanitizer report from c$i" no_sanitizer_report "$i"
    done
    ((H_FAILS)) && show_dlk_lines 1
    h_done
}
# ---- divert: the stranger against the link's place, tear-down and keepalive ----
# c1 and c2 behind cone NATs; c1's NAT forwards c1's gateway port and
# neither c1 nor its NAT filters by reverse path, as on many LANs, so the
# stranger's datagrams with c2's vip as source reach c1's gateway socket.
#   version-1 diversion: a version-1 probe in c2's name and probe replies
#     from the stranger's address while c1 and c2 link: c1 drops them,
#     starts no version-1 attempt, links at c2's own address; pings answered.
#   vip-sourced: DNCN_DISABLE, the version-1 disabled signal and a notify
#     with the stranger's key, all with c2's vip as IP source: dropped, the
#     link stays, pings answered straight between c1 and c2.
#   black hole: the direct path cut at both NATs while the stranger sends
#     keepalive replies in c2's name (from its address and from c2's vip):
#     c1 drops them, takes the link down, and its pings are answered again
#     through the gateway.
lab_divert()
{
    h_init
    local W=$H_WORK i n
    nl_up cone cone
    ip -n "$(h_ns wan)" addr add $STRANGER/24 dev br0
    # c1 logs at level 6, where the intake's drops are.
    nl_start 1 -l 6
    nl_start 2
    for n in 1 2; do
        h_check "divert: c$n: Tunnel established." nl_established "$n"
        h_check "divert: c$n routes 10.8.3.0/24 into its tun" nl_ready "$n"
    done
    local ep port
    ep=$(nl_endpoint 1)
    port=${ep##*:}
    h_check "divert: c1's gateway port is known ($ep)" test -n "$port"
    forward_port 1 "$port" || h_fail "divert: the NAT's port forward"
    nl_exec 1 sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 \
        net.ipv4.conf.eth0.rp_filter=0 || h_fail "divert: c1's reverse-path filter off"
    nl_nat 1 sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 || true
    local to=${NL_WAN[1]}:$port

    # version-1 diversion.
    forger divert --to "$to" --vip $C2 --seconds 25 --every 0.05 >"$W/divert.json" &
    H_PID[divert]=$!
    h_check "v1 diversion: c1 drops the stranger's probe and replies" \
        nl_logged 1 "for $C2 from $STRANGER:" 2 20
    for ((i = 0; i < 60; i++)); do
        nl_logged 1 "TX DLK link created for $C2" 1 1 && nl_logged 1 "RX DLK link created for $C2" 1 1 && break
        nl_exec 1 ping -n -q -c 1 -W 1 $C2 >/dev/null 2>&1
    done
    wait "${H_PID[divert]}" 2>/dev/null
    h_check "v1 diversion: c1's link with c2 is up" nl_logged 1 "TX DLK link created for $C2" 1 1
    h_check "v1 diversion: it stands at c2's own address ${NL_WAN[2]}" \
        grep -qF "DLK link created for $C2 at ${NL_WAN[2]}:" "$(nl_log 1)"
    h_check "v1 diversion: never at the stranger's ($(grep -cF "DLK link created for $C2 at $STRANGER" "$(nl_log 1)") lines)" \
        bash -c "! grep -qF 'DLK link created for $C2 at $STRANGER' '$(nl_log 1)'"
    h_check "v1 diversion: c1 began no version-1 attempt" \
        bash -c "! grep -qF 'BEGIN IKE WITH $C2, DLT HEAD VERSION = 1' '$(nl_log 1)'"
    nl_exec 1 ping -n -q -c 10 -i 0.2 -W 2 $C2 >"$W/ping1.txt" 2>&1
    h_check "v1 diversion: c1's pings to c2 answered ($(grep -o '[0-9]* received' "$W/ping1.txt"))" \
        grep -q ' 0% packet loss' "$W/ping1.txt"

    # vip-sourced DISABLE with a pinned key.
    local downs0 drops0 direct
    downs0=$(count_logged 1 "try to link down : (TRX)$C2")
    drops0=$(count_logged 1 "for $C2 from $C2:")
    forger unlink --to "$to" --vip $C2 --count 5 >"$W/unlink.json"
    h_check "vip-sourced: c1 drops the DISABLE, the disabled signal and the notify with c2's vip as source" \
        nl_logged 1 "for $C2 from $C2:" $((drops0 + 15)) 20
    h_check "vip-sourced: c1 took no link down ($(count_logged 1 "try to link down : (TRX)$C2") lines, $downs0 before)" \
        test "$(count_logged 1 "try to link down : (TRX)$C2")" -eq "$downs0"
    nl_capture_start after "udp and host ${NL_WAN[1]} and host ${NL_WAN[2]}"
    nl_exec 1 ping -n -q -c 10 -i 0.2 -W 2 $C2 >"$W/ping2.txt" 2>&1
    nl_capture_stop after
    direct=$(awk '$NF == "data"' "$W/after.txt" | grep -c .)
    h_check "vip-sourced: c1's pings to c2 answered ($(grep -o '[0-9]* received' "$W/ping2.txt"))" \
        grep -q ' 0% packet loss' "$W/ping2.txt"
    h_check "vip-sourced: they went straight between c1 and c2 ($direct data datagrams)" test "$direct" -ge 16

    # keepalive black hole.
    for n in 1 2; do
        nl_nat "$n" nft -f - <<EOF || h_fail "black hole: the cut at nat$n"
table ip cut {
    chain pre {
        type filter hook prerouting priority -300; policy accept;
        ip saddr ${NL_WAN[$((3 - n))]} meta l4proto udp drop
    }
}
EOF
    done
    forger ka-replies --to "$to" --vip $C2 --seconds 90 --every 0.2 >"$W/ka.json" &
    H_PID[ka]=$!
    h_check "black hole: c1 drops the stranger's keepalive replies" \
        nl_logged 1 "DNCN_TX_KEEPALIVE_REPLY (version 2) for $C2 from" 2 20
    nsenter -t "${NL_HOLD[1]}" -m -n -- ping -n -i 0.5 -W 1 -c 180 $C2 >"$W/ping3.txt" 2>&1 &
    H_PID[ping3]=$!
    h_check "black hole: c1 takes its link with c2 down" nl_logged 1 "link removed: $C2" 1 75
    # Pings after that are answered through the gateway.
    local before after
    before=$(h_lines "$W/ping3.txt" 'bytes from')
    h_wait_for 20 eval '(($(h_lines "$W/ping3.txt" "bytes from") >= before + 5))'
    after=$(h_lines "$W/ping3.txt" 'bytes from')
    h_check "black hole: c1's pings to c2 answered again through the gateway ($before, then $after answers)" \
        test "$after" -ge $((before + 5))
    kill -INT "${H_PID[ping3]}" "${H_PID[ka]}" 2>/dev/null
    wait "${H_PID[ping3]}" "${H_PID[ka]}" 2>/dev/null
    for n in 1 2; do
        h_check "divert: c$n's daemon is still running" nl_alive "$n"
    done
    nl_stop 1
    nl_stop 2
    for n in 1 2; do
        h_check "divert: no sanitizer report from c$n" no_sanitizer_report "$n"
    done
    ((H_FAILS)) && { show_dlk_lines 1; show_dlk_lines 2; }
    h_done
}

case ${1:-} in
peers) lab_peers; exit ;;
divert) lab_divert; exit ;;
replay) lab_replay; exit ;;
logon) lab_logon; exit ;;
sealed) lab_sealed; exit ;;
esac

OUT=$(mktemp -d /run/ostrel-hostile.XXXXXX)
declare -A P=() RC=()
for lab in peers replay logon sealed divert; do
    bash "$0" $lab >"$OUT/$lab" 2>&1 &
    P[$lab]=$!
done
trap 'kill -TERM ${P[*]} 2>/dev/null; wait; rm -rf "$OUT"; exit 130' INT TERM
rc=0
for lab in peers replay logon sealed divert; do
    wait "${P[$lab]}"
    RC[$lab]=$?
    cat "$OUT/$lab"
done
rm -rf "$OUT"
for lab in peers replay logon sealed divert; do
    [[ ${RC[$lab]} -eq 77 ]] && exit 77
    [[ ${RC[$lab]} -eq 0 ]] || { echo "FAIL - the $lab lab ended with status ${RC[$lab]}"; rc=1; }
done
exit $rc
