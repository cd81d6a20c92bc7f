#!/usr/bin/env bash
# A large network at log-on: the test AS's switch lists 1,000 devices with
# their peer-link addresses and the test gateway with 5,000 subnets. Every
# device must reach the peer-link controller ("add peer: vip = ... succ"),
# every subnet must be a route of the daemon's own origin (proto 185), and
# at disconnect (SIGTERM) the routing table must be as it was before. One
# subnet already has a route of the user's own (to the same gateway): the
# daemon's add is refused, said in words, and takes none of the others with
# it, and the user's route outlives the disconnect. The daemon runs under
# strace, which counts its route requests: the routes go in batches.
#
#   c 10.200.0.9 -- g 10.200.0.1 [test AS :8100, test gateway :4500, gwt0 10.8.3.1/24]
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/gatewayLab.sh"
OSTRELD=$(h_daemon_binary)
lab_need
DEVICES=${DEVICES:-1000}
SUBNETS=${SUBNETS:-5000}

h_init
W=$H_WORK
PW=secret-pw
h_netns c
h_netns g
lab_link c g
SUM_BEFORE=$(h_host_resolv_sum)

# The AS's scenario: the log-on's switch (pushed, the account has a network)
# and the daemon's public address, so that the peer-link controller takes
# its queue.
/usr/bin/python3 "$OSTREL_SOURCE_DIR/tests/peers/asLargeNetwork.py" "$PW" "$DEVICES" "$SUBNETS" >"$W/as.json"
lab_peers g "$PW" || h_die "the test AS or gateway did not start"

h_exec c env D="$OSTRELD" PW="$PW" W="$W" DEVICES="$DEVICES" SUBNETS="$SUBNETS" bash -c '
    set -u
    source "$OSTREL_SOURCE_DIR/tests/harness/clientSide.sh"
    # The leak check cannot run under a tracer (strace, below); memory errors are still reported.
    ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0
    c_profile "{\"version\":2,\"account\":\"alice@test\",\"option\":{\"sws\":true},\"control_server\":{\"ip\":16828426,\"ipv6\":\"\",\"sock_fam\":2,\"port\":42015},\"users\":[{\"devid\":\"\",\"network\":\"net-1\",\"account\":\"alice@test\",\"password\":\"$PW\",\"hash_pass\":false,\"last_snid\":\"\",\"dlt\":true,\"st\":true,\"dlt_only\":false,\"devname\":\"\",\"vip_feature\":4,\"algo_level\":3}]}"
    # until TENTHS CMD...: waits up to TENTHS/10 s for CMD to succeed
    until_ok() { local n=$1 i; shift; for i in $(seq "$n"); do "$@" && return 0; sleep 0.1; done; return 1; }
    peers() { grep -c "add peer: vip = 10\.9\..* succ" "$log" 2>/dev/null; }
    subnet_routes() { ip route show proto 185 | grep -c "^100\.\(6[4-9]\|7[0-9]\|8[0-3]\)\..* dev utun"; }
    # The user'"'"'s own route to one of the subnets, through the same gateway.
    users=100.64.7.0/24
    ip route add $users via 10.8.3.1 dev eth0 onlink proto static
    # The link'"'"'s IPv6 link-local address (and its local route) comes in
    # the background once the link is up: the table to compare with is taken
    # after it.
    v6_settled() {
        [[ $(cat /proc/sys/net/ipv6/conf/eth0/disable_ipv6 2>/dev/null || echo 1) == 1 ]] ||
            ip -6 route show table local dev eth0 | grep -q "^local fe80:"
    }
    until_ok 100 v6_settled
    routes0=$(ip route show table all)

    strace -f -qq --seccomp-bpf -e trace=sendto,sendmsg -e signal=none -o "$W/ostreld.strace" "$D" -l 5 &
    tracer=$!
    check "Tunnel established." established 1 600
    pid=$(cat /run/ostrel/ostrel.pid)
    all_routes() { test "$(subnet_routes)" -ge "$((SUBNETS - 1))"; }
    all_peers() { test "$(peers)" -ge "$DEVICES"; }
    until_ok 900 all_routes
    check "all $SUBNETS subnets routed through the tunnel ($(subnet_routes) proto 185 routes and the user'"'"'s $users)" \
        test "$(subnet_routes)" -eq "$((SUBNETS - 1))" -a -n "$(ip route show $users proto static)"
    check "the refused add of $users said in words at level 3" \
        grep -q "^W/.*add _route $users -> 10.8.3.1 fail: File exists" "$log"
    until_ok 600 all_peers
    check "all $DEVICES devices registered with the peer-link controller ($(peers))" test "$(peers)" -eq "$DEVICES"
    check "no OS message dropped" bash -c "! grep -q \"msg type .* dropped\" \"$log\""
    kill -TERM $pid
    wait $tracer; rc=$?
    check "SIGTERM: the daemon ends with status 0 ($rc)" test $rc -eq 0
    routes1=$(ip route show table all)
    check "the routing table is as it was before the log-on, the user'"'"'s $users included" \
        test "$routes1" = "$routes0"
    [[ $routes1 == "$routes0" ]] || diff <(echo "$routes0") <(echo "$routes1") | head -20
    # Each subnet route is added, swept at disconnect and once more taken
    # out of its list: one request a route would be three times SUBNETS.
    requests=$(grep -c "RTM_\(NEW\|DEL\)ROUTE" "$W/ostreld.strace")
    check "the route changes went to the kernel in batches ($requests route requests for $SUBNETS subnets)" \
        test "$requests" -le "$((SUBNETS / 10))"
    c_no_sanitizer_report
    cp "$log" "$W/ostreld.log"
' >"$W/client.out" 2>&1
h_relay "$W/client.out"
h_check "the host's resolver file is unchanged" test "$(h_host_resolv_sum)" = "$SUM_BEFORE"
[[ -n ${KEEP:-} ]] && rm -rf /tmp/largeNetwork-keep && cp -r "$W" /tmp/largeNetwork-keep
h_done
