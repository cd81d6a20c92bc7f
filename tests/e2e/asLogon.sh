#!/usr/bin/env bash
# The daemon's AS log-on against the independent test AS, inside test
# namespaces. Every case has its own pair: client cN (10.200.0.9/24,
# fd00:200::9/64, default route via the AS) and AS side aN (AS A 10.200.0.1
# and fd00:200::1 on port 8100, AS B 10.200.0.2 on port 8200, dnsmasq on
# 10.200.0.1 answering the AS host name with 10.200.0.1). The cases run side
# by side; profiles are made and read with openssl and jq, transcripts with
# python3, never with the daemon's own code. The test AS closes after its
# last scripted reply, so the daemon's log-on ends there and it reconnects.
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/cases.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/gatewayLab.sh"
OSTRELD=$OSTREL_BINARY_DIR/ostreld
PEER=$OSTREL_SOURCE_DIR/tests/peers/testAs.py
[[ -x $OSTRELD ]] || { echo "FAIL - $OSTRELD missing"; exit 1; }
h_need openssl jq tcpdump dnsmasq python3:cryptography

h_init
W=$H_WORK
PW=secret-pw
PW_MD5=$(printf %s "$PW" | md5sum | cut -d' ' -f1)
# 10.200.0.1 and 10.200.0.2 as little-endian numbers; 8100 and 8200 as kept
# in memory (network order read as a host number).
IP_A=16828426 IP_B=33605642 PORT_A=42015 PORT_B=2080

# pair N: the two namespaces of case N, dnsmasq on the AS side.
pair()
{
    local n=$1
    h_netns c$n
    h_netns a$n
    lab_link c$n a$n
    ip -n "$(h_ns a$n)" addr add 10.200.0.2/24 dev eth0
    ip -n "$(h_ns a$n)" addr add fd00:200::1/64 dev eth0 nodad
    ip -n "$(h_ns c$n)" addr add fd00:200::9/64 dev eth0 nodad
}

# as N NAME SCENARIO-JSON LISTEN...: a test AS in aN; its pid in $W/N.NAME.pid,
# transcript $W/N.NAME.jsonl.
as()
{
    local n=$1 name=$2 json=$3; shift 3
    local args=() l
    for l in "$@"; do args+=(--listen "$l"); done
    printf '%s' "$json" >"$W/$n.$name.json"
    : >"$W/$n.$name.jsonl"
    h_exec_shared a$n bash -c 'echo $$ >"$1"; shift; exec "$@"' as "$W/$n.$name.pid" \
        /usr/bin/python3 "$PEER" "${args[@]}" --scenario "$W/$n.$name.json" \
        --transcript "$W/$n.$name.jsonl" >"$W/$n.$name.out" 2>"$W/$n.$name.err" &
    h_wait_log "$W/$n.$name.out" READY && return 0
    echo "test AS $n.$name not ready: $(cat "$W/$n.$name.err")"
    return 1
}

# The daemon side of a case, as bash text run in cN with private /tmp,
# /etc/Ostrel (profile, asgeo.dat) and log directory.
COMMON='
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/clientSide.sh"
c_log_level 4
fail() { echo "$*"; [[ -n ${pid:-} ]] && kill -KILL "$pid" 2>/dev/null; exit 1; }
logfile() { echo "/var/log/Ostrel/ostrel-$(date +%Y)-$(date +%-m).log"; }
gone_within() { local i; for ((i = 0; i < $2 * 10; i++)); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done; return 1; }
log_within() { local i; for ((i = 0; i < $2 * 10; i++)); do grep -q -- "$1" "$(logfile)" 2>/dev/null && return 0; sleep 0.1; done; return 1; }
# log_count PATTERN: matching lines so far.
log_count() { grep -c -- "$1" "$(logfile)" 2>/dev/null; }
# count_within PATTERN N SECONDS: waits until N lines match.
count_within() { local i; for ((i = 0; i < $3 * 10; i++)); do [[ $(log_count "$1") -ge $2 ]] && return 0; sleep 0.1; done; return 1; }
read_profile() { c_read_profile; }
# fresh_profile [CONTROL-SERVER-JSON [PASSWORD [HASH_PASS]]]: the AS A at
# 10.200.0.1:8100 unless told.
fresh_profile() { c_user_profile "${2:-$PW}" 2 0 "${1:-}" "${3:-}"; }
start_daemon() {
    "$D" -d -l 7 >/tmp/start.out 2>&1 || fail "ostreld -d exited $?: $(cat /tmp/start.out)"
    pid=$(cat /run/ostrel/ostrel.pid 2>/dev/null) || fail "no PID file"
    kill -0 "$pid" 2>/dev/null || fail "PID file names no live process ($pid)"
}
stop_daemon() {
    kill -TERM "$pid"
    gone_within "$pid" 12 || fail "still running 12 s after SIGTERM"
    pid=
    local f
    for f in /tmp/sanitizer.*; do
        [[ -e $f ]] && fail "sanitizer report: $(head -n 30 "$f")"
    done
}
# tx FILE EXPR: a python3 expression over T, the entries of a transcript.
tx() {
    /usr/bin/python3 - "$1" "$2" <<\PY
import json, sys
T = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
def ins(cmd, conn=None):
    return [e for e in T if e.get("dir") == "in" and e.get("cmd") == cmd and (conn is None or e["conn"] == conn)]
v = eval(sys.argv[2])
if not v:
    print("transcript check failed:", sys.argv[2]); sys.exit(1)
PY
}
'

# run_case N WHAT BODY: the daemon side of case N in the background; its
# outcome is counted by collect.
run_case()
{
    local n=$1 what=$2 body=$3
    h_case "$n" "$what" env D="$OSTRELD" W="$W" N="$n" PW="$PW" PW_MD5="$PW_MD5" IP_A=$IP_A IP_B=$IP_B \
        PORT_A=$PORT_A PORT_B=$PORT_B bash -c "$COMMON $body"
}
collect() { h_collect; }

DEVICE_REPLY='{"devid":"dev-1","devdomain":"alice-pc","userid":"u1","ticket":"t1","vip":7,"feature":0,"nation":0,"sgeo_update":false,"gw":{"ip":"10.200.0.1","port":4500,"tuntimeout":60}}'
NETWORKS='{"networks":[{"userid":"u1","id":"net-1","name":"Lab","owner":"alice","ad":false,"ad_suffix":""}]}'
SWITCH='{"netid":"net-1","algo_level":2,"devices":[],"smartnodes":[],"gateways":[]}'
FULL="{\"1\":{},\"2\":{},\"3\":{\"body\":$DEVICE_REPLY},\"5\":{\"body\":$NETWORKS},\"6\":{\"body\":$SWITCH}}"
ACCOUNTS="{\"alice@test\":{\"password\":\"$PW\"}}"

# ---- 1, 2: a fresh account, then a restart ----
pair 1
as 1 A "{\"accounts\":$ACCOUNTS,\"connections\":[{\"answers\":$FULL}]}" 10.200.0.1:8100 || exit 1
run_case 1 "fresh account: handshake, device log-on, profile, restart sends the devid, no password in the log" '
    T=$W/$N.A.jsonl
    fresh_profile
    start_daemon
    log_within "device logon succ\." 60 || fail "no device logon succ.: $(tail -n 30 "$(logfile)")"
    log_within "AS AUTH SUCC\." 1 || fail "no AS AUTH SUCC."
    stop_daemon
    tx "$T" "[e[\"cmd\"] for e in T if e.get(\"dir\") == \"in\" and e[\"conn\"] == 0] == [1, 2, 3, 5, 6]" || fail "commands of the first connection"
    tx "$T" "ins(1)[0][\"checks\"][\"hmac\"] and ins(1)[0][\"checks\"][\"signature\"] and ins(1)[0][\"checks\"][\"account_lower\"]" || fail "I1 checks: $(grep "\"cmd\": 1" "$T" | head -1)"
    tx "$T" "ins(1)[0][\"enciphered\"] is False and ins(2)[0][\"checks\"][\"data\"] and ins(2)[0][\"checks\"][\"hmac\"]" || fail "I2 checks"
    tx "$T" "ins(3)[0][\"enciphered\"] and ins(3)[0][\"crc_ok\"]" || fail "command 3 enciphered with a good CRC"
    mid=$(tr -d "\n" </etc/machine-id | tr a-f A-F | sed -E "s/(.{8})(.{4})(.{4})(.{4})(.{12})/\1-\2-\3-\4-\5/")
    tx "$T" "(lambda b: list(b.keys())[:10] == [\"machineId\",\"osver\",\"name\",\"X64\",\"sgeo\",\"devid\",\"deviceClass\",\"auxAuthMode\",\"lang\",\"version\"] and b[\"devid\"] == \"\" and b[\"version\"] == \"3.0.0.1839\" and b[\"deviceClass\"] == 196673 and b[\"machineId\"] == \"$mid\" and \"networkid\" not in b)(json.loads(ins(3)[0][\"text\"], object_pairs_hook=__import__(\"collections\").OrderedDict))" \
        || fail "command-3 body: $(grep -m1 "\"cmd\": 3" "$T")"
    p=$(read_profile) || fail "profile unreadable"
    [[ $(jq -r ".users[] | select(.account == \"alice@test\") | .devid" <<<"$p") == dev-1 ]] || fail "devid not stored: $p"
    [[ $(jq -c "[.control_server.ip, .control_server.port, .control_server.sock_fam]" <<<"$p") == "[$IP_A,$PORT_A,2]" ]] || fail "control server: $p"
    ! grep -qiF -e "$PW" -e "$PW_MD5" "$(logfile)" || fail "password or its MD5 in the log"
    grep -q "^D/" "$(logfile)" && grep -q "auth ip:10.200.0.1" "$(logfile)" || fail "no level D/O lines: -l 7 not in effect"
    start_daemon
    count_within "device logon succ\." 2 60 || fail "no log-on after the restart"
    stop_daemon
    tx "$T" "json.loads(ins(3)[-1][\"text\"])[\"devid\"] == \"dev-1\"" || fail "restart did not send the devid"
'

# ---- 1: the stored MD5 hex of the password, upper case ----
pair 2
as 2 A "{\"accounts\":$ACCOUNTS,\"connections\":[{\"answers\":$FULL}]}" 10.200.0.1:8100 || exit 1
run_case 2 "hash_pass with the upper-case MD5 hex: I1, I2 and command 3 pass the same checks" '
    T=$W/$N.A.jsonl
    fresh_profile "" "$(tr a-f A-F <<<"$PW_MD5")" true
    start_daemon
    log_within "device logon succ\." 60 || fail "no device logon succ.: $(tail -n 30 "$(logfile)")"
    stop_daemon
    tx "$T" "ins(1)[0][\"checks\"][\"hmac\"] and ins(1)[0][\"checks\"][\"signature\"] and ins(2)[0][\"checks\"][\"data\"] and ins(3)[0][\"crc_ok\"]" || fail "checks"
    ! grep -qiF -e "$PW_MD5" "$(logfile)" || fail "the MD5 hex in the log"
'

# ---- 3: the candidate order ----
pair 3
as 3 A "{\"accounts\":$ACCOUNTS,\"connections\":[{\"answers\":{\"1\":{\"result\":202}}}]}" \
    10.200.0.1:8100 '[fd00:200::1]:8100' || exit 1
as 3 B "{\"accounts\":$ACCOUNTS,\"connections\":[{\"answers\":{\"1\":{\"result\":202}}}]}" 10.200.0.2:8200 || exit 1
run_case 3 "candidates: sock_fam 30 -> [fd00:200::1]; port 0 with asgeo.dat -> its first record; port 0 alone -> the AS host on 8100" '
    A=$W/$N.A.jsonl B=$W/$N.B.jsonl
    # first I1 after the mark: "A v6", "A v4" or "B"
    first_i1() {
        local a b
        for ((i = 0; i < 600; i++)); do
            a=$(grep -c "\"cmd\": 1, .*\"dir\": \"in\"" "$A"); b=$(grep -c "\"cmd\": 1, .*\"dir\": \"in\"" "$B")
            if [[ $a -gt $1 ]]; then
                /usr/bin/python3 -c "import json,sys; T=[json.loads(l) for l in open(sys.argv[1])]; c=[e for e in T if e.get(\"dir\")==\"in\" and e[\"cmd\"]==1][$1][\"conn\"]; p=[e for e in T if e.get(\"event\")==\"accept\" and e[\"conn\"]==c][0][\"peer\"]; print(\"A v6\" if \":\" in str(p) and \"fd00\" in str(p) else \"A v4\")" "$A"
                return
            fi
            [[ $b -gt $2 ]] && { echo B; return; }
            sleep 0.1
        done
        echo none
    }
    fresh_profile "{\"ip\":$IP_A,\"ipv6\":\"fd00:200::1\",\"sock_fam\":30,\"port\":$PORT_A}"
    start_daemon; got=$(first_i1 0 0); stop_daemon
    [[ $got == "A v6" ]] || fail "sock_fam 30: first I1 at $got"
    a=$(grep -c "\"cmd\": 1, .*\"dir\": \"in\"" "$A"); b=$(grep -c "\"cmd\": 1, .*\"dir\": \"in\"" "$B")
    fresh_profile "{\"ip\":$IP_A,\"ipv6\":\"\",\"sock_fam\":2,\"port\":0}"
    printf "01000000 02000000 0ac80002 000000000000000000000000 2008 0000 0000 02000000 0ac80001 000000000000000000000000 1fa4 0000 0000" | xxd -r -p >/etc/Ostrel/asgeo.dat
    start_daemon; got=$(first_i1 $a $b); stop_daemon
    [[ $got == B ]] || fail "asgeo.dat: first I1 at $got"
    a=$(grep -c "\"cmd\": 1, .*\"dir\": \"in\"" "$A"); b=$(grep -c "\"cmd\": 1, .*\"dir\": \"in\"" "$B")
    rm -f /etc/Ostrel/asgeo.dat
    fresh_profile "{\"ip\":0,\"ipv6\":\"\",\"sock_fam\":2,\"port\":0}"
    start_daemon; got=$(first_i1 $a $b); stop_daemon
    [[ $got == "A v4" ]] || fail "AS host: first I1 at $got"
    grep -q "domain to ip: 10.200.0.1" "$(logfile)" || fail "the AS host was not resolved"
'

# ---- 4: the AS answers, one case each ----
# row N AS-ANSWERS LOG-LINES (|-separated) THEN WHAT-THEN: THEN is bash run
# after the lines are seen (T is the transcript).
row()
{
    local n=$1 answers=$2 lines=$3 then=$4 what=$5
    pair $n
    as $n A "{\"accounts\":$ACCOUNTS,\"connections\":[{\"answers\":$answers}]}" 10.200.0.1:8100 || exit 1
    run_case $n "AS answer $answers: log ${lines:--}; then $what" "
        T=\$W/\$N.A.jsonl
        fresh_profile
        tcpdump -i any -n -w /tmp/syn.pcap 'tcp[tcpflags] & (tcp-syn|tcp-ack) == tcp-syn' >/dev/null 2>/tmp/syn.err & dump=\$!
        h_wait_log /tmp/syn.err 'listening on' || fail 'the capture did not start'
        start_daemon
        IFS='|' read -ra want <<<'$lines'
        for l in \"\${want[@]}\"; do
            [[ -z \$l ]] && continue
            log_within \"\$l\" 60 || fail \"no line '\$l': \$(tail -n 30 \"\$(logfile)\")\"
        done
        $then
        kill -0 \"\$pid\" || fail 'the daemon ended'
        stop_daemon
        kill -INT \$dump 2>/dev/null; wait \$dump
    "
}
syn_count() { echo 'tcpdump -n -r /tmp/syn.pcap 2>/dev/null | grep -c "> 10.200.0.1.8100"'; }
row 10 '{"1":{"result":201}}' 'message R1 return error 201|disconnected with reason 6\.' \
    'sleep 30; kill -INT $dump; wait $dump; n=$('"$(syn_count)"'); [[ $n == 1 ]] || fail "$n SYNs"' \
    'no TCP SYN for 30 s'
row 11 '{"1":{"result":207}}' 'disconnected with reason 8\.' \
    'p=$(read_profile); [[ $(jq "[.users[]? | select(.account == \"alice@test\")] | length" <<<"$p") == 0 ]] || fail "record kept: $p"' \
    'record gone from the profile'
row 12 '{"1":{"wrong_hmac":true}}' 'mismatched HMAC in message R1\.|disconnected with reason 6\.' ':' 'reason 6'
row 13 '{"1":{"nr_len":31}}' 'mismatched HMAC in message R1\.|disconnected with reason 6\.' ':' 'reason 6'
row 14 '{"1":{"wrong_crc":true}}' 'CRC not match\.' \
    'h_wait_log "$T" "\"cmd\": 1, .*\"dir\": \"in\"" 4 60
     tx "$T" "(lambda t: all(d <= g <= d + 0.9 for d, g in zip([1, 3, 5], [b - a for a, b in zip(t, t[1:])])) and len(t) >= 4)([e[\"t\"] for e in ins(1)])" \
        || fail "I1 gaps: $(grep "\"cmd\": 1, .*\"dir\": \"in\"" "$T" | cut -c1-60)"' \
    'next I1s 1, 3, 5 s later'
# The R1 read waits 100 slices of 100 ms: timed by the daemon's own stamps
# from its I1 to its giving up (a 2 s spare for a loaded machine); the AS
# then sees a new I1.
row 15 '{"1":{"silence":true}}' '' \
    'h_wait_log "$T" "\"cmd\": 1, .*\"dir\": \"in\"" 2 60 || fail "no new I1"
     a=$(h_log_stamps "$(logfile)" "send message I1" | head -n1)
     b=$(h_log_stamps "$(logfile)" "retry after 1 seconds\." | head -n1)
     (( ${b:-0} - ${a:-0} >= 9900 && ${b:-0} - ${a:-0} <= 12000 )) || fail "R1 given up $(( ${b:-0} - ${a:-0} )) ms after I1"' \
    'R1 waited about 10 s, then a new I1'
row 16 '{"1":{},"2":{"data_not_nr":true}}' 'can not decrypt message R2\.|disconnected with reason 3\.' \
    'sleep 30; tx "$T" "len(ins(1)) == 1" || fail "a new I1 within 30 s"' 'no new I1 for 30 s'
row 17 '{"1":{},"2":{},"3":{"result":2}}' 'can not register device, error is 2|disconnected with reason 20\.' ':' '-'
row 18 '{"1":{},"2":{},"3":{"body":{"devid":"dev-1","nation":"x"}}}' 'connect result: 5|disconnected with reason 3\.' 'sleep 1' 'process alive'

# ---- 5: redirect to B by address, the port byte-reversed, no isipv4 ----
pair 20
as 20 A "{\"accounts\":$ACCOUNTS,\"connections\":[{\"answers\":{\"1\":{\"redirect\":{\"host\":\"10.200.0.2\",\"port\":8200}}}}]}" 10.200.0.1:8100 || exit 1
as 20 B "{\"accounts\":$ACCOUNTS,\"connections\":[{\"answers\":$FULL}]}" 10.200.0.2:8200 || exit 1
# B is asked at once, not after the 10 s wait for R1 nor a retry: the bound
# lies between.
run_case 20 "redirect: B sees I1 within 8 s, the log-on completes there and the profile names B" '
    fresh_profile
    start_daemon
    log_within "device logon succ\." 60 || fail "no device logon succ.: $(tail -n 30 "$(logfile)")"
    stop_daemon
    ta=$(/usr/bin/python3 -c "import json,sys; print([json.loads(l) for l in open(sys.argv[1]) if \"\\\"dir\\\": \\\"in\\\"\" in l][0][\"t\"])" $W/$N.A.jsonl)
    tx $W/$N.B.jsonl "ins(1)[0][\"t\"] - $ta <= 8 and ins(3)" || fail "B: no I1 within 8 s"
    p=$(read_profile)
    [[ $(jq -c "[.control_server.ip, .control_server.port]" <<<"$p") == "[$IP_B,$PORT_B]" ]] || fail "profile: $p"
'

# ---- 6: the geo list ----
pair 21
GEO12='{"stamp":7,"records":[{"ip":"10.200.0.1","port":8100,"lat":3990,"lon":11640},{"ip":"10.200.0.2","port":8200,"lat":-3386,"lon":15120}]}'
DEV_GEO='{"devid":"dev-1","devdomain":"alice-pc","userid":"u1","ticket":"t1","vip":7,"nation":0,"sgeo_update":true,"gw":{"ip":"10.200.0.1","port":4500}}'
as 21 A "{\"accounts\":$ACCOUNTS,\"connections\":[{\"answers\":{\"1\":{},\"2\":{},\"3\":{\"body\":$DEV_GEO},\"12\":$GEO12}},{\"answers\":{\"1\":{},\"2\":{},\"3\":{\"body\":$DEV_GEO},\"12\":{\"hex\":\"$(printf '%062d' 0)\"}}},{\"answers\":{\"1\":{\"result\":202}}}]}" 10.200.0.1:8100 || exit 1
as 21 B "{\"accounts\":$ACCOUNTS,\"connections\":[{\"answers\":$FULL}]}" 10.200.0.2:8200 || exit 1
run_case 21 "geo list: asgeo.dat of 56 bytes, A first; the new sgeo; a 31-byte reply leaves it; A gone: B on a reconnect and after a restart" '
    A=$W/$N.A.jsonl B=$W/$N.B.jsonl
    fresh_profile
    start_daemon
    log_within "2 app server(s) parsed\." 60 || fail "no 2 app server(s) parsed.: $(tail -n 30 "$(logfile)")"
    want="07000000 02000000 0ac80001 000000000000000000000000 1fa4 960f 782d 02000000 0ac80002 000000000000000000000000 2008 c6f2 103b"
    geo() { xxd -p /etc/Ostrel/asgeo.dat 2>/dev/null | tr -d "\n"; }
    geo_written() { [[ $(geo) == "${want// /}" ]]; }
    h_wait_for 30 geo_written || fail "asgeo.dat: $(geo)"
    cp /etc/Ostrel/asgeo.dat /tmp/geo.before
    log_within "0 app server(s) parsed\." 60 || fail "no 0 app server(s) parsed."
    tx "$A" "json.loads(ins(3)[1][\"text\"])[\"sgeo\"] == 7" || fail "second command 3 sgeo: $(grep "\"cmd\": 3, .*in" "$A" | tail -1)"
    cmp -s /tmp/geo.before /etc/Ostrel/asgeo.dat || fail "asgeo.dat changed by the 31-byte reply"
    kill -TERM $(cat $W/$N.A.pid)
    count_within "device logon succ\." 3 60 && tx "$B" "ins(3)" || fail "no reconnect to B: $(tail -n 20 "$(logfile)")"
    stop_daemon
    b3=$(grep -c "\"cmd\": 3, .*\"dir\": \"in\"" "$B")
    # A restart with the profile still naming A.
    fresh_profile
    start_daemon
    h_wait_log "$B" "\"cmd\": 3, .*\"dir\": \"in\"" $((b3 + 1)) 60
    stop_daemon
    [[ $(grep -c "\"cmd\": 3, .*\"dir\": \"in\"" "$B") -gt $b3 ]] || fail "no log-on at B after the restart"
'

# ---- 7: SIGTERM during the back-off and against a silent AS ----
# The back-off case is stopped once its third retry is logged (it then
# waits 5 s); the silent one once its I1 is in (it then waits for R1).
for spec in '22|{"1":{"wrong_crc":true}}|3|back-off|retry after 5 seconds' '23|{"1":{"silence":true}}|1|silent AS|'; do
    IFS='|' read -r n answers i1s what line <<<"$spec"
    pair $n
    as $n A "{\"accounts\":$ACCOUNTS,\"connections\":[{\"answers\":$answers}]}" 10.200.0.1:8100 || exit 1
    run_case $n "SIGTERM ($what) ends the daemon within 12 s, worker end before service stopped" "
        T=\$W/\$N.A.jsonl
        fresh_profile
        start_daemon
        h_wait_log \"\$T\" '\"cmd\": 1, .*\"dir\": \"in\"' $i1s 60 || fail 'I1s: \$(grep -c \"cmd\" \"\$T\")'
        [[ -z '$line' ]] || log_within '$line' 60 || fail 'no line: $line'
        stop_daemon
        f=\$(logfile)
        w=\$(grep -n 'control worker thread end\.' \"\$f\" | tail -1 | cut -d: -f1)
        s=\$(grep -n 'service stopped\.' \"\$f\" | tail -1 | cut -d: -f1)
        [[ -n \$w && -n \$s && \$w -lt \$s ]] || fail \"order: worker end \$w, service stopped \$s\"
    "
done

collect
h_done
