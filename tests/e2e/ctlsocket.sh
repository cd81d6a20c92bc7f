#!/usr/bin/env bash
# The daemon's control socket inside a test namespace: the socket file, the
# replies on a fresh profile, a client of another user, bad input, the five
# client slots, passwords kept out of the log, and the stop with clients
# connected. The client is tests/peers/tubeClient.py (through ctlsocket.py),
# run in the daemon's mount namespace.
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
OSTRELD=$OSTREL_BINARY_DIR/ostreld
[[ -x $OSTRELD ]] || { echo "FAIL - $OSTRELD missing"; exit 1; }
command -v python3 >/dev/null || { echo "SKIP - python3 missing"; exit 77; }

h_init
h_netns d

# scenario WHAT BODY: BODY in the daemon's namespace.
scenario()
{
    h_check_in d "$1" "$COMMON $2" D="$OSTRELD" CHK="$OSTREL_SOURCE_DIR/tests/e2e/ctlsocket.py" \
        CLIENT="$OSTREL_SOURCE_DIR/tests/peers/tubeClient.py"
}

COMMON='
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/daemonCase.sh"
PY=python3; [[ -x /usr/bin/python3 ]] && PY=/usr/bin/python3
check() { $PY "$CHK" "$S" "$@" || fail "step $1"; }
'

scenario "socket file, fresh-profile replies, a client of another user" '
    start_daemon
    [[ $(stat -c "%A %U" $S) == "srwxrwxrwx root" ]] || fail "socket: $(stat -c "%A %U" $S)"
    [[ $(stat -c %a /kqz) == 755 ]] || fail "/kqz mode $(stat -c %a /kqz)"
    check fresh
    out=$(setpriv --reuid=65534 --regid=65534 --clear-groups $PY "$CLIENT" $S "{\"cmd\":1}") \
        || fail "uid 65534 not answered"
    [[ $out == *"\"status\":6"* ]] || fail "uid 65534 got $out"
    grep -q "connected (uid 65534, pid " "$(logfile)" || fail "no log line with uid 65534"
    kill -TERM $pid; gone_within $pid 12 || fail "did not stop"
'

scenario "bad input gets no reply or closes only that client; the daemon lives" '
    start_daemon
    check bad_input
    kill -0 $pid || fail "daemon died"
    grep -q "UI message type error: Type can not convert to int." "$(logfile)" || fail "no type-error line"
    grep -q "client [0-9]* disconnected" "$(logfile)" || fail "no disconnected line"
    kill -TERM $pid; gone_within $pid 12 || fail "did not stop"
'

scenario "five client slots; a sixth is closed; a freed slot is reused" '
    start_daemon
    check slots
    kill -TERM $pid; gone_within $pid 12 || fail "did not stop"
'

scenario "passwords never reach the log" '
    start_daemon
    check secrets
    kill -TERM $pid; gone_within $pid 12 || fail "did not stop"
    n=$(grep -c "secretpw\|otp123" "$(logfile)")
    [[ $n == 0 ]] || fail "$n log lines hold a secret"
    grep -q "receive UI message : .*\"cmd\":22,\"password\":\"\*\*\*\*\*\*\"" "$(logfile)" \
        || fail "command 22 not logged with its password masked"
    grep -q "receive UI command UI_BUILD_TUNNEL\." "$(logfile)" || fail "command 4 not logged"
'

scenario "SIGTERM with five clients: EOF for each, socket file kept and replaced" '
    start_daemon
    $PY "$CHK" $S hold 5 /tmp/ready /tmp/eof & holder=$!
    h_wait_for 30 test -s /tmp/ready
    [[ $(cat /tmp/ready 2>/dev/null) == ok ]] || fail "five clients not answered: $(cat /tmp/ready 2>/dev/null)"
    kill -TERM $pid; gone_within $pid 12 || fail "did not stop"
    # The request loop ends within its 1 s poll slice and a 100 ms body
    # wait of the signal being seen: the bound is those with a second to
    # spare, by the daemon'"'"'s own stamps. Clients that held the stop would
    # cost the holder'"'"'s 15 s wait for EOF.
    ms=$(h_log_gap "$(logfile)" "received exit signal\." "UI interface stopped\.") || fail "no stop lines"
    ((ms < 2100)) || fail "UI stop took $ms ms"
    wait $holder
    [[ $(cat /tmp/eof) == 5 ]] || fail "clients that read EOF: $(cat /tmp/eof)"
    f=$(logfile)
    ui=$(grep -n "UI interface stopped\." "$f" | tail -n1 | cut -d: -f1)
    svc=$(grep -n "service stopped\." "$f" | tail -n1 | cut -d: -f1)
    [[ -n $ui && -n $svc ]] && ((ui < svc)) || fail "order: UI line $ui, service line $svc"
    [[ -S $S ]] || fail "socket file removed at stop"
    old=$(stat -c %i $S)
    start_daemon
    [[ $(stat -c %i $S) != "$old" ]] || fail "socket file not replaced"
    check answered
    kill -TERM $pid; gone_within $pid 12 || fail "did not stop"
'

h_done
