#!/usr/bin/env bash
# The log upload channel against tests/peers/logSink.py: the device record
# first, then only the lines of the server's modules for type 2 (the logger
# back to its own settings once the sink closes), only the record for type 1,
# a sink that never reads, and the shutdown with a channel running. The
# daemon is e2e_register, which starts the channel from REG_LC as the AS push
# does in the product.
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
SINK=$OSTREL_SOURCE_DIR/tests/peers/logSink.py
REPORT=$H_WORK/sink.json

# sink MODE SECONDS: the log server on 10.9.0.1:9000 in namespace a.
sink()
{
    : >"$REPORT"
    : >"$H_WORK/sink.out"
    h_exec_shared a $PY "$SINK" lc-secret 10.9.0.1 9000 "$REPORT" "$1" "$2" >"$H_WORK/sink.out" 2>&1 &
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
S=/kqz/GC70UX55-55E1-0T7C-1ZHZ-7G144QRPOJ65.wgvl
fail() { echo "$*"; [[ -f $(logfile) ]] && tail -n 15 "$(logfile)"; exit 1; }
logfile() { echo "/var/log/Ostrel/ostrel-$(date +%Y)-$(date +%-m).log"; }
gone_within() { local i; for ((i = 0; i < $2 * 10; i++)); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done; return 1; }
start_daemon() {
    rm -f /tmp/ostrel.pid
    "$D" -d -l 7 >/tmp/start.out 2>&1 || fail "entry -d exited $?: $(cat /tmp/start.out)"
    local i; for ((i = 0; i < 50; i++)); do [[ -s /tmp/ostrel.pid ]] && break; sleep 0.1; done
    pid=$(cat /tmp/ostrel.pid 2>/dev/null) || fail "no PID file"
    for ((i = 0; i < 50; i++)); do [[ -S $S ]] && return 0; sleep 0.1; done
    fail "no control socket 5 s after the start"
}
stop_daemon() { kill -TERM $pid; gone_within $pid 12 || fail "did not stop"; }
ask() { $PY "$CLIENT" $S "$1" >/dev/null || fail "no reply to $1"; }
'

scenario()
{
    local what=$1 env=$2 body=$3 out rc
    out=$(h_exec d env PY=$PY "REG_LC=$env" bash -c "D=\"\$1\"; CLIENT=\"\$2\"; $COMMON $body" scenario "$ENTRY" \
        "$OSTREL_SOURCE_DIR/tests/peers/tubeClient.py" 2>&1)
    rc=$?
    if [[ $rc -eq 0 ]]; then h_ok "$what"; else h_fail "$what"; echo "$out" | sed 's/^/    /'; fi
}

# check_report KIND: the sink's messages as the scenario expects them.
check_report()
{
    $PY - "$REPORT" "$1" "/etc/netns/$(h_ns d)/machine-id" <<'PY'
import json, sys
msgs = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
texts = [m["text"] for m in msgs if "text" in m]
assert texts, "no message"
assert all(m["ok"] for m in msgs if "text" in m), "a header was wrong"
first = texts[0]
assert first.endswith("\n"), repr(first)
info = json.loads(first)["product_info"]
assert set(info) == {"name", "partnerId", "appId", "deviceCode", "deviceSn", "deviceId"}, info
assert info["partnerId"] == "K7QW2MTR9PZL4XV8NB3D" and info["appId"] == "R4TJ8WQ2LMX6ZP9KD3VA", info
assert info["deviceCode"] == 196673, info
mid = open(sys.argv[3]).read().strip()
assert info["deviceSn"] == "-".join([mid[0:8], mid[8:12], mid[12:16], mid[16:20], mid[20:]]).upper(), info
rest = texts[1:]
if sys.argv[2] == "type1":
    assert rest == [], rest[:3]
else:
    assert rest, "no log line after the record"
    bad = [t for t in rest if "(UI)" not in t]
    assert not bad, bad[:3]
    assert any("receive UI message" in t and '"cmd":1' in t for t in rest), rest[:5]
    assert not any("secretpw" in t for t in rest), "a password reached the sink"
PY
}

sink read 6
scenario "type 2: device record, then only UI lines; the log file quiet meanwhile, level 7 again after" \
    "lc-secret;2;7;01 00;10.9.0.1;9000" '
    start_daemon
    sleep 2
    ask "{\"cmd\":1}"
    $PY "$CLIENT" $S "{\"cmd\":4,\"account\":\"u\",\"password\":\"secretpw\"}" 0.5 >/dev/null
    n1=$(wc -l <"$(logfile)")
    sleep 1
    n2=$(wc -l <"$(logfile)")
    (( n2 == n1 )) || fail "log file grew from $n1 to $n2 lines while the channel ran"
    sleep 5
    # The sink has closed; the next line wakes the worker, which finds the
    # connection gone and switches the logger back.
    ask "{\"cmd\":1}"
    sleep 0.5
    ask "{\"cmd\":1}"
    sleep 0.3
    grep -q "^V/.*receive UI message" <(tail -n 30 "$(logfile)") || fail "no level-7 lines after the channel"
    stop_daemon
'
sink_stop
h_check "type 2: the sink saw the record and only UI lines, the request of command 1 among them" check_report type2

sink read 6
scenario "type 1: the device record only, the log file keeps growing" "lc-secret;1;7;01 00;10.9.0.1;9000" '
    start_daemon
    sleep 2
    n1=$(wc -l <"$(logfile)")
    ask "{\"cmd\":1}"
    sleep 0.3
    n2=$(wc -l <"$(logfile)")
    (( n2 > n1 )) || fail "log file did not grow"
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
