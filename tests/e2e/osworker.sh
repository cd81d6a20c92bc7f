#!/usr/bin/env bash
# The OS worker against a real kernel: protect routes, route counting, the
# default-route switch, change detection and crash recovery in a client /
# router / server set of namespaces, and the probes across two routers.
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
BIN="$OSTREL_BINARY_DIR/tests/e2e_osworker"
[[ -x $BIN ]] || h_die "missing $BIN"
host_sum=$(h_host_resolv_sum)
h_init

# ---- driver: one command a line, one answer line ----
D_PID=""
D_REPLY=""
D_LOG=""

# Stand-ins for the DNS cache flush commands: they only record how they were
# called and with what environment. They are laid over /usr/bin and /usr/sbin
# (read-only overlays inside the driver's mount namespace), where the daemon
# looks for the real ones; killall is among them so that a call of it would show.
STUB="$H_WORK/stub"
mkdir -p "$STUB/usr/bin" "$STUB/usr/sbin"
for c in usr/bin/resolvectl usr/sbin/nscd usr/bin/killall; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\nenv >>"%s/env"\n' "${c##*/}" "$STUB" "$STUB" >"$STUB/$c"
    chmod +x "$STUB/$c"
done
STUB_MOUNTS="mount -t overlay ostrel-stub -o lowerdir=$STUB/usr/bin:/usr/bin /usr/bin &&
    mount -t overlay ostrel-stub -o lowerdir=$STUB/usr/sbin:/usr/sbin /usr/sbin || exit 97"

# d_start NS [RUNS]: the driver RUNS times in a row in one private mount
# namespace (so that a second run sees the files of a killed first one).
# D_PREFIX, when set, is run in that namespace before the driver.
d_start()
{
    local ns=$1 runs=${2:-1}
    D_LOG="$H_WORK/driver-$1-$RANDOM.log"
    coproc DRV { h_exec "$ns" bash -c "$STUB_MOUNTS${D_PREFIX:+; $D_PREFIX}"'; for i in $(seq "$2"); do "$1"; done' _ "$BIN" "$runs" 2>>"$D_LOG"; }
    d_pid
}
d_pid()
{
    read -r -t 20 -u "${DRV[0]}" D_REPLY || h_die "driver did not start"
    D_PID=${D_REPLY#pid }
}
# d CMD...: sends a command; true when the answer starts with "ok".
d()
{
    echo "$*" >&"${DRV[1]}"
    D_REPLY=""
    read -r -t 120 -u "${DRV[0]}" D_REPLY || { echo "no answer to: $*" >&2; return 1; }
    [[ $D_REPLY == ok* ]]
}
d_quit() { d quit; wait "$DRV_PID" 2>/dev/null; }
# d_file PATH: a file of the driver's private mount namespace.
d_file() { nsenter -t "$D_PID" -m -- cat "$1" 2>/dev/null; }
d_has_file() { nsenter -t "$D_PID" -m -- test -e "$1"; }

# ---- topology: cli (192.0.2.5) - rt - srv (AS .10, gateway .20, DNS .53) ----
h_netns cli
h_netns rt
h_netns srv
CLI=$(h_ns cli); RT=$(h_ns rt); SRV=$(h_ns srv)
h_veth cli c0 192.0.2.5/24 rt r0 192.0.2.1/24
h_veth rt r1 198.51.100.1/24 srv s0 198.51.100.10/24
ip -n "$SRV" addr add 198.51.100.20/24 dev s0
ip -n "$SRV" addr add 198.51.100.53/24 dev s0
ip -n "$SRV" addr add 8.8.8.8/32 dev lo
ip -n "$SRV" addr add 114.114.114.114/32 dev lo
ip -n "$SRV" route add default via 198.51.100.1
ip netns exec "$RT" sysctl -qw net.ipv4.ip_forward=1
ip -n "$CLI" route add default via 192.0.2.1 dev c0 metric 100
printf '# client resolver\nsearch example.test\nnameserver 198.51.100.53\noptions ndots:1\n' \
    >"/etc/netns/$CLI/resolv.conf"

cli_route() { ip -n "$CLI" route show "$@"; }
default_route() { ip -n "$CLI" route show default; }
resolv_sum() { sha256sum "/etc/netns/$CLI/resolv.conf" | cut -d' ' -f1; }
# wait_for SECONDS CMD...: polls CMD every 100 ms (the limits give a loaded
# machine room: none of them is a timer of the daemon).
wait_for()
{
    local n=$(($1 * 10)); shift
    while ((n-- > 0)); do "$@" && return 0; sleep 0.1; done
    return 1
}
# d_start_worker: "d start", then waits for the worker's log line that says
# the tunnel is up and settled (instead of a fixed pause).
tun_ready_count() { grep -c "wait end tun is ready" "$D_LOG"; }
d_start_worker()
{
    local before
    before=$(tun_ready_count)
    d start && wait_for 30 bash -c '(($(grep -c "wait end tun is ready" "$1") > $2))' _ "$D_LOG" "$before"
}
has_route() { [[ -n $(cli_route "$1" 2>/dev/null | grep -F -- "$2") ]]; }
no_route() { [[ -z $(cli_route "$1" 2>/dev/null) ]]; }

DEFAULT0=$(default_route)
RESOLV0=$(resolv_sum)

# Common set-up of a worker run in the client.
d_setup()
{
    d as 198.51.100.10 && d gateway 198.51.100.20 &&
        d upstream_dns 198.51.100.53,192.0.2.53,127.0.0.1 && d network_active 0 && d local_ip &&
        d open_tun
}

echo "# 1. worker run: protect routes, backup, flag, restore"
d_start cli
h_check "driver set-up" d_setup
h_check "no log-on flag before the worker runs" bash -c "! nsenter -t $D_PID -m -- test -e /etc/Ostrel/.login.flag"
h_check "worker starts" d start
h_check "protect route for the AS" wait_for 30 has_route 198.51.100.10 "via 192.0.2.1 dev c0"
h_check "protect route for the gateway" has_route 198.51.100.20 "via 192.0.2.1 dev c0"
h_check "protect route for the upstream DNS" has_route 198.51.100.53 "via 192.0.2.1 dev c0"
h_check "no protect route for an on-link DNS server" no_route 192.0.2.53
h_check "no protect route for a loopback DNS server" no_route 127.0.0.1
h_check "log-on flag exists while the worker runs" d_has_file /etc/Ostrel/.login.flag
backup=$(d_file /etc/Ostrel/.netinfo.backup)
h_check "backup holds its keys, the default route's origin (boot) and metric among them" python3 -c '
import json, sys
b = json.loads(sys.argv[1])
assert sorted(b) == sorted(["localip","Router","VGateway","backupdns","dnsExist","PrimaryService","RouterProto","RouterMetric"]), b
assert b["RouterProto"] == 3 and b["RouterMetric"] == 100, b
assert b["Router"] == "192.0.2.1" and b["PrimaryService"] == "c0" and b["localip"] == "192.0.2.5", b
assert b["VGateway"] == "10.8.3.1" and b["backupdns"] == "198.51.100.53" and b["dnsExist"] is True, b
' "$backup"
h_check "backup is one line" bash -c '[[ $(wc -l <<<"$1") == 1 ]]' _ "$backup"
flushed() { grep -qx "resolvectl flush-caches" "$STUB/calls" && grep -qx "nscd -i hosts" "$STUB/calls"; }
h_check "the DNS cache flush at start runs the resolver commands" wait_for 30 flushed
h_check "and never killall" bash -c "! grep -q '^killall' '$STUB/calls'"
h_check "by absolute path with only a PATH of their own" \
    bash -c "[[ \$(grep -c '^PATH=/usr/sbin:/usr/bin:/sbin:/bin\$' '$STUB/env') -ge 2 ]] && ! grep -q '^OSTREL_' '$STUB/env'"

echo "# 2. route counting"
# Each case: the posts, then a route and whether it is in the table.
route_cases=(
    "add, add, remove keeps the route|route vnet add 10.1.0.0 255.255.0.0;route vnet add 10.1.0.0 255.255.0.0;route vnet del 10.1.0.0 255.255.0.0|10.1.0.0/16|yes"
    "the next remove deletes it|route vnet del 10.1.0.0 255.255.0.0|10.1.0.0/16|no"
    "another mask is another route|route vnet add 10.2.0.0 255.255.0.0;route vnet add 10.2.0.0 255.255.255.0;route vnet del 10.2.0.0 255.255.255.0|10.2.0.0/16|yes"
    "removing the /24 left the /16 alone|route vnet del 10.2.0.0 255.255.0.0|10.2.0.0/24|no"
    "host bits are masked off|route proxy add 10.3.7.9 255.255.255.0|10.3.7.0/24|yes"
    "a protect route goes via the real gateway|route protect add 198.51.100.99 255.255.255.255|198.51.100.99|yes"
)
route_case()
{
    local posts=$1 dest=$2 want=$3 p list
    IFS=';' read -ra list <<<"$posts"
    for p in "${list[@]}"; do d "$p" || return 1; done
    d sync || return 1
    if [[ $want == yes ]]; then has_route "$dest" via; else no_route "$dest"; fi
}
for c in "${route_cases[@]}"; do
    IFS='|' read -r name posts dest want <<<"$c"
    h_check "$name" route_case "$posts" "$dest" "$want"
done
h_check "the protect route's gateway" has_route 198.51.100.99 "via 192.0.2.1 dev c0"
d route vnet del 10.9.0.0 255.255.0.0
h_check "removing an unknown route is logged" \
    wait_for 30 grep -q "remove no record route 10.9.0.0/16 via 10.8.3.1" "$D_LOG"
for i in $(seq 1 60); do d route vnet add "10.50.$i.0" 255.255.255.0 nonotify || break; done
d notify
d sync
count_vnet() { [[ $(ip -n "$CLI" route | grep -c '^10\.50\..* via 10\.8\.3\.1') == 60 ]]; }
h_check "60 posts without notify, then one notify: all 60 routes" count_vnet
h_check "no post was dropped" bash -c "! grep -q 'dropped' '$D_LOG'"

echo "# 3. default-route switch"
default_is_original() { [[ "$(default_route)" == "$DEFAULT0" ]]; }
default_via_tunnel() { default_route | head -1 | grep -q 'via 10.8.3.1 dev utun0'; }
d exit on
h_check "exit mode: default via 10.8.3.1 dev utun0" wait_for 30 default_via_tunnel
sleep 15
d status
h_check "15 s in exit mode do not end the worker" test "$D_REPLY" == "ok running"
d exit off
h_check "leaving exit mode restores the real default with its metric" wait_for 30 default_is_original
h_check "worker stops" d stop
h_check "no protect route after stop" bash -c "! ip -n $CLI route | grep -qE '^198\.51\.100\.(10|20|53|99) '"
h_check "no vnet or proxy route after stop" bash -c "! ip -n $CLI route | grep -q 'via 10.8.3.1'"
h_check "default route as before" default_is_original
h_check "resolver file byte-identical" test "$(resolv_sum)" == "$RESOLV0"
h_check "log-on flag gone after stop" bash -c "! nsenter -t $D_PID -m -- test -e /etc/Ostrel/.login.flag"
d_quit

d_start cli
d_setup >/dev/null && d_start_worker
ip -n "$CLI" addr flush dev utun0
d exit on
wait_for 30 grep -q "restore default route via 192.0.2.1" "$D_LOG"
h_check "tun address missing: the real default is put back" default_is_original
h_check "the failed switch is logged" grep -q "restore default route via 192.0.2.1" "$D_LOG"
d stop
d_quit

echo "# 3b. a run without a network check first: nothing to put back in the resolver"
d_start cli
d as 198.51.100.10 && d open_tun && d_start_worker && d stop
h_check "working resolver file left alone" test "$(resolv_sum)" == "$RESOLV0"
d_quit

echo "# 3c. an IPv6 AS behind an IPv4 gateway"
d_start cli
d as_family 30 && d as 2001:db8::10 && d_setup >/dev/null && d start
h_check "IPv6 AS: protect routes for the others still made" wait_for 30 has_route 198.51.100.20 "via 192.0.2.1"
h_check "IPv6 AS: no IPv4 route from its first four bytes" no_route 32.1.13.184
h_check "IPv6 AS: no IPv6 route via an IPv4 gateway" bash -c "[[ -z \$(ip -n $CLI -6 route show 2001:db8::10) ]]"
# No IPv6 router on this machine: no route for the AS, the daemon's choice,
# so nothing refused in the log.
h_check "IPv6 AS, no IPv6 router: nothing refused in the log" bash -c "! grep -q refused $D_LOG"
d stop
d_quit

echo "# 3d. an IPv6 AS, the machine's IPv6 default router on the link (link-local)"
router6() { ip -n "$RT" -6 addr show dev r0 scope link | awk '/inet6/ && !/tentative/ { sub("/.*", "", $2); print $2 }'; }
h_wait_for 10 bash -c "[[ -n \$(ip -n $RT -6 addr show dev r0 scope link | grep -v tentative | grep inet6) ]]"
LL=$(router6)
ip -n "$CLI" -6 route add default via "$LL" dev c0
d_start cli
d as_family 30 && d as 2001:db8::10 && d_setup >/dev/null && d start
h_check "IPv6 AS: its protect route via the IPv6 router $LL" \
    wait_for 30 bash -c "ip -n $CLI -6 route show 2001:db8::10 | grep -q 'via $LL dev c0'"
h_check "IPv6 AS: the IPv4 ones still via the IPv4 router" has_route 198.51.100.20 "via 192.0.2.1"
h_check "IPv6 AS with a router: nothing refused in the log" bash -c "! grep -q refused $D_LOG"
d stop
h_check "IPv6 AS: its protect route gone after stop" bash -c "[[ -z \$(ip -n $CLI -6 route show 2001:db8::10) ]]"
d_quit
ip -n "$CLI" -6 route del default

echo "# 4. change detection"
# The uplink's IPv6 address replaced (same router, same interface), the
# tunnel's gateway being an IPv6 one on that link.
ip -n "$CLI" addr add 2001:db8:5::5/64 dev c0 nodad
renumber6() { ip -n "$CLI" addr add 2001:db8:5::15/64 dev c0 nodad && ip -n "$CLI" addr del 2001:db8:5::5/64 dev c0; }
# Each case: name|preset reason|gateway|action|reason wanted.
change_cases=(
    "address flushed|0|198.51.100.20|ip -n $CLI addr flush dev c0|3"
    "default route replaced, reason already set|5|198.51.100.20|ip -n $CLI route replace default via 192.0.2.254 dev c0 metric 100|5"
    "IPv6 gateway, its local address renumbered|0|2001:db8:5::20|renumber6|3"
)
for c in "${change_cases[@]}"; do
    IFS='|' read -r name preset gateway action want <<<"$c"
    d_start cli
    d_setup >/dev/null && d gateway "$gateway" && d reason "$preset" && d_start_worker
    $action
    h_check "$name: the worker ends by itself" d wait_end 15
    d getreason
    h_check "$name: disconnect reason $want" test "$D_REPLY" == "ok $want"
    d broken
    h_check "$name: the AS-broken event is set" test "$D_REPLY" == "ok set"
    h_check "$name: restored (flag gone, protect routes removed)" bash -c \
        "! nsenter -t $D_PID -m -- test -e /etc/Ostrel/.login.flag && ! ip -n $CLI route | grep -q '^198\.51\.100\.10 '"
    d_quit
    # Put the client's network back for the next case.
    ip -n "$CLI" addr replace 192.0.2.5/24 dev c0
    ip -n "$CLI" route del default 2>/dev/null
    ip -n "$CLI" route add default via 192.0.2.1 dev c0 metric 100
    ip -n "$CLI" addr flush dev c0 to 2001:db8:5::/64
    ip -n "$CLI" addr add 2001:db8:5::5/64 dev c0 nodad
done
ip -n "$CLI" addr flush dev c0 to 2001:db8:5::/64

echo "# 5. crash recovery"
# Routes made by hand, of other origins, that no restore may take: a network
# and a host route beside the protect routes.
ip -n "$CLI" addr add 2001:db8:5::5/64 dev c0 nodad
hand_routes=(
    "203.0.113.0/24 via 192.0.2.1 dev c0 proto static"
    "198.51.100.77 via 192.0.2.1 dev c0 proto dhcp"
    "2001:db8:66::/64 via 2001:db8:5::1 dev c0 proto static"
)
for r in "${hand_routes[@]}"; do ip -n "$CLI" route add $r; done
protect_marked() { has_route 198.51.100.10 "proto 185" && has_route 198.51.100.53 "proto 185"; }
no_own_route()
{
    ! ip -n "$CLI" route | grep -qE '^198\.51\.100\.(10|20|53) |proto 185' &&
        ! ip -n "$CLI" -6 route | grep -q 'proto 185'
}
hand_routes_kept()
{
    local r fam
    for r in "${hand_routes[@]}"; do
        fam=-4; [[ $r == *:* ]] && fam=-6
        [[ $(ip -n "$CLI" $fam route show "${r%% *}") == "$r"* ]] || { echo "lost: $r" >&2; return 1; }
    done
}
d_start cli 3
d_setup >/dev/null && d_start_worker && d exit on && d setdns 10.8.3.1
h_check "exit mode and tunnel DNS before the kill" bash -c \
    "ip -n $CLI route show default | grep -q 'dev utun0' && grep -q '^nameserver 10.8.3.1' /etc/netns/$CLI/resolv.conf"
h_check "protect routes carry the daemon's own origin" protect_marked
kill -KILL "$D_PID"
d_pid
h_check "the killed daemon's protect routes are still there" protect_marked
# An IPv6 route of the daemon's origin left behind the same way.
ip -n "$CLI" route add 2001:db8:77::/64 via 2001:db8:5::1 dev c0 proto 185
h_check "restart after the kill" d network_active 0
h_check "default route restored" bash -c "ip -n $CLI route show default | grep -q 'via 192.0.2.1 dev c0'"
h_check "with its origin (boot) and metric: $(ip -n $CLI route show default proto boot)" \
    test "$(ip -n "$CLI" route show default proto boot | sed 's/ *$//')" == "default via 192.0.2.1 dev c0 metric 100"
h_check "no protect route left behind" no_own_route
h_check "routes of other origins kept" hand_routes_kept
h_check "resolver file restored byte for byte" test "$(resolv_sum)" == "$RESOLV0"
h_check "flag removed by the restore" bash -c "! nsenter -t $D_PID -m -- test -e /etc/Ostrel/.login.flag"
ip -n "$CLI" route del default
d network_active 0
h_check "no flag file: an old backup is not applied again" no_route default
ip -n "$CLI" route replace default via 192.0.2.1 dev c0 metric 100
# A second kill, this time with the resolver file left empty (a write cut
# short); the AS name cannot be resolved, which runs the restore.
d_setup >/dev/null && d_start_worker
h_check "protect routes before the second kill" protect_marked
kill -KILL "$D_PID"
: >"/etc/netns/$CLI/resolv.conf"
d_pid
d as_host as.invalid
d network_active 1
h_check "an emptied resolver file gets its servers back" \
    grep -q '^nameserver 198.51.100.53$' "/etc/netns/$CLI/resolv.conf"
h_check "outside exit mode too: no protect route left behind" no_own_route
h_check "and the routes of other origins kept" hand_routes_kept
h_check "the default route untouched" bash -c "ip -n $CLI route show default | grep -q 'via 192.0.2.1 dev c0 metric 100'"
d_quit
for r in "${hand_routes[@]}"; do ip -n "$CLI" route del ${r%% proto *}; done
ip -n "$CLI" addr del 2001:db8:5::5/64 dev c0
printf '# client resolver\nsearch example.test\nnameserver 198.51.100.53\noptions ndots:1\n' \
    >"/etc/netns/$CLI/resolv.conf"

echo "# 6. probes across cli - r1 - r2 - srv"
h_netns pc
h_netns r1
h_netns r2
h_netns ps
PC=$(h_ns pc); R1=$(h_ns r1); R2=$(h_ns r2); PS=$(h_ns ps)
h_veth pc c0 192.0.2.5/24 r1 a0 192.0.2.1/24
h_veth r1 b0 198.51.100.1/30 r2 b0 198.51.100.2/30
h_veth r2 s0 203.0.113.1/24 ps s0 203.0.113.10/24
ip -n "$PS" addr add 8.8.8.8/32 dev lo
ip -n "$PC" route add default via 192.0.2.1
ip -n "$R1" route add default via 198.51.100.2
ip -n "$R2" route add 192.0.2.0/24 via 198.51.100.1
ip -n "$R2" route add 8.8.8.8/32 via 203.0.113.10
ip -n "$R2" route add blackhole 203.0.113.99/32
ip -n "$PS" route add default via 203.0.113.1
for r in "$R1" "$R2"; do ip netns exec "$r" sysctl -qw net.ipv4.ip_forward=1; done
ip netns exec "$PS" python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("8.8.8.8", 8100)); s.settimeout(30)
data, src = s.recvfrom(100)
open(sys.argv[1], "w").write("%r %s\n" % (data, src[0]))
' "$H_WORK/probe8100" &
listening() { ip netns exec "$PS" ss -Hlun | grep -q '8\.8\.8\.8:8100'; }
wait_for 30 listening || h_fail "probe listener did not start"
d_start pc
d ping 203.0.113.10 1000
rtt=${D_REPLY#ok }
h_check "ping returns a round trip ($rtt ms)" test "$rtt" -lt 1000
d ping 203.0.113.99 500
h_check "ping of a dropped target: all ones" test "$D_REPLY" == "ok 4294967295"
d trace_icmp 203.0.113.10
h_check "trace_hop_by_icmp counts 2 hops" test "$D_REPLY" == "ok 2"
d trace_tcp 203.0.113.10 198.51.100.2
h_check "trace_hop_by_tcp stops at the hop with my address" test "$D_REPLY" == "ok 2"
d trace_udp 203.0.113.10 198.51.100.2
h_check "trace_hop_by_udp has no answer" test "$D_REPLY" == "ok 4294967295"
d local_ip
h_check "get_local_ip gives the client's address" test "$D_REPLY" == "ok 192.0.2.5"
h_check "the 1-byte probe reached the server namespace" \
    wait_for 30 grep -q "^b'1' 192.0.2.5$" "$H_WORK/probe8100"
d_quit

echo "# 9. no /etc/Ostrel: the daemon makes it at start, a worker run keeps its state there"
# A private copy of /etc without the folder; the daemon starts and stops in
# it once, then the driver runs a worker in the same mount namespace.
OSTRELD=$OSTREL_BINARY_DIR/ostreld
D_PREFIX="mkdir /tmp/etc && { cp -a /etc/. /tmp/etc/ 2>/dev/null; true; } && rm -rf /tmp/etc/Ostrel &&
    mount --bind /tmp/etc /etc || exit 97
    '$OSTRELD' -d >/dev/null || exit 98
    p=\$(cat /run/ostrel/ostrel.pid); kill -TERM \$p
    for ((k = 0; k < 120; k++)); do kill -0 \$p 2>/dev/null || break; sleep 0.1; done"
d_start cli
D_PREFIX=""
h_check "the daemon made /etc/Ostrel (root, 0755)" \
    bash -c "[[ \$(nsenter -t $D_PID -m -- stat -c '%u %a %F' /etc/Ostrel) == '0 755 directory' ]]"
d_setup >/dev/null && d start
h_check "backup written in the folder the daemon made" wait_for 30 d_has_file /etc/Ostrel/.netinfo.backup
h_check "log-on flag written there too" d_has_file /etc/Ostrel/.login.flag
d stop
d_quit

h_check "host resolver file unchanged" test "$(h_host_resolv_sum)" == "$host_sum"
h_done
