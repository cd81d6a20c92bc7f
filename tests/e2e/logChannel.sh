#!/usr/bin/env bash
# The log upload channel against tests/peers/logSink.py: the device record
# first, then only the lines of the server's modules for type 2 (the logger
# back to its own settings once the sink closes), only the record for type 1,
# a sink that never reads, and the shutdown with a channel running. The
# daemon is e2e_register, which starts the channel from REG_LC as the AS push
# does in the product, and stands in for a session's tunnel (REG_TUN) so that
# the route messages of the channel are acted on.
#
# The daemon's namespace d reaches namespace a over a veth; a also holds
# 10.8.0.1 on its loopback, a sink address off the daemon's link, reached
# through its default route.
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
ENTRY=$OSTREL_BINARY_DIR/tests/e2e_register
[[ -x $ENTRY ]] || ENTRY=$(find "$OSTREL_BINARY_DIR" -name e2e_register -type f | head -n1)
[[ -x $ENTRY ]] || { echo "FAIL - e2e_register missing"; exit 1; }
PY=python3; [[ -x /usr/bin/python3 ]] && PY=/usr/bin/python3
command -v $PY >/dev/null || { echo "SKIP - python3 missing"; exit 77; }

h_init
h_netns d
h_netns a
h_veth d eth0 10.9.0.2/24 a eth0 10.9.0.1/24
ip -n "$(h_ns a)" addr add 10.8.0.1/32 dev lo
ip -n "$(h_ns d)" route add default via 10.9.0.1
SINK=$OSTREL_SOURCE_DIR/tests/peers/logSink.py
REPORT=$H_WORK/sink.json

# sink MODE SECONDS [ADDRESS]: the log server on ADDRESS:9000 (10.9.0.1 when
# not given) in namespace a.
sink()
{
    : >"$REPORT"
    : >"$H_WORK/sink.out"
    h_exec_shared a $PY "$SINK" lc-secret "${3:-10.9.0.1}" 9000 "$REPORT" "$1" "$2" >"$H_WORK/sink.out" 2>&1 &
    SINK_PID=$(h_ready_pid "$H_WORK/sink.out") && return 0
    echo "sink did not start: $(cat "$H_WORK/sink.out")"
}
sink_stop()
{
    h_stop_pid "${SINK_PID:-}"
    SINK_PID=
}

COMMON='
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/daemonCase.sh"
ask() { $PY "$CLIENT" $S "$1" >/dev/null || fail "no reply to $1"; }
# report_has KEY SECONDS: the sink has written a record with KEY.
report_has() { local i; for ((i = 0; i < $2 * 10; i++)); do grep -q "\"$1\"" "$REPORT" && return 0; sleep 0.1; done; return 1; }
'

# scenario WHAT REG_LC BODY [NAME=VALUE...]: BODY runs in the daemon's
# namespaces, the extra variables in its environment.
scenario()
{
    local what=$1 env=$2 body=$3
    shift 3
    h_check_in d "$what" "$COMMON $body" PY="$PY" "REG_LC=$env" "REPORT=$REPORT" "WORK=$H_WORK" "$@" \
        D="$ENTRY" CLIENT="$OSTREL_SOURCE_DIR/tests/peers/tubeClient.py"
}

# check_report KIND: the sink's messages as the scenario expects them. KIND
# type1 (the record only), or for type 2 the module mask's reach: ui (only
# UI lines) or all (every module but the channel's own).
check_report()
{
    $PY - "$REPORT" "$1" "/etc/netns/$(h_ns d)/machine-id" "$H_WORK/cmd1.t" <<'PY'
import json, re, sys
msgs = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
kind = sys.argv[2]
accepts = [m for m in msgs if "accepted" in m]
assert len(accepts) == 1, "%d connections" % len(accepts)
lines = [m for m in msgs if "text" in m]
texts = [m["text"] for m in lines]
assert texts, "no message"
assert all(m["ok"] for m in lines), "a header was wrong"
first = texts[0]
assert first.endswith("\n"), repr(first)
info = json.loads(first)["product_info"]
assert set(info) == {"name", "partnerId", "appId", "deviceCode", "deviceSn", "deviceId"}, info
assert info["partnerId"] == "K7QW2MTR9PZL4XV8NB3D" and info["appId"] == "R4TJ8WQ2LMX6ZP9KD3VA", info
assert info["deviceCode"] == 196673, info
mid = open(sys.argv[3]).read().strip()
assert info["deviceSn"] == "-".join([mid[0:8], mid[8:12], mid[12:16], mid[16:20], mid[20:]]).upper(), info
rest = texts[1:]
if kind == "type1":
    assert rest == [], rest[:3]
    sys.exit(0)
# The record is followed by log lines at once: no system report.
line = re.compile(r"^[A-Z]/.*?\): \((\w+)\) ")
assert rest and line.match(rest[0]), "after the record: %r" % rest[:1]
bad = [t for t in rest if not line.match(t)]
assert not bad, bad[:3]
modules = {line.match(t).group(1) for t in rest}
assert "LC" not in modules, [t for t in rest if "(LC)" in t][:3]
if kind == "ui":
    assert modules == {"UI"}, modules
else:
    assert len(modules) >= 3 and "UI" in modules, modules
sent = float(open(sys.argv[4]).read())
got = [m["t"] for m in lines[1:] if "receive UI message" in m["text"] and '"cmd":1' in m["text"] and m["t"] >= sent]
assert got, "the request of command 1 did not reach the sink"
# A line queued while the send loop reads the socket (10 polls of 100 ms)
# waits for that read: 1 s, and a second to spare.
assert got[0] - sent < 2.0, "command 1 reached the sink %.2f s after it was sent" % (got[0] - sent)
assert not any("secretpw" in t for t in rest), "a password reached the sink"
PY
}

# Type 2, one row a module mask and a sink address: "local" is on the
# daemon's link (reached directly, no route of its own), "routed" is off it
# (a host route to it while the channel runs, gone after).
# The AS host is set, beforehand, to a text a shell would run; two starts
# come at once and a third while the lines stream: one connection only.
# A log-on ends the stand-in tunnel, so the request carrying a password
# comes only in the row whose routes are checked before it.
TYPE2='
    on_route() { ip -4 route show table all | grep -q "^$ADDR "; }
    start_daemon
    $PY "$CLIENT" $S "{\"cmd\":4,\"as_host\":\"127.0.0.1;touch /tmp/pwned\"}" >/dev/null || fail "no reply to as_host"
    echo 2 >/tmp/lc.go
    report_has accepted 30 || fail "the sink saw no connection"
    # The channel runs once a request'"'"'s line reaches the sink.
    carried() { ask "{\"cmd\":1}"; grep -q "receive UI message" "$REPORT"; }
    h_wait_for 30 carried || fail "the channel carries no line"
    (( $(grep -c "LogChannel worker started\." "$(logfile)") == 2 )) || fail "second start not logged as running"
    (( $(grep -c "create LogChannel worker thread\." "$(logfile)") == 1 )) || fail "a second worker was created"
    if [[ $WHERE == routed ]]; then
        h_wait_for 30 on_route
        on_route || fail "no host route to the sink while connected: $(ip route show table all)"
    else
        sleep 1
        ! on_route || fail "a route to a sink on the own link: $(ip route show table all)"
    fi
    date +%s.%N >"$WORK/cmd1.t"
    ask "{\"cmd\":1}"
    [[ $WHERE == local ]] && $PY "$CLIENT" $S "{\"cmd\":4,\"account\":\"u\",\"password\":\"secretpw\"}" 0.5 >/dev/null
    n1=$(wc -l <"$(logfile)")
    sleep 1
    n2=$(wc -l <"$(logfile)")
    (( n2 == n1 )) || fail "log file grew from $n1 to $n2 lines while the channel ran"
    echo 1 >/tmp/lc.go
    touch "$WORK/sink.close"
    report_has ended 30 || fail "the sink did not end"
    # The sink has closed and no line comes: the worker still finds the
    # connection gone and switches the logger back.
    for ((i = 0; i < 30; i++)); do grep -q "log channel worker end" "$(logfile)" && break; sleep 0.1; done
    grep -q "log channel worker end" "$(logfile)" || fail "the channel outlived its sink by 3 s"
    n=$(h_lines "$(logfile)" "^V/.*receive UI message")
    ask "{\"cmd\":1}"
    h_wait_log "$(logfile)" "^V/.*receive UI message" $((n + 1)) || fail "no level-7 lines after the channel"
    for ((i = 0; i < 30; i++)); do on_route || break; sleep 0.1; done
    ! on_route || fail "the route to the sink outlived the channel: $(ip route show table all)"
    [[ ! -e /tmp/pwned ]] || fail "the AS host reached a shell"
    stop_daemon
'
TYPE2_ROWS=(
    "01 00|10.9.0.1|local|ui"
    "ff ff ff ff|10.8.0.1|routed|all"
)
for row in "${TYPE2_ROWS[@]}"; do
    IFS='|' read -r index addr where kind <<<"$row"
    rm -f "$H_WORK/sink.close"
    sink read "$H_WORK/sink.close" "$addr"
    scenario "type 2, log_index $index, sink $where: the device record, then only the server's lines" \
        "lc-secret;2;7;$index;$addr;9000" "$TYPE2" REG_LC_GO=/tmp/lc.go REG_TUN=10.77.0.2 ADDR=$addr WHERE=$where
    sink_stop
    h_check "type 2, log_index $index: the sink saw the record, then log lines of $kind" check_report "$kind"
done

sink read 6
scenario "type 1: the device record only, the log file keeps growing" "lc-secret;1;7;01 00;10.9.0.1;9000" '
    start_daemon
    sleep 2
    n1=$(wc -l <"$(logfile)")
    ask "{\"cmd\":1}"
    grown() { (( $(wc -l <"$(logfile)") > n1 )); }
    h_wait_for 30 grown || fail "log file did not grow"
    stop_daemon
'
sink_stop
h_check "type 1: only the device record" check_report type1

sink stall 40
scenario "a sink that never reads: memory stays bounded, SIGTERM ends the daemon within 12 s" \
    "lc-secret;2;7;ff ff ff ff;10.9.0.1;9000" '
    start_daemon
    sleep 2
    before=$(awk "/VmRSS/ {print \$2}" /proc/$pid/status)
    $PY - "$CLIENT" $S <<PYEOF || fail "requests"
import importlib.util, sys
spec = importlib.util.spec_from_file_location("t", sys.argv[1]); t = importlib.util.module_from_spec(spec)
spec.loader.exec_module(t)
c = t.Client(sys.argv[2])
for i in range(20000):
    if c.request({"cmd": 1}) is None:
        sys.exit(1)
PYEOF
    after=$(awk "/VmRSS/ {print \$2}" /proc/$pid/status)
    (( after - before < 5120 )) || fail "VmRSS grew from $before to $after kB"
    stop_daemon
    [[ $(tail -n1 "$(logfile)") == *"service stopped."* ]] || fail "last line: $(tail -n1 "$(logfile)")"
'
sink_stop

h_done
