#!/usr/bin/env bash
# The daemon finding its AS again, and what it tells a control client about
# its connections. Four runs of ostreld in c, one after the other:
#  1. logs on by the AS host name to an AS whose address ends in .140; once
#     connected, commands 2 and 14 report the AS, gateway and log channel
#     sockets the daemon really holds, and the log channel (pushed by the AS
#     with port 9000, streaming log lines) reaches a sink on exactly that
#     port;
#  2. restarted with the AS host name unresolvable: logs on again to the
#     address its profile kept;
#  3. restarted, the AS pushes a first switch with a wrong-typed member: the
#     log-on ends and the daemon reconnects and connects;
#  4. restarted against two AS that redirect to each other: the I1s come in
#     bounded runs with the back-off between them.
#
#   c 10.200.0.9 -- g 10.200.0.140 [dnsmasq :53, test AS :8100, test gateway :4500, gwt0 10.8.3.1/24]
#                   g 10.200.0.141 [second test AS :8100]
#                   g 10.200.0.142 [log sink :9000]
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/gatewayLab.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/asScript.sh"
OSTRELD=$(h_daemon_binary)
PEERS=$OSTREL_SOURCE_DIR/tests/peers
lab_need jq ss
PY=/usr/bin/python3

h_init
W=$H_WORK
PW=secret-pw
h_netns c
h_netns g
lab_link c g 10.200.0.140
ip -n "$(h_ns g)" addr add 10.200.0.141/24 dev eth0
ip -n "$(h_ns g)" addr add 10.200.0.142/24 dev eth0
DNSPID=${H_PID[g_dnsmasq]}
SUM_BEFORE=$(h_host_resolv_sum)

GATEWAYS=$(as_gateways '[]')
DEVICE=$(as_device 10.200.0.140)
SWITCH=$(as_switch "$GATEWAYS")
BAD_SWITCH="{\"netid\":\"net-1\",\"algo_level\":{\"level\":3},\"devices\":[],\"smartnodes\":[],\"gateways\":$GATEWAYS}"
LC='{"lc_key":"lc-secret","lc_type":2,"log_level":5,"log_index":"0x1","lc_server":"10.200.0.142","lc_port":9000}'
# The first log-on asks for the lists; later ones (the profile has the
# network) get their switch pushed (a request for it has the good one).
redirect() { printf '{"answers":{"1":{"redirect":{"host":"%s","port":8100,"isipv4":true}}}}' "$1"; }
as_script "$PW" "$(as_listed "$DEVICE" "$SWITCH" "[{\"at\":0.5,\"cmd\":17,\"body\":$LC}]")" \
    "$(as_pushed "$DEVICE" "$SWITCH")" "$(as_pushed "$DEVICE" "$BAD_SWITCH" "" "$SWITCH")" \
    "$(as_pushed "$DEVICE" "$SWITCH")" "$(redirect 10.200.0.141)" >"$W/as.json"
as_script "$PW" "$(redirect 10.200.0.140)" >"$W/as2.json"
jq -e . "$W/as.json" "$W/as2.json" >/dev/null || { h_fail "AS scenarios are not JSON"; h_done; exit 1; }

G=$(h_ns g)
ip netns exec "$G" $PY "$PEERS/testAs.py" --listen 10.200.0.141:8100 --scenario "$W/as2.json" \
    --transcript "$W/as2.jsonl" >"$W/as2.out" 2>"$W/as2.err" &
H_PID["as2"]=$!
: >"$W/sink.out"
ip netns exec "$G" $PY "$PEERS/logSink.py" lc-secret 10.200.0.142 9000 "$W/sink.json" read 600 >"$W/sink.out" 2>&1 &
H_PID["sink"]=$!
lab_peers g "$PW" 10.200.0.140 || h_die "the test AS or gateway did not start"
h_wait_log "$W/as2.out" READY && h_wait_log "$W/sink.out" READY || h_die "the second AS or the log sink did not start"

h_exec c env D="$OSTRELD" W="$W" PY="$PY" PW="$PW" DNSPID="$DNSPID" TUBE="$PEERS/tubeClient.py" bash -c '
    set -u
    source "$OSTREL_SOURCE_DIR/tests/harness/clientSide.sh"
    S=/kqz/GC70UX55-55E1-0T7C-1ZHZ-7G144QRPOJ65.wgvl
    # No AS address yet: the first log-on finds the AS by its host name.
    c_profile "{\"version\":2,\"account\":\"alice@test\",\"option\":{\"sws\":true},\"users\":[{\"account\":\"alice@test\",\"password\":\"$PW\",\"dlt\":true,\"st\":true,\"algo_level\":3}]}"
    # accepts N: the first test AS has accepted N connections (waits up to 40 s)
    accepts() { local i; for i in $(seq 400); do [[ $(grep -c "\"event\": *\"accept\"" "$W/as.jsonl") -ge $1 ]] && return 0; sleep 0.1; done; return 1; }
    # connected: the daemon reports state 3 (waits up to 40 s)
    connected() { local end=$((SECONDS + 40)); while ((SECONDS < end)); do [[ $($PY "$TUBE" $S "{\"cmd\":1}" 2>/dev/null | jq -r .status) == 3 ]] && return 0; sleep 0.1; done; return 1; }
    start() { "$D" -l 5 & pid=$!; }
    stop() {
        kill -TERM $pid
        local end=$((SECONDS + 15))
        while kill -0 $pid 2>/dev/null && ((SECONDS < end)); do sleep 0.1; done
        kill -0 $pid 2>/dev/null && { echo "FAIL the daemon did not stop within 15 s"; kill -KILL $pid; }
        wait $pid
    }

    # ---- 1: by name; the sockets reported; the log channel on port 9000 ----
    start
    check "first run: state 3" connected
    check "first run: the sink on port 9000 accepted the log channel" \
        bash -c "for _ in \$(seq 300); do grep -q accepted \"$W/sink.json\" 2>/dev/null && exit 0; sleep 0.1; done; exit 1"
    # The channel is connected once the sink has its record.
    for _ in $(seq 100); do grep -q "\"text\"" "$W/sink.json" 2>/dev/null && break; sleep 0.1; done
    $PY "$TUBE" $S "{\"cmd\":2}" >/tmp/r2.json
    $PY "$TUBE" $S "{\"cmd\":14}" >/tmp/r14.json
    ss -Htanp >/tmp/tcp.txt
    ss -Huanp >/tmp/udp.txt
    ls -l /proc/$pid/fd >/tmp/fds.txt
    check "commands 2 and 14 name the sockets the daemon holds (ss, /proc/PID/fd)" \
        $PY - "$pid" "$W/gw.jsonl" <<"PY"
import json, re, sys
pid = sys.argv[1]
r2 = json.load(open("/tmp/r2.json")); r14 = json.load(open("/tmp/r14.json"))
def fd_of(lines, pred):
    for line in lines:
        f = line.split()
        if len(f) >= 6 and pred(f[3], f[4]):
            m = re.search(r"pid=%s,fd=(\d+)" % pid, line)
            if m:
                return int(m.group(1))
    return None
tcp = open("/tmp/tcp.txt").read().splitlines()
udp = open("/tmp/udp.txt").read().splitlines()
as_fd = fd_of(tcp, lambda l, p: p == "10.200.0.140:8100")
lc_fd = fd_of(tcp, lambda l, p: p == "10.200.0.142:9000")
ports = [int(m["peer"].rsplit(":", 1)[1]) for m in map(json.loads, open(sys.argv[2]))
         if m.get("cmd") == 24 and m.get("peer", "").startswith("10.200.0.9:")]
gw_fd = fd_of(udp, lambda l, p: ports and l.endswith(":%d" % ports[-1]))
sockets = {int(m.group(1)) for m in re.finditer(r" (\d+) -> socket:", open("/tmp/fds.txt").read())}
listed = [e.get("protect_sock") for e in r14.get("protect", {}).get("protect_socks", [])]
routes = [e.get("net") for e in r14.get("protect", {}).get("protect_routes", [])]
print("AS fd", as_fd, "gateway fd", gw_fd, "log channel fd", lc_fd, "command 2 server", r2.get("server"),
      "gateway", r2.get("gateway", {}).get("socket"), "command 14 socks", listed, "routes", routes)
ok = None not in (as_fd, gw_fd, lc_fd)
ok = ok and r2.get("server", {}).get("socket") == as_fd and r2.get("gateway", {}).get("socket") == gw_fd
ok = ok and {as_fd, gw_fd, lc_fd} <= set(listed) and listed[0] == lc_fd and set(listed) <= sockets
ok = ok and "10.200.0.142" in routes
sys.exit(0 if ok else 1)
PY
    stop
    ip=$(c_read_profile | jq ".control_server.ip")
    check "the profile keeps 10.200.0.140 as its little-endian number ($ip)" \
        test "$(( (ip + 4294967296) % 4294967296 ))" -eq $(( 10 + 200 * 256 + 140 * 16777216 ))

    # ---- 2: the host name unresolvable ----
    kill -TERM "$DNSPID"
    for _ in $(seq 50); do kill -0 "$DNSPID" 2>/dev/null || break; sleep 0.1; done
    check "the AS host name no longer resolves" bash -c "! getent ahostsv4 as.ostrel.example >/dev/null"
    start
    check "restart without the name: the AS accepts a second connection" accepts 2
    check "restart without the name: state 3 again" connected
    stop

    # ---- 3: the first switch cannot be applied ----
    start
    check "the first switch dropped ends the log-on" logged "first network switch dropped, the log-on ends." 1
    check "the daemon reconnects (a fourth connection)" accepts 4
    check "and connects" connected
    stop

    # ---- 4: two AS that redirect to each other ----
    start
    check "redirect loop: the back-off is logged" logged "redirected 4 times in a row, retry after" 3 600
    stop
    c_no_sanitizer_report
    cp "$log" "$W/ostreld.log"
' >"$W/client.out" 2>&1
h_relay "$W/client.out"
# Runs of at most four I1s (three redirects followed), then the back-off:
# 1 s and 3 s between the runs.
h_check "redirect loop: I1s in runs of four, 1 s and 3 s apart" $PY - "$W/as.jsonl" "$W/as2.jsonl" <<'PY'
import json, sys
as1 = [json.loads(l) for l in open(sys.argv[1])]
as2 = [json.loads(l) for l in open(sys.argv[2])]
# The fifth connection of the first AS (counted from 0) is the loop's first.
loop = [m for m in as1 if m.get("conn", 0) >= 4] + as2
t = sorted(m["t"] for m in loop if m.get("dir") == "in" and m.get("cmd") == 1)
gaps = [round(b - a, 1) for a, b in zip(t, t[1:])]
print("I1s of the loop:", len(t), "gaps", gaps)
# A back-off of 1 s, then a later one of 3 s; a loaded machine may stall
# a run once (a gap over 0.9 s inside it), which the order still allows.
long = [i for i, g in enumerate(gaps) if g >= 0.9]
ok = len(long) >= 2 and any(gaps[j] >= 2.9 for j in long[1:])
sys.exit(0 if 8 <= len(t) <= 16 and ok else 1)
PY
h_check "the host's resolver file is unchanged" test "$(h_host_resolv_sum)" = "$SUM_BEFORE"
[[ -n ${KEEP:-} ]] && rm -rf /tmp/asReturn-keep && cp -r "$W" /tmp/asReturn-keep
h_done
