#!/usr/bin/env bash
# A peer link between two daemons that each run within the bounds of the
# installed service unit (tests/harness/unitSandbox.sh: its bounding set, no
# new privileges, its umask, a read-only file system but its writable paths),
# in the peer-link lab (tests/harness/natLab.sh) with c1 and c2 behind cone
# NATs: both log on; each daemon has the unit's bounding set and no new
# privileges; pings from c1 to c2's vip make the link, which both daemons log
# in both directions at the other's WAN address, the tunnel's data then going
# directly between 198.18.0.11 and 198.18.0.12; 20 pings over the link pass
# the gateway by; both daemons stop with status 0.
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/natLab.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/unitSandbox.sh"
h_need setpriv openssl tcpdump nft nsenter python3:cryptography

h_init
W=$H_WORK
ROOT=$W/root
h_stage_install "$ROOT" /usr || exit 1
sandbox_read_unit "$ROOT/usr/lib/systemd/system/ostreld.service"
echo "     bounding set $BOUNDING; writable:$RW_PATHS; umask $UMASK"
export BOUNDING RW_PATHS UMASK
# The lab starts NL_OSTRELD with its arguments: the installed daemon, bounded.
printf '#!/bin/bash\nexec bash %q %q "$@"\n' "$OSTREL_SOURCE_DIR/tests/harness/unitSandbox.sh" \
    "$ROOT/usr/sbin/ostreld" >"$W/ostreld-bounded"
chmod 755 "$W/ostreld-bounded"
# shellcheck disable=SC2034 # read by natLab.sh's nl_start
NL_OSTRELD=$W/ostreld-bounded

nl_up cone cone
for n in 1 2; do
    for dm in $DIR_MODES; do nl_exec $n chmod "${dm#*:}" "${dm%%:*}"; done
done
nl_start_both
for n in 1 2; do
    pid=${NL_DPID[$n]}
    h_check "c$n: the installed daemon, bounding set 0000000000003400 (net_admin, net_raw, net_bind_service), no new privileges" \
        test "$(readlink /proc/"$pid"/exe)|$(awk '/^CapBnd:/ { print $2 }' /proc/"$pid"/status)|$(awk '/^NoNewPrivs:/ { print $2 }' /proc/"$pid"/status)" \
        = "$ROOT/usr/sbin/ostreld|0000000000003400|1"
    # Its file system: a write to /etc refused (read-only even for root with
    # every capability), one to its profile folder allowed.
    h_check "c$n: in the daemon's file system /etc is read-only, /etc/Ostrel writable" \
        nsenter -t "$pid" -m bash -c '! touch /etc/ostrel-probe 2>/dev/null && touch /etc/Ostrel/.probe && rm /etc/Ostrel/.probe'
done

nl_capture_start cap
# Up to 30 s of pings, 0.2 s apart; the link forms meanwhile.
nl_exec 1 ping -n -c 150 -i 0.2 -W 2 10.8.3.18 >"$W/ping.txt" 2>&1 &
ping=$!
for n in 1 2; do
    h_check "c$n: TX DLK link created" nl_logged "$n" "TX DLK link created" 1 40
    h_check "c$n: RX DLK link created" nl_logged "$n" "RX DLK link created" 1 10
done
kill "$ping" 2>/dev/null
wait "$ping"

# The address of the last link line for VIP in direction DIR of client N.
link_at() { sed -n "s/.*$1 DLK link created for $2 at \([0-9.]*\):.*/\1/p" "$(nl_log "$3")" | tail -1; }
for dir in RX TX; do
    at=$(link_at $dir 10.8.3.18 1)
    h_check "c1: $dir link to 10.8.3.18 at c2's WAN address 198.18.0.12 ($at)" test "$at" = 198.18.0.12
    at=$(link_at $dir 10.8.3.17 2)
    h_check "c2: $dir link to 10.8.3.17 at c1's WAN address 198.18.0.11 ($at)" test "$at" = 198.18.0.11
done

r0=$(nl_relayed_both 10.8.3.17 10.8.3.18)
h_check "20 pings to c2's vip over the link" nl_exec 1 ping -q -n -c 20 -i 0.1 -W 2 10.8.3.18
r1=$(nl_relayed_both 10.8.3.17 10.8.3.18)
h_check "none of them through the gateway ($r0 -> $r1 frames)" test "$r0" -eq "$r1"
nl_capture_stop cap
for pair in 198.18.0.11:198.18.0.12 198.18.0.12:198.18.0.11; do
    from=${pair%:*} to=${pair#*:}
    count=$(awk -v s="$from:" -v d="$to:" '$NF == "data" && index($2, s) == 1 && index($4, d) == 1' "$W/cap.txt" | wc -l)
    h_check "data datagrams directly from $from to $to ($count)" test "$count" -gt 0
done

for n in 1 2; do
    h_check "c$n's daemon is still running" nl_alive "$n"
done
for n in 1 2; do
    h_check "c$n's daemon stops with status 0" nl_stop "$n"
    h_check "c$n: service stopped. in the log" grep -q "service stopped." "$(nl_log "$n")"
done
h_done
