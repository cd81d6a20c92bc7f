#!/usr/bin/env bash
# Large-network benchmark: the test AS pushes a network of N devices and the
# test gateway with M subnets to ostreld at log-on (a pushed switch), then
# 100 device online pushes a second for PUSH_SECONDS, in test namespaces
# made and removed here:
#
#   c 10.200.0.9 -- g 10.200.0.1 [test AS :8100, test gateway :4500]
#
# Printed for each row (bench/largeNetwork/measure.py): push to applied (the
# AS's switch push to the moment every subnet is a route of the daemon's own
# origin and every device a peer of the peer-link controller, by its log
# line at level 5), the daemon's CPU time and RSS at that moment, peers
# registered and routes installed, command 6's reply time, and while the
# pushes come and a whole-list reader answers the device events (every page
# of the list, once a second at most): command 1's p99 (a request every
# 20 ms), the reader's whole-list reads and the daemon's CPU share. Then the per-item figures
# (time, CPU and memory a device or route) so that growth reads at a
# glance. Nothing is asserted.
#
# Usage (root): bench/largeNetwork/run.sh [BUILD-DIR]   (run by `make bench`)
# Then the switch rows (bench/largeNetwork/switch.py): a network of N devices
# and M subnets, a switch to one sharing half its devices and every subnet,
# and back: peer links made and removed, routes added and deleted, how often
# and how long a route both networks hold was absent, CPU seconds and RSS.
#
# Environment: BENCH_ROWS ("DEVICES:ROUTES ...", default below),
# BENCH_SWITCH_ROWS ("DEVICES:ROUTES ...", "10000:2000"),
# BENCH_PUSH_SECONDS (5), BENCH_KEEP (a directory the work files go to at
# the end, each row's daemon log among them).
set -u
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
export OSTREL_SOURCE_DIR=$ROOT OSTREL_BINARY_DIR=$BUILD
echo "== large network (bench/largeNetwork/run.sh)"
if [[ $(id -u) -ne 0 ]]; then
    echo "not available: needs root (test namespaces)"
    exit 0
fi
OSTRELD=$BUILD/ostreld
GATEWAY=$BUILD/tests/peer_gateway
[[ -x $OSTRELD && -x $GATEWAY ]] || { echo "not available: $OSTRELD or $GATEWAY missing"; exit 0; }
/usr/bin/python3 -c 'import cryptography' 2>/dev/null || { echo "not available: python3-cryptography missing"; exit 0; }
ROWS=${BENCH_ROWS:-"100:100 1000:1000 10000:5000 10000:10000 50000:10000"}
PUSH_SECONDS=${BENCH_PUSH_SECONDS:-5}
SWITCH_ROWS=${BENCH_SWITCH_ROWS:-"10000:2000"}
source "$ROOT/tests/harness/netns.sh"
source "$ROOT/tests/harness/gatewayLab.sh"

# The test AS (its scenario in $W/as.json) and the test gateway in g, until
# both are listening; aspid and gwpid for the row's end.
start_peers()
{
    : >"$W/as.jsonl"
    ip netns exec "$(h_ns g)" /usr/bin/python3 "$ROOT/tests/peers/testAs.py" --listen 10.200.0.1:8100 \
        --scenario "$W/as.json" --transcript "$W/as.jsonl" >"$W/as.out" 2>"$W/as.err" &
    aspid=$!
    ip netns exec "$(h_ns g)" "$GATEWAY" --listen 10.200.0.1:4500 --transcript "$W/gw.jsonl" \
        --account "alice-pc:$PW" --tun gwt0 --tun-addr 10.8.3.1/24 2>"$W/gw.err" &
    gwpid=$!
    for _ in $(seq 300); do grep -q READY "$W/as.out" 2>/dev/null && grep -q listening "$W/gw.jsonl" 2>/dev/null && break; sleep 0.1; done
}

h_init
W=$H_WORK
PW=bench-pw
# The client's profile (alice at the test AS, log level 5), copied into its
# private /etc/Ostrel by each row.
RC4="openssl enc -rc4 -K 4f7a19c2e85b30d6a1f4c87e2d695b03 -nosalt -provider legacy -provider default"
printf "%s" "{\"version\":2,\"account\":\"alice@test\",\"option\":{\"sws\":true},\"control_server\":{\"ip\":16828426,\"ipv6\":\"\",\"sock_fam\":2,\"port\":42015},\"users\":[{\"devid\":\"\",\"network\":\"net-1\",\"account\":\"alice@test\",\"password\":\"$PW\",\"hash_pass\":false,\"last_snid\":\"\",\"dlt\":true,\"st\":true,\"dlt_only\":false,\"devname\":\"\",\"vip_feature\":4,\"algo_level\":3}]}" \
    | $RC4 -out "$W/ostrel.cfg"
printf "%s" "{\"log\":{\"enable\":true,\"level\":5}}" >"$W/tarv.opt"
h_netns c
h_netns g
lab_link c g
: >"$W/rows.jsonl"
for row in $ROWS; do
    devices=${row%%:*} routes=${row##*:}
    # The pushes begin once the switch is likely applied (10 s and 2.5 ms a
    # device after the log-on, later than applied took on a busy machine);
    # the measurement waits for the first of them.
    /usr/bin/python3 "$ROOT/tests/peers/asLargeNetwork.py" "$PW" "$devices" "$routes" \
        $((10 + devices / 400)) 100 "$PUSH_SECONDS" >"$W/as.json"
    start_peers
    h_exec c env D="$OSTRELD" PW="$PW" W="$W" N="$devices" M="$routes" S="$PUSH_SECONDS" \
        OSTREL_SOURCE_DIR="$ROOT" bash -c '
        mkdir -p /etc/Ostrel && cp "$W/ostrel.cfg" "$W/tarv.opt" /etc/Ostrel/
        /usr/bin/python3 "$OSTREL_SOURCE_DIR/bench/largeNetwork/measure.py" "$D" "$W/as.jsonl" "$N" "$M" "$S"
    ' >>"$W/rows.jsonl" 2>"$W/measure.err"
    kill -TERM "$gwpid" "$aspid" 2>/dev/null
    wait "$gwpid" "$aspid" 2>/dev/null
done
# The switch row: the log-on's network, then a switch to one that shares half
# its devices and every subnet, and back (switch.py).
: >"$W/switch.jsonl"
for row in $SWITCH_ROWS; do
    devices=${row%%:*} routes=${row##*:}
    SWITCH_AT=$((60 + devices / 100)) SWITCH_GAP=60 /usr/bin/python3 "$ROOT/tests/peers/asLargeNetwork.py" \
        "$PW" "$devices" "$routes" >"$W/as.json"
    start_peers
    h_exec c env D="$OSTRELD" PW="$PW" W="$W" N="$devices" M="$routes" OSTREL_SOURCE_DIR="$ROOT" bash -c '
        mkdir -p /etc/Ostrel && cp "$W/ostrel.cfg" "$W/tarv.opt" /etc/Ostrel/
        /usr/bin/python3 "$OSTREL_SOURCE_DIR/bench/largeNetwork/switch.py" "$D" "$W/as.jsonl" "$N" "$M"
    ' >>"$W/switch.jsonl" 2>>"$W/measure.err"
    kill -TERM "$gwpid" "$aspid" 2>/dev/null
    wait "$gwpid" "$aspid" 2>/dev/null
done
/usr/bin/python3 - "$W/switch.jsonl" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.startswith("{")]
if rows:
    print("switch between two networks that share half their devices and every subnet (and back):")
    print("%8s %7s %7s %9s %9s %9s %9s %9s %9s %8s %9s" % ("devices", "routes", "switch", "links", "links",
          "routes", "routes", "kept rt", "absence", "cpu", "rss"))
    print("%8s %7s %7s %9s %9s %9s %9s %9s %9s %8s %9s" % ("", "", "", "made", "removed", "added", "deleted",
          "absent", "max ms", "s", "MiB"))
for r in rows:
    if r.get("error"):
        print("  %d devices: %s" % (r["devices"], r["error"]))
    for k, s in enumerate(r.get("switches", []), 1):
        print("%8d %7d %7d %9d %9d %9d %9d %9d %9s %8.2f %9.1f" % (
            r["devices"], r["routes_asked"], k, s["links_made"], s["links_removed"], s["routes_added"],
            s["routes_deleted"], s["kept_route_absences"], "-" if s["absence_max_ms"] is None else s["absence_max_ms"],
            s["cpu_s"], s["rss_kb"] / 1024.0))
    if r.get("rss_kb_before"):
        print("  %d devices: RSS before the switches %.1f MiB; what changes a switch: %d links made and %d removed,"
              " 0 routes; the route monitor saw %s of %d subnet routes go at the daemon's stop (its positive"
              " control)" % (r["devices"], r["rss_kb_before"] / 1024.0, r["devices"] // 2, r["devices"] // 2,
                             r.get("monitor_saw_deleted_at_stop"), r["routes_asked"]))
PY
/usr/bin/python3 - "$W/rows.jsonl" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.startswith("{")]
def f(v, fmt="%s"):
    return "-" if v is None else fmt % v
print("%8s %7s %8s %8s %9s %8s %9s %8s %10s %7s %6s %8s" % (
    "devices", "routes", "peers", "routes", "applied", "cpu", "rss", "cmd6", "cmd1 p99", "pushes", "reads",
    "cpu/s"))
print("%8s %7s %8s %8s %9s %8s %9s %8s %10s %7s %6s %8s" % (
    "asked", "asked", "regist.", "install.", "s", "s", "MiB", "ms", "ms", "", "app", "pushing"))
for r in rows:
    print("%8d %7d %8s %8s %9s %8s %9s %8s %10s %7s %6s %8s" % (
        r["devices"], r["routes_asked"], f(r.get("peers_registered")), f(r.get("routes_installed")),
        f(r.get("push_to_applied_s"), "%.2f"), f(r.get("cpu_s"), "%.2f"),
        f(r.get("rss_kb") and r["rss_kb"] / 1024.0, "%.1f"), f(r.get("cmd6_ms"), "%.1f"),
        f(r.get("cmd1_p99_ms"), "%.1f"), f(r.get("pushes_during")), f(r.get("app_reads")),
        f(r.get("cpu_during_pushes"), "%.3f")))
print("per item (a device plus a route counted as one item each):")
for r in rows:
    items = r["devices"] + r["routes_asked"]
    a, c, m, s6 = r.get("push_to_applied_s"), r.get("cpu_s"), r.get("rss_kb"), r.get("cmd6_ms")
    print("  %6d devices %6d routes: applied %s ms/item, cpu %s ms/item, rss %s KiB/item, cmd 6 %s ms/1000 devices" % (
        r["devices"], r["routes_asked"], f(a and a * 1000.0 / items, "%.3f"), f(c and c * 1000.0 / items, "%.3f"),
        f(m and m / float(items), "%.2f"), f(s6 and r["devices"] and s6 * 1000.0 / r["devices"], "%.2f")))
for r in rows:
    if r.get("error") or r.get("daemon_exit") is not None:
        print("  %d devices %d routes: %s%s" % (r["devices"], r["routes_asked"], r.get("error", ""),
              "" if r.get("daemon_exit") is None else " (the daemon had ended, status %s)" % r["daemon_exit"]))
PY
[[ -s $W/measure.err ]] && { echo "measure errors:"; head -n 20 "$W/measure.err"; }
# The application's back end at 10,000 devices while a device changes.
"$ROOT/bench/largeNetwork/appDevices.sh" "$BUILD"
[[ -n ${BENCH_KEEP:-} ]] && cp -r "$W" "$BENCH_KEEP"
h_done >/dev/null
