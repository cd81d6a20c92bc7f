#!/usr/bin/env bash
# The UPnP client against the router daemon (miniupnpd) and a python3 IGD, in
# test namespaces: client 10.1.1.2 -- router 10.1.1.1 and 10.1.1.10 (LAN) and
# 198.18.0.11 (WAN) -- wan 198.18.0.1. The router daemon's WAN address is a
# reserved one, so it refuses to forward unless told the external address
# 198.20.0.1, which lives on a link inside the wan namespace only.
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/routerLab.sh"
TOOL=$OSTREL_BINARY_DIR/tests/e2e_upnptool
for c in miniupnpd upnpc nft xmllint dnsmasq; do
    command -v $c >/dev/null || { echo "$c missing (tools/install-deps.sh)"; exit 1; }
done

h_init
router_lab client router wan ""
ip -n "$(h_ns router)" addr add 10.1.1.10/24 dev lan0
ip -n "$(h_ns router)" route add default via 198.18.0.1

# igd_start EXT_IP: the router daemon on 10.1.1.10 (EXT_IP empty: none given)
igd_start()
{
    : >"$H_WORK/miniupnpd.log"
    router_igd router 10.1.1.10 "$1" "$H_WORK/miniupnpd.log"
}
igd_stop() { router_igd_stop; }

# tool ARGS...: the client's calls; results in $H_WORK/out, its log in $H_WORK/err
tool() { h_exec_shared client "$TOOL" "$@" >"$H_WORK/out" 2>"$H_WORK/err" </dev/null; }
result() { grep -m1 "^$1 = " "$H_WORK/out" | cut -d' ' -f3; }
nth() { sed -n "$1p" "$H_WORK/out" | cut -d' ' -f3; }
listed() { h_exec_shared client upnpc -u "http://10.1.1.10:${1:-5000}/rootDesc.xml" -l 2>/dev/null; }
has_label() { listed "${2:-5000}" | grep -qF "TARV_IDENT[$1]"; }
no_label() { ! has_label "$1"; }

igd_start 198.20.0.1 || { cat "$H_WORK/miniupnpd.log"; exit 1; }

# Protocol spelling, a second add of the same port, delay 0.
tool discover - 10.1.1.10 1000 add 40001 41001 udp a add 40002 41002 Udp b add 40003 41003 UDPX c \
    add 40001 41001 UDP a discover - 10.1.1.10 0 entries "$H_WORK/e1.xml"
h_check "a discover that does not search forgets the router: its mappings stay" has_label a
h_exec_shared client upnpc -u http://10.1.1.10:5000/rootDesc.xml -d 40001 UDP >/dev/null 2>&1
h_exec_shared client upnpc -u http://10.1.1.10:5000/rootDesc.xml -d 40002 UDP >/dev/null 2>&1
h_check "discover finds the router daemon" test "$(nth 1)" = 0
h_check "udp and Udp accepted, UDPX refused" test "$(nth 2)$(nth 3)$(nth 4)" = 001
h_check "the second add of port 40001 gives 4" test "$(nth 5)" = 4
h_check "the router saw two adds, not three" \
    test "$(grep -c 'AddPortMapping: ext port' "$H_WORK/miniupnpd.log")" = 2
h_check "delay 0 gives 1" test "$(nth 6)" = 1
h_check "after the refused discover no IGD is kept" test "$(nth 7)" = 2
tool discover - 10.1.1.10 1000 add 40001 41001 udp a entries "$H_WORK/e2.xml"
# The mappings are deleted by the client's release at its end.
h_check "release deleted the client's mapping" no_label a
h_check "the entries document stores UDP" grep -q 'proto="UDP" label="TARV_IDENT\[a\]"' "$H_WORK/e2.xml"

# The control-URL rule: 10.1.1.1 is a prefix of the router's 10.1.1.10.
tool discover - 10.1.1.1 1000 discover - 10.1.1.10 1000 entries "$H_WORK/e3.xml"
h_check "igd_lan_ip 10.1.1.1 does not match http://10.1.1.10:5000" test "$(nth 1)" = 2
h_check "igd_lan_ip 10.1.1.10 matches" test "$(nth 2)" = 0
h_check "no mappings: the document holds igd only" \
    bash -c "grep -q '<igd ' '$H_WORK/e3.xml' && ! grep -q '<port_mapping' '$H_WORK/e3.xml'"
h_check "the entries document is well-formed" xmllint --noout "$H_WORK/e3.xml"
h_check "the external address is the one the router reports" grep -q 'wan_ip="198.20.0.1"' "$H_WORK/e3.xml"

# Delete by label removes a mapping an earlier run left behind.
h_exec_shared client upnpc -u http://10.1.1.10:5000/rootDesc.xml -e 'TARV_IDENT[f]' -a 10.1.1.2 41006 40006 UDP \
    >/dev/null 2>&1
h_check "the planted mapping is on the router" has_label f
tool discover - 10.1.1.10 1000 dellabel f
h_check "delete by label removed the planted mapping" no_label f

# Without an external address the router refuses to forward (reserved WAN).
igd_stop
igd_start ""
tool discover - 10.1.1.10 1000 add 40007 41007 UDP g
h_check "reserved WAN: discover still chooses the router" test "$(nth 1)" = 0
h_check "reserved WAN: the add gives 3" test "$(nth 2)" = 3
h_check "reserved WAN: the 501 is logged" grep -q 'UPNP_AddPortMapping 40007 <->10.1.1.2:41007 failed, return 501' \
    "$H_WORK/err"
igd_stop

# pyigd ARGS...: the python3 IGD on 10.1.1.10:5001
pyigd()
{
    ip netns exec "$(h_ns router)" /usr/bin/python3 "$OSTREL_SOURCE_DIR/tests/peers/igd.py" --lan 10.1.1.10 --port 5001 "$@" \
        >"$H_WORK/igd.log" 2>&1 &
    H_PID[pyigd]=$!
    for _ in $(seq 300); do h_exec_shared router ss -Htln | grep -q ':5001 ' && return 0; sleep 0.1; done
    h_die "python3 IGD did not start"
}
pyigd_stop()
{
    kill "${H_PID[pyigd]}" 2>/dev/null
    wait "${H_PID[pyigd]}" 2>/dev/null
    unset 'H_PID[pyigd]'
}

pyigd
# A mapping removed by another client before ours deletes it (the python3 IGD:
# the router daemon answers such a delete with success).
mkfifo "$H_WORK/in"
exec {IN}<>"$H_WORK/in"
h_exec_shared client "$TOOL" discover - 10.1.1.10 1000 add 40004 41004 UDP d wait del 40004 UDP \
    <&$IN >"$H_WORK/out" 2>"$H_WORK/err" &
tp=$!
for _ in $(seq 100); do grep -q waiting "$H_WORK/out" && break; sleep 0.1; done
h_check "the mapping is on the IGD" has_label d 5001
h_exec_shared client upnpc -u http://10.1.1.10:5001/rootDesc.xml -d 40004 UDP >/dev/null 2>&1
echo >&$IN
wait $tp
h_check "deleting a mapping the router no longer has gives 0" test "$(result del)" = 0
h_check "and logs the router's error" grep -q 'delete UDP:40004 error, return 714' "$H_WORK/err"

pyigd_stop

# An IGD that keeps listing an entry it says it deleted: the walk by label ends.
pyigd --sticky --entry '40008:UDP:TARV_IDENT[h]'
start=$(date +%s)
timeout 120 ip netns exec "$(h_ns client)" "$TOOL" discover - 10.1.1.10 1000 dellabel h \
    >"$H_WORK/out" 2>"$H_WORK/err" </dev/null
rc=$?
counts=$(h_exec_shared client /usr/bin/python3 -c \
    'import urllib.request; print(urllib.request.urlopen("http://10.1.1.10:5001/count").read().decode())')
h_check "sticky IGD: delete by label returns (rc $rc, $(($(date +%s) - start)) s)" test $rc = 0
h_check "sticky IGD: exactly 1024 entry queries ($counts)" grep -q 'generic=1024 ' <<<"$counts"
pyigd_stop

h_done
