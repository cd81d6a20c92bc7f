#!/usr/bin/env bash
# The gateway's UPnP worker in the daemon, behind a router running the UPnP
# router daemon (miniupnpd):
#
#   client 10.1.1.2 -- router 10.1.1.1 / 198.18.0.11 (masquerade) -- wan 198.18.0.1
#                                                        [test AS :8100, test gateway :4500]
#
# The test AS pushes the public address (198.18.0.11, port 41234) twice after
# the log-on; the daemon maps that port on the router to its gateway socket's
# port under its machine id, logs the router's external address, and deletes
# the mapping when it stops. The router daemon reports 198.20.0.1 as its
# external address (the WAN address is a reserved one). Without that setting
# the router refuses to map (501); the daemon logs it and its tunnel still
# carries pings.
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
OSTRELD=$OSTREL_BINARY_DIR/ostreld
GATEWAY=$OSTREL_BINARY_DIR/tests/peer_gateway
for c in miniupnpd upnpc nft openssl dnsmasq; do command -v $c >/dev/null || { echo "$c missing"; exit 1; }; done

h_init
W=$H_WORK
PW=secret-pw
h_netns client
h_netns router
h_netns wan
h_veth client eth0 10.1.1.2/24 router lan0 10.1.1.1/24
h_veth router wan0 198.18.0.11/24 wan eth0 198.18.0.1/24
ip -n "$(h_ns client)" route add default via 10.1.1.1
# The router is the client's resolver: the daemon's network check gets its
# answer at once.
printf 'nameserver 10.1.1.1\n' >"/etc/netns/$(h_ns client)/resolv.conf"
h_bg router dnsmasq dnsmasq -k --no-resolv --no-hosts --conf-file=/dev/null --bind-interfaces \
    --listen-address=10.1.1.1 --pid-file= --address=/as.ostrel.example/198.18.0.1
ip -n "$(h_ns wan)" link add x0 type veth peer name x1
ip -n "$(h_ns wan)" addr add 198.20.0.1/32 dev x0
ip -n "$(h_ns wan)" link set x0 up
ip -n "$(h_ns wan)" link set x1 up
ip netns exec "$(h_ns router)" sysctl -qw net.ipv4.ip_forward=1
cat >"$W/nft.conf" <<'NFT'
table inet filter {
    chain forward {
        type filter hook forward priority 0; policy accept;
        jump miniupnpd
    }
    chain miniupnpd {
    }
    chain prerouting {
        type nat hook prerouting priority -100; policy accept;
        jump prerouting_miniupnpd
    }
    chain postrouting {
        type nat hook postrouting priority 100; policy accept;
        jump postrouting_miniupnpd
        oifname "wan0" masquerade
    }
    chain prerouting_miniupnpd {
    }
    chain postrouting_miniupnpd {
    }
}
NFT
h_exec_shared router nft -f "$W/nft.conf" || h_die "nft ruleset"
cat >"$W/miniupnpd.conf" <<'CONF'
ext_ifname=wan0
ext_ip=198.20.0.1
listening_ip=lan0
http_port=5000
enable_natpmp=no
enable_upnp=yes
secure_mode=no
system_uptime=yes
uuid=6d3cec3a-8cf0-11e0-98ee-001a6bd2d07b
allow 1024-65535 10.1.1.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
ip netns exec "$(h_ns router)" miniupnpd -d -f "$W/miniupnpd.conf" -P "$W/miniupnpd.pid" >"$W/miniupnpd.log" 2>&1 &
H_PID[igd]=$!
for _ in $(seq 50); do h_exec_shared router ss -Htln | grep -q ':5000 ' && break; sleep 0.1; done
listed() { h_exec_shared client upnpc -u http://10.1.1.1:5000/rootDesc.xml -l 2>/dev/null; }

# A mapping planted under the daemon's label before it starts.
# The daemon's machine id text: the namespace's machine-id as an upper-case UUID.
MID=$(tr -d '\n' <"/etc/netns/$(h_ns client)/machine-id" | tr a-f A-F |
    sed -E 's/^(.{8})(.{4})(.{4})(.{4})(.{12})$/\1-\2-\3-\4-\5/')
h_exec_shared client upnpc -u http://10.1.1.1:5000/rootDesc.xml -e "TARV_IDENT[$MID]" -a 10.1.1.2 41999 41999 UDP \
    >/dev/null 2>&1
listed >"$W/planted.txt"

GATEWAYS='[{"vip":"10.8.3.1","vnet":"10.8.3.0","vmask":"255.255.255.0","feature":4,"domain":"gw.lab","id":"gw-1","name":"gw","subnet":[]}]'
DEVICE='{"devid":"dev-1","devdomain":"alice-pc","userid":"u1","ticket":"t1","vip":7,"feature":0,"nation":0,"sgeo_update":false,"gw":{"ip":"198.18.0.1","port":4500,"tuntimeout":60}}'
NETWORKS='{"networks":[{"userid":"u1","id":"net-1","name":"Lab","owner":"alice","ad":false,"ad_suffix":""}]}'
SWITCH="{\"netid\":\"net-1\",\"algo_level\":2,\"devices\":[],\"smartnodes\":[],\"gateways\":$GATEWAYS}"
PUB='{"at":2,"cmd":10,"body":{"wanip":"198.18.0.11","wanport":41234}},{"at":4,"cmd":10,"body":{"wanip":"198.18.0.11","wanport":41234}}'
printf '{"accounts":{"alice@test":{"password":"%s"}},"connections":[{"session":true,"timeline":[%s],"answers":{"1":{},"2":{},"3":{"body":%s},"5":{"body":%s},"6":{"body":%s}}}]}' \
    "$PW" "$PUB" "$DEVICE" "$NETWORKS" "$SWITCH" >"$W/as.json"
ip netns exec "$(h_ns wan)" /usr/bin/python3 "$OSTREL_SOURCE_DIR/tests/peers/testAs.py" --listen 198.18.0.1:8100 \
    --scenario "$W/as.json" --transcript "$W/as.jsonl" >"$W/as.out" 2>"$W/as.err" &
H_PID[as]=$!
ip netns exec "$(h_ns wan)" "$GATEWAY" --listen 198.18.0.1:4500 --transcript "$W/gw.jsonl" \
    --account "alice-pc:$PW" --tun gwt0 --tun-addr 10.8.3.1/24 2>"$W/gw.err" &
H_PID[gateway]=$!
for _ in $(seq 150); do grep -q READY "$W/as.out" 2>/dev/null && grep -q listening "$W/gw.jsonl" 2>/dev/null && break; sleep 0.1; done

# Every link is watched for traffic to or from the reported external address.
for ns in client router wan; do
    ip netns exec "$(h_ns "$ns")" tcpdump -i any -n -U -w "$W/ext-$ns.pcap" host 198.20.0.1 >/dev/null 2>&1 &
    H_PID[tcpdump_$ns]=$!
done
sleep 1

# The AS at 198.18.0.1:8100 as the daemon keeps it (address bytes read as a
# little-endian number, port in network order read as a host number).
AS_IP=$((1 * 16777216 + 0 * 65536 + 18 * 256 + 198))
# Each run is in a mount namespace of its own: it writes the daemon's files.
CONFIGURE='
    RC4="openssl enc -rc4 -K 4f7a19c2e85b30d6a1f4c87e2d695b03 -nosalt -provider legacy -provider default"
    mkdir -p /etc/Ostrel
    printf "%s" "{\"version\":2,\"account\":\"alice@test\",\"option\":{\"sws\":true},\"control_server\":{\"ip\":$AS_IP,\"ipv6\":\"\",\"sock_fam\":2,\"port\":42015},\"users\":[{\"devid\":\"\",\"network\":\"\",\"account\":\"alice@test\",\"password\":\"$PW\",\"hash_pass\":false,\"last_snid\":\"\",\"dlt\":true,\"st\":true,\"dlt_only\":false,\"devname\":\"\",\"vip_feature\":0,\"algo_level\":2}]}" \
        | $RC4 -out /etc/Ostrel/ostrel.cfg
    printf "%s" "{\"log\":{\"enable\":true,\"level\":5}}" >/etc/Ostrel/tarv.opt
'
h_exec client env D="$OSTRELD" PW="$PW" OUT="$W" AS_IP="$AS_IP" CONFIGURE="$CONFIGURE" bash -c '
    set -u
    eval "$CONFIGURE"
    log=/var/log/Ostrel/ostrel-$(date +%Y)-$(date +%-m).log
    "$D" -l 5 >/dev/null &
    pid=$!
    # Two pushes: the second, with the router unchanged, maps again without a discovery.
    for _ in $(seq 400); do [[ $(grep -c "wan_port = " "$log" 2>/dev/null) -ge 2 ]] && break; sleep 0.1; done
    upnpc -u http://10.1.1.1:5000/rootDesc.xml -l >"$OUT/mapped.txt" 2>/dev/null
    kill -TERM $pid
    wait $pid
    echo $? >"$OUT/rc"
    upnpc -u http://10.1.1.1:5000/rootDesc.xml -l >"$OUT/after.txt" 2>/dev/null
    cp "$log" "$OUT/daemon.log"
' 2>"$W/client.err"

sleep 0.5
n=0
for ns in client router wan; do
    kill "${H_PID[tcpdump_$ns]}" 2>/dev/null
    wait "${H_PID[tcpdump_$ns]}" 2>/dev/null
    c=$(tcpdump -r "$W/ext-$ns.pcap" -n 2>/dev/null | wc -l)
    n=$((n + c))
done
h_check "the planted mapping was on the router" grep -qF "TARV_IDENT[$MID]" "$W/planted.txt"
h_check "the start deleted the planted mapping" bash -c "! grep -q '41999->' '$W/mapped.txt'"
h_check "the router maps 41234 to the client under the machine id" \
    grep -qE "UDP +41234->10\.1\.1\.2:[0-9]+ +'TARV_IDENT\[$MID\]'" "$W/mapped.txt"
h_check "the external address is logged" grep -q 'wan_port = 198.20.0.1, wan_port = 41234' "$W/daemon.log"
h_check "the first push discovers the router" grep -q 'upnp discover succ' "$W/daemon.log"
h_check "the second push, same router: no discovery" grep -q 'No need discover (UPNP)' "$W/daemon.log"
h_check "each push mapped the port" test "$(grep -c 'wan_port = 198.20.0.1, wan_port = 41234' "$W/daemon.log")" = 2
h_check "the daemon ended with status 0" test "$(cat "$W/rc" 2>/dev/null)" = 0
h_check "every link was watched" test -s "$W/ext-client.pcap" -a -s "$W/ext-router.pcap" -a -s "$W/ext-wan.pcap"
h_check "no packet to or from 198.20.0.1 on any link ($n)" test "$n" = 0
h_check "after the stop the mapping is gone" bash -c "! grep -q 'TARV_IDENT' '$W/after.txt'"

# The router without ext_ip: it refuses to map behind its reserved WAN
# address (501). The daemon logs the failure, reports no external address,
# and its tunnel still carries pings.
h_stop_pid "$(cat "$W/miniupnpd.pid")"
h_stop_pid "${H_PID[igd]}"
grep -v '^ext_ip=' "$W/miniupnpd.conf" >"$W/miniupnpd-noext.conf"
ip netns exec "$(h_ns router)" miniupnpd -d -f "$W/miniupnpd-noext.conf" -P "$W/miniupnpd.pid" >"$W/miniupnpd2.log" 2>&1 &
H_PID[igd]=$!
for _ in $(seq 50); do h_exec_shared router ss -Htln | grep -q ':5000 ' && break; sleep 0.1; done
h_exec client env D="$OSTRELD" PW="$PW" OUT="$W" AS_IP="$AS_IP" CONFIGURE="$CONFIGURE" bash -c '
    set -u
    eval "$CONFIGURE"
    log=/var/log/Ostrel/ostrel-$(date +%Y)-$(date +%-m).log
    "$D" -l 5 >/dev/null &
    pid=$!
    for _ in $(seq 150); do grep -q "UPNP_AddPortMapping .* failed" "$log" 2>/dev/null && break; sleep 0.1; done
    ping -c 3 -i 0.2 -W 2 10.8.3.1 >"$OUT/ping.txt" 2>&1
    kill -TERM $pid
    wait $pid
    cp "$log" "$OUT/daemon2.log"
' 2>"$W/client2.err"
h_check "without ext_ip: the router refused the mapping" grep -q 'UPNP_AddPortMapping .* failed, return 501' "$W/daemon2.log"
h_check "without ext_ip: no external address is logged" bash -c "! grep -q 'wan_port = ' '$W/daemon2.log'"
h_check "without ext_ip: the tunnel still carries pings" grep -q ' 0% packet loss' "$W/ping.txt"
h_done
