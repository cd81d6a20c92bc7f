#!/usr/bin/env bash
# The DNS proxy in the daemon, behind a home router (tests/harness/routerLab.sh):
#
#   client 10.1.1.2 -- router 10.1.1.1 [dnsmasq :53, the client's resolver] -- wan
#     -- gw 198.18.0.1 [test AS :8100, test gateway :4500] -- lan 192.168.50.10 [dnsmasq: exit sn-1's DNS]
#
# The daemon logs on and builds the tunnel; queries to the virtual gateway
# 10.8.3.1 (into utun0) for the network's names are answered by the proxy
# itself (TTL 10; the other family refused; the reverse name), and other names
# go, with no internet exit, to the client's own resolver through the proxy
# client and come back with their own id. Once the exit sn-1 (10.8.3.40) is
# selected, names go through the tunnel to the exit's DNS list alone (with a
# domain-pattern list enabled by command 26, only the names it lists; the
# others go to the client's resolver); when
# that server stops answering, the 31st query logs the exit unusable and names
# go both ways.
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/routerLab.sh"
OSTRELD=$OSTREL_BINARY_DIR/ostreld
CTL_SOCKET=$(sed -n 's/.*CTL_SOCKET_PATH = "\(.*\)";/\1/p' "$OSTREL_SOURCE_DIR/common/include/productIdentity.h")
for c in dig dnsmasq openssl nft; do command -v $c >/dev/null || { echo "$c missing"; exit 1; }; done

h_init
W=$H_WORK
PW=secret-pw
router_lab client router gw lan --address=/example.org/198.51.100.7 --server=/slow.example.net/127.0.0.1#5353
h_bg lan landns dnsmasq -k --no-resolv --no-hosts --conf-file=/dev/null --bind-interfaces \
    --listen-address=192.168.50.10 --pid-file="$W/lan-dnsmasq.pid" --log-queries --log-facility="$W/lan-dnsmasq.log" \
    --address=/example.org/192.168.50.77

# The resolver's upstream for slow.example.net answers after 1.5 s: time for a
# forger at 10.1.1.66 to spray the proxy client with every id.
ip -n "$(h_ns router)" addr add 10.1.1.66/24 dev lan0
ip netns exec "$(h_ns router)" /usr/bin/python3 -c '
import socket, threading, time
import dns.message, dns.rrset
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 5353))
def answer(data, peer):
    time.sleep(1.5)
    q = dns.message.from_wire(data)
    r = dns.message.make_response(q)
    r.answer.append(dns.rrset.from_text(q.question[0].name, 60, "IN", "A", "198.51.100.8"))
    s.sendto(r.to_wire(), peer)
while True:
    data, peer = s.recvfrom(2048)
    threading.Thread(target=answer, args=(data, peer), daemon=True).start()
' >"$W/slow.log" 2>&1 &
H_PID[slow]=$!

GATEWAYS='[{"vip":"10.8.3.1","vnet":"10.8.3.0","vmask":"255.255.255.0","feature":4,"domain":"gw.lab","id":"gw-1","name":"gw","subnet":[]}]'
DEVICE='{"devid":"dev-1","devdomain":"alice-pc","userid":"u1","ticket":"t1","vip":7,"feature":0,"nation":0,"sgeo_update":false,"gw":{"ip":"198.18.0.1","port":4500,"tuntimeout":60}}'
NETWORKS='{"networks":[{"userid":"u1","id":"net-1","name":"Lab","owner":"alice","ad":false,"ad_suffix":""}]}'
SMARTNODES='[{"vip":"10.8.3.40","feature":2,"id":"sn-1","domain":"exit-1","name":"exit-1","dns":"192.168.50.10"}]'
DEVICES='[{"vip":"10.8.3.18","feature":0,"id":"dev-18","domain":"bob-pc.lab","name":"bob-pc"}]'
SWITCH="{\"netid\":\"net-1\",\"algo_level\":2,\"devices\":$DEVICES,\"smartnodes\":$SMARTNODES,\"gateways\":$GATEWAYS}"
printf '{"accounts":{"alice@test":{"password":"%s"}},"connections":[{"session":true,"answers":{"1":{},"2":{},"3":{"body":%s},"5":{"body":%s},"6":{"body":%s}}}]}' \
    "$PW" "$DEVICE" "$NETWORKS" "$SWITCH" >"$W/as.json"
router_lab_peers gw "$W" "$W/as.json" || exit 1

mkdir -p "$W/peers" && cp "$OSTREL_SOURCE_DIR/tests/peers/tubeClient.py" "$OSTREL_SOURCE_DIR/tests/e2e/pacEncode.py" "$W/peers/"
h_exec client env D="$OSTRELD" PW="$PW" OUT="$W" SOCK="$CTL_SOCKET" LEVEL=6 CONFIGURE="$LAB_CONFIGURE" bash -c '
    set -u
    eval "$CONFIGURE"
    log=/var/log/Ostrel/ostrel-$(date +%Y)-$(date +%-m).log
    "$D" -l 6 &
    pid=$!
    for _ in $(seq 300); do grep -q "Tunnel established." "$log" 2>/dev/null && break; sleep 0.1; done
    grep -q "Tunnel established." "$log" && echo tunnel >"$OUT/tunnel"
    for _ in $(seq 300); do grep -q "dns Proxy client worker begin" "$log" && break; sleep 0.1; done
    sleep 1
    q() { dig @10.8.3.1 "$@" +time=3 +tries=1 +noall +answer +comments; }
    for n in gw.lab:1 bob-pc.lab:18; do
        q ${n%:*} A >"$OUT/a-${n%:*}.txt"
        q ${n%:*} AAAA >"$OUT/aaaa-${n%:*}.txt"
        q ${n#*:}.3.8.10.in-addr.arpa PTR >"$OUT/ptr-${n%:*}.txt"
    done
    q www.example.org A >"$OUT/fwd.txt"
    # The proxy client socket (and any other UDP socket of the daemon but the
    # tunnel) is sprayed with forged answers while dig waits.
    ss -Huanp | grep "pid=$pid," | grep -v ":4500 " | awk "{print \$4}" | sed "s/.*://" >"$OUT/ports.tmp"
    mv "$OUT/ports.tmp" "$OUT/spray-ports"
    tcpdump -l -n -i utun0 udp port 53 >"$OUT/utun0.txt" 2>"$OUT/utun0.err" &
    td=$!
    source "$OSTREL_SOURCE_DIR/tests/harness/wait.sh"
    h_wait_log "$OUT/utun0.err" "listening on"
    touch "$OUT/spray-go"
    q slow.example.net A >"$OUT/slow.txt"
    # The capture shows the true answer before it ends.
    h_wait_log "$OUT/utun0.txt" 198.51.100.8
    kill $td
    # 2100 names one after the other (the proxy ring wraps): each answer
    # carries its own query id and name.
    /usr/bin/python3 - >"$OUT/many.txt" 2>&1 <<"PY"
import random, socket
import dns.message
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
good = bad = 0
for i in range(2100):
    q = dns.message.make_query("n%d.example.org" % i, "A")
    q.id = random.randrange(65536)
    s.sendto(q.to_wire(), ("10.8.3.1", 53))
    try:
        data, peer = s.recvfrom(2048)
        r = dns.message.from_wire(data)
        ok = r.id == q.id and r.question == q.question and peer == ("10.8.3.1", 53) and \
            r.answer and r.answer[0][0].address == "198.51.100.7"
    except Exception:
        ok = False
    good, bad = (good + 1, bad) if ok else (good, bad + 1)
print("good=%d bad=%d" % (good, bad))
PY
    # One exit: sn-1 selected on the control socket (command 12); the tunnel
    # is built again with it.
    PEERS="$OUT/peers" /usr/bin/python3 - >"$OUT/select.txt" 2>&1 <<"PY"
import os, sys
sys.path.insert(0, os.environ["PEERS"])
from tubeClient import Client
c = Client(os.environ["SOCK"], 3)
c.send({"cmd": 12, "id": "sn-1"})
for _ in range(20):
    r = c.read_frame(3)
    if r is None or r.get("cmd") == 12:
        print(r)
        break
PY
    for _ in $(seq 100); do [ "$(grep -c "Tunnel established." "$log")" -ge 2 ] && break; sleep 0.1; done
    sleep 1
    q exit-one.example.org A >"$OUT/exit.txt"
    # The domain-pattern list (command 26): a listed name goes to the exit, the
    # others to the router. First from a pattern file, then replaced by items,
    # then the same items negated; at last the list is disabled again.
    /usr/bin/python3 "$OUT/peers/pacEncode.py" "$OUT/patterns.dat" "*.corp.example.org" "ab?d.example.org" "NAS"
    pac() { /usr/bin/python3 "$OUT/peers/tubeClient.py" "$SOCK" "$1" 3 >>"$OUT/pac.txt" 2>&1; }
    pac "{\"cmd\":26,\"options\":{\"enable\":true,\"file\":\"$OUT/patterns.dat\",\"negation\":false}}"
    q db.corp.example.org A >/dev/null
    q abcd.example.org A >/dev/null
    q www2.example.org A >/dev/null
    pac "{\"cmd\":26,\"options\":{\"enable\":true},\"items\":[\"*.other.example.org\"]}"
    q x.other.example.org A >/dev/null
    q db2.corp.example.org A >/dev/null
    pac "{\"cmd\":26,\"options\":{\"enable\":true,\"negation\":true},\"items\":[\"*.other.example.org\"]}"
    q y.other.example.org A >/dev/null
    q neg.example.org A >/dev/null
    pac "{\"cmd\":26,\"options\":{\"enable\":false}}"
    # The exit server goes silent: 30 queries left unanswered, then the 31st.
    touch "$OUT/stop-lan"
    for _ in $(seq 100); do [ -f "$OUT/lan-stopped" ] && break; sleep 0.1; done
    /usr/bin/python3 - <<"PY"
import socket, time
import dns.message
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for i in range(30):
    s.sendto(dns.message.make_query("u%d.example.org" % i, "A").to_wire(), ("10.8.3.1", 53))
    time.sleep(0.01)
PY
    sleep 0.5
    q u30.example.org A >"$OUT/both.txt"
    kill -TERM $pid
    wait $pid
    echo $? >"$OUT/rc"
    cp "$log" "$OUT/daemon.log"
' 2>"$W/client.err" &
client=$!
for _ in $(seq 900); do [[ -f $W/spray-go ]] && break; kill -0 $client 2>/dev/null || break; sleep 0.1; done
# Answers for slow.example.net with every id 0-1999 from 10.1.1.66:53.
ip netns exec "$(h_ns router)" /usr/bin/python3 -c '
import socket, sys, time
import dns.message, dns.rrset
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.1.1.66", 53))
ports = [int(p) for p in open(sys.argv[1]).read().split()]
time.sleep(0.2)
q = dns.message.make_query("slow.example.net", "A")
r = dns.message.make_response(q)
r.answer.append(dns.rrset.from_text("slow.example.net.", 60, "IN", "A", "203.0.113.66"))
n = 0
for port in ports:
    for i in range(2000):
        r.id = i
        s.sendto(r.to_wire(), ("10.1.1.2", port))
        n += 1
print("sent %d to %s" % (n, ports))
' "$W/spray-ports" >"$W/spray.txt" 2>&1
for _ in $(seq 900); do [[ -f $W/stop-lan ]] && break; kill -0 $client 2>/dev/null || break; sleep 0.1; done
if [[ -f $W/stop-lan ]]; then
    h_stop_pid "$(cat "$W/lan-dnsmasq.pid")"
    # A server at the same address that logs each name and answers none.
    ip netns exec "$(h_ns lan)" /usr/bin/python3 -c '
import socket, sys
import dns.message
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.168.50.10", 53))
sys.stdout.write("READY\n"); sys.stdout.flush()
while True:
    data, peer = s.recvfrom(2048)
    try:
        sys.stdout.write("%s %s\n" % (dns.message.from_wire(data).question[0].name, peer[0])); sys.stdout.flush()
    except Exception:
        pass
' >"$W/lan-silent.log" 2>&1 &
    H_PID[lansilent]=$!
    for _ in $(seq 300); do grep -q READY "$W/lan-silent.log" && break; sleep 0.1; done
    touch "$W/lan-stopped"
fi
wait $client

h_check "the tunnel is built" test -f "$W/tunnel"
# The network's own names: the gateway and a peer device.
for n in gw.lab:1 bob-pc.lab:18; do
    name=${n%:*} vip=10.8.3.${n#*:}
    h_check "A for $name: $vip, TTL 10" grep -qP "^${name//./\\.}\.\s+10\s+IN\s+A\s+${vip//./\\.}$" "$W/a-$name.txt"
    h_check "AAAA for $name: REFUSED" grep -q 'status: REFUSED' "$W/aaaa-$name.txt"
    h_check "PTR for $vip gives $name" grep -qP "IN\s+PTR\s+${name//./\\.}\.$" "$W/ptr-$name.txt"
done
h_check "neither resolver saw the local names" bash -c "! grep -qE 'gw\.lab|bob-pc|in-addr' '$W/router-dnsmasq.log' '$W/lan-dnsmasq.log'"
h_check "another name goes to the resolver and comes back" grep -qP 'www\.example\.org\.\s+\d+\s+IN\s+A\s+198\.51\.100\.7$' \
    "$W/fwd.txt"
h_check "the resolver saw it from the proxy client" grep -q 'query\[A\] www.example.org from 10.1.1.2' "$W/router-dnsmasq.log"
h_check "forged answers sprayed at the proxy client ($(cat "$W/spray.txt"))" grep -q '^sent [1-9]' "$W/spray.txt"
h_check "the proxy client received them" grep -q 'revc dns response from \[10.1.1.66\]:53' "$W/daemon.log"
h_check "dig waited for the resolver's answer" grep -qP 'slow\.example\.net\.\s+\d+\s+IN\s+A\s+198\.51\.100\.8$' "$W/slow.txt"
h_check "the forged address never reached utun0" bash -c "grep -q 198.51.100.8 '$W/utun0.txt' && ! grep -q 203.0.113.66 '$W/utun0.txt'"
h_check "2100 queries through the proxy client, each answer with its own id ($(cat "$W/many.txt"))" \
    grep -q '^good=2100 bad=0$' "$W/many.txt"
h_check "command 12 selects the exit" grep -q "'result': 0" "$W/select.txt"
# Where each name went: the router's resolver, the exit's LAN server (while it
# answered, and while it stayed silent).
while IFS='|' read -r what name router lan; do
    in_router=no; in_lan=no
    grep -q "query\[A\] $name from" "$W/router-dnsmasq.log" && in_router=yes
    grep -q "query\[A\] $name from" "$W/lan-dnsmasq.log" "$W/lan-silent.log" 2>/dev/null ||
        grep -q "^$name\. " "$W/lan-silent.log" 2>/dev/null && in_lan=yes
    h_check "$what: router $router, LAN $lan" test "$in_router $in_lan" = "$router $lan"
done <<'CASES'
no exit|www.example.org|yes|no
one exit, list disabled|exit-one.example.org|no|yes
list from a file, a name its patterns match|db.corp.example.org|no|yes
list from a file, a name matching its '?' pattern|abcd.example.org|no|yes
list from a file, a name it does not match|www2.example.org|yes|no
list replaced by items, a name they match|x.other.example.org|no|yes
list replaced by items, a name only the old list matched|db2.corp.example.org|yes|no
list negated, a name its items match|y.other.example.org|yes|no
list negated, a name they do not match|neg.example.org|no|yes
exit silent, 31st query|u30.example.org|yes|yes
CASES
h_check "command 26 answered 0 four times" test "$(grep -c '"result":0' "$W/pac.txt")" = 4
h_check "the pattern file was read" grep -q "pac size 3, negation is 'false'" "$W/daemon.log"
h_check "one exit: the answer is the LAN server's" grep -qP 'exit-one\.example\.org\.\s+\d+\s+IN\s+A\s+192\.168\.50\.77$' "$W/exit.txt"
h_check "the exit's query went to 10.8.3.40" grep -q '"hop":"10.8.3.40","dst":"192.168.50.10"' "$W/gw.jsonl"
h_check "31st unanswered query: the exit is unusable" grep -q 'the smartnode(10.8.3.40) is unusable.' "$W/daemon.log"
h_check "the 31st query gets the router's answer" grep -qP 'u30\.example\.org\.\s+\d+\s+IN\s+A\s+198\.51\.100\.7$' "$W/both.txt"
h_check "the daemon ended with status 0" test "$(cat "$W/rc" 2>/dev/null)" = 0
h_check "the proxy's workers ended" grep -q 'dns Proxy client worker end.' "$W/daemon.log"
h_done
