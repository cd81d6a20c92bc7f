#!/usr/bin/env bash
# The AS session after the log-on (reader, handler, pushes, senders) against
# the independent test AS, inside test namespaces. Every case has its own
# pair: client cN 10.200.0.9/24 running the session driver (e2e_asSession)
# in a private mount namespace, and aN 10.200.0.1 running the test AS on port
# 8100. The cases run side by side, the long timed ones (30 s, 90 s, 120 s)
# among them, so the whole scenario takes about as long as its longest case.
# Driver lines are "SECONDS WHAT ..." (see tests/e2e/asSession.cpp); the AS
# transcript is read with python3.
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/cases.sh"
DRIVER=$OSTREL_BINARY_DIR/tests/e2e_asSession
# The driver from the sanitizer build when there is one beside this build.
ASAN_DRIVER=$OSTREL_BINARY_DIR/../build-asan/tests/e2e_asSession
[[ -x $ASAN_DRIVER && -z ${OSTREL_SANITIZE:-} ]] || ASAN_DRIVER=$DRIVER
PEER=$OSTREL_SOURCE_DIR/tests/peers/testAs.py
OSTRELD=$OSTREL_BINARY_DIR/ostreld
[[ -x $DRIVER ]] || { echo "FAIL - $DRIVER missing"; exit 1; }
command -v openssl >/dev/null || { echo "SKIP - openssl missing"; exit 77; }
/usr/bin/python3 -c 'import cryptography' 2>/dev/null || { echo "SKIP - python3-cryptography missing"; exit 77; }

h_init
W=$H_WORK
PW=secret-pw
ACCOUNTS="{\"alice@test\":{\"password\":\"$PW\"}}"
DEVICE_REPLY='{"devid":"dev-1","devdomain":"alice-pc","userid":"u1","ticket":"t1","vip":7,"feature":0,"nation":0,"sgeo_update":false,"gw":{"ip":"10.200.0.1","port":4500,"tuntimeout":60}}'
NETWORKS='{"networks":[{"userid":"u1","id":"net-1","name":"Lab","owner":"alice","ad":false,"ad_suffix":""},{"userid":"u1","id":"net-2","name":"Two","owner":"alice","ad":false,"ad_suffix":""}]}'
SWITCH='{"netid":"net-1","algo_level":2,"devices":[],"smartnodes":[],"gateways":[]}'
LOGON="\"1\":{},\"2\":{},\"3\":{\"body\":$DEVICE_REPLY},\"5\":{\"body\":$NETWORKS}"

# pair N: the two namespaces of case N.
pair()
{
    local n=$1
    h_netns c$n
    h_netns a$n
    h_veth c$n eth0 10.200.0.9/24 a$n eth0 10.200.0.1/24
    # The daemon's network check wants a default route through a gateway.
    ip -n "$(h_ns c$n)" route add default via 10.200.0.1
}

# as N CONNECTION-JSON: a session test AS in aN (transcript $W/N.jsonl).
as()
{
    local n=$1 conn=$2
    printf '{"accounts":%s,"connections":[%s]}' "$ACCOUNTS" "$conn" >"$W/$n.json"
    : >"$W/$n.jsonl"
    h_exec_shared a$n /usr/bin/python3 "$PEER" --listen 10.200.0.1:8100 --scenario "$W/$n.json" \
        --transcript "$W/$n.jsonl" >"$W/$n.as.out" 2>"$W/$n.as.err" &
    local i
    for i in $(seq 300); do grep -q READY "$W/$n.as.out" 2>/dev/null && return 0; sleep 0.1; done
    echo "test AS $n not ready: $(cat "$W/$n.as.err")"
    return 1
}

# Bash run in cN before a case's body: the driver's own helpers.
COMMON='
set -u
RC4="openssl enc -rc4 -K 4f7a19c2e85b30d6a1f4c87e2d695b03 -nosalt -provider legacy -provider default"
fail() { echo "$*"; echo "--- driver:"; cat /tmp/out 2>/dev/null | head -n 60; exit 1; }
# drive ARGS...: the driver, its lines in /tmp/out, its log in $W/$N.log.
drive() { "$D" --as 10.200.0.1 --port 8100 --account alice@test --password "$PW" --log-dir /tmp "$@" >/tmp/out 2>"$W/$N.log"; }
# has REGEX: a driver line matches.
has() { grep -Eq -- "$1" /tmp/out; }
line_at() { grep -E -- "$1" /tmp/out | head -1 | cut -d" " -f1; }
# tx EXPR: a python3 expression over T, the AS transcript entries.
tx() {
    /usr/bin/python3 - "$W/$N.jsonl" "$1" <<\PY
import json, sys
T = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
def ins(cmd):
    return [e for e in T if e.get("dir") == "in" and e.get("cmd") == cmd]
def outs(cmd):
    return [e for e in T if e.get("dir") == "out" and e.get("cmd") == cmd]
v = eval(sys.argv[2])
if not v:
    print("transcript check failed:", sys.argv[2]); sys.exit(1)
PY
}
profile() { mkdir -p /etc/Ostrel; printf "%s" "$1" | $RC4 -out /etc/Ostrel/ostrel.cfg; }
read_profile() { $RC4 -d -in /etc/Ostrel/ostrel.cfg; }
'

# run_case N WHAT CONNECTION-JSON BODY [DRIVER]: the AS of case N, then the
# case's body in cN in the background; collect counts the outcome.
run_case()
{
    local n=$1 what=$2 conn=$3 body=$4 driver=${5:-$DRIVER}
    pair "$n"
    as "$n" "$conn" || exit 1
    h_case "$n" "$what" env D="$driver" W="$W" N="$n" PW="$PW" OSTRELD="$OSTRELD" bash -c "$COMMON $body"
}
# The end of a failed case's driver log.
log_tail() { tail -n 20 "$W/$1.log" | sed 's/^/    log: /'; }
collect() { h_collect log_tail; }

# ---- 2: timing ----
run_case 1 "silent AS: first keepalive at 30±3 s, then every ~3 s, close at 90±3 s with reason 3 and one broken event" \
    "{\"session\":true,\"keepalive\":false,\"answers\":{$LOGON,\"6\":{\"body\":$SWITCH}}}" '
    drive --end 100
    has "^[0-9.]+ logon 0$" || fail "log-on"
    tx "(lambda k, s: len(k) >= 10 and 27 <= k[0] - s <= 33.5 and all(2.0 <= b - a <= 4.0 for a, b in zip(k, k[1:])))([e[\"t\"] for e in ins(4)], outs(6)[0][\"t\"])" \
        || fail "keepalive times"
    b=$(grep -c " broken " /tmp/out)
    [[ $b == 1 ]] || fail "$b broken events"
    t=$(line_at " broken reason 3$")
    awk -v t="$t" "BEGIN{exit !(t >= 87 && t <= 93.5)}" || fail "broken at $t"
    tx "[e for e in T if e.get(\"event\") == \"close\"]" || fail "the AS saw no close"
    has " end reason 3$" || fail "end reason"
'
run_case 2 "answering AS: the session lives past 120 s; the AS sees a keepalive every ~30 s" \
    "{\"session\":true,\"answers\":{$LOGON,\"6\":{\"body\":$SWITCH}}}" '
    drive --end 125
    ! has " broken " || fail "broken"
    tx "(lambda k: len(k) == 4 and all(29 <= b - a <= 34 for a, b in zip(k, k[1:])))([e[\"t\"] for e in ins(4)])" || fail "keepalives"
    has " end reason 0$" || fail "end reason"
'
run_case 3 "stop while the handler sleeps: nothing recorded, nothing signalled, the AS sees the close" \
    "{\"session\":true,\"answers\":{$LOGON,\"6\":{\"body\":$SWITCH}}}" '
    drive --at 2:stop --end 3
    has "^[0-9.]+ stopped reason 0$" || fail "stopped"
    ! has " broken " || fail "broken"
    tx "[e for e in T if e.get(\"event\") == \"close\"]" || fail "no close"
    grep -q "serverInterface stopped\." "$W/$N.log" || fail "no stop line"
'

# ---- 3: pushes ----
# A session whose account has network net-1: the AS pushes the first switch
# after the device log-on reply, then the timeline.
PUSHED_FIRST="\"1\":{},\"2\":{},\"3\":{\"body\":$DEVICE_REPLY,\"pushes\":[{\"cmd\":6,\"body\":$SWITCH}]}"
# kick N TIMELINE-PUSH REASON WHAT [EVENTS]: one push that ends the session
# (push 13 sets the event itself before the handler's end sets it again: the
# two may be seen as one).
kick()
{
    local n=$1 push=$2 reason=$3 what=$4 events=${5:-1}
    run_case "$n" "$what: broken reason $reason, the session ends" \
        "{\"session\":true,\"session_from\":3,\"answers\":{$PUSHED_FIRST},\"timeline\":[$push]}" "
        drive --network net-1 --end 4
        has ' broken reason $reason\$' || fail 'reason'
        [[ \$(grep -c ' broken ' /tmp/out) =~ ^($events)\$ ]] || fail 'broken events'
        grep -q 'server handle loop break' \"\$W/\$N.log\" || fail 'the handler went on'
        tx '[e for e in T if e.get(\"event\") == \"close\"]' || fail 'no close'
    "
}
kick 10 '{"at":1,"cmd":8,"body":{"reason":1}}' 13 "kickout 1"
kick 11 '{"at":1,"cmd":8,"body":{"reason":2}}' 12 "kickout 2"
kick 12 '{"at":1,"cmd":8,"body":{"reason":3}}' 14 "kickout 3"
kick 13 '{"at":1,"cmd":8,"body":{"reason":9}}' 3 "kickout 9"
kick 14 '{"at":1,"cmd":8,"result":7}' 3 "kickout with result 7 (no members)"
kick 15 '{"at":1,"cmd":13,"body":{"dtype":2}}' 16 "push 13" "1|2"
run_case 16 "first switch pushed with 204: reason 17" \
    "{\"session\":true,\"answers\":{\"1\":{},\"2\":{},\"3\":{\"body\":$DEVICE_REPLY,\"pushes\":[{\"cmd\":6,\"result\":204}]}}}" '
    drive --network net-1 --end 2
    has " broken reason 17$" || fail "reason"
    grep -q "FIRST SWITCH ACTION: 1" "$W/$N.log" || fail "FIRST SWITCH ACTION: 1"
'
run_case 17 "first switch pushed with 202: reason 0, the session ends" \
    "{\"session\":true,\"answers\":{\"1\":{},\"2\":{},\"3\":{\"body\":$DEVICE_REPLY,\"pushes\":[{\"cmd\":6,\"result\":202}]}}}" '
    drive --network net-1 --end 2
    has " broken reason 0$" || fail "reason"
    tx "[e for e in T if e.get(\"event\") == \"close\"]" || fail "no close"
'
run_case 18 "first switch pushed with 210: reason 9" \
    "{\"session\":true,\"answers\":{\"1\":{},\"2\":{},\"3\":{\"body\":$DEVICE_REPLY,\"pushes\":[{\"cmd\":6,\"result\":210}]}}}" '
    drive --network net-1 --end 2
    has " broken reason 9$" || fail "reason"
'
run_case 19 "the log-on's own switch refused with 210: log-on result 16" \
    "{\"answers\":{$LOGON,\"6\":{\"result\":210}}}" '
    drive --end 1
    has " logon 16$" || fail "logon result"
'
run_case 20 "kickout 4: reason 8, the account and the v1 top-level password leave the profile" \
    "{\"session\":true,\"session_from\":3,\"answers\":{$PUSHED_FIRST},\"timeline\":[{\"at\":1,\"cmd\":8,\"body\":{\"reason\":4}}]}" '
    profile "{\"version\":2,\"id\":\"alice@test\",\"password\":\"$PW\",\"account\":\"alice@test\",\"users\":[{\"devid\":\"dev-1\",\"network\":\"net-1\",\"account\":\"alice@test\",\"password\":\"$PW\",\"hash_pass\":false}]}"
    drive --load-profile --end 3
    has " broken reason 8$" || fail "reason"
    p=$(read_profile) || fail "profile unreadable"
    /usr/bin/python3 -c "import json,sys; p=json.loads(sys.argv[1]); sys.exit(0 if not [u for u in (p.get(\"users\") or []) if u.get(\"account\") == \"alice@test\"] and \"password\" not in p else 1)" "$p" \
        || fail "profile still holds the account or the password: $p"
'
# The pushes that keep the session, and the user's switches.
NETS3='{"networks":[{"userid":"u1","id":"net-1","name":"Lab","owner":"alice","ad":false,"ad_suffix":""},{"userid":"u1","id":"net-3","name":"Three","owner":"alice","ad":false,"ad_suffix":""}]}'
SWITCH3='{"netid":"net-3","algo_level":3,"devices":[],"smartnodes":[],"gateways":[]}'
TIMELINE="[{\"at\":0.5,\"cmd\":10,\"result\":1,\"body\":{\"wanip\":\"198.51.100.7\",\"wanport\":4000}},
 {\"at\":1.0,\"cmd\":16},
 {\"at\":1.5,\"cmd\":10,\"body\":{\"wanip\":\"198.51.100.7\",\"wanport\":4000}},
 {\"at\":2.0,\"cmd\":11,\"body\":{\"enabled\":true,\"version\":\"9.9\"}},
 {\"at\":2.2,\"cmd\":11,\"result\":3,\"body\":{\"enabled\":true}},
 {\"at\":2.4,\"cmd\":14,\"body\":{\"type\":7}},
 {\"at\":2.6,\"cmd\":15,\"body\":{\"info\":1}},
 {\"at\":2.8,\"cmd\":17,\"body\":{\"lc_key\":\"k1\",\"lc_type\":1,\"log_level\":5,\"log_index\":\"0x1\",\"lc_server\":\"10.200.0.1\",\"lc_port\":9}},
 {\"at\":3.0,\"cmd\":5,\"body\":$NETS3},
 {\"at\":3.2,\"cmd\":9,\"body\":{}},{\"at\":3.3,\"cmd\":12,\"body\":{}}]"
run_case 21 "pushes 10, 11, 14, 15, 16, 17, 5 and the user's switches: each reaches its component, the session goes on" \
    "{\"session\":true,\"answers\":{$LOGON,\"6\":[{\"body\":$SWITCH},{\"body\":$SWITCH3},{\"result\":205}]},\"timeline\":$TIMELINE}" '
    drive --at 4:switch:nope --at 4.5:switch:net-3 --at 6:switch:net-1 --end 8
    [[ $(grep -c " upnp$" /tmp/out) == 1 ]] || fail "push 10: one UPnP start (result 1 changes nothing)"
    has " broken reason 18$" || fail "push 16: reason 18"
    [[ $(grep -c " updateinfo " /tmp/out) == 2 ]] || fail "pushes 11 and 15: two update hand-overs"
    has " updateinfo \{\"info\":1\}$" || fail "push 15"
    has " set_type 7$" || fail "push 14"
    # The log channel logs to the file only.
    grep -q "lc_key = k1, lc_type = 1" /tmp/assession-*.log || fail "push 17: the log channel not started"
    has " event .*\"event\":5" || fail "push 5: no event 5"
    has " switch nope -> 11$" || fail "switch nope"
    has " switch net-3 -> 0$" || fail "switch net-3 (in the pushed list)"
    has " event .*\"event\":3,\"message\":\{\"id\":\"net-3\",\"result\":0\}" || fail "event 3 of net-3"
    has " switch net-1 -> 0$" || fail "switch net-1 sent"
    has " event .*\"event\":3,\"message\":\{\"result\":205\}" || fail "event 3 of the refusal"
    [[ $(grep -c " broken " /tmp/out) == 2 ]] || fail "broken events: push 16 and the refused switch"
    has " end reason 18$" || fail "end reason stays 18"
    tx "len(ins(6)) == 3 and ins(6)[1][\"body\"] == {\"netid\": \"net-3\"}" || fail "switch requests"
    grep -q "server handle loop break" "$W/$N.log" || fail "the refused switch did not end the handler"
'

# ---- 4: the device picture of a switch and the pushes that change it ----
NETS_AD='{"networks":[{"userid":"u1","id":"net-ad","name":"Corp","owner":"alice","ad":true,"ad_suffix":"corp.example"}]}'
SWITCH_AD='{"netid":"net-ad","algo_level":2,
 "devices":[{"id":"bob-id","name":"BOB-PC","domain":"bob-pc","vip":"10.8.0.5","feature":0,"owner":"bob","uid":"u2","deviceClass":1,"ver":"1",
             "dlk":{"pubip":"10.200.0.50","pubport":5000,"privip":"10.200.0.50","privport":5000}},
            {"id":"dc-id","name":"DC-1","domain":"dc-1","vip":"10.8.0.6","feature":1,"ad_option":{"priority":0,"weight":100,"port":3389}},
            {"id":"dev-1","name":"ME","domain":"me","vip":"10.8.0.2"}],
 "smartnodes":[{"id":"sn-1","name":"SN","domain":"sn-1","vip":"10.8.0.10","feature":6,"dns":"10.8.0.10",
                "subnet":[{"net":"192.168.50.0","mask":"255.255.255.0"}]}],
 "gateways":[{"id":"gw-1","name":"GW","domain":"gw","vip":"10.8.0.1","vnet":"10.8.0.0","vmask":"255.255.255.0","feature":0}]}'
DEVICES_TIMELINE='[{"at":1.0,"cmd":7,"body":{"status":"offline","vip":"10.8.0.1"}},
 {"at":1.5,"cmd":7,"body":{"status":"online","vip":"10.8.0.9","dtype":1,"device":{"id":"bob-id","name":"BOB-PC","domain":"bob-pc","vip":"10.8.0.9"}}},
 {"at":1.7,"cmd":7,"body":{"status":"online","vip":"10.8.0.7","dtype":2,"device":{"id":"x","vip":"10.8.0.7"}}}]'
run_case 30 "a switch with a device, a directory controller, a supernode and a gateway; offline, a new vip, the own name, supernode selection" \
    "{\"session\":true,\"answers\":{\"1\":{},\"2\":{},\"3\":{\"body\":$DEVICE_REPLY},\"5\":{\"body\":$NETS_AD},\"6\":{\"body\":$SWITCH_AD}},\"timeline\":$DEVICES_TIMELINE}" '
    drive --snid sn-1 --own-vip 10.8.0.3 \
        --at 0.5:lookup:BOB-PC --at 0.5:rlookup:5.0.8.10.in-addr.arpa --at 0.5:virtual:10.8.0.77 \
        --at 0.5:srv:_ldap._tcp.corp.example --at 0.5:srv:_kerberos._udp.corp.example --at 0.5:device:dev-1 \
        --at 0.5:devaddr:0 --at 0.5:lookup:alice-pc --at 0.5:eroute:10.8.0.5 \
        --at 2.5:virtual:10.8.0.77 --at 2.5:lookup:BOB-PC --at 2.5:eroute:10.8.0.5 --at 2.5:eroute:10.8.0.9 \
        --at 2.5:device:x --at 2.6:ownvip:10.8.0.4 --at 2.6:lookup:alice-pc \
        --at 3:select:sn-1, --at 3:devaddr:0 --at 3:snid --at 3.5:select:, --at 3.5:devaddr:0 --at 3.5:snid --end 4
    has " lookup BOB-PC -> 10.8.0.5$" || fail "BOB-PC"
    has " rlookup 5.0.8.10.in-addr.arpa -> bob-pc$" || fail "reverse name"
    [[ $(grep -c " virtual 10.8.0.77 -> 1$" /tmp/out) == 2 ]] || fail "10.8.0.77 virtual before and after the offline push"
    has " srv _ldap._tcp.corp.example -> 10.8.0.6 DC-1.corp.example 3389$" || fail "directory controller SRV (LDAP port)"
    has " srv _kerberos._udp.corp.example -> 10.8.0.6 DC-1.corp.example 88$" || fail "directory controller SRV (fixed port)"
    has " device dev-1 -> none$" || fail "own devid stored"
    grep -q "err device info from AS" "$W/$N.log" || fail "no err device info from AS"
    has "^0\.[0-9] devaddr 0 -> 10.8.0.10$" || fail "supernode of last_snid selected"
    has " lookup alice-pc -> 10.8.0.3$" || fail "own name at the switch"
    has "^0\.[0-9] eroute 10.8.0.5 -> 1$" || fail "host route of 10.8.0.5"
    has "^2\.[0-9] lookup BOB-PC -> 10.8.0.9$" || fail "BOB-PC after its new vip"
    has "^2\.[0-9] eroute 10.8.0.5 -> 0$" || fail "old host route left"
    has "^2\.[0-9] eroute 10.8.0.9 -> 1$" || fail "new host route"
    has " device x -> none$" || fail "dtype 2 changed something"
    grep -q "unkown device type dtype=2" "$W/$N.log" || fail "no dtype 2 line"
    has " lookup alice-pc -> 10.8.0.4$" || fail "own name after a new own vip"
    has " select sn-1, -> 1$" && has "^3\.[0-9] devaddr 0 -> 10.8.0.10$" || fail "select sn-1,"
    has "^3\.[0-9] snid -> sn-1,$" || fail "last_snid"
    has " select , -> 1$" && has "^3\.[5-9] devaddr 0 -> none$" || fail "select ,"
    # The members of the device message (the JSON writer sorts the keys).
    /usr/bin/python3 -c "
import json, sys
ev = [json.loads(l.split(\" \", 2)[2]) for l in open(\"/tmp/out\") if \" event \" in l]
dev = [e[\"message\"] for e in ev if e[\"event\"] == 2]
on = [m for m in dev if m[\"status\"] == \"online\" and m[\"id\"] == \"bob-id\"]
off = [m for m in dev if m[\"status\"] == \"offline\" and m[\"device_type\"] == 100]
keys = {\"status\", \"device_type\", \"id\", \"domain\", \"name\", \"vip\", \"feature\", \"owner\", \"userid\", \"device_class\", \"pubip\", \"privip\", \"ver\", \"admin_userid\", \"admin_token\", \"dlt\"}
sys.exit(0 if on and on[0][\"vip\"] == \"10.8.0.9\" and keys <= set(on[0]) and off and len(dev) == 2 else 1)
" || fail "event 2: $(grep "\"event\":2" /tmp/out | head -3)"
'

# ---- 1: the daemon, AS only ----
# 10.200.0.1 as a little-endian number; 8100 as kept in memory.
IP_A=16828426 PORT_A=42015
FULL_SESSION="{\"session\":true,\"answers\":{$LOGON,\"6\":{\"body\":$SWITCH}}}"
PUSHED_SESSION="{\"session\":true,\"session_from\":3,\"answers\":{$PUSHED_FIRST}}"
run_case 40 "daemon: a fresh account sends 1, 2, 3, 5, 6 and stores net-1; after a restart command 3 carries networkid, no 5 or 6, the pushed 6 is the first switch" \
    "$FULL_SESSION,$PUSHED_SESSION" '
    logfile() { echo "/var/log/Ostrel/ostrel-$(date +%Y)-$(date +%-m).log"; }
    log_count() { grep -c -- "$1" "$(logfile)" 2>/dev/null; }
    count_within() { local i; for ((i = 0; i < $3 * 10; i++)); do [[ $(log_count "$1") -ge $2 ]] && return 0; sleep 0.1; done; return 1; }
    gone_within() { local i; for ((i = 0; i < $2 * 10; i++)); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done; return 1; }
    start() { "$OSTRELD" -d -l 5 >/tmp/start.out 2>&1 || fail "ostreld -d: $(cat /tmp/start.out)"; pid=$(cat /run/ostrel/ostrel.pid); }
    stop() { kill -TERM "$pid"; gone_within "$pid" 12 || fail "still running"; }
    profile "{\"version\":2,\"account\":\"alice@test\",\"option\":{\"sws\":true},\"control_server\":{\"ip\":'$IP_A',\"ipv6\":\"\",\"sock_fam\":2,\"port\":'$PORT_A'},\"users\":[{\"devid\":\"\",\"network\":\"\",\"account\":\"alice@test\",\"password\":\"$PW\",\"hash_pass\":false,\"last_snid\":\"\",\"dlt\":true,\"st\":true,\"dlt_only\":false,\"devname\":\"\",\"vip_feature\":0,\"algo_level\":2}]}"
    start
    count_within "switch network succ\." 1 40 || fail "no switch network succ.: $(tail -n 20 "$(logfile)")"
    stop
    tx "[e[\"cmd\"] for e in T if e.get(\"dir\") == \"in\" and e[\"conn\"] == 0][:5] == [1, 2, 3, 5, 6]" || fail "commands of the first log-on"
    read_profile | grep -q "\"network\":\"net-1\"" || fail "profile network: $(read_profile)"
    n=$(log_count "FIRST SWITCH ACTION: 1")
    c=$(/usr/bin/python3 -c "import json,sys; print(max(json.loads(l)[\"conn\"] for l in open(sys.argv[1]) if l.strip()))" "$W/$N.jsonl")
    start
    count_within "FIRST SWITCH ACTION: 1" $((n + 1)) 40 || fail "no pushed first switch: $(tail -n 20 "$(logfile)")"
    stop
    tx "(lambda c: [e[\"cmd\"] for e in T if e.get(\"dir\") == \"in\" and e[\"conn\"] == c][:3] == [1, 2, 3] and not [e for e in T if e.get(\"dir\") == \"in\" and e[\"conn\"] == c and e[\"cmd\"] in (5, 6)] and json.loads([e for e in T if e.get(\"dir\") == \"in\" and e[\"conn\"] == c and e[\"cmd\"] == 3][0][\"text\"])[\"networkid\"] == \"net-1\")($c + 1)" \
        || fail "commands after the restart"
'

# ---- 7 (without the data path): SIGTERM while the gateway link is being
# established to a gateway that never answers ----
SILENT_GW_REPLY='{"devid":"dev-1","devdomain":"alice-pc","userid":"u1","ticket":"t1","vip":7,"feature":0,"nation":0,"sgeo_update":false,"gw":{"ip":"10.200.0.77","port":4500,"tuntimeout":60}}'
run_case 41 "daemon: SIGTERM during establish to a silent gateway stops the AS session (the AS sees the close) before the worker ends" \
    "{\"session\":true,\"answers\":{\"1\":{},\"2\":{},\"3\":{\"body\":$SILENT_GW_REPLY},\"5\":{\"body\":$NETWORKS},\"6\":{\"body\":$SWITCH}}}" '
    logfile() { echo "/var/log/Ostrel/ostrel-$(date +%Y)-$(date +%-m).log"; }
    gone_within() { local i; for ((i = 0; i < $2 * 10; i++)); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done; return 1; }
    profile "{\"version\":2,\"account\":\"alice@test\",\"option\":{\"sws\":true},\"control_server\":{\"ip\":'$IP_A',\"ipv6\":\"\",\"sock_fam\":2,\"port\":'$PORT_A'},\"users\":[{\"devid\":\"\",\"network\":\"\",\"account\":\"alice@test\",\"password\":\"$PW\",\"hash_pass\":false}]}"
    "$OSTRELD" -d -l 5 >/tmp/start.out 2>&1 || fail "ostreld -d: $(cat /tmp/start.out)"
    pid=$(cat /run/ostrel/ostrel.pid)
    for ((i = 0; i < 400; i++)); do grep -q "switch network succ\." "$(logfile)" 2>/dev/null && break; sleep 0.1; done
    grep -q "switch network succ\." "$(logfile)" || fail "no log-on: $(tail -n 20 "$(logfile)")"
    sleep 2
    kill -TERM "$pid"
    gone_within "$pid" 12 || fail "still running 12 s after SIGTERM"
    f=$(logfile)
    s=$(grep -n "serverInterface stopped\." "$f" | tail -1 | cut -d: -f1)
    w=$(grep -n "control worker thread end\." "$f" | tail -1 | cut -d: -f1)
    [[ -n $s && -n $w && $s -lt $w ]] || fail "order: serverInterface stopped $s, worker end $w: $(tail -n 30 "$f")"
    ! grep -q "Tunnel established\." "$f" || fail "established"
    tx "[e for e in T if e.get(\"event\") == \"close\" and e[\"conn\"] == 0] and max(e[\"conn\"] for e in T) == 0" || fail "the AS saw no close, or another connection"
'

# The same with the test gateway: the log-on (fresh account) goes on to a
# built gateway link and its data path, and the connection is "Tunnel
# established."; SIGTERM stops the session after the link. (A restart with
# the pushed first switch: tests/e2e/tunnelDaemon.sh.)
GATEWAY=$OSTREL_BINARY_DIR/tests/peer_gateway
run_case 42 "daemon with the test gateway: log-on, session, built link and data path (Tunnel established.), then SIGTERM stops the session after the link" \
    "$FULL_SESSION,$PUSHED_SESSION" '
    logfile() { echo "/var/log/Ostrel/ostrel-$(date +%Y)-$(date +%-m).log"; }
    log_count() { grep -c -- "$1" "$(logfile)" 2>/dev/null; }
    count_within() { local i; for ((i = 0; i < $3 * 10; i++)); do [[ $(log_count "$1") -ge $2 ]] && return 0; sleep 0.1; done; return 1; }
    gone_within() { local i; for ((i = 0; i < $2 * 10; i++)); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done; return 1; }
    profile "{\"version\":2,\"account\":\"alice@test\",\"option\":{\"sws\":true},\"control_server\":{\"ip\":'$IP_A',\"ipv6\":\"\",\"sock_fam\":2,\"port\":'$PORT_A'},\"users\":[{\"devid\":\"\",\"network\":\"\",\"account\":\"alice@test\",\"password\":\"$PW\",\"hash_pass\":false}]}"
    "$OSTRELD" -d -l 5 >/tmp/start.out 2>&1 || fail "ostreld -d: $(cat /tmp/start.out)"
    pid=$(cat /run/ostrel/ostrel.pid)
    count_within "build tunnel succ\." 1 40 || fail "no built link: $(tail -n 30 "$(logfile)")"
    count_within "Tunnel established\." 1 40 || fail "not established: $(tail -n 30 "$(logfile)")"
    kill -TERM "$pid"
    gone_within "$pid" 12 || fail "still running"
    f=$(logfile)
    ! grep -q "start threads fail" "$f" || fail "the data path did not start"
    grep -q "gatewayInterface stopped\." "$f" || fail "no stop of the gateway interface"
    b=$(grep -n "build tunnel succ\." "$f" | head -1 | cut -d: -f1)
    s=$(grep -n "serverInterface stopped\." "$f" | head -1 | cut -d: -f1)
    [[ -n $b && -n $s && $b -lt $s ]] || fail "order: built $b, session stopped $s"
'
# The test gateway of case 42 beside its AS.
h_exec_shared a42 "$GATEWAY" --listen 10.200.0.1:4500 --transcript "$W/42.gw.jsonl" --account "alice-pc:$PW" \
    2>"$W/42.gw.err" &

# ---- 5: malformed input (sanitizer build) ----
BAD="[{\"at\":0.5,\"cmd\":7,\"text\":\"not json at all\"},
 {\"at\":0.7,\"cmd\":8,\"body\":{\"reason\":\"x\"}},
 {\"at\":0.9,\"cmd\":7,\"body\":{\"status\":\"online\",\"dtype\":\"a\"}},
 {\"at\":1.1,\"cmd\":7,\"body\":{\"status\":\"online\",\"vip\":\"10.8.0.5\",\"dtype\":\"a\"}},
 {\"at\":1.3,\"cmd\":7,\"body\":{\"status\":\"online\",\"vip\":5,\"dtype\":1}},
 {\"at\":1.5,\"cmd\":6,\"body\":{\"netid\":\"net-1\",\"devices\":[{\"id\":\"d1\",\"vip\":\"10.8.0.5\",\"feature\":\"x\"}]}},
 {\"at\":1.7,\"cmd\":14,\"body\":{\"type\":\"x\"}},
 {\"at\":1.9,\"cmd\":17,\"body\":{\"lc_port\":\"x\"}},
 {\"at\":2.1,\"cmd\":5,\"body\":{\"networks\":[{\"id\":5}]}},
 {\"at\":2.3,\"cmd\":7,\"size\":65535},
 {\"at\":2.5,\"cmd\":7,\"size\":70000},
 {\"at\":2.7,\"cmd\":6,\"text\":\"{\\\"netid\\\":\"}]"
run_case 22 "malformed pushes (non-JSON, wrong member types, 65535 and 70000 bytes): each dropped, keepalives go on, no sanitizer report" \
    "{\"session\":true,\"answers\":{$LOGON,\"6\":{\"body\":$SWITCH}},\"timeline\":$BAD}" '
    drive --end 37
    ! has " broken " || fail "broken"
    grep -q "can not parse data (from server), content: not json at all" "$W/$N.log" || fail "non-JSON line"
    [[ $(grep -c "from server dropped: Type can not convert" "$W/$N.log") -ge 7 ]] || fail "dropped lines: $(grep -c "from server dropped" "$W/$N.log")"
    tx "(lambda k, p: len(k) >= 1 and 29 <= k[0] - p[-1] <= 34)([e[\"t\"] for e in ins(4)], [e[\"t\"] for e in T if e.get(\"push\")])" || fail "keepalive 30 s after the last push"
    ! grep -q "runtime error\|AddressSanitizer" "$W/$N.log" || fail "sanitizer"
    has " end reason 0$" || fail "end"
' "$ASAN_DRIVER"

collect
[[ -n ${KEEP:-} ]] && cp -r "$W" /tmp/assession-keep
h_done
