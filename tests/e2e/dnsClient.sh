#!/usr/bin/env bash
# The DNS client against a real server (dnsmasq) and a hostile responder, in
# test namespaces: cli 198.51.100.2 <-> srv 198.51.100.53 and neighbours.
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
BIN=$OSTREL_BINARY_DIR/tests/e2e_dnsClient
command -v dnsmasq >/dev/null || { echo "dnsmasq missing (dnsmasq-base)"; exit 1; }

h_init
h_netns cli
h_netns srv
h_veth cli c0 198.51.100.2/24 srv s0 198.51.100.53/24
for a in 54 55 56 57 58 59 60 99; do
    ip -n "$(h_ns srv)" addr add "198.51.100.$a/24" dev s0
done

h_bg srv dnsmasq dnsmasq -k --no-resolv --no-hosts --conf-file=/dev/null --bind-interfaces \
    --listen-address=198.51.100.53 --pid-file=/tmp/dnsmasq.pid --log-facility=/tmp/dnsmasq.log \
    --host-record=as.test,203.0.113.10 --address=/v6.test/2001:db8::10 --cname=alias.test,as.test
h_bg srv responder /usr/bin/python3 "$OSTREL_SOURCE_DIR/tests/peers/dnsResponder.py" \
    wrong-id=198.51.100.54 wrong-question=198.51.100.55 other-source=198.51.100.56 \
    no-qr=198.51.100.58 loop=198.51.100.59 only-bad=198.51.100.60 --from 198.51.100.57

for _ in $(seq 300); do
    n=$(ip netns exec "$(h_ns srv)" ss -Huln | grep -c -E '198\.51\.100\.(53|54|60):53 ')
    [[ $n -ge 3 ]] && break
    sleep 0.1
done

# resolve NAME SERVERS [FAMILY [INTERVAL SLICES]] -> "address milliseconds"
resolve() { h_exec_shared cli "$BIN" "$@" 2>/dev/null; }
# expect WHAT WANTED ARGS...: the address part of the result equals WANTED
expect()
{
    local what=$1 want=$2; shift 2
    local got
    got=$(resolve "$@")
    if [[ ${got%% *} == "$want" ]]; then h_ok "$what ($got)"; else h_fail "$what: got '$got', want $want"; fi
}

expect "name served by dnsmasq" 203.0.113.10 as.test 198.51.100.53
expect "CNAME then A" 203.0.113.10 alias.test 198.51.100.53
expect "AAAA when asked for family 30" 2001:db8::10 v6.test 198.51.100.53 30
expect "unknown name" FAIL nobody.test 198.51.100.53 0 100 5
expect "address text needs no server" 10.1.2.3 10.1.2.3 198.51.100.99

got=$(resolve as.test 198.51.100.99,198.51.100.53 0 100 10)
ms=${got##* }
h_check "silent first server, then the second ($got)" \
    test "${got%% *}" = 203.0.113.10 -a "$ms" -ge 900

for mode in wrong-id:54 wrong-question:55 other-source:56 no-qr:58; do
    expect "reply with ${mode%%:*} ignored" 203.0.113.20 as.test "198.51.100.${mode##*:}" 0 100 10
done
expect "pointer-loop reply refused" FAIL as.test 198.51.100.59 0 100 5
expect "only bad replies" FAIL as.test 198.51.100.60 0 100 5

h_done
