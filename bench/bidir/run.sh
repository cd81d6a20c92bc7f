#!/usr/bin/env bash
# Bidirectional runs: back-to-back `iperf3 --bidir` runs through the
# daemon's gateway tunnel while the AS pushes a switch every 5 s and busy
# processes load the machine. iperf3 pairs the two streams of a run by the
# order the server accepts their connections, so a daemon that lets a later
# packet of the tunnel device overtake an earlier one can hold a run with
# one direction never moving.
#
#   c 10.200.0.9 [utun0] -- g 10.200.0.1 [test AS, test gateway, gwt0 10.8.3.1]
#                           g 192.168.50.1 -- lan 192.168.50.10 [iperf3 -s]
#
# Each run is `iperf3 --bidir -t BIDIR_SECONDS` (3) from c to the LAN host,
# ended after BIDIR_SECONDS + 20 s if it has not ended by itself. A run
# counts as moving when each direction carried 1 MB or more (from iperf3's
# JSON: the bytes the server received and the bytes the client received);
# a run that fails or is ended counts as 0 bytes both ways. A run stood
# still when a direction carried nothing in one of its seconds after the
# first (iperf3's intervals; the pairing fault's mark: both directions
# stop); a run under 1 MB that never stood still was slow, not stuck. The switch
# pushes alternate with and without a supernode (its route comes and goes),
# as in the soak.
#
# Printed: one line a run (bytes each way, moving, slow or still), then the
# count of runs under 1 MB and of runs that stood still, the smallest
# direction seen, the reconnects and the load
# average before and after. Nothing is asserted; not run by `make test`
# (BIDIR_RUNS of 100 take about 8 minutes): start it by hand (root).
#
# Usage: bench/bidir/run.sh [BUILD-DIR] [OUT-DIR]
# Environment: BIDIR_RUNS (100), BIDIR_SECONDS (3), BIDIR_LOAD (busy
# processes beside the runs, 4).
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
OUT=${2:-/var/tmp/ostrel-bidir.$$}
RUNS=${BIDIR_RUNS:-100}
SECS=${BIDIR_SECONDS:-3}
LOAD=${BIDIR_LOAD:-4}
MIN_BYTES=$((1024 * 1024))
export OSTREL_SOURCE_DIR=$root OSTREL_BINARY_DIR=$build
source "$root/tests/harness/netns.sh"
source "$root/tests/harness/gatewayLab.sh"
OSTRELD=$build/ostreld
GATEWAY=$build/tests/peer_gateway
for tool in iperf3 openssl jq timeout; do
    command -v $tool >/dev/null || { echo "bidir: $tool missing"; exit 1; }
done
mkdir -p "$OUT"
h_init
W=$H_WORK
PW=bidir-pw
lab_up c g lan
NC=$(h_ns c) NG=$(h_ns g) NL=$(h_ns lan)

GATEWAYS='[{"vip":"10.8.3.1","vnet":"10.8.3.0","vmask":"255.255.255.0","feature":4,"domain":"gw.lab","id":"gw-1","name":"gw","subnet":[{"net":"192.168.50.0","mask":"255.255.255.0"}]}]'
SN='{"id":"sn-1","name":"SN","domain":"sn-1","vip":"10.8.3.20","feature":6,"subnet":[{"net":"192.168.60.0","mask":"255.255.255.0"}]}'
DEVICE='{"devid":"dev-1","devdomain":"alice-pc","userid":"u1","ticket":"t1","vip":7,"feature":0,"nation":0,"sgeo_update":false,"gw":{"ip":"10.200.0.1","port":4500,"tuntimeout":60}}'
NETWORKS='{"networks":[{"userid":"u1","id":"net-1","name":"Lab","owner":"alice","ad":false,"ad_suffix":""}]}'
SWITCH="{\"netid\":\"net-1\",\"algo_level\":3,\"devices\":[],\"smartnodes\":[],\"gateways\":$GATEWAYS}"
SWITCH_SN="{\"netid\":\"net-1\",\"algo_level\":3,\"devices\":[],\"smartnodes\":[$SN],\"gateways\":$GATEWAYS}"
# Pushes for every run at its longest, and a minute more.
horizon=$((RUNS * (SECS + 22) + 120))
timeline=""
for ((t = 5; t <= horizon; t += 5)); do
    body=$SWITCH
    ((t / 5 % 2)) && body=$SWITCH_SN
    timeline+="${timeline:+,}{\"at\":$t,\"cmd\":6,\"body\":$body}"
done
session="{\"session\":true,\"answers\":{\"1\":{},\"2\":{},\"3\":{\"body\":$DEVICE},\"5\":{\"body\":$NETWORKS},\"6\":{\"body\":$SWITCH}},\"timeline\":[$timeline]}"
printf '{"accounts":{"alice@test":{"password":"%s"}},"connections":[%s,%s,%s,%s,%s]}' \
    "$PW" "$session" "$session" "$session" "$session" "$session" >"$W/as.json"
ip netns exec "$NG" /usr/bin/python3 "$root/tests/peers/testAs.py" --listen 10.200.0.1:8100 \
    --scenario "$W/as.json" --transcript "$OUT/as.jsonl" >"$W/as.out" 2>"$OUT/as.err" &
H_PID[as]=$!
ip netns exec "$NG" "$GATEWAY" --listen 10.200.0.1:4500 --transcript "$OUT/gw.jsonl" \
    --account "alice-pc:$PW" --tun gwt0 --tun-addr 10.8.3.1/24 2>"$OUT/gw.err" &
H_PID[gw]=$!
ip netns exec "$NL" iperf3 -s -p 5201 >/dev/null 2>&1 &
H_PID[iperf_s]=$!
h_wait_log "$W/as.out" READY || h_die "test AS not ready"
h_wait_log "$OUT/gw.jsonl" listening || h_die "test gateway not listening"

# shellcheck disable=SC2016 # expanded in the daemon's namespace
ip netns exec "$NC" unshare -m --propagation private bash -c "$(h_private_mounts) exec \"\$@\"" h_exec \
    env D="$OSTRELD" PW="$PW" bash -c '
    RC4="openssl enc -rc4 -K 4f7a19c2e85b30d6a1f4c87e2d695b03 -nosalt -provider legacy -provider default"
    mkdir -p /etc/Ostrel
    printf "%s" "{\"version\":2,\"account\":\"alice@test\",\"option\":{\"sws\":true},\"control_server\":{\"ip\":16828426,\"ipv6\":\"\",\"sock_fam\":2,\"port\":42015},\"users\":[{\"devid\":\"\",\"network\":\"\",\"account\":\"alice@test\",\"password\":\"$PW\",\"hash_pass\":false,\"last_snid\":\"\",\"dlt\":true,\"st\":true,\"dlt_only\":false,\"devname\":\"\",\"vip_feature\":4,\"algo_level\":3}]}" \
        | $RC4 -out /etc/Ostrel/ostrel.cfg
    printf "%s" "{\"log\":{\"enable\":true,\"level\":5}}" >/etc/Ostrel/tarv.opt
    exec "$D" -l 5' >"$OUT/ostreld.out" 2>&1 &
DPID=$!
H_PID[ostreld]=$DPID
dlog() { cat /proc/"$DPID"/root/var/log/Ostrel/*.log 2>/dev/null; }
established() { (($(dlog | grep -c "Tunnel established.") >= 1)); }
h_wait_for 60 established || h_die "no Tunnel established. within 60 s"
routed() { ip -n "$NC" route | grep -q "192.168.50.0/24.*utun"; }
h_wait_for 30 routed || h_die "no route to 192.168.50.0/24 through the tunnel"

# The load: busy processes started here (each killed by its pid at the end).
for ((i = 0; i < LOAD; i++)); do
    bash -c 'while :; do :; done' &
    H_PID[load_$i]=$!
done
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
printf '%-4s %14s %14s %s\n' run "bytes up" "bytes down" result | tee "$OUT/runs.txt"
under=0 still=0 smallest=-1
for ((r = 1; r <= RUNS; r++)); do
    json=$OUT/run-$r.json
    timeout -k 2 $((SECS + 20)) ip netns exec "$NC" iperf3 -c 192.168.50.10 -p 5201 --bidir -t "$SECS" \
        --connect-timeout 3000 -J >"$json" 2>&1
    up=$(jq -r '.end.sum_received.bytes // 0' "$json" 2>/dev/null || echo 0)
    down=$(jq -r '.end.sum_received_bidir_reverse.bytes // 0' "$json" 2>/dev/null || echo 0)
    up=${up%.*} down=${down%.*}
    [[ $up =~ ^[0-9]+$ ]] || up=0
    [[ $down =~ ^[0-9]+$ ]] || down=0
    # Seconds after the first in which a direction carried nothing.
    idle=$(jq -r '[.intervals[1:][] | select(.sum.bytes == 0 or .sum_bidir_reverse.bytes == 0)] | length' \
        "$json" 2>/dev/null || echo 0)
    [[ $idle =~ ^[0-9]+$ ]] || idle=0
    result=moving
    if ((up == 0 || down == 0 || idle > 0)); then
        result=STILL
        still=$((still + 1))
    fi
    if ((up < MIN_BYTES || down < MIN_BYTES)); then
        if [[ $result == moving ]]; then result="UNDER 1 MB (slow, never still)"; else result="STILL, UNDER 1 MB"; fi
        under=$((under + 1))
    elif [[ $result == moving ]]; then
        rm -f "$json"
    fi
    low=$((up < down ? up : down))
    ((smallest < 0 || low < smallest)) && smallest=$low
    printf '%-4s %14s %14s %s\n' "$r" "$up" "$down" "$result" | tee -a "$OUT/runs.txt"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
for ((i = 0; i < LOAD; i++)); do
    kill "${H_PID[load_$i]}" 2>/dev/null
done
reconnects=$(($(dlog | grep -c "Tunnel established.") - 1))
pushes=$(grep -c '"cmd": *6' "$OUT/as.jsonl" 2>/dev/null || echo 0)
echo "total: runs $RUNS, under 1 MB $under, stood still $still, smallest direction $smallest bytes, reconnects $reconnects," \
    "AS transcript lines with command 6: $pushes, busy processes $LOAD," \
    "load average before $load_before, after $load_after, daemon $(kill -0 "$DPID" 2>/dev/null && echo running || echo GONE)" |
    tee -a "$OUT/runs.txt"
dlog >"$OUT/ostreld.log"
exit 0
