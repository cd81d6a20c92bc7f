#!/usr/bin/env bash
# The daemon's main job in test namespaces:
#
#   client 10.200.0.9 -- gw 10.200.0.1 [test AS :8100, test gateway :4500, gwt0 10.8.3.1/24]
#                        gw 192.168.50.1 -- lan 192.168.50.10
#
# ostreld -l 5 logs on to the test account, the gateway builds the tunnel
# ("Tunnel established."), then ping -c 5 192.168.50.10 and 3 s of iperf3
# through it, SIGTERM, and the client's routes and resolver file as they were.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
ostreld=$(cd "$build" && pwd)/ostreld
gateway=$(cd "$build" && pwd)/tests/peer_gateway
export OSTREL_SOURCE_DIR=$root
source "$root/tests/harness/netns.sh"
source "$root/tests/harness/gatewayLab.sh"
h_init
W=$H_WORK
PW=secret-pw

lab_up client gw lan

# The test AS: the log-on, the network list, the switch listing the gateway
# (type 100: vip 10.8.3.1, vnet 10.8.3.0/24, routing 192.168.50.0/24), then
# the session.
GATEWAYS='[{"vip":"10.8.3.1","vnet":"10.8.3.0","vmask":"255.255.255.0","feature":4,"domain":"gw.lab","id":"gw-1","name":"gw","subnet":[{"net":"192.168.50.0","mask":"255.255.255.0"}]}]'
DEVICE='{"devid":"dev-1","devdomain":"alice-pc","userid":"u1","ticket":"t1","vip":7,"feature":0,"nation":0,"sgeo_update":false,"gw":{"ip":"10.200.0.1","port":4500,"tuntimeout":60}}'
NETWORKS='{"networks":[{"userid":"u1","id":"net-1","name":"Lab","owner":"alice","ad":false,"ad_suffix":""}]}'
SWITCH="{\"netid\":\"net-1\",\"algo_level\":2,\"devices\":[],\"smartnodes\":[],\"gateways\":$GATEWAYS}"
printf '{"accounts":{"alice@test":{"password":"%s"}},"connections":[{"session":true,"answers":{"1":{},"2":{},"3":{"body":%s},"5":{"body":%s},"6":{"body":%s}}}]}' \
    "$PW" "$DEVICE" "$NETWORKS" "$SWITCH" >"$W/as.json"
ip netns exec "$(h_ns gw)" /usr/bin/python3 "$root/tests/peers/testAs.py" --listen 10.200.0.1:8100 \
    --scenario "$W/as.json" --transcript "$W/as.jsonl" >"$W/as.out" 2>"$W/as.err" &
ASPID=$!
ip netns exec "$(h_ns gw)" "$gateway" --listen 10.200.0.1:4500 --transcript "$W/gw.jsonl" \
    --account "alice-pc:$PW" --tun gwt0 --tun-addr 10.8.3.1/24 2>"$W/gw.err" &
GWPID=$!
ip netns exec "$(h_ns lan)" iperf3 -s -D -1 >/dev/null 2>&1 || true
for _ in $(seq 100); do grep -q READY "$W/as.out" 2>/dev/null && grep -q listening "$W/gw.jsonl" 2>/dev/null && break; sleep 0.1; done

echo "== ostreld -l 5 in namespace $(h_ns client)"
set +e
h_exec client env D="$ostreld" PW="$PW" bash -c '
    set -u
    RC4="openssl enc -rc4 -K 4f7a19c2e85b30d6a1f4c87e2d695b03 -nosalt -provider legacy -provider default"
    mkdir -p /etc/Ostrel
    # The test account, its AS at 10.200.0.1:8100 (kept as the daemon keeps them).
    printf "%s" "{\"version\":2,\"account\":\"alice@test\",\"option\":{\"sws\":true},\"control_server\":{\"ip\":16828426,\"ipv6\":\"\",\"sock_fam\":2,\"port\":42015},\"users\":[{\"devid\":\"\",\"network\":\"\",\"account\":\"alice@test\",\"password\":\"$PW\",\"hash_pass\":false,\"last_snid\":\"\",\"dlt\":true,\"st\":true,\"dlt_only\":false,\"devname\":\"\",\"vip_feature\":0,\"algo_level\":2}]}" \
        | $RC4 -out /etc/Ostrel/ostrel.cfg
    printf "%s" "{\"log\":{\"enable\":true,\"level\":5}}" >/etc/Ostrel/tarv.opt
    log=/var/log/Ostrel/ostrel-$(date +%Y)-$(date +%-m).log
    echo "-- routes before:"; ip route; echo "-- resolver before:"; cat /etc/resolv.conf
    before_routes=$(ip route); before_resolv=$(cat /etc/resolv.conf)
    "$D" -l 5 &
    pid=$!
    for _ in $(seq 300); do grep -q "Tunnel established." "$log" 2>/dev/null && break; sleep 0.1; done
    if grep -q "Tunnel established." "$log" 2>/dev/null; then
        echo "== Tunnel established."
        for _ in $(seq 50); do ip route | grep -q 192.168.50.0 && break; sleep 0.1; done
        echo "-- routes with the tunnel:"; ip route
        echo "== ping -c 5 192.168.50.10"
        ping -c 5 192.168.50.10
        echo "== iperf3 -c 192.168.50.10 -t 3"
        iperf3 -c 192.168.50.10 -t 3
    else
        echo "== no tunnel within 30 s"
    fi
    echo "== SIGTERM to $pid"
    kill -TERM $pid
    wait $pid; rc=$?
    echo "== ostreld exited with status $rc"
    echo "-- routes after:"; ip route; echo "-- resolver after:"; cat /etc/resolv.conf
    [[ $(ip route) == "$before_routes" ]] && echo "== routes as before" || echo "== routes differ"
    [[ $(cat /etc/resolv.conf) == "$before_resolv" ]] && echo "== resolver as before" || echo "== resolver differs"
    echo "== the log (tunnel lines):"
    grep -E "Tunnel established|gatewayInterface st|worker (begin|end)|tun is ready|authentication complete|build tunnel" "$log"
' demo
rc=$?
kill -TERM "$GWPID" "$ASPID" 2>/dev/null
wait "$GWPID" "$ASPID" 2>/dev/null
exit $rc
