#!/usr/bin/env bash
# How a connected session ends and comes back, with the test AS and the test
# gateway: the uplink's address replaced under a running tunnel (a DHCP
# renumber: the tunnel is rebuilt from the new address), a user's disconnect
# and stop that log no failure, and a cancel sent right after a log-on
# request that is never lost.
#
#   c 10.200.0.9 (then 10.200.0.19) -- asgw 10.200.0.1 [test AS :8100,
#                                       test gateway :4500, gwt0 10.8.3.1/24]
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/asGateway.sh"
OSTRELD=$(h_daemon_binary)
lab_need jq

h_init
W=$H_WORK
h_netns c
h_as_gateway c
# The second address takes over when the first goes, as on a DHCP renumber.
ip netns exec "$(h_ns c)" sysctl -qw net.ipv4.conf.eth0.promote_secondaries=1

h_exec c env D="$OSTRELD" PW="$H_AS_PASSWORD" PEERS="$OSTREL_SOURCE_DIR/tests/peers" bash -c '
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/clientSide.sh"
c_user_profile "$PW" 2
# ctl REQUEST...: each request on one connection, back to back; the replies
ctl() {
    /usr/bin/python3 - "$@" <<PY
import json, sys
sys.path.insert(0, "$PEERS")
from tubeClient import Client
c = Client("/kqz/GC70UX55-55E1-0T7C-1ZHZ-7G144QRPOJ65.wgvl")
for r in sys.argv[1:]:
    c.send(json.loads(r))
for r in sys.argv[1:]:
    print(json.dumps(c.reply(5.0)))
PY
}
status() { ctl "{\"cmd\":1}" | jq -r ".status"; }
# state_within STATUS TENTHS: command 1 reports STATUS within TENTHS/10 s
state_within() {
    local end=$(($(date +%s%N) + $2 * 100000000))
    while (($(date +%s%N) < end)); do [[ $(status) == "$1" ]] && return 0; sleep 0.1; done
    return 1
}
tunnel_pings() { ping -c 1 -W 1 10.8.3.1 >/dev/null 2>&1; }

"$D" -l 5 & pid=$!
check "Tunnel established." established 1
check "a ping through the tunnel" bash -c "for _ in \$(seq 20); do ping -c 1 -W 1 10.8.3.1 >/dev/null 2>&1 && exit 0; done; exit 1"
# Each handshake line once a log-on ("read message R1." counts them).
handshakes=$(count "read message R1.")
for line in "uid = alice@test" "send message I1" "send message I2" "checking message R2."; do
    check "$handshakes log-on(s) log \"$line\" as often ($(count "$line"))" test "$(count "$line")" -eq "$handshakes"
done

# The uplink renumbered: same router, same interface, a new address.
ip addr add 10.200.0.19/24 dev eth0
ip addr del 10.200.0.9/24 dev eth0
t0=$(date +%s%N)
ok=1
while (($(date +%s%N) - t0 < 10000000000)); do
    [[ $(count "Tunnel established.") -ge 2 ]] && tunnel_pings && { ok=0; break; }
    sleep 0.1
done
ms=$((($(date +%s%N) - t0) / 1000000))
check "address 10.200.0.9 replaced by 10.200.0.19: a new tunnel pings within 10 s ($ms ms)" test $ok -eq 0
check "the lost address named in the log" logged "local address 10.200.0.9 is gone" 1 10
grep -F -e "local address 10.200.0.9 is gone" -e "Tunnel established." "$log" | cut -c1-60

# A user disconnect (command 8) and what it logs.
before=$(wc -l <"$log")
ctl "{\"cmd\":8}" >/dev/null
check "command 8: disconnected" state_within 4 100
check "the route lists emptied (clean vnet route end)" logged "clean vnet route end" 2 100
check "the removals logged (remove _route)" logged "remove _route" 1 10
failed=$(tail -n +$((before + 1)) "$log" | grep -E "remove _route.* fail|No such process")
check "no route removal logged as failed: ${failed%%$'"'"'\n'"'"'*}" test -z "$failed"

# Command 4 and, right after it, command 3: the cancel is never lost.
established=$(count "Tunnel established.")
lost=0
for i in 1 2 3 4 5 6; do
    replies=$(ctl "{\"cmd\":4}" "{\"cmd\":3}" | jq -c ".result" | tr "\n" " ")
    state_within 4 150 || { echo "try $i: no disconnected state ($(status))"; }
    cancelled=$(count "user cancle login")
    if [[ $(count "Tunnel established.") -gt $established || $(status) == 3 ]]; then
        lost=$((lost + 1)); echo "try $i: replies $replies, connected anyway"
        ctl "{\"cmd\":8}" >/dev/null; state_within 4 150
        established=$(count "Tunnel established.")
    fi
done
check "six cancels right after a log-on request: $lost lost ($(count "user cancle login") cancelled)" test $lost -eq 0

# Connected again, then stopped: the stop is no socket failure.
ctl "{\"cmd\":4}" >/dev/null
check "connected again" logged "Tunnel established." $((established + 1)) 300
kill -TERM $pid; wait $pid
check "rx worker end. at every tunnel end ($(count "rx worker end."))" test "$(count "rx worker end.")" -ge 3
check "no \"gateway socket failed.\" ($(count "gateway socket failed."))" test "$(count "gateway socket failed.")" -eq 0
c_no_sanitizer_report
cp "$log" /tmp/ostreld.log 2>/dev/null
' >"$W/client.out" 2>&1
h_relay "$W/client.out"
h_done
