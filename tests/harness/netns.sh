# shellcheck shell=bash
# Namespace harness for daemon-level tests. Source it from a bash test script:
#
#   source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
#   h_init                      # trap: everything below is removed on exit
#   h_netns client              # netns "<prefix>client": lo up, no route out
#   h_netns server
#   h_veth client eth0 10.9.0.2/24 server eth0 10.9.0.1/24
#   h_exec client ostreld -l 5  # netns + private mount namespace (tmpfs dirs)
#   h_bg client NAME cmd...     # the same in the background; pid in H_PID[NAME]
#
# Every namespace gets its own /etc/netns/<ns>/resolv.conf and machine-id, so a
# program inside that rewrites its resolver or reads its machine id never
# touches the host's files. h_exec runs its command in a private mount
# namespace with fresh tmpfs over /tmp, /dev/shm, /etc/Ostrel, the log
# directory, the control socket's directory, the PID file's folder and the
# update downloads' folder.
#
# Nothing here adds a route out of a namespace: the only links are veth pairs
# between the test's own namespaces.

source "$(dirname "${BASH_SOURCE[0]}")/wait.sh"

H_PRIVATE_DIRS=(/tmp /dev/shm /etc/Ostrel /var/log/Ostrel /kqz /run/ostrel /var/cache/Ostrel)
H_MOUNTPOINT_DIRS=(/etc/Ostrel /var/log/Ostrel /kqz /etc/netns /run/ostrel /var/cache/Ostrel)
H_LOCK=/run/ostrel-test-harness.lock
H_CREATED_LIST=/run/ostrel-test-harness.created
H_USERS=/run/ostrel-test-harness.users

declare -a H_NETNS=()
declare -A H_PID=()
H_PREFIX=""
H_WORK=""

h_die() { echo "harness: $*" >&2; exit 1; }

# h_need TOOL...: the test is skipped (status 77) when a tool is missing; a
# TOOL python3:MODULE is a module of /usr/bin/python3 (Debian's python3-MODULE).
h_need()
{
    local t
    for t in "$@"; do
        if [[ $t == python3:* ]]; then
            /usr/bin/python3 -c "import ${t#python3:}" 2>/dev/null && continue
            t=python3-${t#python3:}
        elif command -v "$t" >/dev/null; then
            continue
        fi
        echo "SKIP - $t missing"
        exit 77
    done
}

# h_stage_install ROOT PREFIX: this build installed with `cmake --install
# --prefix PREFIX` into the staging folder ROOT (DESTDIR), its output in
# $H_WORK/install.log, checked as one row; the install's status.
h_stage_install()
{
    local rc
    DESTDIR=$1 cmake --install "$OSTREL_BINARY_DIR" --prefix "$2" >"$H_WORK/install.log" 2>&1
    rc=$?
    h_check "cmake --install --prefix $2 with DESTDIR" test $rc -eq 0
    ((rc)) && cat "$H_WORK/install.log"
    return $rc
}

h_init()
{
    [[ $(id -u) -eq 0 ]] || h_die "needs root (network and mount namespaces)"
    command -v ip >/dev/null || h_die "ip (iproute2) missing"
    command -v unshare >/dev/null || h_die "unshare (util-linux) missing"
    H_PREFIX="ot$(printf '%04x' $((RANDOM)))$$-"
    H_PREFIX=${H_PREFIX:0:10}
    H_WORK=$(mktemp -d /run/ostrel-test.XXXXXX)
    trap h_cleanup EXIT
    trap 'exit 130' INT TERM
    # Mount points the private mount namespaces need. Created empty when the
    # host lacks them and removed by the last harness to leave; the users are
    # the pids listed in H_USERS, changed only under a short exclusive lock.
    exec {H_LOCK_FD}>>"$H_LOCK"
    flock -x "$H_LOCK_FD"
    local d
    for d in "${H_MOUNTPOINT_DIRS[@]}"; do
        if [[ ! -e $d ]]; then
            mkdir -p "$d"
            echo "$d" >>"$H_CREATED_LIST"
        fi
    done
    echo "$BASHPID" >>"$H_USERS"
    H_SELF=$BASHPID
    flock -u "$H_LOCK_FD"
}

h_ns() { echo "${H_PREFIX}$1"; }

# h_daemon_binary: the daemon under test, the one of the sanitizer build when
# there is one beside this build (and this build is not itself a sanitizer one).
h_daemon_binary()
{
    local asan=$OSTREL_BINARY_DIR/../build-asan/ostreld
    if [[ -x $asan && -z ${OSTREL_SANITIZE:-} ]]; then echo "$asan"; else echo "$OSTREL_BINARY_DIR/ostreld"; fi
}

h_netns()
{
    local ns
    ns=$(h_ns "$1")
    ip netns add "$ns" || h_die "ip netns add $ns failed"
    H_NETNS+=("$ns")
    mkdir -p "/etc/netns/$ns"
    printf '# test namespace %s\nnameserver 127.0.0.1\n' "$ns" >"/etc/netns/$ns/resolv.conf"
    od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"/etc/netns/$ns/machine-id"
    echo >>"/etc/netns/$ns/machine-id"
    ip -n "$ns" link set lo up
}

# h_veth NS1 IF1 ADDR1 NS2 IF2 ADDR2: a veth pair between two test namespaces.
h_veth()
{
    local a b tmp1 tmp2
    a=$(h_ns "$1"); b=$(h_ns "$4")
    tmp1="v${RANDOM}a"; tmp2="v${RANDOM}b"
    ip link add "$tmp1" netns "$a" type veth peer name "$tmp2" netns "$b" || h_die "veth failed"
    ip -n "$a" link set "$tmp1" name "$2"
    ip -n "$b" link set "$tmp2" name "$5"
    [[ -n $3 ]] && ip -n "$a" addr add "$3" dev "$2"
    [[ -n $6 ]] && ip -n "$b" addr add "$6" dev "$5"
    ip -n "$a" link set "$2" up
    ip -n "$b" link set "$5" up
}

# The script run inside the private mount namespace before the command.
# Paths the tests need (sources and build) that lie under one of the
# private directories (a clone under /tmp, say) are carried over: bound aside
# first, then moved back onto the same path inside the fresh tmpfs.
h_private_mounts()
{
    local d p s="" i=0
    local keep=()
    for p in "${OSTREL_SOURCE_DIR:-}" "${OSTREL_BINARY_DIR:-}"; do
        [[ -n $p && -d $p ]] || continue
        p=$(realpath "$p")
        for d in "${H_PRIVATE_DIRS[@]}"; do
            [[ $p == "$d"/* ]] && keep+=("$p")
        done
    done
    for p in "${keep[@]}"; do
        s+="mkdir -p $H_WORK/keep/$i && mount --bind '$p' $H_WORK/keep/$i || exit 97; "
        i=$((i + 1))
    done
    for d in "${H_PRIVATE_DIRS[@]}"; do
        s+="mount -t tmpfs -o mode=0755 ostrel-test $d || exit 97; "
    done
    s+="chmod 1777 /tmp /dev/shm; "
    i=0
    for p in "${keep[@]}"; do
        s+="mkdir -p '$p' && mount --move $H_WORK/keep/$i '$p' || exit 97; "
        i=$((i + 1))
    done
    echo "$s"
}

# h_exec NS cmd...: run in the namespace with private tmpfs directories.
h_exec()
{
    local ns
    ns=$(h_ns "$1"); shift
    ip netns exec "$ns" unshare -m --propagation private \
        bash -c "$(h_private_mounts) exec \"\$@\"" h_exec "$@"
}

# h_exec_shared NS cmd...: run in the namespace and its files as `ip netns exec`
# gives them (no private tmpfs), e.g. for peers that need no daemon paths.
h_exec_shared()
{
    local ns
    ns=$(h_ns "$1"); shift
    ip netns exec "$ns" "$@"
}

# h_bg NS NAME cmd...: h_exec in the background; its pid is H_PID[NAME].
h_bg()
{
    local ns=$1 name=$2; shift 2
    h_exec "$ns" "$@" &
    H_PID[$name]=$!
}

h_cleanup()
{
    local rc=$? ns p d
    trap - EXIT
    for p in "${H_PID[@]}"; do
        kill -TERM "$p" 2>/dev/null
    done
    # A second for them to end on the TERM before what is left is killed.
    local tries alive
    for ((tries = 0; tries < 20; tries++)); do
        alive=0
        for p in "${H_PID[@]}"; do
            # An ended child stays a zombie until waited for: not alive.
            [[ -r /proc/$p/stat && $(awk '{ print $3 }' "/proc/$p/stat" 2>/dev/null) != Z ]] && alive=1
        done
        ((alive)) || break
        sleep 0.05
    done
    for ns in "${H_NETNS[@]}"; do
        for p in $(ip netns pids "$ns" 2>/dev/null); do
            kill -KILL "$p" 2>/dev/null
        done
    done
    for p in "${H_PID[@]}"; do
        wait "$p" 2>/dev/null
    done
    for ns in "${H_NETNS[@]}"; do
        ip netns del "$ns" 2>/dev/null
        rm -rf "/etc/netns/$ns"
    done
    [[ -n $H_WORK ]] && rm -rf "$H_WORK"
    if [[ -n ${H_LOCK_FD:-} ]]; then
        # Last harness out removes the mount points the harness created.
        flock -x "$H_LOCK_FD"
        local live=() u
        if [[ -f $H_USERS ]]; then
            while read -r u; do
                [[ -n $u && $u != "$H_SELF" ]] && kill -0 "$u" 2>/dev/null && live+=("$u")
            done <"$H_USERS"
        fi
        if ((${#live[@]})); then
            printf '%s\n' "${live[@]}" >"$H_USERS"
        else
            rm -f "$H_USERS"
            if [[ -f $H_CREATED_LIST ]]; then
                while read -r d; do
                    rmdir "$d" 2>/dev/null
                done <"$H_CREATED_LIST"
                rm -f "$H_CREATED_LIST"
            fi
        fi
        flock -u "$H_LOCK_FD"
        exec {H_LOCK_FD}>&-
    fi
    exit "$rc"
}

# h_host_resolv_sum: checksum of the host's resolver file, for before/after checks.
h_host_resolv_sum() { sha256sum /etc/resolv.conf 2>/dev/null | cut -d' ' -f1; }

# The pid a test peer writes on its "READY pid" line in FILE, once it is
# there: up to 30 s, as the interpreter and protobuf start slowly on a busy
# machine. Nothing printed, and status 1, when the line never comes. Empty
# FILE before starting the peer, not only by the redirection of a background
# job: that may come after this has read the previous peer's line.
h_ready_pid()
{
    local i pid
    for ((i = 0; i < 300; i++)); do
        pid=$(awk '/^READY/ {print $2}' "$1" 2>/dev/null)
        [[ -n $pid ]] && { echo "$pid"; return 0; }
        sleep 0.1
    done
    return 1
}
# Stops a peer by the pid it reported (only that process is signalled) and
# waits up to 3 s for it to end.
h_stop_pid()
{
    [[ -n ${1:-} ]] && kill "$1" 2>/dev/null
    local i
    for ((i = 0; i < 30; i++)); do kill -0 "${1:-0}" 2>/dev/null || break; sleep 0.1; done
}

# Small assertion helpers for scenario scripts.
H_FAILS=0
H_PASSES=0
h_ok() { H_PASSES=$((H_PASSES + 1)); echo "ok   - $*"; }
h_fail() { H_FAILS=$((H_FAILS + 1)); echo "FAIL - $*"; }
h_check() { local what=$1; shift; if "$@"; then h_ok "$what"; else h_fail "$what"; fi; }
# h_check_in NS WHAT SCRIPT [NAME=VALUE...]: the check that SCRIPT (bash
# text), run in NS (h_exec) with the NAME=VALUEs in its environment, ends
# with status 0; its output, indented, when it does not.
h_check_in()
{
    local ns=$1 what=$2 script=$3 out
    shift 3
    if out=$(h_exec "$ns" env "$@" bash -c "$script" 2>&1); then
        h_ok "$what"
    else
        h_fail "$what"
        echo "$out" | sed 's/^/    /'
    fi
}
# h_relay FILE: counts the "ok WHAT" and "FAIL WHAT" lines a script inside a
# namespace wrote to FILE as this test's own checks, then shows the first 40
# other lines it printed.
h_relay()
{
    local status what
    while read -r status what; do
        case $status in
        ok) h_ok "$what" ;;
        FAIL) h_fail "$what" ;;
        esac
    done <"$1"
    grep -vE '^(ok|FAIL) ' "$1" | head -40
}
h_done()
{
    echo "$H_PASSES passed, $H_FAILS failed"
    [[ $H_FAILS -eq 0 ]]
}
