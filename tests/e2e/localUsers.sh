#!/usr/bin/env bash
# What a local user outside the operator group (uid 65534) can do to the
# daemon through its control socket, which every local user may open: each
# command 1-26 answered "not allowed" but status and speed, nothing changed
# and no secret in any reply; the three-request bypass of the saved password
# stopped (and, for a member, a log-on at a host of its choosing never becomes
# the control server); five kept-alive connections of others never keep a
# member's application out; an account logged on at a named AS logs on there
# again with one click. A member that logs on at its own AS (twice, or once
# with a server list, with a restart after it) never gets alice's password,
# typed or saved, nor changes the stored control server or AS list; a connect
# flood of one user outside the group leaves a member's connects served. And what a member (uid 65533, in the group) does
# without harming the others: no saved password sent to the user's own
# listener, a huge pattern file, a LAN flood during a search, pipelined
# searches and five idle connections neither stall the other clients nor grow
# the daemon's memory; a folder at a PID file name stops no start, and the log
# holds no secret and is not readable by others.
# Rows: tests/e2e/localUsers.py. The operator group "ostrel" exists only in
# each scenario's private mount namespace (a copy of /etc/group bound over it).
#
#   d 10.9.0.2 [ostreld, the user's steps] -- lan 10.9.0.1 [LAN flood, test AS :8100]
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
OSTRELD=$(h_daemon_binary)
PEERS=$OSTREL_SOURCE_DIR/tests/peers
DRIVER=$OSTREL_SOURCE_DIR/tests/e2e/localUsers.py
[[ -x $OSTRELD ]] || { echo "FAIL - $OSTRELD missing"; exit 1; }
command -v dnsmasq >/dev/null || { echo "SKIP - dnsmasq missing"; exit 77; }
command -v setpriv >/dev/null || { echo "SKIP - setpriv missing"; exit 77; }
/usr/bin/python3 -c 'import cryptography' 2>/dev/null || { echo "SKIP - python3-cryptography missing"; exit 77; }
PY=/usr/bin/python3
# Where the daemon under test writes its PID file (another path only to run
# these rows against an older daemon); LOCAL_USERS_ROWS picks rows by name.
PIDF=${LOCAL_USERS_PID_FILE:-/run/ostrel/ostrel.pid}

h_init
W=$H_WORK
chmod 755 "$W"
h_netns d
h_netns lan
h_veth d eth0 10.9.0.2/24 lan eth0 10.9.0.1/24
ip -n "$(h_ns d)" route add default via 10.9.0.1

# scenario WHAT BODY: BODY in the daemon's namespace with private /tmp,
# /etc/Ostrel, /run/ostrel, the log and socket folders.
scenario()
{
    local what=$1 body=$2
    local out
    [[ $what =~ ${LOCAL_USERS_ROWS:-.} ]] || return 0
    out=$(h_exec d env D="$OSTRELD" W="$W" PY="$PY" DRIVER="$DRIVER" PIDF="$PIDF" PEERS="$PEERS" bash -c "$COMMON $body" 2>&1)
    local rc=$?
    if [[ $rc -eq 0 ]]; then h_ok "$what"; else h_fail "$what"; fi
    echo "$out" | grep -v '^ok ' | sed 's/^/    /'
}

COMMON='
set -u
S=/kqz/GC70UX55-55E1-0T7C-1ZHZ-7G144QRPOJ65.wgvl
RC4="openssl enc -rc4 -K 4f7a19c2e85b30d6a1f4c87e2d695b03 -nosalt -provider legacy -provider default"
export OPERATORS=64999
{ grep -v "^ostrel:" /etc/group; echo "ostrel:x:$OPERATORS:"; } >/tmp/group
mount --bind /tmp/group /etc/group
fail() { echo "$*"; [[ -n ${pid:-} ]] && kill -KILL "$pid" 2>/dev/null; exit 1; }
AS_USER="setpriv --reuid=65534 --regid=65534 --clear-groups --"
as_user() { $AS_USER "$@"; }
logfile() { echo "/var/log/Ostrel/ostrel-$(date +%Y)-$(date +%-m).log"; }
gone_within() { local i; for ((i = 0; i < $2 * 10; i++)); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done; return 1; }
log_within() { local i; for ((i = 0; i < $2 * 10; i++)); do grep -q -- "$1" "$(logfile)" 2>/dev/null && return 0; sleep 0.1; done; return 1; }
mkdir -p /etc/Ostrel
printf "%s" "{\"log\":{\"enable\":true,\"level\":7}}" >/etc/Ostrel/tarv.opt
for o in ASAN_OPTIONS UBSAN_OPTIONS; do export "$o=${!o:+${!o}:}log_path=/tmp/sanitizer"; done
chmod 1777 /tmp
start_daemon() {
    "$D" -d -l 7 >/tmp/start.out 2>&1 || fail "ostreld -d exited $?: $(cat /tmp/start.out)"
    local i
    for ((i = 0; i < 50; i++)); do
        pid=$(cat "$PIDF" 2>/dev/null) && [[ $pid =~ ^[1-9][0-9]*$ ]] && kill -0 "$pid" 2>/dev/null && break
        pid=; sleep 0.1
    done
    [[ -n $pid ]] || fail "no PID file naming a live daemon"
    for ((i = 0; i < 100; i++)); do [[ -S $S ]] && return 0; sleep 0.1; done
    fail "no control socket 10 s after the start"
}
stop_daemon() {
    kill -TERM "$pid"
    gone_within "$pid" 12 || fail "still running 12 s after SIGTERM"
    pid=
    local f
    for f in /tmp/sanitizer.*; do [[ -e $f ]] && fail "sanitizer report: $(head -n 30 "$f")"; done
    return 0
}
step() { as_user $PY "$DRIVER" $S "$@"; }
as_member() { setpriv --reuid=65533 --regid=65533 --groups=$OPERATORS -- "$@"; }
member_step() { as_member $PY "$DRIVER" $S "$@"; }
# Steps that make clients of several users themselves (as root).
users_step() { $PY "$DRIVER" $S "$@"; }
saved_profile() {
    printf "%s" "{\"version\":2,\"account\":\"alice@test\",\"option\":{\"sws\":false},\"control_server\":{\"ip\":$1,\"port\":$2},\"users\":[{\"account\":\"alice@test\",\"password\":\"saved-secret\",\"dlt\":true,\"st\":true,\"algo_level\":2}]}" \
        | $RC4 -out /etc/Ostrel/ostrel.cfg
}
'

scenario "as a member: a saved password goes to no other AS; a log-on with its own password does" '
    printf "%s" "{\"version\":2,\"account\":\"alice@test\",\"option\":{\"sws\":false},\"users\":[{\"account\":\"alice@test\",\"password\":\"saved-secret\",\"dlt\":true,\"st\":true,\"algo_level\":2}]}" \
        | $RC4 -out /etc/Ostrel/ostrel.cfg
    # Not through the function: $! is then the listener itself, which the
    # kill below ends (the AS row after this one needs its port).
    $AS_USER $PY "$DRIVER" listener 127.0.0.1 8100 /tmp/listener.log >/tmp/listener.out 2>&1 &
    lpid=$!
    for ((i = 0; i < 50; i++)); do grep -q READY /tmp/listener.out && break; sleep 0.1; done
    start_daemon
    member_step saved_password "$pid" /tmp/listener.log; rc=$?
    kill "$lpid"
    stop_daemon
    exit $rc
'

scenario "a 128 MB pattern file: read up to its limit, memory bounded, others served" '
    as_user $PY "$DRIVER" pattern /tmp/big.pac 128 || fail "pattern file not made"
    start_daemon
    read0=$(awk "/^rchar:/ { print \$2 }" /proc/$pid/io)
    member_step pattern_file "$pid" /tmp/big.pac; rc=$?
    read1=$(awk "/^rchar:/ { print \$2 }" /proc/$pid/io)
    grep -q "pac file /tmp/big.pac: only the first [0-9]* patterns (at most [0-9]* bytes) kept, the rest refused" \
        "$(logfile)" && echo "ok the refusal logged" || { echo "FAIL no refusal line"; rc=1; }
    # The file is read up to its limit (and a buffer), not whole: a count,
    # where a time would measure the machine.
    limit=$(sed -n "s/.*pac file \/tmp\/big.pac: only the first [0-9]* patterns (at most \([0-9]*\) bytes).*/\1/p" "$(logfile)" | tail -n 1)
    echo "figure pattern_file daemon_read_kib=$(((read1 - read0) >> 10)) limit_bytes=${limit:-?}"
    if ((read1 - read0 <= ${limit:-0} + (1 << 20))); then
        echo "ok the daemon read $(((read1 - read0) >> 10)) KiB for it (the limit ${limit:-?} bytes, the file 128 MiB)"
    else
        echo "FAIL the daemon read $(((read1 - read0) >> 10)) KiB for it (the limit ${limit:-?} bytes)"; rc=1
    fi
    stop_daemon
    exit $rc
'

ip netns exec "$(h_ns lan)" $PY "$DRIVER" flooder 10.9.0.1 100000 "$W/flood.log" >"$W/flood.out" 2>&1 &
FLOODPID=$!
for ((i = 0; i < 50; i++)); do grep -q READY "$W/flood.out" 2>/dev/null && break; sleep 0.1; done
scenario "a LAN flood of 100000 answers during a search: memory bounded, reply in its window" '
    start_daemon
    member_step lan_flood "$pid" 10.9.0.255 "$W/flood.log"; rc=$?
    stop_daemon
    exit $rc
'
kill "$FLOODPID" 2>/dev/null; wait "$FLOODPID" 2>/dev/null

scenario "ten pipelined searches hold no other client" '
    start_daemon
    member_step pipelined_searches "$pid" 10.9.0.255; rc=$?
    stop_daemon
    exit $rc
'

scenario "five idle connections of users outside the group: another is served once they are idle" '
    start_daemon
    users_step idle_slots "$pid"; rc=$?
    log_within "idle for [0-9]* s: closed for a new client" 2 && echo "ok the closing logged" \
        || { echo "FAIL no closing line"; rc=1; }
    stop_daemon
    exit $rc
'

scenario "every command 1-26 as uid 65534 outside the group: status and speed only, nothing changed, no secret" '
    saved_profile 117442826 42015
    start_daemon
    users_step command_table /etc/Ostrel/ostrel.cfg; rc=$?
    n=$(grep -c "is not allowed command" "$(logfile)")
    [[ $n == 1 ]] && echo "ok the refusal logged once ($n)" || { echo "FAIL refusal lines: $n"; rc=1; }
    stop_daemon
    exit $rc
'

scenario "five connections kept alive every 29 s by others: a member is served" '
    start_daemon
    users_step keepalive_slots ${KEEPALIVE_PERIOD:-29}; rc=$?
    stop_daemon
    exit $rc
'

scenario "a connect flood of 16 processes of a user outside the group: a member's connects served" '
    start_daemon
    users_step connect_flood /tmp; rc=$?
    stop_daemon
    exit $rc
'

scenario "a folder at a PID file name (old or new) stops no start" '
    as_user mkdir /tmp/ostrel.pid || fail "the user could not make /tmp/ostrel.pid"
    if as_user mkdir /run/ostrel/ostrel.pid 2>/dev/null; then fail "the user could make the PID file name"; fi
    start_daemon
    [[ $(stat -c "%u %a" /run/ostrel/ostrel.pid) == "0 600" ]] || fail "PID file: $(stat -c "%u %a" /run/ostrel/ostrel.pid)"
    [[ $(stat -c "%u %a" /run/ostrel) == "0 755" ]] || fail "PID folder: $(stat -c "%u %a" /run/ostrel)"
    echo "ok started with /tmp/ostrel.pid a folder of another user"
    stop_daemon
'


# The user's own AS on 127.0.0.1:8100 in the daemon's namespace (it knows the
# user's account), and the stored AS 10.9.0.7, which no one answers.
MALLORY_AS='{"accounts":{"mallory@test":{"password":"own-pw"}},"connections":[{"answers":{"1":{},"2":{},"3":{"body":{"devid":"dev-m","userid":"m1","ticket":"T-m","vip":0,"feature":0,"nation":0,"sgeo_update":false,"gw":{"ip":"127.0.0.1","port":4500,"tuntimeout":60}}},"5":{"body":{"networks":[]}},"6":{"body":{"netid":"","devices":[],"smartnodes":[],"gateways":[]}}}}]}'
printf "%s" "$MALLORY_AS" >"$W/mallory-as.json"
scenario "the three-request bypass with the stored AS unreachable: refused, nothing reaches the user, the control server kept" '
    saved_profile 117442826 42015
    $AS_USER $PY "$PEERS/testAs.py" --listen 127.0.0.1:8100 --scenario "$W/mallory-as.json" \
        --transcript /tmp/user-as.jsonl >/tmp/user-as.out 2>&1 &
    apid=$!
    for ((i = 0; i < 300; i++)); do grep -q READY /tmp/user-as.out 2>/dev/null && break; sleep 0.1; done
    start_daemon
    users_step bypass /etc/Ostrel/ostrel.cfg /tmp/user-as.jsonl; rc=$?
    kill "$apid"; wait "$apid" 2>/dev/null
    stop_daemon
    exit $rc
'

# The test AS: a log-on whose device answer holds a ticket and whose network
# lists a device with its admin token.
DEVICE='{"devid":"dev-me","devdomain":"alice-pc","userid":"u1","ticket":"TICKET-8c2f41d0","vip":0,"feature":0,"nation":0,"sgeo_update":false,"gw":{"ip":"10.9.0.1","port":4500,"tuntimeout":60}}'
NETWORKS='{"networks":[{"userid":"u1","id":"net-1","name":"Lab","owner":"alice","ad":false,"ad_suffix":""}]}'
SWITCH='{"netid":"net-1","algo_level":2,"devices":[{"id":"dev-a","name":"NAS-A","domain":"nas-a","vip":"10.8.3.50","feature":16,"owner":"alice","uid":"u1","deviceClass":1,"ver":"1","admin_userid":"u1","admin_token":"ADMTOK-3e9a77c1"}],"smartnodes":[],"gateways":[]}'
printf '{"accounts":{"alice@test":{"password":"pw"},"carol@test":{"password":"pw"}},"connections":[{"session":true,"answers":{"1":{},"2":{},"3":{"body":%s},"5":{"body":%s},"6":{"body":%s}}}]}' \
    "$DEVICE" "$NETWORKS" "$SWITCH" >"$W/as.json"
ip netns exec "$(h_ns lan)" $PY "$PEERS/testAs.py" --listen 10.9.0.1:8100 --scenario "$W/as.json" \
    --transcript "$W/as.jsonl" >"$W/as.out" 2>"$W/as.err" &
ASPID=$!
for ((i = 0; i < 100; i++)); do grep -q READY "$W/as.out" 2>/dev/null && break; sleep 0.1; done
# The AS by name: as.corp.test is the test AS (dnsmasq on the LAN side).
printf 'nameserver 10.9.0.1\n' >"/etc/netns/$(h_ns d)/resolv.conf"
ip netns exec "$(h_ns lan)" dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --keep-in-foreground \
    --listen-address=10.9.0.1 --bind-interfaces --address=/as.corp.test/10.9.0.1 \
    --pid-file="$W/dnsmasq.pid" >/dev/null 2>&1 &
DNSPID=$!
scenario "a log-on at a named AS: one click later again there, an \"x\" left before blocks nothing" '
    start_daemon
    users_step named_as /etc/Ostrel/ostrel.cfg "$W/as.jsonl"; rc=$?
    stop_daemon
    exit $rc
'

# The member's own AS again (127.0.0.1:8100 in the daemon's namespace), once
# handing out a server list that names itself and the stored control server.
# The stored control server 10.9.0.7 and the stored AS list (10.9.0.8) do
# not answer; alice's own AS is as.corp.test.
mallory_as() {
    printf '{"accounts":{"mallory@test":{"password":"own-pw"}},"connections":[{"answers":{"1":{},"2":{},"3":{"body":{"devid":"dev-m","userid":"m1","ticket":"T-m","vip":0,"feature":0,"nation":0,"sgeo_update":%s,"gw":{"ip":"127.0.0.1","port":4500,"tuntimeout":60}}},"12":{"stamp":9,"records":[{"ip":"127.0.0.1","port":8100,"lat":0,"lon":0},{"ip":"10.9.0.7","port":8100,"lat":0,"lon":0}]},"5":{"body":{"networks":[]}},"6":{"body":{"netid":"","devices":[],"smartnodes":[],"gateways":[]}}}}]}' "$1"
}
mallory_as false >"$W/mallory-twice.json"
mallory_as true >"$W/mallory-list.json"
POISON='
    saved_profile 117442826 42015
    $PY -c "import struct, sys; sys.stdout.buffer.write(struct.pack(\"<II\", 7, 2) + bytes([10, 9, 0, 8]) + bytes(12) + struct.pack(\">Hhh\", 8100, 100, 200))" \
        >/etc/Ostrel/asgeo.dat
    $AS_USER $PY "$PEERS/testAs.py" --listen 127.0.0.1:8100 --scenario "$MSCEN" \
        --transcript /tmp/member-as.jsonl >/tmp/member-as.out 2>&1 &
    apid=$!
    for ((i = 0; i < 300; i++)); do grep -q READY /tmp/member-as.out 2>/dev/null && break; sleep 0.1; done
    start_daemon
    users_step snapshot /etc/Ostrel/ostrel.cfg /etc/Ostrel/asgeo.dat /tmp/stored.json
    users_step member_logons /etc/Ostrel/ostrel.cfg /tmp/member-as.jsonl $COUNT $LIST; rc=$?
    if [[ $RESTART == yes ]]; then stop_daemon; start_daemon; echo "ok the daemon restarted"; fi
    users_step alice_logons /etc/Ostrel/ostrel.cfg /etc/Ostrel/asgeo.dat /tmp/member-as.jsonl "$W/as.jsonl" \
        /tmp/stored.json "$(logfile)" || rc=1
    kill "$apid"; wait "$apid" 2>/dev/null
    stop_daemon
    exit $rc
'
scenario "a member logs on twice at its own AS (the stored AS down): alice's one click and typed password reach none of it" \
    "MSCEN=$W/mallory-twice.json COUNT=2 LIST=none RESTART=no; $POISON"
scenario "a member's AS hands out a server list: alice's log-ons reach none of it, the stored servers kept" \
    "MSCEN=$W/mallory-list.json COUNT=1 LIST=list RESTART=no; $POISON"
scenario "a member's AS hands out a server list, the daemon restarts: alice's log-ons reach none of it" \
    "MSCEN=$W/mallory-list.json COUNT=1 LIST=list RESTART=yes; $POISON"
kill "$DNSPID" 2>/dev/null; wait "$DNSPID" 2>/dev/null

scenario "no one-time code, ticket or token in the log; the log not readable by others" '
    start_daemon
    member_step log_on 10.9.0.1 OTP-724913 || fail "log-on not accepted"
    log_within "switch network succ\." 20 || fail "the log-on did not reach its network switch"
    stop_daemon
    f=$(logfile)
    # Positive controls: the lines that carried them are there, masked.
    grep -q "device information: .*\"auxAuthValue\": *\"\*\*\*\*\*\*\"" "$f" || fail "no masked device information line"
    grep -q "Device logon:.*\"ticket\": *\"\*\*\*\*\*\*\"" "$f" || fail "no masked device logon line"
    grep -q "\"admin_token\": *\"\*\*\*\*\*\*\"" "$f" || fail "no masked device list"
    n=$(grep -c "OTP-724913\|TICKET-8c2f41d0\|ADMTOK-3e9a77c1" "$f")
    [[ $n == 0 ]] || fail "$n log lines hold a secret: $(grep -m3 "OTP-724913\|TICKET-8c2f41d0\|ADMTOK-3e9a77c1" "$f")"
    echo "ok no secret in $(wc -l <"$f") lines"
    mode=$(stat -c %a "$f")
    (( (8#$mode & 8#044) == 0 )) || fail "log file mode $mode"
    if as_user cat "$f" >/dev/null 2>&1; then fail "the user can read the log"; fi
    echo "ok log file mode $mode"
'
kill "$ASPID" 2>/dev/null; wait "$ASPID" 2>/dev/null

h_done
