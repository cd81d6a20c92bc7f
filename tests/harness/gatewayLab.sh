# shellcheck shell=bash
# The gateway lab (source after netns.sh, call after h_init):
#
#   CLIENT 10.200.0.9 -- GW 10.200.0.1 [test AS, test gateway]
#                        GW 192.168.50.1 -- LAN 192.168.50.10
#
# The client's default route and name server point at GW, which forwards to
# the LAN host and answers the AS host name (as.ostrel.example) with
# 10.200.0.1; the LAN host routes the gateway's virtual net 10.8.3.0/24 back
# through GW. The test AS and the test gateway on GW: lab_peers.

# shellcheck source=testPeers.sh
source "$(dirname "${BASH_SOURCE[0]}")/testPeers.sh"

# lab_need [TOOL...]: skips the test (h_need) unless the lab's tools are
# there (its name server, openssl for the daemon's profile, the test AS's
# cipher module) and the TOOLs; fails it when the daemon or the test gateway
# is not built.
lab_need()
{
    h_need dnsmasq openssl python3:cryptography "$@"
    local b
    for b in "$(h_daemon_binary)" "$OSTREL_BINARY_DIR/tests/peer_gateway"; do
        [[ -x $b ]] || { echo "FAIL - $b missing"; exit 1; }
    done
}

# lab_link CLIENT GW [GW_ADDR]: CLIENT's eth0 10.200.0.9 to GW's eth0 GW_ADDR
# (10.200.0.1), the client's default route and name server at GW, and GW's
# name server (its pid in H_PID[GW_dnsmasq] and $H_WORK/dnsmasq.GW.pid)
# answering the AS host name with GW_ADDR.
lab_link()
{
    local client=$1 gw=$2 addr=${3:-10.200.0.1}
    h_veth "$client" eth0 10.200.0.9/24 "$gw" eth0 "$addr/24"
    ip -n "$(h_ns "$client")" route add default via "$addr"
    # The daemon finds the AS by name and its network check wants an answer.
    printf 'nameserver %s\n' "$addr" >"/etc/netns/$(h_ns "$client")/resolv.conf"
    ip netns exec "$(h_ns "$gw")" dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --keep-in-foreground \
        --user=root --bind-interfaces --listen-address="$addr" --port=53 \
        --address=/as.ostrel.example/"$addr" --pid-file="$H_WORK/dnsmasq.$gw.pid" >/dev/null 2>&1 &
    # shellcheck disable=SC2034 # H_PID: netns.sh's, which kills what it lists
    H_PID[${gw}_dnsmasq]=$!
}

# lab_peers GW PASSWORD [ADDR]: the test AS (scenario $H_WORK/as.json) at
# ADDR:8100 and the test gateway at ADDR:4500 (10.200.0.1; the device
# account alice-pc:PASSWORD, its tun gwt0 10.8.3.1/24) in GW, as h_test_peers
# starts them: pids in H_PID[GW_as] and H_PID[GW_gateway], output and
# transcripts (as.jsonl, gw.jsonl) in $H_WORK. Status 1 when they did not
# start.
lab_peers()
{
    h_test_peers "$1" "$1" "${3:-10.200.0.1}" "$H_WORK/as.json" "$H_WORK" "$H_WORK/as.jsonl" "$H_WORK/gw.jsonl" \
        --account "alice-pc:$2" --tun gwt0 --tun-addr 10.8.3.1/24
}

# lab_up CLIENT GW LAN: the three namespaces, by those short names.
lab_up()
{
    local client=$1 gw=$2 lan=$3
    h_netns "$client"
    h_netns "$gw"
    h_netns "$lan"
    lab_link "$client" "$gw"
    h_veth "$gw" eth1 192.168.50.1/24 "$lan" eth0 192.168.50.10/24
    ip -n "$(h_ns "$lan")" route add 10.8.3.0/24 via 192.168.50.1
    ip netns exec "$(h_ns "$gw")" sysctl -qw net.ipv4.ip_forward=1
}
