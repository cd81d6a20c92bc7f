#!/usr/bin/env bash
# The session, account, option and pattern commands of the control socket on
# a running daemon inside a test namespace, where no log-on is needed: the AS
# host stored on a fresh profile, a serial mismatch, accounts deleted, the
# pattern file (written by an independent encoder) loaded for root and
# refused for another user, and wrong member types. The client is
# tests/peers/tubeClient.py (through uiCommands.py).
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
OSTRELD=$OSTREL_BINARY_DIR/ostreld
[[ -x $OSTRELD ]] || { echo "FAIL - $OSTRELD missing"; exit 1; }
for tool in python3 openssl setpriv; do
    command -v $tool >/dev/null || { echo "SKIP - $tool missing"; exit 77; }
done

h_init
h_netns d

# scenario WHAT BODY: BODY in the daemon's namespace.
scenario()
{
    h_check_in d "$1" "$COMMON $2" D="$OSTRELD" CHK="$OSTREL_SOURCE_DIR/tests/e2e/uiCommands.py" \
        ENC="$OSTREL_SOURCE_DIR/tests/e2e/pacEncode.py"
}

COMMON='
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/daemonCase.sh"
RC4="openssl enc -rc4 -K 4f7a19c2e85b30d6a1f4c87e2d695b03 -nosalt -provider legacy -provider default"
PY=python3; [[ -x /usr/bin/python3 ]] && PY=/usr/bin/python3
check() { $PY "$CHK" "$S" "$@" || fail "step $1"; }
'

scenario "fresh profile: as_host stored before the refusal, serial mismatch, log-on accepted" '
    start_daemon
    check logon_fresh
    grep -q "invalid device sn, current sn SN1 $" "$(logfile)" || fail "no serial mismatch line"
    grep -q "init params : " "$(logfile)" || fail "no init line"
    n=$(grep -c "\"pw\"\|otp123" "$(logfile)")
    [[ $n == 0 ]] || fail "$n log lines hold a secret"
    kill -0 $pid || fail "daemon died"
    stop_daemon
'

scenario "command 15: one account, then all" '
    mkdir -p /etc/Ostrel
    printf "%s" "{\"version\":2,\"account\":\"alice@test\",\"option\":{\"sws\":false},\"users\":[{\"account\":\"alice@test\",\"password\":\"pw\"},{\"account\":\"bob@test\",\"password\":\"pw2\"}]}" |
        $RC4 -out /etc/Ostrel/ostrel.cfg
    start_daemon
    check accounts
    stop_daemon
    # The deletions reached the saved profile.
    plain=$($RC4 -d -in /etc/Ostrel/ostrel.cfg)
    [[ $plain != *alice@test* && $plain != *bob@test* ]] || fail "profile still holds an account: $plain"
'

scenario "command 26: a pattern file loads for root, not a file another user may not read" '
    start_daemon
    $PY "$ENC" /tmp/patterns.dat "*.svc.test" "NAS" "ab?d"
    chmod 0644 /tmp/patterns.dat
    check pac /tmp/patterns.dat
    grep -q "pac size 3, negation is .false." "$(logfile)" || fail "no pac size line"
    check pac_off
    mkdir -p /tmp/priv && chmod 0755 /tmp/priv
    $PY "$ENC" /tmp/priv/secret.dat "hidden-one.test" "hidden-two.test"
    chmod 0600 /tmp/priv/secret.dat
    before=$(grep -c "pac size" "$(logfile)")
    # A member of the operator group (made in this mount namespace only): it
    # may send the command, and still reads no file it could not read itself.
    { grep -v "^ostrel:" /etc/group; echo "ostrel:x:64999:"; } >/tmp/group
    mount --bind /tmp/group /etc/group
    setpriv --reuid=65533 --regid=65533 --groups=64999 $PY "$CHK" $S pac /tmp/priv/secret.dat /dev/urandom \
        || fail "uid 65533 requests"
    # The requests are handled in order: once the last one is logged, the
    # one before it has had its answer.
    for ((i = 0; i < 600; i++)); do grep -q "load pac file /dev/urandom" "$(logfile)" && break; sleep 0.05; done
    after=$(grep -c "pac size" "$(logfile)")
    [[ $before == "$after" ]] || fail "a file of root was read for uid 65533"
    grep -q "hidden-" "$(logfile)" && fail "a pattern of the root-only file reached the log"
    grep -q "load pac file /dev/urandom" "$(logfile)" || fail "no /dev/urandom request"
    kill -0 $pid || fail "daemon died"
    # Root itself may name the file.
    check pac /tmp/priv/secret.dat
    grep -q "pac size 2, negation is .false." "$(logfile)" || fail "root could not load its own file"
    stop_daemon
'

scenario "wrong member types end only their request" '
    start_daemon
    check wrong_types
    kill -0 $pid || fail "daemon died"
    stop_daemon
'

h_done
