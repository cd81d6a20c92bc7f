#!/usr/bin/env bash
# The control core in a running daemon, inside test namespaces: the profile
# at start-up, the settings file, the idle decisions, the reconnect back-off
# and the stop in each waiting phase. Profiles are made and read with openssl
# and jq, never with the daemon's own code.
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
OSTRELD=$OSTREL_BINARY_DIR/ostreld
[[ -x $OSTRELD ]] || { echo "FAIL - $OSTRELD missing"; exit 1; }
for tool in openssl jq tcpdump; do
    command -v $tool >/dev/null || { echo "SKIP - $tool missing"; exit 77; }
done

h_init
h_netns d
h_netns e

# Runs a scenario (bash text; $D is the daemon) in namespace $1 with its own
# private mount namespace: fresh /tmp, /var/log/Ostrel, /etc/Ostrel, /dev/shm.
scenario()
{
    local ns=$1 what=$2 body=$3
    local out
    out=$(h_exec "$ns" bash -c "D=\"\$1\"; $COMMON $body" scenario "$OSTRELD" 2>&1)
    local rc=$?
    if [[ $rc -eq 0 ]]; then h_ok "$what"; else h_fail "$what"; echo "$out" | sed 's/^/    /'; fi
}

COMMON='
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/wait.sh"
RC4="openssl enc -rc4 -K 4f7a19c2e85b30d6a1f4c87e2d695b03 -nosalt -provider legacy -provider default"
fail() { echo "$*"; [[ -n ${pid:-} ]] && kill -KILL "$pid" 2>/dev/null; exit 1; }
logfile() { echo "/var/log/Ostrel/ostrel-$(date +%Y)-$(date +%-m).log"; }
gone_within() { local i; for ((i = 0; i < $2 * 10; i++)); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done; return 1; }
# Waits up to $2 seconds for a log line matching the pattern $1.
log_within() { local i; for ((i = 0; i < $2 * 10; i++)); do grep -q -- "$1" "$(logfile)" 2>/dev/null && return 0; sleep 0.1; done; return 1; }
profile() { mkdir -p /etc/Ostrel; printf "%s" "$1" | $RC4 -out /etc/Ostrel/ostrel.cfg; }
start_daemon() {
    "$D" -d "$@" >/tmp/start.out 2>&1 || fail "ostreld -d exited $?: $(cat /tmp/start.out)"
    pid=$(cat /run/ostrel/ostrel.pid 2>/dev/null) || fail "no PID file"
    kill -0 "$pid" 2>/dev/null || fail "PID file names no live process ($pid)"
}
stop_daemon() {
    kill -TERM "$pid"
    gone_within "$pid" 12 || fail "still running 12 s after SIGTERM"
}
# Seconds (with fractions) of the time stamp of the first line matching $1.
stamp_of() {
    local line
    line=$(grep -m1 -- "$1" "$(logfile)") || return 1
    line=${line#*[}; line=${line%%]*}
    local day=${line% *} clock=${line#* }
    local hms=${clock%:*} us=${clock##*:}
    echo "$(date -d "${day//\//-} $hms" +%s).$us"
}
'

# ---- profile at start-up ----

scenario d "a profile under another key stays byte-identical; the daemon waits without an account" '
    mkdir -p /etc/Ostrel
    printf "%s" "{\"version\":2,\"account\":\"a\",\"users\":[{\"account\":\"a\"}]}" |
        openssl enc -rc4 -K 00112233445566778899aabbccddeeff -nosalt -provider legacy -provider default \
            -out /etc/Ostrel/ostrel.cfg
    cp /etc/Ostrel/ostrel.cfg /tmp/before
    start_daemon -l 5
    log_within "can not parse user profile\." 5 || fail "no parse line: $(cat "$(logfile)")"
    log_within "Missing account information\." 15 || fail "no missing-account line"
    stop_daemon
    cmp -s /tmp/before /etc/Ostrel/ostrel.cfg || fail "profile changed"
'

for bad in '"control_server":{"port":"x"},"users":[{"account":"a"}]' '"users":[1]' '"users":"x","option":"y"'; do
    scenario d "a profile with wrong types ($bad) starts without a crash" "
        profile '{\"version\":2,\"account\":\"a\",$bad}'
        start_daemon -l 5
        log_within 'the lasttime auth result' 15 || fail 'the worker did not run'
        sleep 1
        kill -0 \"\$pid\" || fail 'the daemon ended'
        stop_daemon
    "
done

# ---- idle decisions, no connection attempt (two namespaces side by side) ----

idle_case()
{
    local ns=$1 what=$2 make=$3 line=$4
    scenario "$ns" "$what" "
        $make
        tcpdump -i any -n -U -w /tmp/syn.pcap 'tcp[tcpflags] & tcp-syn != 0' >/dev/null 2>/tmp/syn.err & dump=\$!
        h_wait_log /tmp/syn.err 'listening on' || fail 'the capture did not start'
        start_daemon -l 5
        log_within '$line' 30 || fail 'no line: $line'
        sleep 20
        kill -0 \"\$pid\" || fail 'the daemon ended'
        stop_daemon
        # The capture's own control: a SYN of this script to a closed port.
        (exec 3<>/dev/tcp/127.0.0.1/9) 2>/dev/null
        syns() { tcpdump -n -r /tmp/syn.pcap 2>/dev/null; }
        own() { syns | grep -q '127.0.0.1.9: Flags \[S\]'; }
        h_wait_for 30 own || fail 'the capture did not see the control SYN'
        kill -INT \$dump; wait \$dump
        n=\$(syns | grep -vc '127.0.0.1.9: Flags \[S\]')
        [[ \$n == 0 ]] || fail \"\$n SYN seen: \$(syns | head -3)\"
    " >"$H_WORK/idle.$ns" 2>&1 &
}
idle_case d "no profile: Missing account information. and no SYN for 20 s" ":" "Missing account information\."
idle_case e "an account without sws: No auto logon configured. and no SYN for 20 s" \
    "profile '{\"version\":2,\"account\":\"alice@test\",\"option\":{\"sws\":false},\"users\":[{\"account\":\"alice@test\",\"password\":\"pw\"}]}'" \
    "No auto logon configured\."
wait
# The two ran in subshells: their outcome is counted here.
for ns in d e; do
    sed 's/^\(ok  \|FAIL\) - /    /' "$H_WORK/idle.$ns"
    if grep -q "^FAIL - " "$H_WORK/idle.$ns"; then h_fail "idle case in $ns"; else h_ok "idle case in $ns"; fi
done

# ---- settings file ----

scenario d "tarv.opt level 9 and index 0x 00 00 04 00 gives only CTL lines, V included" '
    mkdir -p /etc/Ostrel
    printf "%s" "{\"log\":{\"enable\":true,\"level\":9,\"index\":\"0x 00 00 04 00\"}}" >/etc/Ostrel/tarv.opt
    start_daemon
    log_within "Missing account information\." 15 || fail "no idle line"
    stop_daemon
    f=$(logfile)
    after=$(sed -n "/waiting set default control host/,\$p" "$f")
    [[ -n $after ]] || fail "no worker lines: $(cat "$f")"
    others=$(grep -v "(CTL) " <<<"$after")
    [[ -z $others ]] || fail "other modules: $others"
    grep -q "^D/.*the lasttime auth result" <<<"$after" || fail "no D line"
    grep -q "control worker thread end\." <<<"$after" || fail "no end line"
'

scenario d "tarv.opt: no file and no -l: no line after the worker starts; no \"log\": off; level \"x\": no crash" '
    start_daemon
    sleep 3
    f=$(logfile)
    ! grep -q "waiting set default control host" "$f" || fail "a worker line: $(grep waiting "$f")"
    stop_daemon
    ! grep -q "service stopped" "$f" || fail "lines after the worker started"
    rm -f /var/log/Ostrel/*
    printf "%s" "{\"mss\":1300}" >/etc/Ostrel/tarv.opt
    start_daemon
    sleep 3
    stop_daemon
    ! grep -q "waiting set default control host\|service stopped" "$(logfile)" 2>/dev/null || fail "no \"log\" left logging on"
    rm -f /var/log/Ostrel/*
    printf "%s" "{\"log\":{\"enable\":true,\"level\":\"x\",\"index\":7},\"mss\":\"big\"}" >/etc/Ostrel/tarv.opt
    start_daemon
    log_within "Missing account information\." 15 || fail "no idle line"
    kill -0 "$pid" || fail "ended"
    stop_daemon
'

scenario d "with -l 5 the settings file is ignored" '
    mkdir -p /etc/Ostrel
    printf "%s" "{\"log\":{\"enable\":true,\"level\":1,\"index\":\"0x400\"}}" >/etc/Ostrel/tarv.opt
    start_daemon -l 5
    log_within "Missing account information\." 15 || fail "no idle line"
    stop_daemon
    grep -q "(OS) check local network begin\." "$(logfile)" || fail "the file was applied"
    grep -q "^D/.*(CTL) the lasttime auth result" "$(logfile)" || fail "no D line"
'

# ---- back-off, and the stop in each wait ----

h_netns r
h_veth d eth9 10.9.0.2/24 r eth0 10.9.0.1/24
ip -n "$(h_ns d)" link set eth9 down

scenario d "back-off 1, 3, 5 s without a default route; connecting once one exists; SIGTERM in a delay" '
    # 10.200.0.1:8100 as the profile keeps it (little-endian address number, port in memory order).
    profile "{\"version\":2,\"account\":\"alice@test\",\"option\":{\"sws\":true},\"control_server\":{\"ip\":16828426,\"ipv6\":\"\",\"sock_fam\":2,\"port\":42015},\"users\":[{\"account\":\"alice@test\",\"password\":\"pw\"}]}"
    start_daemon -l 5
    log_within "Reconnect after 7 seconds\." 40 || fail "no fourth delay: $(grep -i reconnect "$(logfile)")"
    t1=$(stamp_of "Reconnect after 1 seconds\.") && t3=$(stamp_of "Reconnect after 3 seconds\.") &&
        t5=$(stamp_of "Reconnect after 5 seconds\.") && t7=$(stamp_of "Reconnect after 7 seconds\.") || fail "stamps"
    ! grep -q "connecting tunnel\." "$(logfile)" || fail "connected without a route"
    for pair in "$t1 $t3 1" "$t3 $t5 3" "$t5 $t7 5"; do
        set -- $pair
        awk -v a="$1" -v b="$2" -v w="$3" "BEGIN { d = b - a; exit !(d >= w - 1 && d <= w + 1) }" ||
            fail "gap $1 -> $2 is not $3 s"
    done
    # A default route through a link into another test namespace (a dummy
    # link where the kernel has the driver); nothing leaves the test.
    if ip link add dummy0 type dummy 2>/dev/null; then
        ip addr add 10.9.0.2/24 dev dummy0; ip link set dummy0 up
    else
        ip link set eth9 up
    fi
    ip route add default via 10.9.0.1
    log_within "connecting tunnel\." 12 || fail "no attempt after the route came"
    # The stand-in log-on fails: the worker is back in a delay; stop it there.
    n=$(grep -c "Reconnect after" "$(logfile)")
    for ((i = 0; i < 100; i++)); do [[ $(grep -c "Reconnect after" "$(logfile)") -gt $n ]] && break; sleep 0.1; done
    stop_daemon
    f=$(logfile)
    end=$(grep -n "control worker thread end\." "$f" | head -1 | cut -d: -f1)
    stopped=$(grep -n "service stopped\." "$f" | head -1 | cut -d: -f1)
    [[ -n $end && -n $stopped && $end -lt $stopped ]] || fail "order: end=$end stopped=$stopped"
    ip route del default; ip link del dummy0 2>/dev/null; ip link set eth9 down
'

scenario d "SIGTERM in the idle wait ends the daemon, worker first" '
    start_daemon -l 5
    log_within "Missing account information\." 15 || fail "no idle line"
    sleep 1
    stop_daemon
    f=$(logfile)
    end=$(grep -n "control worker thread end\." "$f" | head -1 | cut -d: -f1)
    stopped=$(grep -n "service stopped\." "$f" | head -1 | cut -d: -f1)
    [[ -n $end && -n $stopped && $end -lt $stopped ]] || fail "order: end=$end stopped=$stopped"
'

h_done
