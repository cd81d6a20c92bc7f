# shellcheck shell=bash
# The client's side of a scenario with the test AS: sourced by the bash body
# a scenario runs in its client namespace with h_exec (private /tmp,
# /etc/Ostrel and log directory), before the daemon starts:
#
#   h_exec c env D="$OSTRELD" PW="$PW" bash -c '
#       source "$OSTREL_SOURCE_DIR/tests/harness/clientSide.sh"
#       c_user_profile "$PW"
#       "$D" -l 5 & pid=$!
#       check "Tunnel established." established 1
#       ...
#       c_no_sanitizer_report
#   ' >"$W/client.out" 2>&1
#   h_relay "$W/client.out"
#
# Profiles are written with openssl, never with the daemon's own code; each
# check prints a line "ok WHAT" or "FAIL WHAT", which h_relay counts.

source "$(dirname "${BASH_SOURCE[0]}")/wait.sh"

# The cipher the daemon keeps its profile in.
RC4="openssl enc -rc4 -K 4f7a19c2e85b30d6a1f4c87e2d695b03 -nosalt -provider legacy -provider default"
# A sanitizer report of the daemon goes to a file, which the checks look for.
for o in ASAN_OPTIONS UBSAN_OPTIONS; do export "$o=${!o:+${!o}:}log_path=/tmp/sanitizer"; done
# The daemon's log, named by the (real) month: it opens it before any step.
log=/var/log/Ostrel/ostrel-$(date +%Y)-$(date +%-m).log

# c_profile JSON: the daemon's profile, enciphered as the daemon keeps it.
c_profile()
{
    mkdir -p /etc/Ostrel
    printf "%s" "$1" | $RC4 -out /etc/Ostrel/ostrel.cfg
}

c_read_profile() { $RC4 -d -in /etc/Ostrel/ostrel.cfg; }

# c_user_profile PASSWORD [ALGO [VIP_FEATURE [CONTROL_SERVER [HASH_PASS]]]]:
# alice@test, who logs on by herself (the last user, no device id yet) to
# the AS CONTROL_SERVER (JSON; default 10.200.0.1 port 8100 as kept in
# memory); algo_level ALGO (3), vip_feature VIP_FEATURE (4), hash_pass
# HASH_PASS (false). An empty argument takes the default.
c_user_profile()
{
    local cs=${4:-'{"ip":16828426,"ipv6":"","sock_fam":2,"port":42015}'}
    c_profile "{\"version\":2,\"account\":\"alice@test\",\"option\":{\"sws\":true},\"control_server\":$cs,\"users\":[{\"devid\":\"\",\"network\":\"\",\"account\":\"alice@test\",\"password\":\"$1\",\"hash_pass\":${5:-false},\"last_snid\":\"\",\"dlt\":true,\"st\":true,\"dlt_only\":false,\"devname\":\"\",\"vip_feature\":${3:-4},\"algo_level\":${2:-3}}]}"
}

# c_log_level N: the daemon's log on, at level N.
c_log_level()
{
    mkdir -p /etc/Ostrel
    printf '{"log":{"enable":true,"level":%s}}' "$1" >/etc/Ostrel/tarv.opt
}
c_log_level 5

# check WHAT CMD...: "ok WHAT" when CMD succeeds, else "FAIL WHAT".
check()
{
    local what=$1
    shift
    if "$@"; then echo "ok $what"; else echo "FAIL $what"; fi
}

# count TEXT: how many lines of the log hold TEXT (0 before the log exists).
count()
{
    local n
    n=$(grep -cF -- "$1" "$log" 2>/dev/null)
    echo "${n:-0}"
}

# logged TEXT N [TENTHS]: the log holds TEXT at least N times (waits up to
# TENTHS/10 s, 40 s unless told).
logged()
{
    local _
    for _ in $(seq "${3:-400}"); do
        (($(count "$1") >= $2)) && return 0
        sleep 0.1
    done
    return 1
}

# established N [TENTHS]: the Nth tunnel is up (waits as logged does).
established() { logged "Tunnel established." "$1" "${2:-}"; }

# c_no_sanitizer_report [WHAT]: the check that the daemon wrote no sanitizer
# report (named WHAT), and the head of any report there is.
c_no_sanitizer_report()
{
    local f
    check "${1:-no sanitizer report}" bash -c "! ls /tmp/sanitizer.* >/dev/null 2>&1"
    for f in /tmp/sanitizer.*; do [[ -e $f ]] && head -n 40 "$f"; done
    return 0
}
