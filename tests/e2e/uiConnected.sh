#!/usr/bin/env bash
# The control socket's session, list and option commands while a log-on runs
# and once it is connected, and a LAN-device request through the tunnel: one
# daemon, connected by command 4 and taken through relogins, disconnects and
# a stopped AS by the rows of tests/e2e/uiConnected.py. The test AS hands out
# a network with two devices, a supernode, a gateway (the test gateway) and a
# hidden device; the device peer (tests/peers/lanDevice.py) sits behind the
# gateway at the vips of two of those devices.
#
#   c 10.200.0.9 -- g 10.200.0.1 [test AS :8100, test gateway :4500, gwt0 10.8.3.1/24]
#                   g 192.168.50.1 -- lan 192.168.50.10, 10.8.3.50, 10.8.3.51 [lanDevice.py]
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/gatewayLab.sh"
OSTRELD=$(h_daemon_binary)
PEERS=$OSTREL_SOURCE_DIR/tests/peers
lab_need jq
PY=/usr/bin/python3

h_init
W=$H_WORK
PW=pw
lab_up c g lan
# The device answers from the vips the AS lists for it.
ip -n "$(h_ns lan)" addr add 10.8.3.50/32 dev eth0
ip -n "$(h_ns lan)" addr add 10.8.3.51/32 dev eth0
ip -n "$(h_ns lan)" route replace 10.8.3.0/24 via 192.168.50.1 src 10.8.3.50
ip -n "$(h_ns g)" route add 10.8.3.50/32 via 192.168.50.10
ip -n "$(h_ns g)" route add 10.8.3.51/32 via 192.168.50.10
SUM_BEFORE=$(h_host_resolv_sum)

# The AS's picture. The first connection's device has "vip" (the account's
# feature bits) 0, every later one 7; the switch answers of the first two
# connections are the log-on's (net-1) and then a user's switch (net-2).
device() { printf '{"devid":"dev-me","devdomain":"alice-pc","userid":"u1","ticket":"t1","vip":%s,"feature":0,"nation":0,"sgeo_update":false,"gw":{"ip":"10.200.0.1","port":4500,"tuntimeout":60}}' "$1"; }
NETWORKS='{"networks":[{"userid":"u1","id":"net-1","name":"Lab","owner":"alice","ad":false,"ad_suffix":""},{"userid":"u1","id":"net-2","name":"Lab 2","owner":"alice","ad":false,"ad_suffix":""}]}'
LISTS='"devices":[
  {"id":"dev-a","name":"NAS-A","domain":"nas-a","vip":"10.8.3.50","feature":16,"owner":"alice","uid":"u1","deviceClass":1,"ver":"1","admin_userid":"u1","admin_token":"tok-a-5f1e"},
  {"id":"dev-b","name":"NAS-B","domain":"nas-b","vip":"10.8.3.51","feature":0,"owner":"alice","uid":"u1","deviceClass":1,"ver":"1","admin_token":"tok-b-77c0"},
  {"id":"dev-h","name":"HIDDEN","domain":"hidden","vip":"10.8.3.52","feature":8,"owner":"alice","uid":"u1","deviceClass":1,"ver":"1"}],
 "smartnodes":[{"id":"sn-1","name":"SN","domain":"sn-1","vip":"10.8.3.60","feature":6,"dns":"10.8.3.60","owner":"alice","uid":"u1",
                "subnet":[{"net":"192.168.60.0","mask":"255.255.255.0"}]}],
 "gateways":[{"id":"gw-1","name":"GW","domain":"gw.lab","vip":"10.8.3.1","vnet":"10.8.3.0","vmask":"255.255.255.0","feature":4,"dns":"10.8.3.1",
              "subnet":[{"net":"192.168.50.0","mask":"255.255.255.0"},{"net":"192.168.51.0","mask":"255.255.255.0"}]}]'
switch() { printf '{"netid":"%s","algo_level":3,%s}' "$1" "$LISTS"; }
connection()
{
    printf '{"session":true,"answers":{"1":{},"2":{},"3":{"body":%s},"5":{"body":%s},"6":[{"body":%s},{"body":%s}]}}' \
        "$(device "$1")" "$NETWORKS" "$(switch net-1)" "$(switch net-2)"
}
# An account that has a network asks for no lists: the AS pushes its switch.
pushed_connection()
{
    printf '{"session":true,"answers":{"1":{},"2":{},"3":{"body":%s,"pushes":[{"cmd":6,"body":%s}]}}}' \
        "$(device 7)" "$(switch net-2)"
}
printf '{"accounts":{"alice@test":{"password":"%s"},"bob@test":{"password":"%s"}},"connections":[%s,%s,%s]}' \
    "$PW" "$PW" "$(connection 0)" "$(connection 7)" "$(pushed_connection)" >"$W/as.json"
jq -e . "$W/as.json" >/dev/null || { h_fail "AS scenario is not JSON"; h_done; exit 1; }

ip netns exec "$(h_ns lan)" $PY "$PEERS/lanDevice.py" --address 192.168.50.10 --journal "$W/journal" \
    --token tok-a-5f1e --note-keys >"$W/peer.out" 2>&1 &
H_PID["lan_device"]=$!
lab_peers g "$PW" || h_die "the test AS or gateway did not start"
# The rows stop the AS by this pid.
echo "${H_PID[g_as]}" >"$W/as.pid"
h_wait_log "$W/peer.out" READY || h_die "the device peer did not start"

# The client side in one private mount namespace: the daemon, its profile
# (two accounts, no automatic log-on, tunnel MTU 1300) and the rows.
h_exec c env D="$OSTRELD" W="$W" PY="$PY" DRIVER="$OSTREL_SOURCE_DIR/tests/e2e/uiConnected.py" bash -c '
    set -u
    source "$OSTREL_SOURCE_DIR/tests/harness/clientSide.sh"
    c_profile "{\"version\":2,\"account\":\"alice@test\",\"tun_mtu\":1300,\"option\":{\"sws\":false},\"control_server\":{\"ip\":16828426,\"ipv6\":\"\",\"sock_fam\":2,\"port\":42015},\"users\":[{\"account\":\"alice@test\",\"password\":\"pw\",\"dlt\":true,\"st\":true,\"algo_level\":3},{\"account\":\"bob@test\",\"password\":\"pw\",\"dlt\":true,\"st\":true,\"algo_level\":3}]}"
    "$D" -d -l 5 >/tmp/start.out 2>&1 || { echo "FAIL ostreld -d: $(cat /tmp/start.out)"; exit 1; }
    for _ in $(seq 300); do [[ -s /run/ostrel/ostrel.pid ]] && break; sleep 0.1; done
    pid=$(cat /run/ostrel/ostrel.pid)
    $PY "$DRIVER" --work "$W" || echo "FAIL the rows did not all run (status $?)"
    kill -0 "$pid" 2>/dev/null && echo "ok the daemon is up after the rows" || echo "FAIL the daemon died"
    kill -TERM "$pid"
    for _ in $(seq 120); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && echo "FAIL the daemon did not stop" && kill -KILL "$pid"
    if ls /tmp/sanitizer.* >/dev/null 2>&1; then
        echo "FAIL sanitizer report"; head -n 40 /tmp/sanitizer.*
    fi
    cp /var/log/Ostrel/*.log "$W/daemon.log" 2>/dev/null
' >"$W/client.out" 2>&1
h_relay "$W/client.out"
h_check "the host's resolver file is unchanged" test "$(h_host_resolv_sum)" = "$SUM_BEFORE"
[[ -n ${KEEP:-} ]] && rm -rf /tmp/uiConnected-keep && cp -r "$W" /tmp/uiConnected-keep
h_done
