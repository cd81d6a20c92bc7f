#!/usr/bin/env bash
# The daemon's process life inside a test namespace: options, daemonising,
# the single-instance PID file, exit signals, the log file and its levels, the
# network restore at start-up.
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
OSTRELD=$OSTREL_BINARY_DIR/ostreld
[[ -x $OSTRELD ]] || { echo "FAIL - $OSTRELD missing"; exit 1; }

h_init
h_netns d

# Runs a scenario (bash text; $D is the daemon) in its own private mount
# namespace: fresh /tmp, /var/log/Ostrel, /etc/Ostrel and /dev/shm.
scenario()
{
    local what=$1 body=$2
    local out
    out=$(h_exec d bash -c "D=\"\$1\"; PEERS=\"\$2\"; $COMMON $body" scenario "$OSTRELD" "$OSTREL_SOURCE_DIR/tests/peers" 2>&1)
    local rc=$?
    if [[ $rc -eq 0 ]]; then h_ok "$what"; else h_fail "$what"; echo "$out" | sed 's/^/    /'; fi
}

# Helpers inside a scenario. A sanitizer report of a daemonised process would
# go to /dev/null with its stderr: in sanitizer builds it goes to a file under
# the scenario's /tmp instead, and any such file fails the scenario.
COMMON='
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/wait.sh"
# Logging stays on after the control worker starts only when the settings
# file asks for it (or -l is given): threshold 4, as the daemon starts with.
mkdir -p /etc/Ostrel
printf "%s" "{\"log\":{\"enable\":true,\"level\":4}}" >/etc/Ostrel/tarv.opt
for o in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
    export "$o=${!o:+${!o}:}log_path=/tmp/sanitizer"
done
sanitizer_check() {
    local rc=$? f
    for f in /tmp/sanitizer.*; do
        [[ -e $f ]] || continue
        echo "sanitizer report $f:"; head -n 40 "$f"; rc=1
    done
    exit $rc
}
trap sanitizer_check EXIT
fail() { echo "$*"; exit 1; }
logfile() { echo "/var/log/Ostrel/ostrel-$(date +%Y)-$(date +%-m).log"; }
# Waits up to $2 seconds for process $1 to end.
gone_within() { local i; for ((i = 0; i < $2 * 10; i++)); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done; return 1; }
# The daemon writes its PID file after the starting process has returned:
# waits for the file to name a live process. A start that hangs on what it
# finds is cut off after 30 s.
pid_named() { pid=$(cat /run/ostrel/ostrel.pid 2>/dev/null) && [[ $pid =~ ^[1-9][0-9]*$ ]] && kill -0 "$pid" 2>/dev/null; }
start_daemon() {
    timeout 30 "$D" -d "$@" >/tmp/start.out 2>&1 || fail "ostreld -d exited $?: $(cat /tmp/start.out)"
    h_wait_for 30 pid_named && return 0
    [[ -e /run/ostrel/ostrel.pid ]] || fail "no PID file"
    fail "PID file names no live process ($pid)"
}
# The control socket, made once start-up has got as far as the server.
S=/kqz/GC70UX55-55E1-0T7C-1ZHZ-7G144QRPOJ65.wgvl
serving() { h_wait_for 30 test -S $S || fail "no control socket 30 s after the start"; }
stop_daemon() {
    kill -"$1" "$pid"
    gone_within "$pid" 12 || fail "still running 12 s after SIG$1"
    [[ ! -e /run/ostrel/ostrel.pid ]] || fail "PID file left after SIG$1"
    [[ $(tail -n1 "$(logfile)") == *") service stopped." ]] || fail "last log line: $(tail -n1 "$(logfile)")"
}
'

scenario "-v and -h print, exit 0 and leave the PID file alone" '
    v=$("$D" -v) || fail "-v exit $?"
    [[ $v == "TARV service version 3.0.0.1839" ]] || fail "-v: $v"
    [[ ! -e /run/ostrel/ostrel.pid ]] || fail "-v created the PID file"
    h=$("$D" -h) || fail "-h exit $?"
    [[ $h == "Usage: $D [-h|--help] [-v|--version] [-d|--daemon]" ]] || fail "-h: $h"
    echo 12345 >/run/ostrel/ostrel.pid; touch -d "2020-01-01" /run/ostrel/ostrel.pid
    "$D" --version -d >/dev/null && "$D" --help -d >/dev/null || fail "long options"
    [[ $(cat /run/ostrel/ostrel.pid) == 12345 && $(stat -c %Y /run/ostrel/ostrel.pid) == $(date -d 2020-01-01 +%s) ]] \
        || fail "-v/-h touched the PID file"
'

scenario "-d daemonises; a second -d is refused with status 1" '
    start_daemon -c
    [[ $(cat /tmp/start.out) == $'"'"'Core file enabled.\nRun tarv success.'"'"' ]] || fail "-d -c said: $(cat /tmp/start.out)"
    [[ $(prlimit --pid "$pid" --core --output SOFT,HARD --noheadings | tr -s " ") == *"unlimited unlimited" ]] \
        || fail "core limit: $(prlimit --pid "$pid" --core)"
    [[ $(ps -o ppid= -p "$pid" | tr -d " ") == 1 ]] || fail "parent is not 1: $(ps -o ppid= -p "$pid")"
    [[ $(ps -o sid= -p "$pid" | tr -d " ") != "$(ps -o sid= -p $$ | tr -d " ")" ]] || fail "same session"
    grep -q "^Umask:[[:space:]]*0027$" /proc/$pid/status || fail "umask: $(grep Umask /proc/$pid/status)"
    for fd in 0 1 2; do
        [[ $(readlink /proc/$pid/fd/$fd) == /dev/null ]] || fail "fd $fd: $(readlink /proc/$pid/fd/$fd)"
    done
    [[ $(stat -c %a /run/ostrel/ostrel.pid) == 600 ]] || fail "PID file mode $(stat -c %a /run/ostrel/ostrel.pid)"
    [[ $(cat /run/ostrel/ostrel.pid) == "$pid" ]] || fail "PID file text"
    # The lock on the PID file survives daemonising.
    ! flock -n /run/ostrel/ostrel.pid true || fail "PID file not locked by the running daemon"
    out=$("$D" -d 2>&1); rc=$?
    [[ $rc == 1 ]] || fail "second -d exited $rc"
    [[ $out == "You cannot run multiple tarv instances : process exists pid $pid " ]] || fail "second -d said: $out"
    kill -0 "$pid" || fail "first instance died"
    [[ $(cat /run/ostrel/ostrel.pid) == "$pid" ]] || fail "PID file changed by the refused start"
    out=$("$D" 2>&1); rc=$?
    [[ $rc == 1 && $out == *"process exists pid $pid "* ]] || fail "foreground second start: $rc $out"
    stop_daemon TERM
'

for sig in TERM INT USR1; do
    scenario "SIG$sig stops the daemon cleanly" "
        start_daemon
        serving
        stop_daemon $sig
        grep -q ') Daemon exiting$' \"\$(logfile)\" || fail 'no Daemon exiting line'
        grep -q '(CTL)  received exit signal\. $' \"\$(logfile)\" || fail 'no received exit signal line'
    "
done

scenario "a PID file naming no live process does not block a start" '
    sh -c "exit 0" & dead=$!; wait $dead
    for text in "$dead" 0 -1 abc ""; do
        printf "%s\n" "$text" >/run/ostrel/ostrel.pid
        start_daemon
        [[ $pid != "$text" ]] || fail "kept $text"
        stop_daemon TERM
    done
'

# What another local user may leave at the PID file's name before a start,
# were its folder writable by others (here made so, in this private mount):
# the daemon starts all the same, with a new regular root-owned file holding
# its id, and nothing planted (nor what it points at) is written or changes mode.
# The planted lock is held until the scenario ends, so a start that waited
# for it would never come.
for planted in fifo symlink locked pid1 owned hardlink; do
    scenario "PID file planted by another user ($planted): start, own file, nothing touched" '
        as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"; }
        planted='"$planted"'
        echo secret >/tmp/secret; chmod 600 /tmp/secret
        chmod 1777 /run/ostrel
        # Beside the PID file: a hard link cannot cross file systems.
        other=/run/ostrel/other
        as_nobody sh -c "echo other >$other; chmod 644 $other"
        case $planted in
        fifo) as_nobody mkfifo -m 666 /run/ostrel/ostrel.pid ;;
        symlink) as_nobody ln -s /tmp/secret /run/ostrel/ostrel.pid ;;
        locked) as_nobody sh -c ": >/run/ostrel/ostrel.pid; chmod 644 /run/ostrel/ostrel.pid"
                as_nobody flock -s -o /run/ostrel/ostrel.pid sleep infinity >/dev/null 2>&1 & holder=$!
                trap "rc=\$?; kill \$holder 2>/dev/null; (exit \$rc); sanitizer_check" EXIT
                held() { grep -q ":$(stat -c %i /run/ostrel/ostrel.pid) " /proc/locks; }
                h_wait_for 30 held || fail "the planted lock is not held" ;;
        pid1) as_nobody sh -c "echo 1 >/run/ostrel/ostrel.pid" ;;
        owned) as_nobody sh -c "echo 4242 >/run/ostrel/ostrel.pid; chmod 666 /run/ostrel/ostrel.pid" ;;
        hardlink) as_nobody ln $other /run/ostrel/ostrel.pid ;;
        esac
        [[ -e /run/ostrel/ostrel.pid || -L /run/ostrel/ostrel.pid ]] || fail "nothing planted"
        before=$(stat -c "%a %s %Y" /tmp/secret $other)
        start_daemon
        [[ -f /run/ostrel/ostrel.pid && ! -L /run/ostrel/ostrel.pid ]] || fail "PID file is not a regular file"
        [[ $(stat -c "%u %a %h" /run/ostrel/ostrel.pid) == "0 600 1" ]] || fail "PID file: $(stat -c "%u %a %h" /run/ostrel/ostrel.pid)"
        [[ $(cat /run/ostrel/ostrel.pid) == "$pid" ]] || fail "PID file holds $(cat /run/ostrel/ostrel.pid)"
        [[ $(stat -c "%a %s %Y" /tmp/secret $other) == "$before" ]] || fail "a planted target changed"
        [[ $(cat /tmp/secret)/$(cat $other) == secret/other ]] || fail "a planted target was written"
        out=$("$D" -d 2>&1); rc=$?
        [[ $rc == 1 && $out == "You cannot run multiple tarv instances : process exists pid $pid " ]] \
            || fail "second -d: $rc $out"
        stop_daemon TERM
    '
done

scenario "-d reports a start that fails: status 1 and the reason" '
    # A private /var/log in which the log folder is a link.
    mount -t tmpfs ostrel-test /var/log || fail "mount"
    mkdir -m 700 /tmp/elsewhere
    ln -s /tmp/elsewhere /var/log/Ostrel
    # A starting process that waited on its child past a failure would be
    # cut off (status 124).
    out=$(timeout 30 "$D" -d 2>&1); rc=$?
    [[ $rc == 1 ]] || fail "-d exited $rc: $out"
    [[ $out == "Could not use folder /var/log/Ostrel: it is a symbolic link." ]] || fail "said: $out"
    [[ ! -e /run/ostrel/ostrel.pid ]] || fail "PID file left behind"
    [[ -z $(ls -A /tmp/elsewhere) && $(stat -c %a /tmp/elsewhere) == 700 ]] || fail "written through the link"
'

# The log file as a link to a root-only file, or a FIFO: no line goes
# through the link, no mode changes, nothing blocks; SIGTERM still ends it.
for planted in symlink fifo; do
    scenario "log file planted as a $planted: nothing written through it, no hang" '
        planted='"$planted"'
        echo secret >/tmp/secret; chmod 600 /tmp/secret
        f=$(logfile)
        case $planted in
        symlink) ln -s /tmp/secret "$f" ;;
        fifo) mkfifo -m 644 "$f" ;;
        esac
        start_daemon
        serving
        kill -TERM "$pid"
        gone_within "$pid" 12 || fail "still running 12 s after SIGTERM"
        [[ ! -e /run/ostrel/ostrel.pid ]] || fail "PID file left"
        [[ $(cat /tmp/secret) == secret && $(stat -c %a /tmp/secret) == 600 ]] || fail "link target changed"
        case $planted in
        symlink) [[ -L $f ]] || fail "link replaced" ;;
        fifo) [[ -p $f && $(stat -c %a "$f") == 644 ]] || fail "FIFO changed" ;;
        esac
    '
done

# The profile's temporary file planted as a FIFO or as a hard link to
# another file: a save (command 9 with "ignore_update") answers at once,
# writes the profile new, leaves the planted target as it was and nothing
# under the temporary name; SIGTERM still ends the daemon.
for planted in fifo hardlink; do
    scenario "profile temporary file planted as a $planted: the save answers, nothing written through it" '
        planted='"$planted"'
        tmp=/etc/Ostrel/ostrel.cfg.tmp
        other=/etc/Ostrel/other # a hard link stays on its file system
        echo other >$other; chmod 644 $other
        case $planted in
        fifo) mkfifo -m 600 "$tmp" ;;
        hardlink) ln $other "$tmp" ;;
        esac
        start_daemon
        for ((i = 0; i < 50; i++)); do [[ -S /kqz/GC70UX55-55E1-0T7C-1ZHZ-7G144QRPOJ65.wgvl ]] && break; sleep 0.1; done
        reply=$(timeout 10 /usr/bin/python3 - "$PEERS" <<PY
import sys
sys.path.insert(0, sys.argv[1])
from tubeClient import Client
r = Client("/kqz/GC70UX55-55E1-0T7C-1ZHZ-7G144QRPOJ65.wgvl").request({"cmd": 9, "ignore_update": "9.9"}, 5.0)
print("answered" if r else "none")
PY
)
        [[ $reply == answered ]] || fail "command 9: ${reply:-no answer}"
        [[ -f /etc/Ostrel/ostrel.cfg && ! -L /etc/Ostrel/ostrel.cfg ]] || fail "no regular profile file"
        [[ $(stat -c "%a %h" /etc/Ostrel/ostrel.cfg) == "600 1" ]] || fail "profile: $(stat -c "%a %h" /etc/Ostrel/ostrel.cfg)"
        [[ ! -e $tmp ]] || fail "left at the temporary name: $(stat -c %F "$tmp")"
        [[ $(cat $other) == other && $(stat -c "%a %h" $other) == "644 1" ]] || fail "the linked file changed"
        stop_daemon TERM
    '
done

# /etc/Ostrel missing (a private copy of /etc without it): made at start,
# root's, 0755. A link there refuses the start and nothing goes through it.
scenario "/etc/Ostrel made when missing, refused when a link" '
    mkdir /tmp/etc && cp -a /etc/. /tmp/etc/ 2>/dev/null
    rm -rf /tmp/etc/Ostrel
    mount --bind /tmp/etc /etc || fail "bind /etc"
    [[ ! -e /etc/Ostrel ]] || fail "/etc/Ostrel still there"
    # No settings file here: the level comes from the command line.
    start_daemon -l 4
    [[ -d /etc/Ostrel && ! -L /etc/Ostrel ]] || fail "/etc/Ostrel not made"
    [[ $(stat -c "%u %a" /etc/Ostrel) == "0 755" ]] || fail "/etc/Ostrel: $(stat -c "%u %a" /etc/Ostrel)"
    stop_daemon TERM
    rm -rf /etc/Ostrel
    mkdir -m 700 /tmp/elsewhere
    ln -s /tmp/elsewhere /etc/Ostrel
    out=$("$D" -d 2>&1); rc=$?
    [[ $rc == 1 && $out == "Could not use folder /etc/Ostrel: it is a symbolic link." ]] || fail "$rc: $out"
    grep -q "(CTL) Could not use folder /etc/Ostrel: it is a symbolic link\.$" "$(logfile)" || fail "no log line"
    [[ -z $(ls -A /tmp/elsewhere) && $(stat -c %a /tmp/elsewhere) == 700 ]] || fail "written through the link"
    [[ ! -e /run/ostrel/ostrel.pid ]] || fail "PID file left behind"
'

scenario "log file: place, modes and the shape of every line" '
    start_daemon
    stop_daemon TERM
    f=$(logfile)
    [[ $(stat -c %a /var/log/Ostrel) == 755 ]] || fail "dir mode $(stat -c %a /var/log/Ostrel)"
    [[ $(stat -c %a "$f") == 600 ]] || fail "file mode $(stat -c %a "$f")"
    [[ $(ls /var/log/Ostrel) == "$(basename "$f")" ]] || fail "files: $(ls /var/log/Ostrel)"
    shape="^[NAEWIDOV]/\[[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{6}\]\([A-Za-z0-9_.]+:[0-9]+\): \((AUTH|RX|TX|AS|DLK|DNS|ROUTE|UPDATE|UI|UPNP|CTL|SOCK|GW|OS|DATA|TUN|DIS|LC|OTHER)\) "
    bad=$(grep -Evc "$shape" "$f")
    [[ $bad == 0 ]] || fail "lines out of shape: $(grep -Ev "$shape" "$f" | head -3)"
    [[ $(wc -l <"$f") -ge 3 ]] || fail "too few lines"
    ! grep -q "^[DOV]/" "$f" || fail "threshold 4 wrote: $(grep "^[DOV]/" "$f" | head -1)"
'

scenario "-l: 9 gives 5, -3 gives 0, 5 shows D lines" '
    out=$("$D" -l 9 -v); [[ $out == "TARV service version 3.0.0.1839" ]] || fail "-v after -l: $out"
    "$D" -l 9 >/tmp/out9 2>&1 & p=$!
    h_wait_log "$(logfile)" "^D/.*(CTL) create control worker thread\.$" || fail "no D line at level 5"
    kill -TERM $p; gone_within $p 12 || fail "-l 9 did not stop"
    [[ $(head -n1 /tmp/out9) == "log level 5" ]] || fail "-l 9 printed $(head -n1 /tmp/out9)"
    rm -f /var/log/Ostrel/* $S
    # No log at level 0, looked at once the daemon serves: it has got past
    # the start-up that writes lines at any other level.
    "$D" -l -3 >/tmp/out0 2>&1 & p=$!
    serving
    kill -TERM $p; gone_within $p 12 || fail "-l -3 did not stop"
    [[ $(head -n1 /tmp/out0) == "log level 0" ]] || fail "-l -3 printed $(head -n1 /tmp/out0)"
    [[ -z $(ls /var/log/Ostrel) ]] || fail "level 0 wrote a log: $(cat /var/log/Ostrel/*)"
'

# A crash in exit mode left the machine without its default route and the
# restore still due: the daemon puts it back as it starts, before any session.
h_netns r
h_veth d eth0 10.77.0.2/24 r eth0 10.77.0.1/24
scenario "start-up restores the default route a crash left deleted" '
    ! ip route show default | grep -q . || fail "a default route already: $(ip route show default)"
    printf "%s\n" "{\"Router\":\"10.77.0.1\",\"VGateway\":\"10.8.0.1\",\"dnsExist\":false}" >/etc/Ostrel/.netinfo.backup
    touch /etc/Ostrel/.login.flag
    start_daemon
    h_wait_for 30 test ! -e /etc/Ostrel/.login.flag
    [[ ! -e /etc/Ostrel/.login.flag ]] || fail "restore still marked due"
    [[ $(ip route show default) == "default via 10.77.0.1 dev eth0"* ]] || fail "default route: $(ip route show default)"
    stop_daemon TERM
    ip route del default
'

h_done
