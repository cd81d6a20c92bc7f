# shellcheck shell=bash
# The home-router lab (source after netns.sh, call after h_init):
#
#   CLIENT eth0 10.1.1.2 -- ROUTER lan0 10.1.1.1        wan0 198.18.0.11 -- GW eth0 198.18.0.1
#                           [dnsmasq :53, the client's   (masquerade)         [test AS :8100, test gateway :4500
#                            resolver; miniupnpd]                              (router_lab_peers)]
#                                                              GW eth1 192.168.50.1 -- LAN eth0 192.168.50.10
#
# The router's dnsmasq answers the AS host name (as.ostrel.example) with
# 198.18.0.1 and logs every query to $H_WORK/<router>-dnsmasq.log. GW also
# holds 198.20.0.1 on a link of its own: the external address a router daemon
# may be told to report (its WAN address is a reserved one), which nothing
# should ever reach. The LAN host (optional) routes the gateway's virtual net
# 10.8.3.0/24 back through GW and sends with a default TTL of 60, as a host
# several routers beyond an exit would.
#
# LAB_CONFIGURE, evaluated in the client's mount namespace, writes the daemon's
# profile for the account alice@test (password $PW) with the AS at
# 198.18.0.1:8100, and its option file at log level $LEVEL (default 5).

# shellcheck source=testPeers.sh
source "$(dirname "${BASH_SOURCE[0]}")/testPeers.sh"

# router_lab CLIENT ROUTER GW LAN [DNSMASQ-OPTION...]: the namespaces by those
# short names (LAN "" for none); the options go to the router's dnsmasq.
router_lab()
{
    local client=$1 router=$2 gw=$3 lan=$4 r g
    shift 4
    h_netns "$client"
    h_netns "$router"
    h_netns "$gw"
    r=$(h_ns "$router") g=$(h_ns "$gw")
    h_veth "$client" eth0 10.1.1.2/24 "$router" lan0 10.1.1.1/24
    h_veth "$router" wan0 198.18.0.11/24 "$gw" eth0 198.18.0.1/24
    ip -n "$(h_ns "$client")" route add default via 10.1.1.1
    printf 'nameserver 10.1.1.1\n' >"/etc/netns/$(h_ns "$client")/resolv.conf"
    ip netns exec "$r" sysctl -qw net.ipv4.ip_forward=1
    # The chains the router daemon fills (what its nft_init.sh sets up) and
    # the masquerade of the LAN behind the WAN address.
    cat >"$H_WORK/$router-nft.conf" <<'NFT'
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
    ip netns exec "$r" nft -f "$H_WORK/$router-nft.conf" || h_die "nft ruleset"
    ip netns exec "$r" dnsmasq -k --no-resolv --no-hosts --conf-file=/dev/null --user=root --bind-interfaces \
        --listen-address=10.1.1.1 --pid-file= --log-queries --log-facility="$H_WORK/$router-dnsmasq.log" \
        --address=/as.ostrel.example/198.18.0.1 "$@" >/dev/null 2>&1 &
    H_PID[${router}_dnsmasq]=$!
    ip -n "$g" link add x0 type veth peer name x1
    ip -n "$g" addr add 198.20.0.1/32 dev x0
    ip -n "$g" link set x0 up
    ip -n "$g" link set x1 up
    if [[ -n $lan ]]; then
        h_netns "$lan"
        h_veth "$gw" eth1 192.168.50.1/24 "$lan" eth0 192.168.50.10/24
        ip -n "$(h_ns "$lan")" route add 10.8.3.0/24 via 192.168.50.1
        ip netns exec "$g" sysctl -qw net.ipv4.ip_forward=1
        ip netns exec "$(h_ns "$lan")" sysctl -qw net.ipv4.ip_default_ttl=60
    fi
    local i
    for ((i = 0; i < 300; i++)); do
        ip netns exec "$r" ss -Hlun | grep -q '10.1.1.1:53 ' && return 0
        sleep 0.1
    done
    h_die "the router's dnsmasq did not start"
}

# router_igd ROUTER LISTEN EXT_IP LOG: the router daemon (miniupnpd) in ROUTER,
# listening on LISTEN (a LAN address or interface) at HTTP port 5000 and
# reporting EXT_IP as its external address (empty: none given). Its output is
# appended to LOG, its pid is H_PID[igd]; up once port 5000 listens.
router_igd()
{
    local router=$1 listen=$2 ext=$3 log=$4 conf=$H_WORK/$1-miniupnpd.conf
    {
        echo "ext_ifname=wan0"
        [[ -n $ext ]] && echo "ext_ip=$ext"
        echo "listening_ip=$listen"
        echo "http_port=5000"
        echo "enable_natpmp=no"
        echo "enable_upnp=yes"
        echo "secure_mode=no"
        echo "system_uptime=yes"
        echo "uuid=6d3cec3a-8cf0-11e0-98ee-001a6bd2d07b"
        echo "allow 1024-65535 10.1.1.0/24 1024-65535"
        echo "deny 0-65535 0.0.0.0/0 0-65535"
    } >"$conf"
    ip netns exec "$(h_ns "$router")" miniupnpd -d -f "$conf" -P "$H_WORK/$router-miniupnpd.pid" >>"$log" 2>&1 &
    H_PID["igd"]=$!
    local i
    for ((i = 0; i < 300; i++)); do
        ip netns exec "$(h_ns "$router")" ss -Htln | grep -q ':5000 ' && return 0
        sleep 0.1
    done
    cat "$log" >&2
    h_die "the router daemon did not start"
}
router_igd_stop()
{
    kill "${H_PID[igd]}" 2>/dev/null
    wait "${H_PID[igd]}" 2>/dev/null
    unset 'H_PID[igd]'
}

# router_lab_peers GW DIR SCENARIO: the test AS (scenario file SCENARIO) and the
# test gateway (account alice-pc:$PW, tun gwt0 10.8.3.1/24) in GW at
# 198.18.0.1; their output and transcripts in DIR (as.*, gw.*).
router_lab_peers()
{
    h_test_peers "$1" "$1" 198.18.0.1 "$3" "$2" "$2/as.jsonl" "$2/gw.jsonl" \
        --account "alice-pc:$PW" --tun gwt0 --tun-addr 10.8.3.1/24
}

# The AS at 198.18.0.1:8100 as the profile keeps it (address bytes read as a
# little-endian number, port in network order read as a host number).
# shellcheck disable=SC2016,SC2034 # expanded where it is evaluated, by the scenarios
LAB_CONFIGURE='
    RC4="openssl enc -rc4 -K 4f7a19c2e85b30d6a1f4c87e2d695b03 -nosalt -provider legacy -provider default"
    mkdir -p /etc/Ostrel
    printf "%s" "{\"version\":2,\"account\":\"alice@test\",\"option\":{\"sws\":true},\"control_server\":{\"ip\":$((1 * 16777216 + 18 * 256 + 198)),\"ipv6\":\"\",\"sock_fam\":2,\"port\":42015},\"users\":[{\"devid\":\"\",\"network\":\"\",\"account\":\"alice@test\",\"password\":\"$PW\",\"hash_pass\":false,\"last_snid\":\"${SNID:-}\",\"dlt\":true,\"st\":true,\"dlt_only\":false,\"devname\":\"\",\"vip_feature\":0,\"algo_level\":2}]}" \
        | $RC4 -out /etc/Ostrel/ostrel.cfg
    printf "%s" "{\"log\":{\"enable\":true,\"level\":${LEVEL:-5}}}" >/etc/Ostrel/tarv.opt
'
