#!/usr/bin/env bash
# Device registration against tests/peers/registerPeer.py on TCP 8400 of the
# AS host: a successful registration seen by control-socket clients and the
# peer's own checks of the request, one case per failing peer behaviour, and
# the auto-registration loop of a test entry. The daemon is e2e_register (the
# real main loop and components; REG_* in its environment).
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
ENTRY=$OSTREL_BINARY_DIR/tests/e2e_register
[[ -x $ENTRY ]] || ENTRY=$(find "$OSTREL_BINARY_DIR" -name e2e_register -type f | head -n1)
[[ -x $ENTRY ]] || { echo "FAIL - e2e_register missing"; exit 1; }
PY=python3; [[ -x /usr/bin/python3 ]] && PY=/usr/bin/python3
command -v $PY >/dev/null || { echo "SKIP - python3 missing"; exit 77; }
$PY -c 'import google.protobuf' 2>/dev/null || { echo "SKIP - python3-protobuf missing"; exit 77; }

h_init
h_netns d
h_netns a
h_veth d eth0 10.9.0.2/24 a eth0 10.9.0.1/24
ip -n "$(h_ns d)" addr add fd00:9::2/64 dev eth0 nodad
ip -n "$(h_ns a)" addr add fd00:9::1/64 dev eth0 nodad
PEER=$OSTREL_SOURCE_DIR/tests/peers/registerPeer.py
REPORT=$H_WORK/peer.json

# peer MODE [ADDRESS]: the service in namespace a, ready when this returns.
peer()
{
    local addr=${2:-10.9.0.1}
    : >"$REPORT"
    # Emptied here, not by the redirection below: that one happens in the
    # background job, maybe after h_ready_pid has read the last peer's pid.
    : >"$H_WORK/peer.out"
    h_exec_shared a $PY "$PEER" "$1" "$addr" "$REPORT" >"$H_WORK/peer.out" 2>&1 &
    PEER_PID=$(h_ready_pid "$H_WORK/peer.out") && return 0
    echo "peer did not start: $(cat "$H_WORK/peer.out")"
}
# The peer's own pid (it reports it), so only that process is signalled.
peer_stop()
{
    h_stop_pid "${PEER_PID:-}"
    PEER_PID=
}

COMMON='
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/daemonCase.sh"
reg() { $PY "$DRV" "$CLIENT" "$S" "$@" || fail "registration check"; }
'

# scenario WHAT ENV BODY: BODY in the daemon namespace with ENV exported.
scenario()
{
    # shellcheck disable=SC2086 # ENV: NAME=VALUE words
    h_check_in d "$1" "$COMMON $3" PY="$PY" $2 D="$ENTRY" DRV="$OSTREL_SOURCE_DIR/tests/e2e/register.py" \
        CLIENT="$OSTREL_SOURCE_DIR/tests/peers/tubeClient.py"
}

# The request as the peer saw it, checked against the product's schema with protoc.
check_request()
{
    $PY - "$REPORT" "$OSTREL_SOURCE_DIR/common/proto" "/etc/netns/$(h_ns d)/machine-id" <<'PY'
import json, subprocess, sys
seen = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
assert len(seen) == 1, seen
s = seen[0]
for k, v in [("version", 2), ("command", 1), ("crc_ok", True), ("op", 1), ("deviceClass", 1090519808),
             ("random_len", 32), ("signature_ok", True), ("partnerid", "K7QW2MTR9PZL4XV8NB3D"),
             ("appid", "R4TJ8WQ2LMX6ZP9KD3VA")]:
    assert s[k] == v, (k, s[k])
mid = open(sys.argv[3]).read().strip()
uuid = "-".join([mid[0:8], mid[8:12], mid[12:16], mid[16:20], mid[20:32]]).upper()
assert s["sn"] == uuid, (s["sn"], uuid)
dec = subprocess.run(["protoc", "-I", sys.argv[2], "--decode=tarv.dautoreg.DARegMessage", "daregmessage.proto"],
                     input=bytes.fromhex(s["body_hex"]), capture_output=True, check=True).stdout.decode()
assert "deviceClass: 1090519808" in dec and 'sn: "%s"' % uuid in dec and "op: DAREG_OP_AUTH" in dec, dec
PY
}

peer ok
scenario "registration: 23, state events, event 6 result 0, account stored; a second 25 gives 24" \
    "REG_AS_HOST=10.9.0.1" '
    start_daemon
    reg 0
    stop_daemon
'
h_check "the peer's checks of the request (version, command, CRC, signature, class, sn, protoc)" \
    check_request
peer_stop

# mode expected-result [min max]
while read -r mode result range; do
    peer "$mode"
    scenario "peer $mode: event 6 result $result (on failure state 6, nothing stored)" "REG_AS_HOST=10.9.0.1" "
        start_daemon
        reg $result $range
        stop_daemon
    "
    peer_stop
done <<'CASES'
status101 27
status102 28
status100 29
status7 29
empty_devid 27
empty_body 27
cmd1 6
bad_crc 6
version3 6
silent 6 4 6.5
split 0
CASES

peer huge
scenario "an announced 16 MiB reply: result 6, memory not taken" "REG_AS_HOST=10.9.0.1" '
    start_daemon
    before=$(awk "/VmRSS/ {print \$2}" /proc/$pid/status)
    reg 6
    after=$(awk "/VmRSS/ {print \$2}" /proc/$pid/status)
    (( after - before < 2048 )) || fail "VmRSS grew from $before to $after kB"
    stop_daemon
'
peer_stop

scenario "peer absent: result 26" "REG_AS_HOST=10.9.0.1" '
    start_daemon
    reg 26
    stop_daemon
'
# A name server that answers at once (no upstream), so the 5 s are the pause.
scenario "unresolvable AS host: result 26 after about 5 s" "REG_AS_HOST=nohost.invalid" '
    dnsmasq --no-resolv --no-hosts --conf-file=/dev/null --listen-address=127.0.0.1 --bind-interfaces --pid-file=/tmp/dm.pid \
        || fail "dnsmasq did not start"
    start_daemon
    reg 26 4 8
    stop_daemon
    kill "$(cat /tmp/dm.pid)"
'

peer ok fd00:9::1
scenario "an AS host on an IPv6 address registers" "REG_AS_HOST=fd00:9::1" '
    start_daemon
    reg 0
    stop_daemon
'
peer_stop

# The retries are timed by the daemon's own stamps: three failures, two 2 s
# pauses apart (with a second and a half to spare). The stop is looked for as
# no further try after the signal (one may be under way when it comes).
scenario "auto_register, peer absent: a retry every 2 s, no socket; SIGTERM in a pause ends it, no retry after" \
    "REG_AS_HOST=10.9.0.1 REG_AUTO=1" '
    source "$OSTREL_SOURCE_DIR/tests/harness/wait.sh"
    rm -f /run/ostrel/ostrel.pid
    "$D" -l 7 >/tmp/fg.out 2>&1 & pid=$!
    refused="can not connect remote device authorization service 10.9.0.1"
    h_wait_log "$(logfile)" "$refused" 3 || fail "fewer than 3 connect failures"
    [[ -S $S ]] && fail "control socket exists before registration"
    ms=$(h_log_stamps "$(logfile)" "$refused" | awk "NR == 1 { a = \$1 } NR == 3 { print \$1 - a }")
    (( ms >= 3800 && ms <= 5500 )) || fail "first to third connect failure: $ms ms"
    kill -TERM $pid
    n=$(grep -c -- "$refused" "$(logfile)")
    gone_within $pid 12 || fail "not gone 12 s after SIGTERM"
    (( $(grep -c -- "$refused" "$(logfile)") <= n + 1 )) || fail "tried again after SIGTERM"
    [[ $(tail -n1 "$(logfile)") == *"service stopped."* ]] || fail "last line: $(tail -n1 "$(logfile)")"
'

LONG_TAIL=$(printf 'z%.0s' $(seq 67)).long.test
scenario "reload_list: three lines (one of 1100 characters) matched within 2 s; same mtime no reload; deleted file kept" \
    "REG_AS_HOST=10.9.0.1 REG_LIST=/tmp/list.txt REG_PROBE_OUT=/tmp/probe.txt REG_PROBE=a.svc.test,plain.test,$LONG_TAIL,other.test" '
    want() { local i; for ((i = 0; i < ${2:-20}; i++)); do [[ "$(cat /tmp/probe.txt 2>/dev/null)" == "$1" ]] && return 0; sleep 0.1; done; return 1; }
    long=$(printf "x%.0s" $(seq 1023))$(printf "z%.0s" $(seq 67)).long.test
    [[ ${#long} == 1100 ]] || fail "long line has ${#long} characters"
    printf "*.svc.test\nplain.test\n%s\n" "$long" >/tmp/list.txt
    start_daemon
    lz=$(printf "z%.0s" $(seq 67)).long.test
    want "$(printf "a.svc.test=1\nplain.test=1\n%s=1\nother.test=0" "$lz")" || fail "not matched: $(cat /tmp/probe.txt)"
    # New content under the old modification time: not read again. It is
    # written aside and moved in with that time already set, so the daemon
    # never sees the file with a new time in between.
    stamp=$(stat -c %y /tmp/list.txt)
    printf "other.test\n" >/tmp/list.new
    touch -d "$stamp" /tmp/list.new
    mv /tmp/list.new /tmp/list.txt
    sleep 2
    want "$(printf "a.svc.test=1\nplain.test=1\n%s=1\nother.test=0" "$lz")" 1 || fail "reloaded: $(cat /tmp/probe.txt)"
    touch /tmp/list.txt
    want "$(printf "a.svc.test=0\nplain.test=0\n%s=0\nother.test=1" "$lz")" || fail "no reload: $(cat /tmp/probe.txt)"
    rm /tmp/list.txt
    sleep 2
    want "$(printf "a.svc.test=0\nplain.test=0\n%s=0\nother.test=1" "$lz")" 1 || fail "list lost: $(cat /tmp/probe.txt)"
    stop_daemon
'

(sleep 4; peer ok; echo "$PEER_PID" >"$H_WORK/late.pid") &
STARTER=$!
scenario "auto_register: registers once the peer is up, then the socket appears" \
    "REG_AS_HOST=10.9.0.1 REG_AUTO=1" '
    rm -f /run/ostrel/ostrel.pid
    "$D" -l 7 >/tmp/fg.out 2>&1 & pid=$!
    for ((i = 0; i < 150; i++)); do [[ -S $S ]] && break; sleep 0.1; done
    [[ -S $S ]] || fail "no control socket 15 s after the start"
    grep -q "device authorization succ" "$(logfile)" || fail "no success line"
    kill -TERM $pid; gone_within $pid 12 || fail "did not stop"
'
wait $STARTER
PEER_PID=$(cat "$H_WORK/late.pid" 2>/dev/null)
peer_stop
h_done
