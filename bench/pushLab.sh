# The lab the soak and the bidirectional runs share: the test AS pushing a
# switch every 5 s (alternating with and without a supernode, whose route
# comes and goes), the test gateway, iperf3 servers on the LAN host, and the
# daemon logged on through them. Sourced after tests/harness/netns.sh and
# gatewayLab.sh, with root, build and OUT set.
# shellcheck shell=bash disable=SC2034,SC2154 # H_PID and the settings are the harness's and the caller's

# push_lab_init NAME TOOL...: the tools checked, the work folders made, the
# lab's namespaces up (c, g, lan: NC, NG, NL); the daemon and the gateway of
# $build.
push_lab_init()
{
    local name=$1 tool
    shift
    OSTRELD=$build/ostreld
    GATEWAY=$build/tests/peer_gateway
    for tool; do
        command -v "$tool" >/dev/null || { echo "$name: $tool missing"; exit 1; }
    done
    mkdir -p "$OUT"
    h_init
    W=$H_WORK
    PW=$name-pw
    lab_up c g lan
    NC=$(h_ns c) NG=$(h_ns g) NL=$(h_ns lan)
}

# push_lab_up HORIZON PORT...: pushes until HORIZON seconds, an iperf3
# server on each PORT (H_PID[iperf_sPORT]); returns with the tunnel up and
# routed. Leaves DPID (the daemon's own pid) and dlog (its log so far).
push_lab_up()
{
    local horizon=$1 port t body timeline=""
    shift
    local gateways='[{"vip":"10.8.3.1","vnet":"10.8.3.0","vmask":"255.255.255.0","feature":4,"domain":"gw.lab","id":"gw-1","name":"gw","subnet":[{"net":"192.168.50.0","mask":"255.255.255.0"}]}]'
    local sn='{"id":"sn-1","name":"SN","domain":"sn-1","vip":"10.8.3.20","feature":6,"subnet":[{"net":"192.168.60.0","mask":"255.255.255.0"}]}'
    local device='{"devid":"dev-1","devdomain":"alice-pc","userid":"u1","ticket":"t1","vip":7,"feature":0,"nation":0,"sgeo_update":false,"gw":{"ip":"10.200.0.1","port":4500,"tuntimeout":60}}'
    local networks='{"networks":[{"userid":"u1","id":"net-1","name":"Lab","owner":"alice","ad":false,"ad_suffix":""}]}'
    local switch="{\"netid\":\"net-1\",\"algo_level\":3,\"devices\":[],\"smartnodes\":[],\"gateways\":$gateways}"
    local switch_sn="{\"netid\":\"net-1\",\"algo_level\":3,\"devices\":[],\"smartnodes\":[$sn],\"gateways\":$gateways}"
    for ((t = 5; t <= horizon; t += 5)); do
        body=$switch
        ((t / 5 % 2)) && body=$switch_sn
        timeline+="${timeline:+,}{\"at\":$t,\"cmd\":6,\"body\":$body}"
    done
    local session="{\"session\":true,\"answers\":{\"1\":{},\"2\":{},\"3\":{\"body\":$device},\"5\":{\"body\":$networks},\"6\":{\"body\":$switch}},\"timeline\":[$timeline]}"
    # A reconnect gets a session of its own: a few spare.
    printf '{"accounts":{"alice@test":{"password":"%s"}},"connections":[%s,%s,%s,%s,%s]}' \
        "$PW" "$session" "$session" "$session" "$session" "$session" >"$W/as.json"
    ip netns exec "$NG" /usr/bin/python3 "$root/tests/peers/testAs.py" --listen 10.200.0.1:8100 \
        --scenario "$W/as.json" --transcript "$OUT/as.jsonl" >"$W/as.out" 2>"$OUT/as.err" &
    H_PID[as]=$!
    ip netns exec "$NG" "$GATEWAY" --listen 10.200.0.1:4500 --transcript "$OUT/gw.jsonl" \
        --account "alice-pc:$PW" --tun gwt0 --tun-addr 10.8.3.1/24 2>"$OUT/gw.err" &
    H_PID[gw]=$!
    for port; do
        ip netns exec "$NL" iperf3 -s -p "$port" >/dev/null 2>&1 &
        H_PID[iperf_s$port]=$!
    done
    h_wait_log "$W/as.out" READY || h_die "test AS not ready"
    h_wait_log "$OUT/gw.jsonl" listening || h_die "test gateway not listening"

    # The daemon's own pid: ip netns exec, unshare and bash exec all the way.
    # shellcheck disable=SC2016 # expanded in the daemon's namespace
    ip netns exec "$NC" unshare -m --propagation private bash -c "$(h_private_mounts) exec \"\$@\"" h_exec \
        env D="$OSTRELD" PW="$PW" bash -c '
        RC4="openssl enc -rc4 -K 4f7a19c2e85b30d6a1f4c87e2d695b03 -nosalt -provider legacy -provider default"
        mkdir -p /etc/Ostrel
        printf "%s" "{\"version\":2,\"account\":\"alice@test\",\"option\":{\"sws\":true},\"control_server\":{\"ip\":16828426,\"ipv6\":\"\",\"sock_fam\":2,\"port\":42015},\"users\":[{\"devid\":\"\",\"network\":\"\",\"account\":\"alice@test\",\"password\":\"$PW\",\"hash_pass\":false,\"last_snid\":\"\",\"dlt\":true,\"st\":true,\"dlt_only\":false,\"devname\":\"\",\"vip_feature\":4,\"algo_level\":3}]}" \
            | $RC4 -out /etc/Ostrel/ostrel.cfg
        printf "%s" "{\"log\":{\"enable\":true,\"level\":5}}" >/etc/Ostrel/tarv.opt
        exec "$D" -l 5' >"$OUT/ostreld.out" 2>&1 &
    DPID=$!
    H_PID[ostreld]=$DPID
    h_wait_for 60 push_lab_established || h_die "no Tunnel established. within 60 s"
    h_wait_for 30 push_lab_routed || h_die "no route to 192.168.50.0/24 through the tunnel"
}

dlog() { cat /proc/"$DPID"/root/var/log/Ostrel/*.log 2>/dev/null; }
push_lab_established() { (($(dlog | grep -c "Tunnel established.") >= 1)); }
push_lab_routed() { ip -n "$NC" route | grep -q "192.168.50.0/24.*utun"; }
