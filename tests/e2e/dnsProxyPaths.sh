#!/usr/bin/env bash
# Both ways of the daemon's DNS proxy, behind a home router, two labs side by
# side (tests/harness/routerLab.sh, each with its own daemon):
#
#   client 10.1.1.2 -- router 10.1.1.1 [dnsmasq: the client's resolver; 10.1.1.53: a hostile upstream]
#     -- wan -- gw 198.18.0.1 [test AS, test gateway] -- lan 192.168.50.10 [dnsmasq: the exit's DNS]
#                                                               192.168.50.11 [a hostile server]
#
# 1. No exit: names asked at 10.8.3.1 (into utun0) go through the proxy
#    client to the router's resolvers. 2100 names each come back with their
#    own id (the 2000-slot ring wraps). A hostile upstream sends replies of 15
#    and 513 bytes, one with id 2000, one for another question, one whose
#    name is a pointer loop, then the right reply twice: only that reply, once,
#    reaches the tunnel device. 30 queries it leaves unanswered make the proxy
#    client create its socket anew, and answers resume.
# 2. One exit (sn-1, 10.8.3.40, DNS list 192.168.50.10 and .11): names go
#    through the tunnel to the exit's servers; 2100 names each with their own
#    id, the hostile replies (from the LAN) dropped the same way, an A query
#    for a peer's name over IPv6 answered over IPv6, and with a geo table for
#    region 86 and "st" set, an answer outside the region adds its route
#    through the virtual gateway. Once a pattern list (command 26) leaves a
#    name to the proxy client, its answer to an IPv6 query leaves over IPv6.
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/routerLab.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/cases.sh"
OSTRELD=$OSTREL_BINARY_DIR/ostreld
RESPONDER=$OSTREL_SOURCE_DIR/tests/peers/dnsResponder.py
CTL_SOCKET=$(sed -n 's/.*CTL_SOCKET_PATH = "\(.*\)";/\1/p' "$OSTREL_SOURCE_DIR/common/include/productIdentity.h")
for c in dig dnsmasq openssl nft tcpdump; do command -v $c >/dev/null || { echo "$c missing"; exit 1; }; done

h_init
W=$H_WORK
PW=secret-pw

# The geo table: a 146-byte header, then 31-byte records (network, prefix,
# family big-endian, region little-endian, 8 unread bytes). Region 86 holds
# 198.51.100.0/24; 203.0.113.0/24 is another region's.
/usr/bin/python3 - "$W/geoip.dat" <<'PY'
import socket, struct, sys
def record(net, prefix, region):
    return socket.inet_aton(net) + bytes(12) + struct.pack('>BH', prefix, 2) + struct.pack('<I', region) + bytes(8)
with open(sys.argv[1], 'wb') as f:
    f.write(b'G' * 146 + record('198.51.100.0', 24, 86) + record('203.0.113.0', 24, 1))
PY

# as_scenario N SMARTNODES: the test AS's scenario for lab N.
as_scenario()
{
    local gateways='[{"vip":"10.8.3.1","vnet":"10.8.3.0","vmask":"255.255.255.0","feature":4,"domain":"gw.lab","id":"gw-1","name":"gw","subnet":[]}]'
    local device='{"devid":"dev-1","devdomain":"alice-pc","userid":"u1","ticket":"t1","vip":7,"feature":0,"nation":86,"sgeo_update":false,"gw":{"ip":"198.18.0.1","port":4500,"tuntimeout":60}}'
    local networks='{"networks":[{"userid":"u1","id":"net-1","name":"Lab","owner":"alice","ad":false,"ad_suffix":""}]}'
    local devices='[{"vip":"10.8.3.18","feature":0,"id":"dev-18","domain":"bob-pc.lab","name":"bob-pc"}]'
    local switch="{\"netid\":\"net-1\",\"algo_level\":2,\"devices\":$devices,\"smartnodes\":$2,\"gateways\":$gateways}"
    printf '{"accounts":{"alice@test":{"password":"%s"}},"connections":[{"session":true,"answers":{"1":{},"2":{},"3":{"body":%s},"5":{"body":%s},"6":{"body":%s}}}]}' \
        "$PW" "$device" "$networks" "$switch" >"$W/$1/as.json"
}

# lab N [ROUTER-DNSMASQ-OPTION...]: namespaces cN rN gN lN, the LAN's servers,
# the test AS and gateway.
lab()
{
    local n=$1
    shift
    mkdir -p "$W/$n"
    router_lab c$n r$n g$n l$n --address=/example.org/198.51.100.7 "$@"
    ip netns exec "$(h_ns l$n)" dnsmasq -k --no-resolv --no-hosts --conf-file=/dev/null --user=root --bind-interfaces \
        --listen-address=192.168.50.10 --pid-file= --log-queries --log-facility="$W/$n/lan-dnsmasq.log" \
        --address=/example.org/192.168.50.77 --address=/far.example.org/203.0.113.9 \
        --address=/near.example.org/198.51.100.9 --server=/hostile.test/127.0.0.1#5399 >/dev/null 2>&1 &
    H_PID[l${n}_dnsmasq]=$!
    ip -n "$(h_ns l$n)" addr add 192.168.50.11/24 dev eth0
    ip netns exec "$(h_ns l$n)" /usr/bin/python3 "$RESPONDER" upstream=192.168.50.11 --zone hostile.test \
        >"$W/$n/lan-responder.log" 2>&1 &
    H_PID[l${n}_responder]=$!
}

# 1: no exit; the client's resolvers are the router's dnsmasq and, beside it,
# the hostile upstream. The dnsmasqs leave hostile.test to it: they ask a
# port where nothing answers.
lab 1 --server=/hostile.test/127.0.0.1#5399
ip -n "$(h_ns r1)" addr add 10.1.1.53/24 dev lan0
ip netns exec "$(h_ns r1)" /usr/bin/python3 "$RESPONDER" upstream=10.1.1.53 --zone hostile.test \
    >"$W/1/responder.log" 2>&1 &
H_PID[r1_responder]=$!
printf 'nameserver 10.1.1.1\nnameserver 10.1.1.53\n' >"/etc/netns/$(h_ns c1)/resolv.conf"
as_scenario 1 '[]'
# 2: one exit, chosen in the profile (its last exit).
lab 2 --server=/hostile.test/127.0.0.1#5399
as_scenario 2 '[{"vip":"10.8.3.40","feature":2,"id":"sn-1","domain":"exit-1","name":"exit-1","dns":"192.168.50.10,192.168.50.11"}]'
for n in 1 2; do
    router_lab_peers g$n "$W/$n" "$W/$n/as.json" || exit 1
done
for _ in $(seq 300); do grep -q ready "$W/1/responder.log" && grep -q ready "$W/2/lan-responder.log" && break; sleep 0.1; done

# The daemon, copied so that its resources folder (beside it) holds the geo
# table; then the case's own steps ($STEPS), with ask (the DNS client) and the
# answers on utun0 recorded; then a stop.
RUN='
set -u
eval "$LAB_CONFIGURE"
mkdir -p /tmp/bin /tmp/share/ostrel
cp "$D" /tmp/bin/ostreld
cp "$W/geoip.dat" /tmp/share/ostrel/geoip.dat
log=/var/log/Ostrel/ostrel-$(date +%Y)-$(date +%-m).log
/tmp/bin/ostreld -l 6 >/dev/null 2>&1 &
pid=$!
for _ in $(seq 400); do grep -q "Tunnel established." "$log" 2>/dev/null && break; sleep 0.1; done
grep -q "Tunnel established." "$log" && echo tunnel >"$O/tunnel"
for _ in $(seq 100); do grep -q "dns Proxy client worker begin" "$log" && break; sleep 0.1; done
sleep 0.5
ask() { /usr/bin/python3 "$DRV" "$@"; }
tcpdump -l -n -i utun0 udp port 53 >"$O/utun0.txt" 2>"$O/utun0.err" &
td=$!
source "$OSTREL_SOURCE_DIR/tests/harness/wait.sh"
h_wait_log "$O/utun0.err" "listening on"
eval "$STEPS"
sleep 0.3
kill $td
kill -0 $pid && echo up >"$O/up"
kill -TERM $pid
wait $pid
echo $? >"$O/rc"
cp "$log" "$O/daemon.log"
'
# Through the proxy client: 2100 names, the hostile upstream's replies, 30
# queries it leaves unanswered (the socket is created anew).
STEPS1='
ask many 10.8.3.1 2100 n%d.example.org 198.51.100.7 >"$O/many.txt"
ask once 10.8.3.1 a.hostile.test >"$O/hostile.txt"
ask fire 10.8.3.1 30 mute%d.hostile.test
for _ in $(seq 150); do grep -q "RE CREATE DNS PROXY CLIENT SOCKET" "$log" && break; sleep 0.1; done
ask once 10.8.3.1 again.example.org >"$O/resume.txt"
'
# Through the tunnel: 2100 names, the hostile replies from the LAN, a peer
# name over IPv6, answers inside and outside the region, a name the pattern
# list leaves to the proxy client over IPv6.
STEPS2='
# IPv6 on the tunnel device: an own address and a route to a DNS server net.
ip -6 addr add fd00:8::2/64 dev utun0 nodad
ip -6 route add fd00:53::/64 dev utun0
ask many 10.8.3.1 2100 n%d.example.org 192.168.50.77 >"$O/many.txt"
ask once 10.8.3.1 near.example.org >"$O/near.txt"
ip route show >"$O/routes-before.txt"
ask once 10.8.3.1 far.example.org >"$O/far.txt"
for _ in $(seq 50); do ip route show | grep -q "^200.0.0.0/5 " && break; sleep 0.1; done
ip route show >"$O/routes.txt"
ask once 10.8.3.1 b.hostile.test >"$O/hostile.txt"
ask once fd00:53::1 bob-pc.lab fd00:8::2 >"$O/v6.txt"
# A pattern list on which that name is missing sends it to the proxy client.
/usr/bin/python3 "$PEERS/tubeClient.py" "$SOCK" "{\"cmd\":26,\"options\":{\"enable\":true},\"items\":[\"*.exit.test\"]}" 3 \
    >"$O/pac.txt" 2>&1
ask once fd00:53::1 v6.example.org fd00:8::2 >"$O/v6-proxy.txt"
'
DRV=$OSTREL_SOURCE_DIR/tests/e2e/dnsProxyPaths.py
h_case 1 "no exit: the daemon ran the proxy client steps" env D="$OSTRELD" W="$W" O="$W/1" PW="$PW" LEVEL=6 \
    DRV="$DRV" LAB_CONFIGURE="$LAB_CONFIGURE" STEPS="$STEPS1" bash -c "$RUN"
h_case 2 "one exit: the daemon ran the tunnel steps" env D="$OSTRELD" W="$W" O="$W/2" PW="$PW" LEVEL=6 SNID=sn-1 \
    PEERS="$OSTREL_SOURCE_DIR/tests/peers" SOCK="$CTL_SOCKET" \
    DRV="$DRV" LAB_CONFIGURE="$LAB_CONFIGURE" STEPS="$STEPS2" bash -c "$RUN"
h_collect

# in_log N PATTERN: the daemon of lab N logged a line matching PATTERN (grep -E).
in_log() { grep -qE "$2" "$W/$1/daemon.log"; }
# wrapped N WHERE: slot 0 of that ring was taken at least twice.
wrapped() { test "$(grep -cE "$2.*change id [0-9]+ -> 0\]" "$W/$1/daemon.log")" -ge 2; }
ok_answer='^answers=1 id=ok question=ok '
while IFS='|' read -r n what check; do
    h_check "$n: $what" eval "$check"
done <<CASES
1|the tunnel is built|test -f $W/1/tunnel
1|2100 names through the proxy client, each with its own id ($(cat "$W/1/many.txt" 2>/dev/null))|grep -q '^good=2100 bad=0$' $W/1/many.txt
1|the proxy ring wrapped (slot 0 taken twice)|wrapped 1 'via Proxy client .* -> 10\.1\.1\.1 '
1|the names went to the router's resolver, none to the LAN|grep -q 'query\[A\] n2099.example.org from 10.1.1.2' $W/r1-dnsmasq.log && ! grep -q 'n2099' $W/1/lan-dnsmasq.log
1|hostile upstream: one answer, the right one ($(cat "$W/1/hostile.txt" 2>/dev/null))|grep -qE "${ok_answer}from=10.8.3.1 A=203.0.113.20 " $W/1/hostile.txt
1|hostile upstream: its replies of 15 and 513 bytes reached the proxy client|in_log 1 'revc dns response from \[10\.1\.1\.53\]:53 len = 15 ' && in_log 1 'revc dns response from \[10\.1\.1\.53\]:53 len = 513 '
1|hostile upstream: the other question and the pointer loop are dropped|in_log 1 'from Proxy client \[ id = [0-9]+ \] from 10\.1\.1\.53 dropped: not the question asked'
1|hostile upstream: the repeated answer is dropped|in_log 1 'response already processed, so drop this from 10\.1\.1\.53'
1|hostile upstream: the forged address never reached utun0|grep -q 203.0.113.20 $W/1/utun0.txt && ! grep -q 192.0.2.66 $W/1/utun0.txt
1|30 unanswered queries: the proxy client socket is created anew|in_log 1 'RE CREATE DNS PROXY CLIENT SOCKET'
1|after that, answers resume ($(cat "$W/1/resume.txt" 2>/dev/null))|grep -qE "${ok_answer}from=10.8.3.1 A=198.51.100.7 " $W/1/resume.txt
1|the daemon stayed up and ended with status 0|test -f $W/1/up && test "\$(cat $W/1/rc)" = 0
2|the tunnel is built with the exit|test -f $W/2/tunnel && in_log 2 'add select sn vip\(10\.8\.3\.40\)'
2|2100 names through the tunnel, each with its own id ($(cat "$W/2/many.txt" 2>/dev/null))|grep -q '^good=2100 bad=0$' $W/2/many.txt
2|the tunnel ring wrapped (slot 0 taken twice)|wrapped 2 'via tunnel .* -> 192\.168\.50\.10 '
2|the names went to the exit's server, none to the router's|grep -q 'query\[A\] n2099.example.org from 10.8.3.17' $W/2/lan-dnsmasq.log && ! grep -q n2099 $W/r2-dnsmasq.log
2|hostile server: one answer, the right one ($(cat "$W/2/hostile.txt" 2>/dev/null))|grep -qE "${ok_answer}from=10.8.3.1 A=203.0.113.20 " $W/2/hostile.txt
2|hostile server: the repeated answer is dropped|in_log 2 'recv dns response from RX \[id = [0-9]+\], +response already processed, so drop this from 192\.168\.50\.11'
2|hostile server: the forged address never reached utun0|grep -q 203.0.113.20 $W/2/utun0.txt && ! grep -q 192.0.2.66 $W/2/utun0.txt
2|an A query for the peer's name over IPv6: answered over IPv6 ($(cat "$W/2/v6.txt" 2>/dev/null))|grep -qE "${ok_answer}from=fd00:53::1 A=10.8.3.18 ttl=10 " $W/2/v6.txt
2|an answer inside the region: no route|grep -q 'A=198.51.100.9 ' $W/2/near.txt && ! grep -qE '^(198\.51\.|200\.)' $W/2/routes-before.txt
2|an answer outside the region: the route of its gap via 10.8.3.1 dev utun0|grep -q 'A=203.0.113.9 ' $W/2/far.txt && grep -qE '^200\.0\.0\.0/5 via 10\.8\.3\.1 dev utun0 ' $W/2/routes.txt && in_log 2 'add jw route ip=203\.0\.113\.9, network=200\.0\.0\.0, mask=248\.0\.0\.0'
2|command 26 set the pattern list|grep -q '"result":0' $W/2/pac.txt
2|a name off the list, asked over IPv6: the proxy client's answer over IPv6 ($(cat "$W/2/v6-proxy.txt" 2>/dev/null))|grep -qE "${ok_answer}from=fd00:53::1 A=198.51.100.7 " $W/2/v6-proxy.txt
2|the daemon stayed up and ended with status 0|test -f $W/2/up && test "\$(cat $W/2/rc)" = 0
CASES
[[ -n ${KEEP:-} ]] && cp -r "$W" "$KEEP"
h_done
