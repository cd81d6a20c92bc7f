# shellcheck shell=bash
# Waiting for what a scenario can observe: a file, a log line, a process's
# end. Sourced by netns.sh, and by the bash bodies a scenario runs inside
# its namespace. A limit here is when to give up on an event that is not
# coming, not how fast it must come: it leaves a loaded machine room.

H_WAIT_LIMIT=${H_WAIT_LIMIT:-30}

# h_wait_for SECONDS CMD...: runs CMD every 50 ms until it succeeds (status
# 0) or SECONDS have passed (status 1).
h_wait_for()
{
    local limit=$1 end
    shift
    end=$(($(date +%s%N) + limit * 1000000000))
    until "$@"; do
        (($(date +%s%N) < end)) || return 1
        sleep 0.05
    done
}

# h_lines FILE PATTERN: how many lines of FILE match the grep pattern (0
# when FILE is missing).
h_lines()
{
    local n
    n=$(grep -c -- "$2" "$1" 2>/dev/null)
    echo "${n:-0}"
}

h_has_lines() { (($(h_lines "$1" "$2") >= $3)); }

# h_wait_log FILE PATTERN [N [SECONDS]]: until at least N (1) lines of FILE
# match the grep pattern.
h_wait_log() { h_wait_for "${4:-$H_WAIT_LIMIT}" h_has_lines "$1" "$2" "${3:-1}"; }

h_gone() { ! kill -0 "$1" 2>/dev/null || [[ $(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) == Z ]]; }

# h_wait_gone PID [SECONDS]: until the process has ended.
h_wait_gone() { h_wait_for "${2:-$H_WAIT_LIMIT}" h_gone "$1"; }

# h_wait_alive PID SECONDS CMD...: h_wait_for that also stops once process
# PID has ended (a daemon that died brings no event); the status is CMD's.
h_wait_alive()
{
    local pid=$1 limit=$2
    shift 2
    h_wait_for "$limit" _h_holds_or_gone "$pid" "$@"
    "$@"
}
_h_holds_or_gone() { local pid=$1; shift; "$@" || h_gone "$pid"; }

# h_log_stamps FILE PATTERN: the times of the lines of a daemon log matching
# the grep pattern, one a line, in ms since the epoch, from each line's own
# stamp ("[YYYY/MM/DD HH:MM:SS:micro]").
h_log_stamps()
{
    local line
    grep -- "$2" "$1" 2>/dev/null | while IFS= read -r line; do
        [[ $line =~ \[([0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}):([0-9]{6})\] ]] || continue
        echo $(($(date -d "${BASH_REMATCH[1]}" +%s) * 1000 + 10#${BASH_REMATCH[2]} / 1000))
    done
}

# h_log_ms FILE PATTERN: the time of the last such line; status 1 when none.
h_log_ms()
{
    local t
    t=$(h_log_stamps "$1" "$2" | tail -n1)
    [[ -n $t ]] && echo "$t"
}

# h_log_gap FILE FROM TO: the ms from the last line matching FROM to the last
# matching TO, by the daemon's own stamps: a timer measured from the event
# that starts it, not from when a loaded machine let the test look.
h_log_gap()
{
    local a b
    a=$(h_log_ms "$1" "$2") && b=$(h_log_ms "$1" "$3") || return 1
    echo $((b - a))
}
