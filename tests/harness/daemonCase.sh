# shellcheck shell=bash
# A case that starts the daemon ($D: ostreld or a test entry that stands in
# for it) as a service, inside its private mount namespace (h_exec): sourced
# first by the case's bash body.
#
#   start_daemon      $D -d -l 7, once its PID file (pid) and its control
#                     socket ($S) are there
#   stop_daemon       SIGTERM, and its end within 12 s
#   fail MESSAGE      the case fails: MESSAGE and the log's last TAIL (15)
#                     lines; a daemon started is killed
#   logfile           the daemon's log this month
#   gone_within PID SECONDS

source "$(dirname "${BASH_SOURCE[0]}")/wait.sh"

# The daemon's control socket.
S=/kqz/GC70UX55-55E1-0T7C-1ZHZ-7G144QRPOJ65.wgvl

logfile() { echo "/var/log/Ostrel/ostrel-$(date +%Y)-$(date +%-m).log"; }

fail()
{
    echo "$*"
    [[ -f $(logfile) ]] && tail -n "${TAIL:-15}" "$(logfile)"
    [[ -n ${pid:-} ]] && kill -KILL "$pid" 2>/dev/null
    exit 1
}

gone_within()
{
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.1
    done
    return 1
}

start_daemon()
{
    rm -f /run/ostrel/ostrel.pid
    "$D" -d -l 7 >/tmp/start.out 2>&1 || fail "${D##*/} -d exited $?: $(cat /tmp/start.out)"
    local i
    for ((i = 0; i < 300; i++)); do
        [[ -s /run/ostrel/ostrel.pid ]] && break
        sleep 0.1
    done
    pid=$(cat /run/ostrel/ostrel.pid 2>/dev/null) || fail "no PID file"
    for ((i = 0; i < 300; i++)); do
        [[ -S $S ]] && return 0
        sleep 0.1
    done
    fail "no control socket 30 s after the start"
}

stop_daemon()
{
    kill -TERM "$pid"
    gone_within "$pid" 12 || fail "did not stop"
}
