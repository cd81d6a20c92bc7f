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
source "$OSTREL_SOURCE_DIR/tests/harness/routerLab.sh"
OSTRELD=$OSTREL_BINARY_DIR/ostreld
for c in miniupnpd upnpc nft openssl dnsmasq; do command -v $c >/dev/null || { echo "$c missing"; exit 1; }; done

h_init
W=$H_WORK
PW=secret-pw
# The router is the client's resolver: the daemon's network check gets its
# answer at once.
router_lab client router wan ""
router_igd router lan0 198.20.0.1 "$W/miniupnpd.log"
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
router_lab_peers wan "$W" "$W/as.json" || exit 1

# Every link is watched for traffic to or from the reported external address.
for ns in client router wan; do
    ip netns exec "$(h_ns "$ns")" tcpdump -i any -n -U -w "$W/ext-$ns.pcap" host 198.20.0.1 >/dev/null 2>"$W/ext-$ns.err" &
    H_PID[tcpdump_$ns]=$!
done
for ns in client router wan; do
    h_check "the capture in $ns runs" h_wait_log "$W/ext-$ns.err" "listening on"
done

h_exec client env D="$OSTRELD" PW="$PW" OUT="$W" CONFIGURE="$LAB_CONFIGURE" bash -c '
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
router_igd_stop
router_igd router lan0 "" "$W/miniupnpd2.log"
h_exec client env D="$OSTRELD" PW="$PW" OUT="$W" CONFIGURE="$LAB_CONFIGURE" bash -c '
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
