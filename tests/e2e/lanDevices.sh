#!/usr/bin/env bash
# LAN device commands 16 to 21 against a device on a LAN segment: the daemon's
# namespace "d" (10.9.0.2, default route via the LAN) and the LAN namespace
# "lan" (10.9.0.1/24, also 10.9.0.3) on a veth pair. The device is
# tests/peers/lanDevice.py (UDP and TCP 8200); the daemon's control socket is
# driven by tests/peers/tubeClient.py in the daemon's mount namespace; the
# export file is read back by tests/peers/exportReader.py; tcpdump in the LAN
# namespace records port 8200.
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
OSTRELD=$OSTREL_BINARY_DIR/ostreld
PEERS=$OSTREL_SOURCE_DIR/tests/peers
[[ -x $OSTRELD ]] || { echo "FAIL - $OSTRELD missing"; exit 1; }
command -v python3 >/dev/null || { echo "SKIP - python3 missing"; exit 77; }
command -v jq >/dev/null || { echo "SKIP - jq missing"; exit 77; }
command -v tcpdump >/dev/null || { echo "SKIP - tcpdump missing"; exit 77; }

h_init
h_netns d
h_netns lan
h_veth d eth0 10.9.0.2/24 lan eth0 10.9.0.1/24
ip -n "$(h_ns lan)" addr add 10.9.0.3/24 dev eth0
ip -n "$(h_ns d)" route add default via 10.9.0.1
W=$H_WORK
PY=python3; [[ -x /usr/bin/python3 ]] && PY=/usr/bin/python3

PEER_PID=""
# start_peer ARGS...: the device in the LAN namespace, journal $W/journal.
start_peer()
{
    stop_peer
    rm -f "$W/journal" "$W/peer.out"
    # Straight through ip, so that the pid is the device's own.
    ip netns exec "$(h_ns lan)" $PY "$PEERS/lanDevice.py" --address 10.9.0.1 --journal "$W/journal" \
        --other-address 10.9.0.3 "$@" >"$W/peer.out" 2>&1 &
    PEER_PID=$!
    h_wait_log "$W/peer.out" READY && return 0
    echo "device peer did not start: $(cat "$W/peer.out")"
    return 1
}
stop_peer()
{
    [[ -n $PEER_PID ]] || return 0
    kill -TERM "$PEER_PID" 2>/dev/null
    wait "$PEER_PID" 2>/dev/null
    PEER_PID=""
}

scenario()
{
    local what=$1 body=$2
    local out
    out=$(h_exec d bash -c "D=\"\$1\"; PEERS=\"\$2\"; W=\"\$3\"; PY=\"\$4\"; $COMMON $body" scenario "$OSTRELD" \
        "$PEERS" "$W" "$PY" 2>&1)
    local rc=$?
    if [[ $rc -eq 0 ]]; then h_ok "$what"; else h_fail "$what"; echo "$out" | sed 's/^/    /'; fi
}

COMMON='
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/wait.sh"
S=/kqz/GC70UX55-55E1-0T7C-1ZHZ-7G144QRPOJ65.wgvl
mkdir -p /etc/Ostrel
printf "%s" "{\"log\":{\"enable\":true,\"level\":5}}" >/etc/Ostrel/tarv.opt
for o in ASAN_OPTIONS UBSAN_OPTIONS; do export "$o=${!o:+${!o}:}log_path=/tmp/sanitizer"; done
sanitizer_check() {
    local rc=$? f
    for f in /tmp/sanitizer.*; do
        [[ -e $f ]] || continue
        echo "sanitizer report $f:"; head -n 40 "$f"; rc=1
    done
    [[ -n ${pid:-} ]] && kill -TERM "$pid" 2>/dev/null
    exit $rc
}
trap sanitizer_check EXIT
fail() { echo "$*"; exit 1; }
logfile() { echo "/var/log/Ostrel/ostrel-$(date +%Y)-$(date +%-m).log"; }
start_daemon() {
    "$D" -d -l 5 >/tmp/start.out 2>&1 || fail "ostreld -d exited $?: $(cat /tmp/start.out)"
    h_wait_for 30 test -s /run/ostrel/ostrel.pid
    pid=$(cat /run/ostrel/ostrel.pid 2>/dev/null) || fail "no PID file"
    h_wait_for 30 test -S $S || fail "no control socket 30 s after the start"
}
# ask JSON: the reply (sorted keys) in $R and in $MS the ms from the
# request'"'"'s send to its reply, as the client measured them.
ask() {
    R=$($PY "$PEERS/tubeClient.py" "$S" "$1" 10 /tmp/ask.ms) || fail "no reply to $1"
    MS=$(cat /tmp/ask.ms)
}
# expect_result JSON RESULT MIN_MS MAX_MS. The windows are the daemon'"'"'s
# timers: a search takes 2 to 4 s (a whole-second clock and answer waits of
# up to 1 s), a request waits up to 3 s for its answer, an export connects
# within 3 s and sees its stop flag within 1 s. QUICK is a reply that sits
# out none of them: below the 3 s request wait it would otherwise cost.
QUICK=2500
expect_result() {
    ask "$1"
    [[ $(jq -r .result <<<"$R") == "$2" ]] || fail "$1: reply $R"
    ((MS >= $3 && MS <= $4)) || fail "$1: answered after $MS ms (wanted $3-$4)"
}
alive() { ask "{\"cmd\":1}"; [[ $(jq -r .result <<<"$R") == 0 ]] || fail "status after $1: $R"; }
journal_has() { grep -qx "$1" "$W/journal" || fail "the device did not note \"$1\": $(cat "$W/journal" 2>/dev/null)"; }
cpu_ticks() { awk "{print \$14 + \$15}" /proc/$pid/stat; }
'

# ---- 1. search ----
start_peer || h_fail "device peer"
ip netns exec "$(h_ns lan)" tcpdump -i eth0 -U -n -w "$W/search.pcap" udp port 8200 2>"$W/tcpdump.err" &
TCPDUMP=$!
h_wait_log "$W/tcpdump.err" "listening on" || h_fail "the capture did not start"
scenario "search: the device with device_ip after 2-4 s; one 8-byte broadcast; none without the device" '
    start_daemon
    expect_result "{\"cmd\":16,\"broadcast_ip\":\"10.9.0.255\"}" 0 2000 4500
    [[ $(jq -c ".devices | length" <<<"$R") == 1 ]] || fail "devices: $R"
    [[ $(jq -r ".devices[0].device_ip" <<<"$R") == 10.9.0.1 ]] || fail "device_ip: $R"
    [[ $(jq -r ".devices[0].deviceSn" <<<"$R") == SN123 ]] || fail "device object: $R"
    journal_has search
    expect_result "{\"cmd\":16,\"broadcast_ip\":\"10.9.0.254\"}" 0 2000 4500
    [[ $(jq -c ".devices" <<<"$R") == "[]" ]] || fail "devices with nobody there: $R"
'
# The broadcast reached the capture before it is stopped.
broadcast_seen() { h_exec_shared lan tcpdump -r "$W/search.pcap" -n "dst host 10.9.0.255" 2>/dev/null | grep -q .; }
h_wait_for 30 broadcast_seen
kill -TERM "$TCPDUMP" 2>/dev/null; wait "$TCPDUMP" 2>/dev/null
dump=$(h_exec_shared lan tcpdump -r "$W/search.pcap" -n -x "dst host 10.9.0.255" 2>/dev/null)
n=$(grep -c "> 10.9.0.255.8200: UDP, length 8" <<<"$dump")
bytes=$(grep -A3 "10.9.0.255.8200" <<<"$dump" | grep "0x00[0-9a-f]0:" | tr -s " " | cut -d" " -f2- | tr -d " \n")
# IPv4 header (20) + UDP header (8), then the datagram.
if [[ $n == 1 && ${bytes:56:16} == 0201000000000000 ]]; then
    h_ok "tcpdump: one datagram to 10.9.0.255:8200 of bytes 02 01 00 00 00 00 00 00"
else
    h_fail "tcpdump: $n datagrams to the broadcast address, bytes ${bytes:56:16}"; echo "$dump" | sed 's/^/    /'
fi

# ---- 2. control ----
scenario "control: status with a checked proof; renewed token, unknown and silent addresses answer 1" '
    start_daemon
    expect_result "{\"cmd\":17,\"ip\":\"10.9.0.1\"}" 1 0 $QUICK
    ask "{\"cmd\":16,\"broadcast_ip\":\"10.9.0.255\"}"
    expect_result "{\"cmd\":17,\"ip\":\"10.9.0.1\"}" 0 0 $QUICK
    [[ $(jq -r .data.status <<<"$R") == 5 ]] || fail "data: $R"
    journal_has "status ok"
    expect_result "{\"cmd\":19,\"ip\":\"10.9.0.1\"}" 0 0 $QUICK
    journal_has "reboot ok"
    expect_result "{\"cmd\":20,\"ip\":\"10.9.0.1\",\"rt_type\":7}" 0 0 $QUICK
    journal_has "maint ok rt_type=7"
    expect_result "{\"cmd\":21,\"ip\":\"10.9.0.1\"}" 0 0 $QUICK
    journal_has "update ok"
    # Another socket searches: the device makes a new token, the old proof fails.
    $PY -c "
import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1); s.settimeout(2)
s.sendto(bytes([2, 1, 0, 0, 0, 0, 0, 0]), (\"10.9.0.255\", 8200)); s.recvfrom(2000)" \
        || fail "no answer to the second search"
    expect_result "{\"cmd\":17,\"ip\":\"10.9.0.1\"}" 1 2800 4000
    journal_has "status bad proof"
    n=$(wc -l <"$W/journal")
    expect_result "{\"cmd\":19,\"ip\":\"10.9.0.7\"}" 1 0 $QUICK
    [[ $(wc -l <"$W/journal") == "$n" ]] || fail "the device got a request for another address"
    alive "the control requests"
'
start_peer --mute-requests
scenario "a silent device answers 1 after about 3 s" '
    start_daemon
    ask "{\"cmd\":16,\"broadcast_ip\":\"10.9.0.255\"}"
    expect_result "{\"cmd\":17,\"ip\":\"10.9.0.1\"}" 1 2800 4000
    expect_result "{\"cmd\":21,\"ip\":\"10.9.0.1\"}" 1 2800 4000
'

# ---- 3. hostile answers ----
# kind, devices the hostile search gives, log line of the failed request
# (empty: the request is not part of the row).
while read -r kind found line; do
    start_peer --hostile "$kind" || h_fail "device peer"
    scenario "hostile answer $kind: search and request survive it" '
        start_daemon
        # A device peer slowed by a busy machine may answer after the
        # search'"'"'s 2 s: up to three searches, each within its window.
        want="'"${found//-/}"'"
        for try in 1 2 3; do
            expect_result "{\"cmd\":16,\"broadcast_ip\":\"10.9.0.255\"}" 0 2000 4500
            [[ $(jq -r "[.devices[].device_ip] | join(\",\")" <<<"$R") == "$want" ]] && break
        done
        [[ $(jq -r "[.devices[].device_ip] | join(\",\")" <<<"$R") == "$want" ]] || fail "devices: $R"
        alive search
        line="'"${line//_/ }"'"
        [[ $line != - ]] || exit 0
        ask "{\"cmd\":16,\"broadcast_ip\":\"10.9.0.255\"}"
        [[ $(jq -c ".devices | length" <<<"$R") == 1 ]] || fail "second search: $R"
        expect_result "{\"cmd\":17,\"ip\":\"10.9.0.1\"}" 1 0 4000
        grep -qF "$line" "$(logfile)" || fail "no log line \"$line\""
        alive request
    '
done <<'ROWS'
claim65535 - unpacket_fail_from_:_[10.9.0.1]:8200
badcrc - unpacket_fail_from_:_[10.9.0.1]:8200
othercmd - err_cmd_:_4,_from_:_[10.9.0.1]:8200
otheraddr 10.9.0.3 recv_message_fail.
badtoken - -
big - recv_message_fail.
ROWS

# ---- 4 and 5. log export ----
start_peer --lines 50000 --rate 10000 --sent "$W/sent" --split --hold 1
scenario "log export: every line in order at 10 000 lines/s; second start 1; ends when the device closes" '
    start_daemon
    expect_result "{\"cmd\":18,\"start\":false}" 0 0 $QUICK
    expect_result "{\"cmd\":18,\"start\":true,\"ip\":\"10.9.0.1\",\"log_file\":\"/tmp/x.log\"}" 0 0 4000
    size() { stat -c %s "$1" 2>/dev/null || echo 0; }
    grown() { (($(size /tmp/x.log) > $1)); }
    h_wait_for 30 grown 8 || fail "the export wrote nothing"
    s1=$(size /tmp/x.log)
    expect_result "{\"cmd\":18,\"start\":true,\"ip\":\"10.9.0.1\",\"log_file\":\"/tmp/y.log\"}" 1 0 $QUICK
    [[ ! -e /tmp/y.log ]] || fail "the refused second start created its file"
    h_wait_for 30 grown $s1 || fail "the first export stopped growing"
    head -c 8 /tmp/x.log | od -c | head -1 | grep -q "Q   Z   L   O   G   V   7 001" || fail "file header"
    h_wait_log "$W/journal" "export closed" 1 60
    grep -q "export sent 50000" "$W/journal" || fail "the device did not send every line: $(cat "$W/journal")"
    h_wait_log "$(logfile)" "log export from 10.9.0.1 ended" || fail "the export did not end"
    $PY "$PEERS/exportReader.py" /tmp/x.log "$W/sent" || fail "export file"
    c0=$(cpu_ticks); sleep 2; c1=$(cpu_ticks)
    (( c1 - c0 < 20 )) || fail "daemon busy after the export ended: $((c1 - c0)) ticks in 2 s"
    expect_result "{\"cmd\":18,\"start\":true,\"ip\":\"10.9.0.1\",\"log_file\":\"/tmp/z.log\"}" 0 0 4000
    expect_result "{\"cmd\":18,\"start\":false}" 0 0 2000
    [[ $(stat -c "%a %u" /tmp/z.log) == "600 0" ]] || fail "z.log: $(stat -c "%a %u" /tmp/z.log)"
    expect_result "{\"cmd\":18,\"start\":false}" 0 0 $QUICK
    alive export
'

# ---- 6. export file paths of another user ----
start_peer --lines 5 --hold 30
scenario "log export paths for uid 65534 (in the operator group): existing, link, root directory refused; own directory 0600" '
    # The operator group, made in this mount namespace only: a user outside
    # it may not export at all.
    { grep -v "^ostrel:" /etc/group; echo "ostrel:x:64999:"; } >/tmp/group
    mount --bind /tmp/group /etc/group
    start_daemon
    mkdir -m 0755 /tmp/rootdir /tmp/nobody && chown 65534:65534 /tmp/nobody
    echo keep >/tmp/nobody/existing && chown 65534:65534 /tmp/nobody/existing
    ln -s /tmp/rootdir/target /tmp/nobody/link
    as_nobody() {
        local t0=$(date +%s%N)
        R=$(setpriv --reuid=65534 --regid=65534 --groups=64999 $PY "$PEERS/tubeClient.py" "$S" "$1" 10) \
            || fail "no reply to $1"
    }
    for row in "/tmp/nobody/existing 1" "/tmp/nobody/link 1" "/tmp/rootdir/x.log 1" "/tmp/nobody/x.log 0"; do
        set -- $row
        as_nobody "{\"cmd\":18,\"start\":true,\"ip\":\"10.9.0.1\",\"log_file\":\"$1\"}"
        [[ $(jq -r .result <<<"$R") == "$2" ]] || fail "$1: $R"
        ask "{\"cmd\":18,\"start\":false}"
    done
    [[ $(cat /tmp/nobody/existing) == keep ]] || fail "existing file changed"
    [[ ! -e /tmp/rootdir/target && ! -e /tmp/rootdir/x.log ]] || fail "a file was created for uid 65534 in a root directory"
    [[ $(stat -c "%u %g %a" /tmp/nobody/x.log) == "65534 65534 600" ]] || fail "x.log: $(stat -c "%u %g %a" /tmp/nobody/x.log)"
    alive paths
'
stop_peer

h_done
