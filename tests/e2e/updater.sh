#!/usr/bin/env bash
# The updater against an update service in a namespace of its own: names from
# dnsmasq, HTTPS with a throw-away CA, the domains file, update events, the
# update record, malformed replies, file names and the working directory of
# automatic updates, downloads with their digest check, and a stop during a
# long check. The updater runs in the driver e2e_updater (wired as the daemon
# wires it, a check started by the check-now flag) and, in every section but
# the downloads (they need a platform's allowed size, which only the driver
# sets), also in the daemon itself, each check started by {"cmd":11} on the
# control socket.
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
BIN="$OSTREL_BINARY_DIR/tests/e2e_updater"
PEER="$OSTREL_SOURCE_DIR/tests/peers/updateService.py"
[[ -x $BIN ]] || h_die "missing $BIN"
command -v dnsmasq >/dev/null || { echo "SKIP: dnsmasq missing"; exit 77; }
command -v openssl >/dev/null || { echo "SKIP: openssl missing"; exit 77; }
h_init

# ---- a throw-away CA, a server certificate from it and one from another CA ----
PKI="$H_WORK/pki"
mkdir -p "$PKI" "$H_WORK/res" "$H_WORK/files"
ossl() { openssl "$@" >/dev/null 2>&1 || h_die "openssl $1 failed"; }
EC=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
for ca in ca foreign; do
    ossl req -x509 "${EC[@]}" -keyout "$PKI/$ca.key" -out "$PKI/$ca.pem" -days 2 -subj "/CN=throw-away $ca" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
    ossl req "${EC[@]}" -keyout "$PKI/srv-$ca.key" -out "$PKI/srv-$ca.csr" -subj /CN=update.ostrel.example
    echo "subjectAltName=DNS:update.ostrel.example,DNS:u2.test" >"$PKI/ext"
    ossl x509 -req -in "$PKI/srv-$ca.csr" -CA "$PKI/$ca.pem" -CAkey "$PKI/$ca.key" -CAcreateserial \
        -out "$PKI/srv-$ca.pem" -days 2 -extfile "$PKI/ext"
done
# The CA file of the path table: the resources directory's certificate file.
cp "$PKI/ca.pem" "$H_WORK/res/wosign_ostrel.cer"

# ---- namespaces: d (updater, dnsmasq) -- u (update service 10.77.0.2) ----
h_netns d
h_netns u
h_veth d d0 10.77.0.1/24 u u0 10.77.0.2/24
D_NS=$(h_ns d)
# The machine id as the daemon reports it: upper-case hex in 8-4-4-4-12 groups.
MACHINE_ID=$(tr -d '\n' <"/etc/netns/$D_NS/machine-id" | tr a-f A-F | sed -E 's/^(.{8})(.{4})(.{4})(.{4})/\1-\2-\3-\4-/')

REPLY="$H_WORK/reply"
PEER_LOG="$H_WORK/peer.log"
: >"$REPLY"
: >"$PEER_LOG"
peer_start()
{
    local which=$1
    if [[ -n ${H_PID[peer]:-} ]]; then
        kill "${H_PID[peer]}" 2>/dev/null
        wait "${H_PID[peer]}" 2>/dev/null
    fi
    # Emptied here, before the start: a "ready" of the peer before it must
    # not be taken for this one's (the started shell empties its own
    # output only once it runs, which on a busy machine can be after the
    # wait below has read the old file).
    : >"$H_WORK/peer.out"
    ip netns exec "$(h_ns u)" python3 "$PEER" 10.77.0.2 "$PKI/srv-$which.pem" "$PKI/srv-$which.key" "$REPLY" \
        "$H_WORK/files" "$PEER_LOG" >>"$H_WORK/peer.out" 2>&1 &
    H_PID[peer]=$!
    h_wait_log "$H_WORK/peer.out" ready && return 0
    h_die "update peer did not start: $(cat "$H_WORK/peer.out")"
}
dns_start()
{
    ip netns exec "$D_NS" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
        --listen-address=127.0.0.1 --bind-interfaces --user=root --pid-file="$H_WORK/dnsmasq.pid" \
        --address=/update.ostrel.example/10.77.0.2 --address=/u2.test/10.77.0.2 2>"$H_WORK/dnsmasq.err" &
    H_PID["dns"]=$!
    h_wait_for 30 dns_listening || h_die "dnsmasq did not start: $(cat "$H_WORK/dnsmasq.err")"
}
dns_listening() { ip netns exec "$D_NS" ss -Hlun 'sport = :53' | grep -q 127.0.0.1; }
peer_start ca
dns_start

# ---- the driver: one command a line, one answer line ----
D_PID=""
D_REPLY=""
D_LOG=""
d_start()
{
    local runs=${1:-1}; shift
    D_LOG="$H_WORK/driver-$RANDOM.log"
    coproc DRV { h_exec d bash -c 'n=$1; shift; for i in $(seq "$n"); do "$@"; done' _ "$runs" "$BIN" \
        --res "$H_WORK/res" "$@" 2>>"$D_LOG"; }
    d_pid
}
d_pid()
{
    read -r -t 20 -u "${DRV[0]}" D_REPLY || h_die "driver did not start"
    D_PID=${D_REPLY#pid }
}
d()
{
    echo "$*" >&"${DRV[1]}"
    D_REPLY=""
    read -r -t 150 -u "${DRV[0]}" D_REPLY || { echo "no answer to: $*" >&2; return 1; }
    [[ $D_REPLY == ok* ]]
}
d_quit() { d quit; [[ -n ${DRV_PID:-} ]] && wait "$DRV_PID" 2>/dev/null; }
d_sh() { nsenter -t "$D_PID" -m -- bash -c "$1"; }
d_file() { nsenter -t "$D_PID" -m -- cat "$1" 2>/dev/null; }
events() { d_file /tmp/events; }
posts() { grep -c '"method": "POST"' "$PEER_LOG"; }
gets() { grep -c '"method": "GET"' "$PEER_LOG"; }
log_has() { grep -qF -- "$1" "$D_LOG"; }
# wait_log TEXT SECONDS: until the driver's log holds TEXT.
wait_log()
{
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        log_has "$1" && return 0
        sleep 0.1
    done
    return 1
}
set_reply() { printf '%s' "$1" >"$REPLY"; : >"$PEER_LOG"; }

# ---- the daemon itself, with the control socket (command 11 starts a check) ----
# dmn BODY: runs BODY in the daemon's private mount namespace with $D the
# daemon, copied to /tmp/bin so that its resources directory (beside the
# executable) is /tmp/share/ostrel, where the throw-away CA is the cert file.
# tube JSON... sends each request and prints "reply <json>", then "event <json>"
# for each update event within 40 s.
OSTRELD=$OSTREL_BINARY_DIR/ostreld
DMN_COMMON='
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/wait.sh"
S=/kqz/GC70UX55-55E1-0T7C-1ZHZ-7G144QRPOJ65.wgvl
LOGF=/var/log/Ostrel/ostrel-$(date +%Y)-$(date +%-m).log
fail() { echo "fail $*"; exit 1; }
start_daemon() {
    mkdir -p /tmp/bin /tmp/share/ostrel
    cp "$D" /tmp/bin/ostreld
    cp "$CA" /tmp/share/ostrel/wosign_ostrel.cer
    /tmp/bin/ostreld -d -l 5 >/tmp/start.out 2>&1 || fail "ostreld -d: $(cat /tmp/start.out)"
    h_wait_for 30 test -s /run/ostrel/ostrel.pid
    pid=$(cat /run/ostrel/ostrel.pid) || fail "no PID file"
    h_wait_for 30 test -S $S || fail "no control socket"
}
tube() {
    PYTHONPATH="$PEERS" python3 -c "
import json, sys, time
from tubeClient import Client
c = Client(sys.argv[1], 5.0)
for req in sys.argv[3:]:
    r = c.request(json.loads(req), 5.0)
    print(\"reply\", json.dumps(r, separators=(\",\", \":\"), sort_keys=True))
deadline = time.monotonic() + float(sys.argv[2])
while time.monotonic() < deadline and not any(e.get(\"event\") == 4 for e in c.events):
    f = c.read_frame(0.5)
    if f and f.get(\"event\"):
        c.events.append(f)
for e in c.events:
    if e.get(\"event\") == 4:
        print(\"event\", json.dumps(e.get(\"message\"), separators=(\",\", \":\"), sort_keys=True))
" "$S" "$@"
}
'
dmn()
{
    h_exec d bash -c "D=\"\$1\"; CA=\"\$2\"; PEERS=\"\$3\"; REPLY_FILE=\"\$4\"; $DMN_COMMON $1" dmn "$OSTRELD" \
        "$PKI/ca.pem" "$OSTREL_SOURCE_DIR/tests/peers" "$REPLY" 2>&1
}
# Event 4 of a check a service answered with nothing newer ("outcome" 2) and
# of one no service answered (3): one event a check, queued where it ends.
UP_TO_DATE_EVENT='4 {"changelog":"","outcome":2,"version":"","weburl":""}'
NO_ANSWER_EVENT='4 {"changelog":"","outcome":3,"version":"","weburl":""}'
# An automatic update of one file: URL name, "filename" (JSON), "hash", "filesize".
auto_reply()
{
    printf '{"enabled":true,"type":1,"ver":"3.0.2","files":{"autoupdate":true,"updatetime":0,"files":[{"downloadurl":"http://10.77.0.2:8080/%s","filename":%s,"hash":"%s","filesize":%s}]}}' \
        "$1" "$2" "$3" "$4"
}
# UPDATER_SECTIONS="2 6" runs only those sections (all by default).
want() { [[ -z ${UPDATER_SECTIONS:-} || " $UPDATER_SECTIONS " == *" $1 "* ]]; }

if want 1; then
# ---- 1: an update description ----
set_reply '{"enabled":true,"domains":["u2.test"],"ver":"3.0.1","files":{"autoupdate":false,"weburl":"http://w.test/"}}'
d_start 1
h_check "check answered" d check
h_check "event 4 with version and web address" \
    test "$(events)" == '4 {"changelog":"","outcome":0,"version":"3.0.1","weburl":"http://w.test/"}'
d info
h_check "update record as the information reply shows it" \
    test "$D_REPLY" == 'ok {"ignore_ver":"","version":"3.0.1","weburl":"http://w.test/"}'
h_check "domains file" test "$(d_file /etc/Ostrel/update.domains)" == '{"domains":["u2.test"]}'
h_check "one POST" test "$(posts)" == 1
EXPECT_BODY='{"cmd":1,"partnerid":"K7QW2MTR9PZL4XV8NB3D","appid":"R4TJ8WQ2LMX6ZP9KD3VA","version":"3.0.0.1839","deviceclass":196673,"devicesn":"'$MACHINE_ID'","deviceid":""}'
body=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["body"])' "$PEER_LOG")
h_check "request body, keys in order" test "$body" == "$EXPECT_BODY"
h_check "request path" grep -q '"path": "/v2/updatesrv/checkupdate"' "$PEER_LOG"
d_sh 'touch -d 2020-01-01 /etc/Ostrel/update.domains'
before=$(d_sh 'stat -c %Y /etc/Ostrel/update.domains')
: >"$PEER_LOG"
h_check "second check answered" d check
h_check "second check: one POST (preferred domain answers)" test "$(posts)" == 1
h_check "unchanged domains file not rewritten" test "$(d_sh 'stat -c %Y /etc/Ostrel/update.domains')" == "$before"
h_check "domains probed and resolved" log_has "update domains : {\"domains\":[\"u2.test\"]}"
d_quit

fi

if want 1; then
# The same through the daemon: {"cmd":11} starts the check, the client gets
# event 4, {"cmd":2} shows "update_info".
set_reply '{"enabled":true,"domains":["u2.test"],"ver":"3.0.1","files":{"autoupdate":false,"weburl":"http://w.test/"}}'
out=$(dmn '
    start_daemon
    tube 40 "{\"cmd\":11}"
    tube 0 "{\"cmd\":2}" | sed -n "s/^reply /info /p"
    echo "domains $(cat /etc/Ostrel/update.domains)"
    kill -TERM $pid
')
echo "$out" | grep -q '^reply .*"cmd":11.*"result":0' && h_ok "daemon: command 11 answered" \
    || { h_fail "daemon: command 11 answered"; echo "$out" | sed 's/^/    /'; }
h_check "daemon: event 4 to the client" \
    grep -qxF 'event {"changelog":"","outcome":0,"version":"3.0.1","weburl":"http://w.test/"}' <<<"$out"
h_check "daemon: command 2 update_info" \
    grep -qF '"update_info":{"ignore_ver":"","version":"3.0.1","weburl":"http://w.test/"}' <<<"$out"
h_check "daemon: domains file" grep -qxF 'domains {"domains":["u2.test"]}' <<<"$out"
h_check "daemon: one POST, body as the driver sent it" \
    test "$(posts)" == 1 -a "$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["body"])' "$PEER_LOG")" == "$EXPECT_BODY"
fi

if want 2; then
# ---- 2: disabled, not JSON, a certificate from another CA ----
set_reply '{"enabled":false}'
d_start 1
h_check "disabled: check answered" d check
h_check "disabled: one POST" test "$(posts)" == 1
h_check "disabled: event 4 with empty texts, up to date" test "$(events)" == "$UP_TO_DATE_EVENT"
h_check "disabled: nothing stored" test -z "$(d_file /etc/Ostrel/update.domains)"
d info
h_check "disabled: no version recorded" test "$D_REPLY" == 'ok {"ignore_ver":"","version":"","weburl":""}'
set_reply 'this is not JSON'
d_sh 'printf %s "{\"domains\":[\"u2.test\"]}" >/etc/Ostrel/update.domains; rm -f /tmp/events'
h_check "not JSON: check ran" d check
# The preferred domain, then both in list order: every one asked, none answered.
h_check "not JSON: every domain asked (3 POSTs)" test "$(posts)" == 3
h_check "not JSON: one event, no service answered" test "$(events)" == "$NO_ANSWER_EVENT"
d_sh 'rm -f /tmp/events /etc/Ostrel/update.domains'
set_reply '{"enabled":true,"ver":"9"}'
peer_start foreign
h_check "foreign CA: check ran" d check
# The service notes the refused handshake on its own time, maybe after the
# check has returned; once it has, the log shows no POST beside it.
h_check "foreign CA: TLS refused by the updater" h_wait_log "$PEER_LOG" TLS-FAIL ||
    grep -F "fail, the error code" "$D_LOG"
h_check "foreign CA: no completed POST" test "$(posts)" == 0 || cat "$PEER_LOG"
h_check "foreign CA: logged" log_has "Ask(https://update.ostrel.example:8447/v2/updatesrv/checkupdate) for Update FAIL!"
h_check "foreign CA: two failed POSTs, one event: no service answered" \
    test "$(events)" == "$NO_ANSWER_EVENT"
d_quit
# The daemon with the foreign certificate, then with {"enabled":false}.
out=$(dmn '
    start_daemon
    tube 40 "{\"cmd\":11}"
    asked() { grep -c "Ask(https://update.ostrel.example:8447/v2/updatesrv/checkupdate) for Update FAIL!" "$LOGF"; }
    h_wait_log "$LOGF" "Ask(https://update.ostrel.example:8447/v2/updatesrv/checkupdate) for Update FAIL!" 2
    sleep 0.5 # no third ask in this quiet spell
    echo "failed $(asked)"
    kill -TERM $pid
')
h_check "daemon, foreign CA: no completed POST" test "$(posts)" == 0
h_check "daemon, foreign CA: empty event 4, Ask FAIL logged" \
    bash -c "grep -qxF 'event {\"changelog\":\"\",\"outcome\":3,\"version\":\"\",\"weburl\":\"\"}' <<<'$out' && grep -qx 'failed 2' <<<'$out'"
peer_start ca
set_reply '{"enabled":false}'
out=$(dmn '
    start_daemon
    tube 40 "{\"cmd\":11}"
    tube 0 "{\"cmd\":2}" | grep -q update_info && echo "has update_info"
    [[ -e /etc/Ostrel/update.domains ]] && echo "domains stored"
    kill -TERM $pid
')
h_check "daemon, disabled: one POST" test "$(posts)" == 1
h_check "daemon, disabled: empty event 4, nothing stored, no update_info" \
    bash -c "grep -qxF 'event {\"changelog\":\"\",\"outcome\":2,\"version\":\"\",\"weburl\":\"\"}' <<<'$out' && ! grep -q 'domains stored\|has update_info' <<<'$out'"

fi

if want 3; then
# ---- 3: malformed replies, each followed by two more checks and a restart ----
domains_ok()
{
    local text
    text=$(d_file /etc/Ostrel/update.domains)
    [[ -z $text ]] && return 0
    python3 -c 'import json,sys
d = json.loads(sys.argv[1])
assert isinstance(d["domains"], list) and all(isinstance(x, str) for x in d["domains"])' "$text"
}
BAD=('{"enabled":true,"domains":[{}]}' '{"enabled":true,"domains":"x"}' '{"enabled":true,"files":"x"}'
    '{"enabled":true,"files":{"autoupdate":true,"files":[{"filesize":"a"}]}}' '{"enabled":true,"type":"1"}'
    '{"enabled":true,"ver":5}')
for reply in "${BAD[@]}"; do
    set_reply "$reply"
    d_start 2
    first=$D_PID
    ok=1
    for i in 1 2 3; do
        d check || ok=0
        kill -0 "$D_PID" 2>/dev/null || ok=0
        domains_ok || ok=0
    done
    d quit
    d_pid # the restart, in the same mount namespace
    d check || ok=0
    kill -0 "$D_PID" 2>/dev/null || ok=0
    domains_ok || ok=0
    [[ $D_PID != "$first" ]] || ok=0
    d_quit
    h_check "bad reply $reply: alive through 4 checks and a restart, domains file all strings" test $ok == 1
done

# The daemon with each bad reply: three checks by command 11, a restart, a
# fourth check; alive throughout, the domains file never holds a non-string.
for reply in "${BAD[@]}"; do
    set_reply "$reply"
    out=$(dmn '
        answered() { grep -c "update response : " "$LOGF" 2>/dev/null; }
        one_check() {
            local n; n=$(answered)
            tube 0 "{\"cmd\":11}" >/dev/null
            h_wait_log "$LOGF" "update response : " $((n + 1)) 60 || fail "check $1 not answered"
            sleep 0.3
            kill -0 $pid 2>/dev/null || fail "daemon gone after check $1"
            [[ ! -e /etc/Ostrel/update.domains ]] || python3 -c "import json,sys
d = json.load(open(\"/etc/Ostrel/update.domains\"))
assert isinstance(d[\"domains\"], list) and all(isinstance(x, str) for x in d[\"domains\"])" \
                || fail "domains file after check $1: $(cat /etc/Ostrel/update.domains)"
        }
        start_daemon
        one_check 1; one_check 2; one_check 3
        kill -TERM $pid
        h_wait_gone $pid
        first=$pid
        start_daemon
        [[ $pid != "$first" ]] || fail "not restarted"
        one_check 4
        kill -TERM $pid
        echo done
    ')
    if [[ $out == *done* && $out != *fail* ]]; then h_ok "daemon, bad reply $reply: alive, domains file all strings"
    else h_fail "daemon, bad reply $reply: alive, domains file all strings"; echo "$out" | sed 's/^/    /'; fi
done
fi

if want 4; then
# ---- 4: file names and the working directory of an automatic update ----
echo -n "x" >"$H_WORK/files/victim"
X_MD5=$(md5sum "$H_WORK/files/victim" | cut -d' ' -f1)
d_start 1
d_sh 'echo keep >/tmp/victim; chmod 600 /tmp/victim'
for name in '"/tmp/victim"' '"../victim"' '""' '"a/b"'; do
    set_reply "$(auto_reply victim "$name" "$X_MD5" 0)"
    d_sh ': >/tmp/list.before; ls -A /tmp | grep -v "^\.update$\|^list\." >/tmp/list.before'
    n=$(grep -c "do update \[FAIL\]" "$D_LOG")
    d check
    ok=1
    h_wait_log "$D_LOG" "do update \[FAIL\]" $((n + 1)) || ok=0
    [[ $(d_file /tmp/victim) == keep ]] || ok=0
    [[ $(d_sh 'ls -A /tmp | grep -v "^\.update$\|^list\."') == "$(d_file /tmp/list.before)" ]] || ok=0
    [[ -z $(d_sh 'ls -A /var/cache/Ostrel/.update 2>/dev/null') ]] || ok=0
    [[ $(gets) == 0 ]] || ok=0
    h_check "file name $name: do update [FAIL], no GET, /tmp/victim kept, nothing created" test $ok == 1
done
d_quit

plant_check()
{
    local what=$1 plant=$2
    d_start 1
    d_sh "mkdir -p /tmp/scratch && echo data >/tmp/scratch/precious && $plant"
    set_reply "$(auto_reply victim '"x"' "$X_MD5" 0)"
    n=$(grep -c "do update \[FAIL\]" "$D_LOG")
    d check
    wait_log "do update [FAIL]" 30
    ok=1
    log_has "do update [FAIL]" || ok=0
    log_has "update working directory /var/cache/Ostrel/.update is not a private directory of this service" || ok=0
    [[ $(d_sh 'cat /tmp/scratch/precious; cat /var/cache/Ostrel/.update/precious 2>/dev/null') == *data* ]] || ok=0
    [[ $(gets) == 0 ]] || ok=0
    h_check "$what: refused, its files remain" test $ok == 1
    d_quit
}
plant_check "/var/cache/Ostrel/.update a link to a scratch directory" 'ln -s /tmp/scratch /var/cache/Ostrel/.update'

# The daemon: names reaching outside, then a planted link, each in an
# automatic update that the base hooks end with "do update [FAIL]".
set_reply "$(auto_reply victim '"/tmp/victim"' "$X_MD5" 0)"
out=$(dmn '
    echo keep >/tmp/victim
    start_daemon
    tube 0 "{\"cmd\":11}" >/dev/null
    h_wait_log "$LOGF" "do update \[FAIL\]" || fail "no do update [FAIL]"
    [[ $(cat /tmp/victim) == keep ]] || fail "/tmp/victim changed"
    printf %s "{\"enabled\":true,\"type\":1,\"files\":{\"autoupdate\":true,\"files\":[{\"downloadurl\":\"http://10.77.0.2:8080/victim\",\"filename\":\"x\",\"hash\":\"00\",\"filesize\":0}]}}" >"$REPLY_FILE"
    rm -rf /var/cache/Ostrel/.update; mkdir /tmp/scratch; echo data >/tmp/scratch/precious; ln -s /tmp/scratch /var/cache/Ostrel/.update
    tube 0 "{\"cmd\":11}" >/dev/null
    h_wait_log "$LOGF" "do update \[FAIL\]" 2 || fail "second run did not end"
    grep -q "is not a private directory of this service" "$LOGF" || fail "link not refused"
    [[ $(cat /tmp/scratch/precious) == data ]] || fail "scratch emptied"
    kill -TERM $pid
    echo done
')
if [[ $out == *done* && $out != *fail* && $(gets) == 0 ]]; then h_ok "daemon: /tmp/victim kept, planted link refused, no GET"
else h_fail "daemon: /tmp/victim kept, planted link refused, no GET"; echo "$out (GETs $(gets))" | sed 's/^/    /'; fi
plant_check "/var/cache/Ostrel/.update owned by uid 65534" \
    'mkdir -m 700 /var/cache/Ostrel/.update && echo data >/var/cache/Ostrel/.update/precious && chown 65534 /var/cache/Ostrel/.update'

fi

if want 5; then
# ---- 5: downloads with a platform's allowed size (1 MiB) ----
head -c 300000 /dev/urandom >"$H_WORK/files/good.bin"
GOOD_MD5=$(md5sum "$H_WORK/files/good.bin" | cut -d' ' -f1)
GOOD_UPPER=${GOOD_MD5^^}
d_start 1 --allow 1048576
dl_case()
{
    local what=$1 reply=$2 expect_gets=$3 expect_log=$4
    set_reply "$reply"
    local n
    n=$(grep -c "do update \[FAIL\]" "$D_LOG")
    d check
    h_wait_log "$D_LOG" "do update \[FAIL\]" $((n + 1)) 60
    ok=1
    [[ $(gets) == "$expect_gets" ]] || { ok=0; echo "    GETs: $(gets)"; }
    log_has "$expect_log" || { ok=0; echo "    no log line: $expect_log"; }
    [[ -z $(d_sh 'ls -A /var/cache/Ostrel/.update 2>/dev/null') ]] || ok=0
    h_check "$what" test $ok == 1
}
dl_case "digest matches (upper case): file lands in the working directory" \
    "$(auto_reply good.bin '"good.bin"' "$GOOD_UPPER" 300000)" 1 "valid file /var/cache/Ostrel/.update/good.bin [SUCC]"
h_check "the upgrade step saw the whole file" log_has "upgrade sees good.bin $GOOD_MD5"
dl_case "wrong digest: three GETs, file deleted" \
    "$(auto_reply good.bin '"good.bin"' "00000000000000000000000000000000" 300000)" 3 "vaulid file good.bin [FAIL]"
dl_case "31-character digest never validates" \
    "$(auto_reply good.bin '"good.bin"' "${GOOD_MD5:0:31}" 300000)" 3 "valid file /var/cache/Ostrel/.update/good.bin [FAIL]"
dl_case "above the allowed size: refused without a GET" \
    "$(auto_reply good.bin '"good.bin"' "$GOOD_MD5" 2000000)" 0 "file is too big good.bin:2000000"
d_quit

fi

if want 6; then
# ---- 6: a stop during a long check (ten names, a DNS server that never answers) ----
kill "${H_PID["dns"]}" 2>/dev/null
wait "${H_PID["dns"]}" 2>/dev/null
ip netns exec "$D_NS" python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
while True:
    s.recv(2048)
' &
H_PID["silent"]=$!
h_wait_for 30 dns_listening
set_reply '{"enabled":false}'
d_start 1
d_sh 'printf %s "{\"domains\":[\"n0.test\",\"n1.test\",\"n2.test\",\"n3.test\",\"n4.test\",\"n5.test\",\"n6.test\",\"n7.test\",\"n8.test\",\"n9.test\"]}" >/etc/Ostrel/update.domains'
d check_nowait
wait_log "update domains : " 30 || echo "    the check did not start"
kill -TERM "$D_PID"
gone=0
h_wait_gone "$D_PID" && gone=1
if [[ $gone == 0 ]]; then
    tail -n 15 "$D_LOG" | sed 's/^/    /'
    kill -KILL "$D_PID" 2>/dev/null
fi
[[ -n ${DRV_PID:-} ]] && wait "$DRV_PID" 2>/dev/null
# The check waits for names in 100 ms slices that see the stop flag, the
# worker sleeps in 1 s steps: the bound is those with a second to spare,
# from the signal by the driver's own stamps.
ms=$(h_log_gap "$D_LOG" "received exit signal\." "updateManager stopped\.")
echo "    stop took ${ms:-?} ms"
h_check "SIGTERM during the check ends it within 2.1 s" test $gone == 1 -a "${ms:-99999}" -le 2100
h_check "updateManager stopped. before service stopped." \
    bash -c "grep -n -e 'updateManager stopped\.' -e 'service stopped\.' '$D_LOG' | cut -d: -f2- | tr '\n' '|' | grep -q 'updateManager stopped\..*|.*service stopped\.'"
h_check "no POST was made" test "$(posts)" == 0


# The daemon: SIGTERM during a check over ten silent names.
out=$(dmn '
    printf %s "{\"domains\":[\"n0.test\",\"n1.test\",\"n2.test\",\"n3.test\",\"n4.test\",\"n5.test\",\"n6.test\",\"n7.test\",\"n8.test\",\"n9.test\"]}" \
        >/etc/Ostrel/update.domains
    start_daemon
    tube 0 "{\"cmd\":11}"
    h_wait_log "$LOGF" "update domains : " || fail "the check did not start"
    kill -TERM $pid
    h_wait_gone $pid || { kill -KILL $pid; fail "still running 30 s after SIGTERM"; }
    # The updater is stopped after the control socket server: from that
    # line, its 100 ms name-wait slices and 1 s worker steps, a second spare.
    echo "ms $(h_log_gap "$LOGF" "UI interface stopped\." "updateManager stopped\.")"
    grep -n -e "updateManager stopped\." -e "service stopped\." "$LOGF" | cut -d: -f1 | tr "\n" " " | sed "s/^/order /"
    echo
')
ms=$(sed -n 's/^ms //p' <<<"$out")
echo "    daemon stop took ${ms:-?} ms"
if [[ -n $ms && $ms -le 2100 ]]; then h_ok "daemon: SIGTERM during the check ends the updater within 2.1 s"
else h_fail "daemon: SIGTERM during the check ends the updater within 2.1 s"; echo "$out" | sed 's/^/    /'; fi
order=$(sed -n 's/^order //p' <<<"$out")
read -r a b _ <<<"$order"
h_check "daemon: updateManager stopped. before service stopped." test -n "${b:-}" -a "${a:-0}" -lt "${b:-0}"
fi

h_done
