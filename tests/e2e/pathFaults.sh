#!/usr/bin/env bash
# Faults on the path of a live tunnel, behind a home router
# (tests/harness/routerLab.sh), with the test AS and the test gateway:
#  1. an MTU black hole: the router's routes both ways locked at MTU 1280
#     and its "fragmentation needed" dropped: 1300-byte pings through the
#     tunnel are all answered, a lone 1300-byte TCP send arrives, and so does
#     a bulk upload after it;
#  2. the test gateway stopped and started again during a download (the
#     session is gone with it): pings through the tunnel again within 20 s of
#     its start (the daemon, sending, hears nothing for 4 keepalive passes,
#     12-15 s, and builds the tunnel again; the 60 s of a quiet tunnel would
#     miss this bound), and the download moving again;
#  3. the client's carrier lost for 120 s (the router's end of the link
#     down: the client keeps its address and its default route, flagged
#     linkdown): the reconnect starts on the carrier's return (its line after
#     the return and before the next log-on); the time to the first ping is
#     printed.
#
#   c eth0 10.1.1.2 -- r lan0 10.1.1.1 | r wan0 198.18.0.11 (masquerade) -- g eth0 198.18.0.1
#                                         [test AS :8100, test gateway :4500]
#                                         g eth1 192.168.50.1 -- lan 192.168.50.10 [sink :7001, source :7002]
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/routerLab.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/asScript.sh"
OSTRELD=$(h_daemon_binary)
for c in dnsmasq openssl nft python3; do command -v $c >/dev/null || { echo "$c missing"; exit 1; }; done

h_init
W=$H_WORK
PW=secret-pw
router_lab c r g lan
R=$(h_ns r) G=$(h_ns g)

SWITCH=$(as_switch "$(as_gateways)")
as_script "$PW" "$(as_listed "$(as_device 198.18.0.1)" "$SWITCH")" \
    "$(as_pushed "$(as_device 198.18.0.1)" "$SWITCH")" >"$W/as.json"
router_lab_peers g "$W" "$W/as.json" || h_die "the test AS or gateway did not start"

# The LAN host: a sink on 7001 (each connection names a count on its first
# line, is told "ready", and is answered with the count once that many bytes
# came), and a source on 7002 that sends 1 MB/s until the reader goes.
cat >"$W/lanServers.py" <<'PY'
import socket, threading, time
def serve(port, handler):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('192.168.50.10', port))
    s.listen(16)
    while True:
        c, _ = s.accept()
        threading.Thread(target=handler, args=(c,), daemon=True).start()
def sink(c):
    f = c.makefile('rb')
    want = int(f.readline())
    c.sendall(b'ready\n')
    n = 0
    while n < want:
        b = f.read1(65536)
        if not b:
            break
        n += len(b)
    c.sendall(b'%d\n' % n)
    c.close()
def source(c):
    chunk = b'x' * 16384
    try:
        while True:
            c.sendall(chunk)
            time.sleep(0.016)
    except OSError:
        c.close()
threading.Thread(target=serve, args=(7002, source), daemon=True).start()
print('listening', flush=True)
serve(7001, sink)
PY
h_bg lan lan_servers python3 "$W/lanServers.py" >"$W/lanServers.out" 2>&1
h_wait_log "$W/lanServers.out" listening || h_die "the LAN servers did not start"

# What the client side asks the harness for, by name: it writes ask.NAME and
# waits for done.NAME.
act()
{
    # The time the change came: as the command begins (the daemon may log
    # what it saw of it before the command has returned), for a restarted
    # gateway once it listens again.
    local at
    at=$(($(date +%s%N) / 1000000))
    case $1 in
    blackhole)
        ip -n "$R" route replace 198.18.0.0/24 dev wan0 mtu lock 1280
        ip -n "$R" route replace 10.1.1.0/24 dev lan0 mtu lock 1280
        ip netns exec "$R" nft -f - <<'NFT'
table ip blackhole {
    chain out {
        type filter hook output priority 0; policy accept;
        icmp type destination-unreachable icmp code frag-needed drop
    }
}
NFT
        ;;
    path-open)
        ip netns exec "$R" nft delete table ip blackhole
        ip -n "$R" route replace 198.18.0.0/24 dev wan0
        ip -n "$R" route replace 10.1.1.0/24 dev lan0
        ;;
    gateway-restart)
        kill -TERM "${H_PID[g_gateway]}"
        h_wait_gone "${H_PID[g_gateway]}"
        ip netns exec "$G" "$OSTREL_BINARY_DIR/tests/peer_gateway" --listen 198.18.0.1:4500 \
            --transcript "$W/gw2.jsonl" --account "alice-pc:$PW" --tun gwt0 --tun-addr 10.8.3.1/24 2>>"$W/gw.err" &
        H_PID[g_gateway]=$!
        h_wait_log "$W/gw2.jsonl" listening || h_die "the test gateway did not start again"
        at=$(($(date +%s%N) / 1000000))
        ;;
    carrier-off) ip -n "$R" link set lan0 down ;;
    carrier-on) ip -n "$R" link set lan0 up ;;
    esac
    echo "$at" >"$W/done.$1"
}

h_exec c env D="$OSTRELD" PW="$PW" W="$W" LAB_CONFIGURE="$LAB_CONFIGURE" bash -c '
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/clientSide.sh"
eval "$LAB_CONFIGURE"
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# ask NAME: the harness does NAME; once done, the time (ms) the change came.
ask() { touch "$W/ask.$1"; h_wait_for 60 test -e "$W/done.$1" && cat "$W/done.$1"; }
pings() { ping -c 1 -W 0.5 192.168.50.10 >/dev/null 2>&1; }
# send_to_sink BYTES: names the count, and once the sink is ready sends the
# BYTES in one send, nothing after them (no end of stream: alone, its
# datagram leaves alone); prints what the sink says it read (nothing when no
# answer came within 20 s).
send_to_sink() {
    python3 - "$1" <<"PY"
import socket, sys
s = socket.create_connection(("192.168.50.10", 7001), timeout=20)
f = s.makefile("rb")
s.sendall(b"%s\n" % sys.argv[1].encode())
try:
    f.readline()
    s.sendall(b"y" * int(sys.argv[1]))
    print(f.readline().decode().strip())
except OSError:
    pass
PY
}
# download FILE: reads the source, its byte count in FILE every 0.2 s.
download() {
    python3 - "$1" <<"PY" &
import os, socket, sys, time
s = socket.create_connection(("192.168.50.10", 7002), timeout=120)
n, last = 0, 0.0
while True:
    b = s.recv(65536)
    if not b:
        break
    n += len(b)
    if time.monotonic() - last >= 0.2:
        open(sys.argv[1] + ".new", "w").write("%d\n" % n)
        os.replace(sys.argv[1] + ".new", sys.argv[1])
        last = time.monotonic()
PY
    dl_pid=$!
}
bytes_of() { cat "$1" 2>/dev/null || echo 0; }
grown() { (($(bytes_of "$1") >= $2)); }

"$D" -l 5 & pid=$!
check "Tunnel established." established 1 600
check "a ping through the tunnel" h_wait_for 30 pings

# ---- 1. the MTU black hole ----
ask blackhole >/dev/null
answered=$(ping -c 10 -i 0.2 -W 2 -s 1272 192.168.50.10 | sed -n "s/.* \([0-9]*\) received.*/\1/p")
check "black hole: 1300-byte pings through the tunnel answered ${answered:-0}/10" test "${answered:-0}" -eq 10
# Alone: beside a bulk upload, or followed at once by its end of stream, its
# datagram could leave in one segmented batch with others, which carries no
# "don'"'"'t fragment" anyway.
lone=$(send_to_sink 1300)
check "black hole: a lone 1300-byte TCP send arrives (the sink read ${lone:-nothing})" test "${lone:-0}" = 1300
bulk=$(send_to_sink 8000000)
check "black hole: a bulk upload arrives whole (the sink read ${bulk:-nothing})" test "${bulk:-0}" = 8000000
ask path-open >/dev/null

# ---- 2. the gateway restarted during a download ----
download "$W/dl"
check "download: moving" h_wait_for 30 grown "$W/dl" 1000000
restarted=$(ask gateway-restart)
h_wait_for 60 pings
ms=$(($(now_ms) - restarted))
check "gateway restarted: pings through the tunnel $ms ms after its start (under 20000)" test $ms -lt 20000
grep -F -e "while data was sent" -e "gateway tunnel timeout" -e "Tunnel established." "$log" | tail -3 | cut -c1-110
at=$(bytes_of "$W/dl")
check "gateway restarted: the download moving again" h_wait_for 60 grown "$W/dl" $((at + 1000000))
kill $dl_pid 2>/dev/null

# ---- 3. the carrier lost for 120 s ----
h_wait_for 10 pings
established_before=$(count "Tunnel established.")
lost=$(ask carrier-off)
h_wait_for 5 bash -c "ip route show default | grep -q linkdown"
ip route show default
sleep 120
back=$(ask carrier-on)
h_wait_for 30 pings
ms=$(($(now_ms) - back))
# The time is a figure: what the scenario asserts is the order below (a busy
# machine stretches the log-on and the handshake, not the rule).
echo "carrier back after $(((back - lost) / 1000)) s: pings through the tunnel $ms ms after its return"
# The order of the events, by the daemon'"'"'s stamps: the carrier'"'"'s return,
# the line that ends the wait, the log-on it starts, the tunnel.
ended=$(h_log_stamps "$log" "default route back" | awk -v b="$back" "\$1 >= b" | head -1)
logon=$(h_log_stamps "$log" "connecting tunnel\." | awk -v b="$back" "\$1 >= b" | head -1)
built=$(h_log_stamps "$log" "Tunnel established\." | awk -v b="$back" "\$1 >= b" | head -1)
since() { [[ -n $1 ]] && echo "+$(($1 - back)) ms" || echo none; }
echo "after the carrier'"'"'s return: wait ended $(since "$ended"), log-on $(since "$logon"), tunnel $(since "$built")"
check "carrier back: the reconnect starts on its return (wait ended, then the log-on)" \
    test -n "$ended" -a -n "$logon" -a "${ended:-0}" -le "${logon:-0}"
check "carrier back: one new tunnel" test "$(count "Tunnel established.")" -eq $((established_before + 1))
grep -F -e "Reconnect after" -e "default route" -e "network not ready" "$log" | tail -4 | cut -c1-110

kill -TERM $pid; wait $pid
c_no_sanitizer_report
cp "$log" "$W/ostreld.log"
' >"$W/client.out" 2>&1 &
CPID=$!
while kill -0 $CPID 2>/dev/null; do
    for f in "$W"/ask.*; do
        [[ -e $f ]] || continue
        name=${f##*/ask.}
        [[ -e $W/done.$name ]] || act "$name"
    done
    sleep 0.1
done
h_relay "$W/client.out"
[[ -n ${KEEP:-} ]] && rm -rf /tmp/pathFaults-keep && cp -r "$W" /tmp/pathFaults-keep
h_done
