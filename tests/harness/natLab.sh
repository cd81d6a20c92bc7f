# shellcheck shell=bash
# The peer-link lab: two daemons behind NATs of their own kind, the test AS
# and the test gateway on a shared "public" bridge. Source after netns.sh,
# both at a script's top level (sourced inside a function, their declare
# makes the harness's arrays local and the clean-up finds nothing), and call
# after h_init:
#
#   nl_up MODE1 MODE2     MODE: none | cone | symmetric
#   nl_up shared          both clients behind one cone NAT, on one LAN
#
#   c1 10.1.1.2 - nat1 10.1.1.1 | 198.18.0.11 -+
#                                              +- wan: bridge br0 198.18.0.0/24
#   c2 10.2.2.2 - nat2 10.2.2.1 | 198.18.0.12 -+      |
#                                  gw 198.18.0.1 [dnsmasq :53, test AS :8100,
#                                                 test gateway :4500, gwt0 10.8.3.1/24]
#                                  gw 192.168.50.1 - lan 192.168.50.10 (iperf3 -s)
#   none:   cN sits on the bridge itself at 198.18.0.1N (no NAT namespace).
#   shared: c1 10.1.1.2 and c2 10.1.1.3 on one LAN (bridge br1 in nat1) behind
#           nat1 198.18.0.11 (cone); no nat2.
#   cone:      nftables `masquerade` (keeps the port where it can: the same
#              mapping for every destination, filtered by address and port);
#   symmetric: `masquerade fully-random` (nftables' name for random-fully: a new
#              port per destination).
#   wan:       the bridge drops what has under NL_WAN_HOPS (8) TTL left: it
#              stands for the routers between the NATs, where a hole packet dies.
# Clients: vip 10.8.3.17 (c1) and 10.8.3.18 (c2), accounts c1@test and
# c2@test, devdomains c1-pc and c2-pc, devids dev-c1 and dev-c2. Each has its
# own network namespace and one private mount namespace for all its runs
# (tmpfs over /tmp and /dev/shm; /etc/Ostrel, the log directory and the
# control socket's directory private; its own /etc/machine-id and resolver
# file), held by a sleeping process. Nothing routes out of the lab.
# The test AS lists each client to the other with the endpoint the gateway
# saw (online push with "dlk") and sends each its PUBINFO; the gateway relays
# frames between the clients' vips and counts them.
#
# Daemons (client N = 1 or 2):
#   nl_start N [ARGS]     start ostreld -l 5 [ARGS] in cN; pid in NL_DPID[N]
#   nl_stop N             SIGTERM, wait up to 10 s (SIGKILL after); its status
#   nl_kill N             SIGKILL (kill -9) and reap
#   nl_restart N [ARGS]   nl_stop, then nl_start
#   nl_alive N            status 0 while the daemon runs
#   nl_established N [COUNT [SECS]]  waits for COUNT "Tunnel established." (1, 60 s)
#   nl_ready N [SECS]     waits until cN routes the virtual net 10.8.3.0/24 into its
#                         tun (the routes follow "Tunnel established." by about 1 s)
#   nl_start_both [LABEL] both daemons, h_check-ed up to nl_ready (LABEL before each line)
# Commands (as root, output to the caller):
#   nl_exec N CMD...      in client N's network and mount namespace
#   nl_nat N CMD...       in NAT N's namespace (shared: nat1 for both)
#   nl_wan CMD...         in the bridge namespace; nl_gw, nl_lan the same there
# Logs and files:
#   nl_log N              path of client N's daemon log (readable from here)
#   nl_logged N TEXT [COUNT [SECS]]  waits until the log holds TEXT (grep -F)
#                         COUNT times (1), up to SECS seconds (30)
#   nl_dir N              client N's directory: etc/ (/etc/Ostrel), log/
#   nl_profile N [DLT]    writes client N's profile afresh (DLT 0: peer links off),
#                         read at the daemon's next start
#   NL_AS_TRANSCRIPT, NL_GW_TRANSCRIPT  the peers' JSON-lines transcripts
# Observers:
#   nl_capture_start NAME [FILTER]  tcpdump on br0 (UDP by default, 256 bytes
#                         a packet) to $H_WORK/NAME.pcap
#   nl_capture_start_at lan NAME [FILTER]  the same on the shared LAN (br1 in
#                         nat1; shared mode only); nl_capture_start_at wan = nl_capture_start
#   nl_capture_stop NAME  ends it; $H_WORK/NAME.txt gets nl_capture_show's lines
#   nl_capture_show NAME  (also while it runs) one line a UDP datagram:
#                         "TIME SRC:PORT > DST:PORT ttl TTL len LEN KIND", KIND
#                         hole | dlt | gw | as | dns | data (tests/harness/natCapture.py)
#   nl_conntrack N        conntrack -L -p udp in NAT N
#   nl_relayed SRC DST    frames the gateway relayed from vip SRC to vip DST,
#                         up to the call (the gateway asked for its counts)
#   nl_relayed_both A B   the same, both ways between vips A and B
#                         (nl_relayed_dlt: those that were peer-link control)
#   nl_endpoint N         the outer address:port the gateway saw of client N
# Addresses: NL_WAN[N] (the address the gateway sees: NAT or client),
# NL_LANIP[N] (the client's own), NL_VIP[N], NL_MODE[N].
# Overrides before nl_up: NL_OSTRELD (default: the sanitizer build beside the
# build when there is one, else the build's ostreld), NL_ALGO_LEVEL (3),
# NL_DLT=0 (the profiles have peer links off), NL_ST=0 (split tunnelling
# off: the gateway is the selected exit, so the peer links' protect routes
# are made),
# NL_AS_OFFLINE=1 (the AS pushes offline when a session ends).

# shellcheck source=testPeers.sh
source "$(dirname "${BASH_SOURCE[0]}")/testPeers.sh"

declare -A NL_DPID=() NL_HOLD=() NL_WAN=() NL_LANIP=() NL_VIP=() NL_MODE=() NL_NATNS=() NL_CAP=()
NL_VIP[1]=10.8.3.17
NL_VIP[2]=10.8.3.18
NL_PW=secret-pw
NL_WAN_HOPS=8
NL_RC4_KEY=4f7a19c2e85b30d6a1f4c87e2d695b03

nl_die() { echo "natLab: $*" >&2; exit 1; }

# nl_nft NS: the NAT's rules, masquerading out of eth0 (MODE cone or symmetric).
_nl_nat_rules()
{
    local ns=$1 mode=$2 opt=""
    [[ $mode == symmetric ]] && opt=" fully-random"
    ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1
    ip netns exec "$ns" nft -f - <<EOF || nl_die "nft in $ns"
table ip nat {
    chain postrouting {
        type nat hook postrouting priority srcnat; policy accept;
        oifname "eth0" masquerade$opt
    }
}
EOF
}

# _nl_bridge_port NS IF ADDR: a veth from NS (named IF, ADDR) into br0.
_nl_bridge_port()
{
    local short=$1 ifname=$2 addr=$3 port
    port="p${short}"
    h_veth "$short" "$ifname" "$addr" wan "$port" ""
    ip -n "$(h_ns wan)" link set "$port" master br0
}

# The client's private mount namespace, held by a sleeping process: fresh
# tmpfs dirs, then /etc/Ostrel and the log directory bound to host-visible
# directories under $H_WORK/cN.
_nl_holder()
{
    local n=$1 d=$H_WORK/c$1
    mkdir -p "$d/etc" "$d/log"
    ip netns exec "$(h_ns "c$n")" unshare -m --propagation private bash -c \
        "$(h_private_mounts) mount --bind '$d/etc' /etc/Ostrel && mount --bind '$d/log' /var/log/Ostrel || exit 97; echo ready >'$d/held'; exec sleep infinity" &
    NL_HOLD[$n]=$!
    H_PID[c${n}_hold]=$!
    local i
    for ((i = 0; i < 100; i++)); do
        [[ -f $d/held ]] && break
        sleep 0.05
    done
    [[ -f $d/held ]] || nl_die "client $n's mount namespace"
    nl_profile "$n" "${NL_DLT:-1}"
    printf '{"log":{"enable":true,"level":5}}' >"$d/etc/tarv.opt"
}

# nl_profile N [DLT]: writes client N's profile afresh (a daemon not running
# reads it at its next start): the account, the AS at 198.18.0.1:8100
# (little-endian address, port in network order), peer links on unless DLT
# is 0.
nl_profile()
{
    local n=$1 dlt=true d=$H_WORK/c$1
    [[ ${2:-1} == 0 ]] && dlt=false
    local ip_le=$((198 | 18 << 8 | 0 << 16 | 1 << 24)) port_ne=$(((8100 & 0xff) << 8 | 8100 >> 8))
    local st=true snid=""
    [[ ${NL_ST:-1} == 0 ]] && st=false snid=gw-1
    printf '{"version":2,"account":"c%s@test","option":{"sws":true},"control_server":{"ip":%d,"ipv6":"","sock_fam":2,"port":%d},"users":[{"devid":"","network":"","account":"c%s@test","password":"%s","hash_pass":false,"last_snid":"%s","dlt":%s,"st":%s,"dlt_only":false,"devname":"","vip_feature":4,"algo_level":%d}]}' \
        "$n" "$ip_le" "$port_ne" "$n" "$NL_PW" "$snid" "$dlt" "$st" "${NL_ALGO_LEVEL:-3}" |
        openssl enc -rc4 -K "$NL_RC4_KEY" -nosalt -provider legacy -provider default -out "$d/etc/ostrel.cfg" ||
        nl_die "profile"
}

_nl_client()
{
    local n=$1 mode=$2 c=c$1
    NL_MODE[$n]=$mode
    h_netns "$c"
    case $mode in
    none)
        NL_WAN[$n]=198.18.0.1$n
        NL_LANIP[$n]=198.18.0.1$n
        _nl_bridge_port "$c" eth0 "198.18.0.1$n/24"
        ip -n "$(h_ns "$c")" route add default via 198.18.0.1
        ;;
    cone | symmetric)
        h_netns "nat$n"
        NL_NATNS[$n]=nat$n
        NL_WAN[$n]=198.18.0.1$n
        NL_LANIP[$n]=10.$n.$n.2
        _nl_bridge_port "nat$n" eth0 "198.18.0.1$n/24"
        h_veth "nat$n" eth1 "10.$n.$n.1/24" "$c" eth0 "10.$n.$n.2/24"
        ip -n "$(h_ns "$c")" route add default via "10.$n.$n.1"
        _nl_nat_rules "$(h_ns "nat$n")" "$mode"
        ;;
    *) nl_die "mode $mode" ;;
    esac
    printf 'nameserver 198.18.0.1\n' >"/etc/netns/$(h_ns "$c")/resolv.conf"
    _nl_holder "$n"
}

_nl_shared()
{
    h_netns nat1
    NL_NATNS[1]=nat1
    NL_NATNS[2]=nat1
    _nl_bridge_port nat1 eth0 198.18.0.11/24
    ip -n "$(h_ns nat1)" link add br1 type bridge
    ip -n "$(h_ns nat1)" addr add 10.1.1.1/24 dev br1
    ip -n "$(h_ns nat1)" link set br1 up
    local n
    for n in 1 2; do
        h_netns c$n
        # shellcheck disable=SC2034 # NL_MODE and NL_WAN: read by the scenarios
        NL_MODE[$n]=shared NL_WAN[$n]=198.18.0.11
        NL_LANIP[$n]=10.1.1.$((n + 1))
        h_veth "c$n" eth0 "10.1.1.$((n + 1))/24" nat1 "l$n" ""
        ip -n "$(h_ns nat1)" link set "l$n" master br1
        ip -n "$(h_ns "c$n")" route add default via 10.1.1.1
        printf 'nameserver 198.18.0.1\n' >"/etc/netns/$(h_ns "c$n")/resolv.conf"
        _nl_holder "$n"
    done
    _nl_nat_rules "$(h_ns nat1)" cone
}

# The test AS, gateway and name server in gw; the LAN host's iperf3 server.
_nl_peers()
{
    local g w=$H_WORK n
    g=$(h_ns gw)
    NL_AS_TRANSCRIPT=$w/as.jsonl
    NL_GW_TRANSCRIPT=$w/gw.jsonl
    NL_ENDPOINTS=$w/endpoints
    NL_RELAYED=$w/relayed
    # With NL_ST=0 the gateway is also the account's selected exit (feature
    # bit 2), so that split tunnelling is off and protect routes are made.
    local gwfeature=4
    [[ ${NL_ST:-1} == 0 ]] && gwfeature=6
    local gwdev='{"id":"gw-1","name":"gw","domain":"gw.lab","vip":"10.8.3.1","vnet":"10.8.3.0","vmask":"255.255.255.0","feature":'$gwfeature',"subnet":[{"net":"192.168.50.0","mask":"255.255.255.0"}]}'
    local nets='{"networks":[{"userid":"u1","id":"net-1","name":"Lab","owner":"lab","ad":false,"ad_suffix":""}]}'
    local sw="{\"netid\":\"net-1\",\"algo_level\":${NL_ALGO_LEVEL:-3},\"devices\":[],\"smartnodes\":[],\"gateways\":[$gwdev]}"
    local accts="" scripts="" clients="" dev logon
    for n in 1 2; do
        logon="{\"devid\":\"dev-c$n\",\"devdomain\":\"c$n-pc\",\"userid\":\"u$n\",\"ticket\":\"t$n\",\"vip\":7,\"feature\":0,\"nation\":0,\"sgeo_update\":false,\"gw\":{\"ip\":\"198.18.0.1\",\"port\":4500,\"tuntimeout\":60}}"
        dev="{\"id\":\"dev-c$n\",\"name\":\"C$n\",\"domain\":\"c$n-pc\",\"vip\":\"${NL_VIP[$n]}\",\"feature\":0,\"owner\":\"lab\",\"uid\":\"u$n\",\"deviceClass\":1,\"ver\":\"1\"}"
        accts+="${accts:+,}\"c$n@test\":{\"password\":\"$NL_PW\"}"
        # The first log-on (a fresh profile) asks for the networks and the
        # switch; later ones name the network and get the switch pushed.
        scripts+="${scripts:+,}\"c$n@test\":[{\"session\":true,\"answers\":{\"1\":{},\"2\":{},\"3\":{\"body\":$logon},\"5\":{\"body\":$nets},\"6\":{\"body\":$sw}}},{\"session\":true,\"session_from\":3,\"answers\":{\"1\":{},\"2\":{},\"3\":{\"body\":$logon,\"pushes\":[{\"cmd\":6,\"body\":$sw}]},\"5\":{\"body\":$nets},\"6\":{\"body\":$sw}}}]"
        clients+="${clients:+,}\"c$n@test\":{\"device\":$dev,\"privip\":\"${NL_LANIP[$n]}\"}"
    done
    printf '{"accounts":{%s},"connections":[{"session":true,"answers":{"1":{}}}],"account_connections":{%s},"lab":{"endpoints":"%s","offline":%s,"clients":{%s}}}' \
        "$accts" "$scripts" "$NL_ENDPOINTS" "$([[ ${NL_AS_OFFLINE:-0} == 1 ]] && echo true || echo false)" "$clients" >"$w/as.json"
    ip netns exec "$g" dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --keep-in-foreground \
        --user=root --bind-interfaces --listen-address=198.18.0.1 --port=53 \
        --address=/as.ostrel.example/198.18.0.1 --pid-file="$w/dnsmasq.pid" >/dev/null 2>&1 &
    H_PID["gw_dnsmasq"]=$!
    ip netns exec "$(h_ns lan)" iperf3 -s -D -B 192.168.50.10 >/dev/null 2>&1
    h_test_peers gw gw 198.18.0.1 "$w/as.json" "$w" "$NL_AS_TRANSCRIPT" "$NL_GW_TRANSCRIPT" \
        --account "c1-pc:$NL_PW" --account "c2-pc:$NL_PW" \
        --account-vip "c1-pc:${NL_VIP[1]}" --account-vip "c2-pc:${NL_VIP[2]}" \
        --endpoints "$NL_ENDPOINTS" --relay-counts "$NL_RELAYED" \
        --tun gwt0 --tun-addr 10.8.3.1/24 || nl_die "the test AS or gateway did not start"
}

nl_up()
{
    local m1=$1 m2=${2:-}
    if [[ -z ${NL_OSTRELD:-} ]]; then
        NL_OSTRELD=$OSTREL_BINARY_DIR/ostreld
        local asan=$OSTREL_BINARY_DIR/../build-asan/ostreld
        [[ -x $asan && -z ${OSTREL_SANITIZE:-} ]] && NL_OSTRELD=$asan
    fi
    h_netns wan
    ip -n "$(h_ns wan)" link add br0 type bridge
    ip -n "$(h_ns wan)" link set br0 up
    # The bridge stands for an internet path of several routers: a datagram
    # that would not live through them (TTL under 8 as it crosses) is dropped,
    # as a TTL-limited hole packet dies on its way to the peer's NAT.
    ip netns exec "$(h_ns wan)" nft -f - <<EOF || nl_die "nft in wan"
table bridge wan {
    chain forward {
        type filter hook forward priority 0; policy accept;
        ip ttl < $NL_WAN_HOPS drop
    }
}
EOF
    h_netns gw
    h_netns lan
    _nl_bridge_port gw eth0 198.18.0.1/24
    h_veth gw eth1 192.168.50.1/24 lan eth0 192.168.50.10/24
    ip -n "$(h_ns lan)" route add 10.8.3.0/24 via 192.168.50.1
    ip netns exec "$(h_ns gw)" sysctl -qw net.ipv4.ip_forward=1
    if [[ $m1 == shared ]]; then
        _nl_shared
    else
        _nl_client 1 "$m1"
        _nl_client 2 "$m2"
    fi
    _nl_peers
}

nl_dir() { echo "$H_WORK/c$1"; }
nl_log() { echo "$H_WORK/c$1/log/ostrel-$(date +%Y)-$(date +%-m).log"; }

nl_exec()
{
    local n=$1
    shift
    nsenter -t "${NL_HOLD[$n]}" -m -n -- "$@"
}

nl_nat() { local n=$1; shift; ip netns exec "$(h_ns "${NL_NATNS[$n]:?client $n has no NAT}")" "$@"; }
nl_wan() { ip netns exec "$(h_ns wan)" "$@"; }
nl_gw() { ip netns exec "$(h_ns gw)" "$@"; }
nl_lan() { ip netns exec "$(h_ns lan)" "$@"; }

nl_start()
{
    local n=$1
    shift
    # Sanitizer reports go to the client's /tmp.
    nsenter -t "${NL_HOLD[$n]}" -m -n -- env ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}log_path=/tmp/sanitizer" \
        "$NL_OSTRELD" -l 5 "$@" >>"$H_WORK/c$n/stdout" 2>&1 &
    NL_DPID[$n]=$!
    H_PID[c${n}_daemon]=$!
}

nl_alive() { [[ -n ${NL_DPID[$1]:-} ]] && kill -0 "${NL_DPID[$1]}" 2>/dev/null; }

nl_stop()
{
    local n=$1 pid=${NL_DPID[$1]:-} i rc
    [[ -n $pid ]] || return 0
    kill -TERM "$pid" 2>/dev/null
    for ((i = 0; i < 100; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    rc=$?
    NL_DPID[$n]=""
    return $rc
}

nl_kill()
{
    local n=$1 pid=${NL_DPID[$1]:-}
    [[ -n $pid ]] || return 0
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    NL_DPID[$n]=""
    return 0
}

nl_restart() { local n=$1; shift; nl_stop "$n"; nl_start "$n" "$@"; }

nl_logged()
{
    local n=$1 text=$2 count=${3:-1} secs=${4:-30} i log
    log=$(nl_log "$n")
    for ((i = 0; i < secs * 10; i++)); do
        [[ $(grep -cF -- "$text" "$log" 2>/dev/null) -ge $count ]] && return 0
        sleep 0.1
    done
    return 1
}

nl_ready()
{
    local i
    for ((i = 0; i < ${2:-60} * 10; i++)); do
        nl_exec "$1" ip route show 10.8.3.0/24 2>/dev/null | grep -q 'dev utun' && return 0
        sleep 0.1
    done
    return 1
}

nl_established() { nl_logged "$1" "Tunnel established." "${2:-1}" "${3:-60}"; }

# nl_start_both [LABEL]: both daemons started and checked up to their routes
# into the tunnel (h_check lines, LABEL before each).
nl_start_both()
{
    local p=${1:+$1: } n
    nl_start 1
    nl_start 2
    for n in 1 2; do
        h_check "${p}c$n: Tunnel established." nl_established "$n"
    done
    for n in 1 2; do
        h_check "${p}c$n routes 10.8.3.0/24 into its tun" nl_ready "$n"
    done
}

nl_capture_start() { nl_capture_start_at wan "$@"; }

nl_capture_start_at()
{
    local where=$1 name=$2 filter=${3:-udp} ns=wan dev=br0
    [[ $where == lan ]] && ns=nat1 dev=br1
    # Immediate mode: otherwise a datagram waits in the kernel's capture ring
    # until its block is full or a second old, and those still waiting when
    # the capture stops are lost (a flow that ended just before the stop).
    # shellcheck disable=SC2086 # the filter is words
    ip netns exec "$(h_ns $ns)" tcpdump -i $dev --immediate-mode -n -U -s 256 -w "$H_WORK/$name.pcap" $filter 2>"$H_WORK/$name.err" &
    NL_CAP[$name]=$!
    # shellcheck disable=SC2034 # H_PID: netns.sh's, which kills what it lists
    H_PID["cap_$name"]=$!
    h_wait_log "$H_WORK/$name.err" 'listening on' || echo "    capture $name did not start"
}

# Ends the capture and writes $H_WORK/NAME.txt (see nl_capture_show).
nl_capture_stop()
{
    local pid=${NL_CAP[$1]:-}
    [[ -n $pid ]] || return 0
    sleep 0.2
    kill -INT "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    NL_CAP[$1]=""
    nl_capture_show "$1" >"$H_WORK/$1.txt"
    return 0
}

nl_capture_show() { /usr/bin/python3 "$OSTREL_SOURCE_DIR/tests/harness/natCapture.py" "$H_WORK/$1.pcap"; }

nl_conntrack() { nl_nat "$1" conntrack -L -p udp 2>/dev/null; }

# The gateway writes its relay counts within 0.2 s of a change, and at once
# when asked (SIGUSR1), ending with "asked N", N the asks it has answered:
# each reading asks and waits for the answer, so it holds every frame the
# gateway relayed before the reading began.
_nl_relay_column() { awk -v c="$1" -v s="$2" -v d="$3" '$1 == s && $2 == d { print $c; f = 1 } END { if (!f) print 0 }' "$NL_RELAYED" 2>/dev/null || echo 0; }
_nl_relay_asked() { awk '$1 == "asked" { n = $2 } END { print n + 0 }' "$NL_RELAYED" 2>/dev/null || echo 0; }
_nl_relay_past() { (($(_nl_relay_asked) > $1)); }
_nl_relay_now()
{
    local n
    n=$(_nl_relay_asked)
    kill -USR1 "${H_PID[gw_gateway]}" 2>/dev/null && h_wait_for "$H_WAIT_LIMIT" _nl_relay_past "$n" ||
        echo "harness: the gateway did not write its relay counts when asked" >&2
}
nl_relayed() { _nl_relay_now && _nl_relay_column 3 "$1" "$2"; }
nl_relayed_both() { _nl_relay_now && echo $(($(_nl_relay_column 3 "$1" "$2") + $(_nl_relay_column 3 "$2" "$1"))); }
nl_relayed_dlt() { _nl_relay_now && _nl_relay_column 4 "$1" "$2"; }

nl_endpoint() { awk -v v="${NL_VIP[$1]}" '$1 == v { print $2 }' "$NL_ENDPOINTS" 2>/dev/null; }
