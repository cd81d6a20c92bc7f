#!/usr/bin/env bash
# The DNS proxy in the daemon, in test namespaces:
#
#   client 10.200.0.9 -- gw 10.200.0.1 [test AS :8100, test gateway :4500,
#                         dnsmasq :53 as the client's resolver]
#
# The daemon logs on and builds the tunnel; queries to the virtual gateway
# 10.8.3.1 (into utun0) for the network's names are answered by the proxy
# itself (TTL 10; the other family refused; the reverse name), and other names
# go, with no internet exit, to the client's own resolver through the proxy
# client and come back with their own id.
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
OSTRELD=$OSTREL_BINARY_DIR/ostreld
GATEWAY=$OSTREL_BINARY_DIR/tests/peer_gateway
for c in dig dnsmasq openssl; do command -v $c >/dev/null || { echo "$c missing"; exit 1; }; done

h_init
W=$H_WORK
PW=secret-pw
h_netns client
h_netns gw
h_veth client eth0 10.200.0.9/24 gw eth0 10.200.0.1/24
ip -n "$(h_ns client)" route add default via 10.200.0.1
printf 'nameserver 10.200.0.1\n' >"/etc/netns/$(h_ns client)/resolv.conf"

h_bg gw dnsmasq dnsmasq -k --no-resolv --no-hosts --conf-file=/dev/null --bind-interfaces \
    --listen-address=10.200.0.1 --pid-file=/tmp/dnsmasq.pid --log-queries --log-facility="$W/dnsmasq.log" \
    --address=/example.org/198.51.100.7 --address=/as.ostrel.example/10.200.0.1

GATEWAYS='[{"vip":"10.8.3.1","vnet":"10.8.3.0","vmask":"255.255.255.0","feature":4,"domain":"gw.lab","id":"gw-1","name":"gw","subnet":[]}]'
DEVICE='{"devid":"dev-1","devdomain":"alice-pc","userid":"u1","ticket":"t1","vip":7,"feature":0,"nation":0,"sgeo_update":false,"gw":{"ip":"10.200.0.1","port":4500,"tuntimeout":60}}'
NETWORKS='{"networks":[{"userid":"u1","id":"net-1","name":"Lab","owner":"alice","ad":false,"ad_suffix":""}]}'
SWITCH="{\"netid\":\"net-1\",\"algo_level\":2,\"devices\":[],\"smartnodes\":[],\"gateways\":$GATEWAYS}"
printf '{"accounts":{"alice@test":{"password":"%s"}},"connections":[{"session":true,"answers":{"1":{},"2":{},"3":{"body":%s},"5":{"body":%s},"6":{"body":%s}}}]}' \
    "$PW" "$DEVICE" "$NETWORKS" "$SWITCH" >"$W/as.json"
ip netns exec "$(h_ns gw)" /usr/bin/python3 "$OSTREL_SOURCE_DIR/tests/peers/testAs.py" --listen 10.200.0.1:8100 \
    --scenario "$W/as.json" --transcript "$W/as.jsonl" >"$W/as.out" 2>"$W/as.err" &
H_PID[as]=$!
ip netns exec "$(h_ns gw)" "$GATEWAY" --listen 10.200.0.1:4500 --transcript "$W/gw.jsonl" \
    --account "alice-pc:$PW" --tun gwt0 --tun-addr 10.8.3.1/24 2>"$W/gw.err" &
H_PID[gateway]=$!
for _ in $(seq 150); do grep -q READY "$W/as.out" 2>/dev/null && grep -q listening "$W/gw.jsonl" 2>/dev/null && break; sleep 0.1; done

h_exec client env D="$OSTRELD" PW="$PW" OUT="$W" bash -c '
    set -u
    RC4="openssl enc -rc4 -K 4f7a19c2e85b30d6a1f4c87e2d695b03 -nosalt -provider legacy -provider default"
    mkdir -p /etc/Ostrel
    printf "%s" "{\"version\":2,\"account\":\"alice@test\",\"option\":{\"sws\":true},\"control_server\":{\"ip\":16828426,\"ipv6\":\"\",\"sock_fam\":2,\"port\":42015},\"users\":[{\"devid\":\"\",\"network\":\"\",\"account\":\"alice@test\",\"password\":\"$PW\",\"hash_pass\":false,\"last_snid\":\"\",\"dlt\":true,\"st\":true,\"dlt_only\":false,\"devname\":\"\",\"vip_feature\":0,\"algo_level\":2}]}" \
        | $RC4 -out /etc/Ostrel/ostrel.cfg
    printf "%s" "{\"log\":{\"enable\":true,\"level\":6}}" >/etc/Ostrel/tarv.opt
    log=/var/log/Ostrel/ostrel-$(date +%Y)-$(date +%-m).log
    "$D" -l 6 &
    pid=$!
    for _ in $(seq 300); do grep -q "Tunnel established." "$log" 2>/dev/null && break; sleep 0.1; done
    grep -q "Tunnel established." "$log" && echo tunnel >"$OUT/tunnel"
    for _ in $(seq 50); do grep -q "dns Proxy client worker begin" "$log" && break; sleep 0.1; done
    sleep 1
    q() { dig @10.8.3.1 "$@" +time=3 +tries=1 +noall +answer +comments; }
    q gw.lab A >"$OUT/a.txt"
    q gw.lab AAAA >"$OUT/aaaa.txt"
    q 1.3.8.10.in-addr.arpa PTR >"$OUT/ptr.txt"
    q www.example.org A >"$OUT/fwd.txt"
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
    kill -TERM $pid
    wait $pid
    echo $? >"$OUT/rc"
    cp "$log" "$OUT/daemon.log"
' 2>"$W/client.err"

h_check "the tunnel is built" test -f "$W/tunnel"
h_check "A for the gateway's name: 10.8.3.1, TTL 10" grep -qP '^gw\.lab\.\s+10\s+IN\s+A\s+10\.8\.3\.1$' "$W/a.txt"
h_check "AAAA for it: REFUSED" grep -q 'status: REFUSED' "$W/aaaa.txt"
h_check "PTR gives the name" grep -qP 'IN\s+PTR\s+gw\.lab\.$' "$W/ptr.txt"
h_check "the resolver never saw the local names" bash -c "! grep -qE 'gw\.lab|in-addr' '$W/dnsmasq.log'"
h_check "another name goes to the resolver and comes back" grep -qP 'www\.example\.org\.\s+\d+\s+IN\s+A\s+198\.51\.100\.7$' \
    "$W/fwd.txt"
h_check "the resolver saw it from the proxy client" grep -q 'query\[A\] www.example.org from 10.200.0.9' "$W/dnsmasq.log"
h_check "2100 queries through the proxy client, each answer with its own id ($(cat "$W/many.txt"))" \
    grep -q '^good=2100 bad=0$' "$W/many.txt"
h_check "the daemon ended with status 0" test "$(cat "$W/rc" 2>/dev/null)" = 0
h_check "the proxy's workers ended" grep -q 'dns Proxy client worker end.' "$W/daemon.log"
h_done
