#!/usr/bin/env bash
# What a laptop's daemon meets on the road, with the test AS and the test
# gateway (gateway lab: c -- g -- lan):
#  1. the wall clock stepped back 3 minutes (for the daemon alone, by the
#     preloaded libclockstep.so) while a reconnect's tunnel device settles:
#     the routes through the tunnel still come within 5 s, pings pass;
#  2. the uplink down for 30 s, then up with its default route: the
#     reconnect's back-off, grown meanwhile, ends with the link ("default
#     route back"), and pings pass again (the time printed);
#  3. a gateway that is reachable but refuses (its port closed): the
#     back-off runs in full, 1, 3, 5 s, the network being there.
#
#   c 10.200.0.9 (then .19) -- g 10.200.0.1 [test AS :8100, test gateway :4500]
#                              g 192.168.50.1 -- lan 192.168.50.10
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/gatewayLab.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/asScript.sh"
OSTRELD=$(h_daemon_binary)
SHIM=$OSTREL_BINARY_DIR/tests/libclockstep.so
[[ -f $SHIM ]] || { echo "FAIL - $SHIM missing"; exit 1; }
lab_need jq

h_init
W=$H_WORK
PW=secret-pw
lab_up c g lan
# The second address takes over when the first goes, as on a DHCP renumber.
ip netns exec "$(h_ns c)" sysctl -qw net.ipv4.conf.eth0.promote_secondaries=1

SWITCH=$(as_switch "$(as_gateways)")
# Later log-ons name the network they had: the AS pushes its switch (the
# last entry serves every later connection).
as_script "$PW" "$(as_listed "$(as_device)" "$SWITCH")" "$(as_pushed "$(as_device)" "$SWITCH")" >"$W/as.json"
lab_peers g "$PW" || h_die "the test AS or gateway did not start"

# The client's side runs in one private mount namespace: the daemon, its
# files, the checks (lines "ok WHAT" / "FAIL WHAT"). It asks for the
# gateway's stop by writing $W/stop-gateway and waits for $W/gateway-stopped.
h_exec c env D="$OSTRELD" SHIM="$SHIM" PW="$PW" W="$W" bash -c '
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/clientSide.sh"
# The clock shim is preloaded before the sanitizer runtime.
export ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0
c_user_profile "$PW"
now_ms() { echo $(($(date +%s%N) / 1000000)); }
routed() { ip route | grep -q "192.168.50.0/24.*utun"; }
pings() { ping -c 1 -W 0.5 192.168.50.10 >/dev/null 2>&1; }
# until_ms LIMIT_S CMD...: ms until CMD holds (status 1 past the limit)
until_ms() { local t0; t0=$(now_ms); h_wait_for "$1" "${@:2}"; local rc=$?; echo $(($(now_ms) - t0)); return $rc; }

OSTREL_CLOCK_STEP_FILE=/tmp/clock-step LD_PRELOAD="$SHIM" "$D" -l 5 & pid=$!
check "Tunnel established." established 1 600
check "a ping through the tunnel" h_wait_for 30 pings

# ---- 1. the clock stepped back 3 minutes inside a reconnect'"'"'s settle ----
# The uplink renumbered (the address swapped) makes the reconnect; the step
# is written as the device'"'"'s settle begins. It fell inside the settle when
# the daemon'"'"'s own stamps go back from its start to its end; a try whose
# step came late (a busy machine) is made again.
cur=10.200.0.9
swap() { local to=10.200.0.19; [[ $cur == "$to" ]] && to=10.200.0.9; ip addr add $to/24 dev eth0; ip addr del $cur/24 dev eth0; cur=$to; }
settle_stamps() { # the stamps of the last settle'"'"'s start and end
    echo "$(h_log_ms "$log" "osInterfaceBase waitting for tun ready") $(h_log_ms "$log" "osInterfaceBase wait end tun is ready")"
}
for try in 1 2 3; do
    settles=$(count "osInterfaceBase waitting for tun ready")
    ends=$(count "osInterfaceBase wait end tun is ready")
    swap
    h_wait_for 60 bash -c "(( \$(grep -cF \"osInterfaceBase waitting for tun ready\" $log) > $settles ))"
    echo -180 >/tmp/clock-step
    t0=$(now_ms)
    h_wait_for 5 routed
    ms=$(($(now_ms) - t0))
    # Not routed: the settle is still on (the fault), and so is the step.
    routed || break
    h_wait_for 10 bash -c "(( \$(grep -cF \"osInterfaceBase wait end tun is ready\" $log) > $ends ))"
    read -r began ended < <(settle_stamps)
    echo "try $try: route $ms ms after the step; the settle by the daemon'"'"'s stamps: $began -> $ended"
    ((ended < began)) && break
    h_wait_for 10 pings
done
inside=1
routed && inside=$((ended < began ? 1 : 0))
check "the step fell inside the settle of the reconnect (try $try)" test $inside -eq 1
check "clock back 3 min in the settle: route through the tunnel in $ms ms (under 5000)" test $ms -lt 5000
check "and pings pass" h_wait_for 10 pings

# ---- 2. the uplink down 30 s, then up ----
ip link set eth0 down
sleep 30
back=$(count "default route back")
ip link set eth0 up
ip route replace default via 10.200.0.1
ms=$(until_ms 60 pings)
up=$?
grep -F -e "Reconnect after" -e "default route back" "$log" | tail -4 | cut -c1-90
# What the target rests on: the wait under way (the reconnect'"'"'s back-off,
# grown while the link was down, or the log-on'"'"'s own) ends at the link'"'"'s
# return, "default route back", instead of running out. The time to the
# first ping is a figure: a busy machine stretches the routes and the
# handshake (3.7 s seen at load 20), a wait that ran on cost 8.5-12 s.
check "uplink down 30 s: the wait ends at the link'"'"'s return" test "$(count "default route back")" -gt "$back"
echo "uplink down 30 s: pings through the tunnel $ms ms after the link came back"
check "uplink down 30 s: pings pass again" test "$up" -eq 0

# ---- 3. a gateway that is reachable but refuses ----
h_wait_for 10 routed
touch "$W/stop-gateway"
h_wait_for 20 test -e "$W/gateway-stopped"
# The link bounced (its address replaced): the tunnel is rebuilt, and the
# gateway refuses it.
n3=$(count "Reconnect after 5 seconds.")
early=$(count "default route back")
swap
check "gateway refusing: the back-off reaches 5 s" h_wait_for 90 bash -c "(( \$(grep -cF \"Reconnect after 5 seconds.\" $log) > $n3 ))"
# The waits by the daemon'"'"'s own stamps: from one back-off to the next.
r1=$(h_log_ms "$log" "Reconnect after 1 seconds\.")
r3=$(h_log_ms "$log" "Reconnect after 3 seconds\.")
r5=$(h_log_ms "$log" "Reconnect after 5 seconds\.")
check "gateway refusing: the 1 s back-off waited in full ($((r3 - r1)) ms to the next)" test $((r3 - r1)) -ge 1000
check "gateway refusing: the 3 s back-off waited in full ($((r5 - r3)) ms to the next)" test $((r5 - r3)) -ge 3000
check "gateway refusing: no early end" test "$(count "default route back")" -eq "$early"
grep -F -e "Reconnect after" -e "default route back" "$log" | tail -5 | cut -c1-90

kill -TERM $pid; wait $pid
c_no_sanitizer_report
cp "$log" "$W/ostreld.log"
' >"$W/client.out" 2>&1 &
CPID=$!
# The gateway's stop, when the client side asks for it.
while kill -0 $CPID 2>/dev/null; do
    if [[ -e $W/stop-gateway && ! -e $W/gateway-stopped ]]; then
        kill -TERM "${H_PID[g_gateway]}"
        h_wait_gone "${H_PID[g_gateway]}"
        touch "$W/gateway-stopped"
    fi
    sleep 0.2
done
h_relay "$W/client.out"
[[ -n ${KEEP:-} ]] && rm -rf /tmp/laptopNetwork-keep && cp -r "$W" /tmp/laptopNetwork-keep
h_done
