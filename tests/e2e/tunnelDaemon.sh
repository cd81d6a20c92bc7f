#!/usr/bin/env bash
# The daemon's tunnel end to end: ostreld logs on to the test AS, whose
# switch lists the test gateway (type 100, vip 10.8.3.1, routing
# 192.168.50.0/24); the gateway builds the tunnel and traffic reaches the LAN
# host behind it. Then SIGTERM during iperf3 -R, the state left behind, and a
# restart that adds to the traffic history. A third run of the daemon in c
# gets a supernode routing 192.168.60.0/24 (its route comes and goes with the
# supernode), reports its LAN port, and is stopped for 65 s (the wake-up
# reconnects); beside it, a daemon in c2 is kicked out (it stays off).
#
#   c 10.200.0.9 -- g 10.200.0.1 [test AS :8100, test gateway :4500, gwt0 10.8.3.1/24]
#   c2 10.201.0.9 -- g 10.201.0.1
#                   g 192.168.50.1 -- lan 192.168.50.10
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/gatewayLab.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/asScript.sh"
# The sanitizer build's daemon when there is one (leaks and memory errors of
# the data path show there).
OSTRELD=$(h_daemon_binary)
lab_need iperf3

h_init
W=$H_WORK
PW=secret-pw
lab_up c g lan
# A second client beside c, on its own link to GW.
h_netns c2
h_veth c2 eth0 10.201.0.9/24 g eth2 10.201.0.1/24
ip -n "$(h_ns c2)" route add default via 10.201.0.1
printf 'nameserver 10.200.0.1\n' >"/etc/netns/$(h_ns c2)/resolv.conf"
SUM_BEFORE=$(h_host_resolv_sum)

GATEWAYS=$(as_gateways)
DEVICE=$(as_device)
SWITCH=$(as_switch "$GATEWAYS")
# The restart's log-on names the network it had: the AS pushes its switch.
# The third log-on's switch adds a supernode whose offline push comes 8 s
# later; the fourth (c2, a fresh profile: it asks 5 and 6 as well) is kicked
# out (reason 1) after 5 s; later ones (the wake-up's) get the plain switch.
SN='{"id":"sn-1","name":"SN","domain":"sn-1","vip":"10.8.3.20","feature":6,"subnet":[{"net":"192.168.60.0","mask":"255.255.255.0"}]}'
SWITCH_SN=$(as_switch "$GATEWAYS" "[$SN]")
as_script "$PW" "$(as_listed "$DEVICE" "$SWITCH")" "$(as_pushed "$DEVICE" "$SWITCH")" \
    "$(as_pushed "$DEVICE" "$SWITCH_SN" '[{"at":8,"cmd":7,"body":{"status":"offline","vip":"10.8.3.20"}}]')" \
    "$(as_pushed "$DEVICE" "$SWITCH" '[{"at":5,"cmd":8,"body":{"reason":1}}]')" "$(as_pushed "$DEVICE" "$SWITCH")" >"$W/as.json"
ip netns exec "$(h_ns lan)" iperf3 -s -D >/dev/null 2>&1
lab_peers g "$PW" || h_die "the test AS or gateway did not start"

# Each client namespace runs its side in one private mount namespace: the
# daemon (c: three times), its files, and the checks, each printed as a line
# "ok WHAT" or "FAIL WHAT". This is their common set-up.
cat >"$W/client-setup.sh" <<'SETUP'
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/clientSide.sh"
c_user_profile "$PW"
history() { jq -r ".rx_bytes" /etc/Ostrel/.history_info 2>/dev/null || echo 0; }
# I1s the test gateway got from ADDR
i1s() { grep -c "\"dir\":\"in\",\"peer\":\"$1:[0-9]*\",\"cmd\":24," "$W/gw.jsonl"; }
export -f i1s
SETUP
h_exec c env D="$OSTRELD" PW="$PW" W="$W" bash -c '
    source "$W/client-setup.sh"
    routes0=$(ip route); resolv0=$(cat /etc/resolv.conf)

    "$D" -l 5 & pid=$!
    check "Tunnel established." established 1
    for _ in $(seq 300); do ip route | grep -q 192.168.50.0 && break; sleep 0.1; done
    check "route to 192.168.50.0/24 through the tunnel" bash -c "ip route | grep -q \"192.168.50.0/24.*utun\""
    check "ping -c 5 192.168.50.10" ping -c 5 -i 0.3 -W 2 192.168.50.10
    # One whole iperf3 -R (its byte count), then SIGTERM during another.
    iperf3 -c 192.168.50.10 -t 3 -R -J >/tmp/iperf.json 2>/tmp/iperf.err
    iperf3 -c 192.168.50.10 -t 30 -R --forceflush >/tmp/iperf-stop.txt 2>&1 &
    ip=$!
    # Traffic flows: iperf3 has reported its second interval.
    for _ in $(seq 600); do [[ $(grep -c "sec .*bits/sec" /tmp/iperf-stop.txt) -ge 2 ]] && break; sleep 0.1; done
    kill -TERM $pid
    wait $pid; rc=$?
    kill $ip 2>/dev/null; wait $ip 2>/dev/null
    # From the signal being seen to the end, by the daemon'"'"'s own stamps.
    ms=$(h_log_gap "$log" "received exit signal\." "service stopped\.")
    check "SIGTERM during iperf3 -R: exit within 5 s (${ms:-?} ms, status $rc)" test "${ms:-99999}" -lt 5000 -a $rc -eq 0
    check "gatewayInterface stopped." grep -q "gatewayInterface stopped." "$log"
    check "PID file gone" test ! -e /run/ostrel/ostrel.pid
    c_no_sanitizer_report
    check "routes restored" test "$(ip route)" = "$routes0"
    check "resolver file restored" test "$(cat /etc/resolv.conf)" = "$resolv0"
    counted=$(jq -r ".end.sum_received.bytes // .end.sum.bytes // 0" /tmp/iperf.json 2>/dev/null | cut -d. -f1)
    first=$(history)
    check "history file holds at least the bytes iperf3 counted ($first >= ${counted:-?})" \
        test "${first:-0}" -ge "${counted:-1}" -a "${counted:-0}" -gt 0

    "$D" -l 5 & pid=$!
    check "restart: Tunnel established. again" established 2
    # wakes: voluntary context switches of all the daemon'"'"'s threads (a
    # count the load does not change). The pings are the positive control:
    # each crosses the tunnel twice, each crossing wakes a reader.
    wakes() { cat /proc/$pid/task/*/status 2>/dev/null | awk "/^voluntary_ctxt_switches/ { s += \$2 } END { print s + 0 }"; }
    # by_thread: "TID WAKES" a line.
    by_thread() { for t in /proc/$pid/task/*; do echo "${t##*/} $(awk "/^voluntary_ctxt_switches/ { print \$2 }" $t/status 2>/dev/null)"; done; }
    w0=$(wakes); t0=$(by_thread)
    ping -c 20 -i 0.2 -s 1000 -W 2 192.168.50.10 >/dev/null
    w1=$(wakes); t1=$(by_thread)
    check "20 pings: at least 40 wake-ups counted ($((w1 - w0)))" test $((w1 - w0)) -ge 40
    # Sparse traffic both ways is carried by one thread: the one that
    # sends a request also takes its reply (no thread that slept since the
    # last reply is woken for it).
    carriers=$(join <(sort <<<"$t0") <(sort <<<"$t1") | awk "\$3 - \$2 >= 15 { n++ } END { print n + 0 }")
    check "20 pings carried by one thread (threads woken 15 times or more: $carriers)" test "$carriers" -eq 1
    sleep 4
    # Connected and idle, 10 s: the keepalive, its echo and the speed
    # samples each 3 s, the control worker'"'"'s 5-s slice, the AS reader'"'"'s
    # 3-s wait and the DNS proxy client'"'"'s 2-s look; the tunnel'"'"'s readers
    # sleep until a packet, and no thread looks at a flag each second (the
    # main loop, the control socket and the update check used to: 30 more).
    w2=$(wakes)
    sleep 10
    w3=$(wakes)
    check "connected and idle: at most 45 wake-ups in 10 s ($((w3 - w2)))" test $((w3 - w2)) -le 45
    kill -TERM $pid; wait $pid
    second=$(history)
    check "a restart adds to the history ($first -> $second)" test "${second:-0}" -gt "${first:-0}"
    c_no_sanitizer_report "no sanitizer report after the restart"

    # Third run: the supernode subnet among the daemon routes, then gone
    # with the supernode; then 65 s stopped (c2 runs beside it).
    "$D" -l 5 & pid=$!
    check "third run: Tunnel established." established 3
    proto185() { ip route show proto 185 | grep -q "^$1 "; }
    for _ in $(seq 30); do proto185 192.168.60.0/24 && break; sleep 0.1; done
    check "ip route show proto 185 holds the vnet 10.8.3.0/24" proto185 10.8.3.0/24
    check "ip route show proto 185 holds the supernode subnet 192.168.60.0/24" proto185 192.168.60.0/24
    for _ in $(seq 150); do proto185 192.168.60.0/24 || break; sleep 0.1; done
    check "the supernode offline push takes 192.168.60.0/24 out of proto 185" bash -c "! ip route show proto 185 | grep -q ^192.168.60.0/"
    check "the vnet route stays" proto185 10.8.3.0/24
    sleep 1
    i1=$(i1s 10.200.0.9)
    kill -STOP $pid
    sleep 65
    kill -CONT $pid
    check "SIGSTOP 65 s, SIGCONT: \"wakeup from hibernate ? try to reconnect.\" within 5 s" \
        logged "wakeup from hibernate ? try to reconnect." 1 50
    check "a new I1 within 5 s of SIGCONT" bash -c "for _ in \$(seq 50); do [[ \$(i1s 10.200.0.9) -gt $i1 ]] && exit 0; sleep 0.1; done; exit 1"
    check "the wake-up ends in Tunnel established." established 4
    kill -TERM $pid; wait $pid
    c_no_sanitizer_report "no sanitizer report after the third run"
    cp "$log" "$W/ostreld.log"
' >"$W/client.out" 2>&1 &
CPID=$!
# c2 starts once c's third log-on has taken the third scenario entry: its
# own log-on takes the fourth (the kickout).
for _ in $(seq 600); do [[ $(grep -c '"event": *"accept"' "$W/as.jsonl" 2>/dev/null) -ge 3 ]] && break; sleep 0.2; done
sleep 1
h_exec c2 env D="$OSTRELD" PW="$PW" W="$W" bash -c '
    source "$W/client-setup.sh"
    "$D" -l 5 & pid=$!
    check "c2: Tunnel established." established 1
    check "c2: kickout 1 gives \"tunnel broken with reason 13\"" logged "tunnel broken with reason 13" 1 100
    i1=$(i1s 10.201.0.9)
    sleep 30
    check "c2: no I1 in the 30 s after the kickout ($i1 before, $(i1s 10.201.0.9) after)" test "$(i1s 10.201.0.9)" -eq "$i1"
    kill -TERM $pid; wait $pid
    c_no_sanitizer_report "c2: no sanitizer report"
    cp "$log" "$W/ostreld-c2.log"
' >"$W/client2.out" 2>&1
wait $CPID
cat "$W/client2.out" >>"$W/client.out"
h_relay "$W/client.out"
h_check "the host's resolver file is unchanged" test "$(h_host_resolv_sum)" = "$SUM_BEFORE"
h_check "the gateway saw the logouts" test "$(grep -c '"event":"logout"' "$W/gw.jsonl")" -ge 2
# Command 9 of c's third session carries the daemon's UDP port to the
# gateway (as the gateway saw it) with its two bytes swapped.
h_check "command 9 carries lanport byte-swapped" /usr/bin/python3 - "$W/as.jsonl" "$W/gw.jsonl" <<'PY'
import json, sys
as_ = [json.loads(l) for l in open(sys.argv[1])]
gw = [json.loads(l) for l in open(sys.argv[2])]
c9 = [m for m in as_ if m.get("conn") == 2 and m.get("dir") == "in" and m.get("cmd") == 9]
ports = {int(m["peer"].rsplit(":", 1)[1]) for m in gw if m.get("cmd") == 24 and m["peer"].startswith("10.200.0.9:")}
if not c9:
    sys.exit("no command 9 in the third session")
body = c9[0]["body"]
lp = int(body["lanport"])
swapped = ((lp & 0xFF) << 8) | (lp >> 8)
print("command 9:", body, "gateway saw ports", sorted(ports))
sys.exit(0 if swapped in ports and lp not in ports else 1)
PY
[[ -n ${KEEP:-} ]] && rm -rf /tmp/tunnelDaemon-keep && cp -r "$W" /tmp/tunnelDaemon-keep
h_done
