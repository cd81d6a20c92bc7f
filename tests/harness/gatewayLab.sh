# shellcheck shell=bash
# The gateway lab (source after netns.sh, call after h_init):
#
#   CLIENT 10.200.0.9 -- GW 10.200.0.1 [test AS, test gateway]
#                        GW 192.168.50.1 -- LAN 192.168.50.10
#
# The client's default route and name server point at GW, which forwards to
# the LAN host and answers the AS host name (as.ostrel.example) with
# 10.200.0.1; the LAN host routes the gateway's virtual net 10.8.3.0/24 back
# through GW. The name server's pid goes to $H_WORK/dnsmasq.pid.

# lab_link CLIENT GW: CLIENT's eth0 10.200.0.9 to GW's eth0 10.200.0.1, the
# client's default route and name server at GW, and GW's name server (in
# H_PID, its pid file $H_WORK/dnsmasq.pid) answering the AS host name.
lab_link()
{
    local client=$1 gw=$2
    h_veth "$client" eth0 10.200.0.9/24 "$gw" eth0 10.200.0.1/24
    ip -n "$(h_ns "$client")" route add default via 10.200.0.1
    # The daemon finds the AS by name and its network check wants an answer.
    printf 'nameserver 10.200.0.1\n' >"/etc/netns/$(h_ns "$client")/resolv.conf"
    ip netns exec "$(h_ns "$gw")" dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --keep-in-foreground \
        --user=root --bind-interfaces --listen-address=10.200.0.1 --port=53 \
        --address=/as.ostrel.example/10.200.0.1 --pid-file="$H_WORK/dnsmasq.pid" >/dev/null 2>&1 &
    # shellcheck disable=SC2034 # H_PID: netns.sh's, which kills what it lists
    H_PID[${gw}_dnsmasq]=$!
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
