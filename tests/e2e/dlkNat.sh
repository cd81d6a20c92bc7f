#!/usr/bin/env bash
# Peer links between two daemons across NATs (tests/harness/natLab.sh). The
# rows run side by side, each in a lab of its own:
#   cone     c1 and c2 behind cone NATs: both log on and first reach each
#            other through the gateway; within 30 s of a ping the tunnel's
#            datagrams go directly between 198.18.0.11 and 198.18.0.12, both
#            daemons log both link directions at the other's WAN address with
#            one suite, at most 2 pings are lost across the switch, and a
#            10-s iperf3 to c2's vip leaves the gateway's relay count as it was.
#   shared   c1 and c2 behind one cone NAT on one LAN: the link forms at their
#            LAN addresses and the pings stop going through the gateway.
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/natLab.sh"

# ---- one row (a process of its own: its own namespaces and clean-up) ----


# The address and suite of a link line: "ADDR encrypt_type = A hmac_type = B".
link_at() { sed -n "s/.*$1 DLK link created for $2 at \([0-9.]*\):[0-9]*, \(encrypt_type = [0-9]* hmac_type = [0-9]*\).*/\1 \2/p" "$(nl_log "$3")" | tail -1; }

# links_at C2ADDR C1ADDR WHERE: each daemon has its RX and TX link to the
# other at the address given ("address suite" lines in C1RX C1TX C2RX C2TX).
links_at()
{
    C1RX=$(link_at RX 10.8.3.18 1); C1TX=$(link_at TX 10.8.3.18 1)
    C2RX=$(link_at RX 10.8.3.17 2); C2TX=$(link_at TX 10.8.3.17 2)
    h_check "c1: RX and TX DLK link created for 10.8.3.18 at $3 $1 ($C1RX / $C1TX)" \
        test "${C1RX%% *}" = "$1" -a "${C1TX%% *}" = "$1"
    h_check "c2: RX and TX DLK link created for 10.8.3.17 at $3 $2 ($C2RX / $C2TX)" \
        test "${C2RX%% *}" = "$2" -a "${C2TX%% *}" = "$2"
}
# Both daemons still running, then stopped: each ends with status 0 and no
# sanitizer report (leaks show at the exit) in its /tmp.
still_sound()
{
    local n
    for n in 1 2; do
        h_check "c$n's daemon is still running" nl_alive "$n"
    done
    for n in 1 2; do
        h_check "c$n's daemon stops with status 0" nl_stop "$n"
        h_check "no sanitizer report from c$n" nl_exec "$n" bash -c '! ls /tmp/sanitizer.* >/dev/null 2>&1'
    done
}

# direct_data_at SINCE: the time of the first data datagram between the two
# NATs' WAN addresses after SINCE, or nothing.
direct_data_at()
{
    nl_capture_show cap 2>/dev/null | awk -v t0="$1" '
        $NF == "data" && $1 >= t0 && (($2 ~ /^198\.18\.0\.11:/ && $4 ~ /^198\.18\.0\.12:/) ||
                                      ($2 ~ /^198\.18\.0\.12:/ && $4 ~ /^198\.18\.0\.11:/)) { print $1; exit }'
}

row_cone()
{
    nl_up cone cone
    nl_start_both
    nl_exec 2 iperf3 -s -D -B 10.8.3.18 >/dev/null 2>&1
    nl_capture_start cap
    local t0 i at=""
    t0=$(date +%s.%N)
    # 20 s of pings, 0.2 s apart; the link forms meanwhile.
    nl_exec 1 ping -n -c 100 -i 0.2 -W 2 10.8.3.18 >"$H_WORK/ping.txt" 2>&1 &
    local ping=$!
    for ((i = 0; i < 300; i++)); do
        at=$(direct_data_at "$t0")
        [[ -n $at ]] && break
        sleep 0.1
    done
    wait "$ping"
    h_check "the gateway relayed the first pings" test "$(nl_relayed 10.8.3.17 10.8.3.18)" -gt 0
    local after=none
    [[ -n $at ]] && after=$(awk -v a="$at" -v b="$t0" 'BEGIN { printf "after %.1f s", a - b }')
    h_check "data datagrams directly between 198.18.0.11 and 198.18.0.12 within 30 s of the first ping ($after)" \
        test -n "$at"
    local n
    n=$(nl_capture_show cap | awk '$NF == "data" && $2 ~ /^198\.18\.0\.11:/ && $4 ~ /^198\.18\.0\.12:/' | wc -l)
    h_check "direct data from 198.18.0.11 to 198.18.0.12 ($n datagrams)" test "$n" -gt 0
    n=$(nl_capture_show cap | awk '$NF == "data" && $2 ~ /^198\.18\.0\.12:/ && $4 ~ /^198\.18\.0\.11:/' | wc -l)
    h_check "direct data from 198.18.0.12 to 198.18.0.11 ($n datagrams)" test "$n" -gt 0
    # Both directions on both sides, at the other's WAN address, one suite.
    links_at 198.18.0.12 198.18.0.11 "its WAN address"
    # Both offer level 3's suite (AES-256, HMAC-SHA1): the link takes it.
    h_check "the four link directions agree on the suite: encrypt_type = 50 hmac_type = 30" \
        test "${C1RX#* }" = "encrypt_type = 50 hmac_type = 30" -a "${C1RX#* }" = "${C1TX#* }" \
        -a "${C1RX#* }" = "${C2RX#* }" -a "${C1RX#* }" = "${C2TX#* }"
    local sent got
    sent=$(sed -n 's/^\([0-9]*\) packets transmitted.*/\1/p' "$H_WORK/ping.txt")
    got=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' "$H_WORK/ping.txt")
    h_check "at most 2 of the pings lost across the switch (${got:-?} of ${sent:-?} answered)" \
        test -n "$sent" -a -n "$got" -a $((${sent:-0} - ${got:-0})) -le 2
    local r0 r1
    r0=$(nl_relayed_both 10.8.3.17 10.8.3.18)
    h_check "iperf3 -t 10 to c2's vip" nl_exec 1 iperf3 -c 10.8.3.18 -t 10 -J --logfile "$H_WORK/c1/iperf.json"
    r1=$(nl_relayed_both 10.8.3.17 10.8.3.18)
    local bits
    bits=$(jq -r '.end.sum_received.bits_per_second // 0' "$H_WORK/c1/iperf.json" 2>/dev/null | cut -d. -f1)
    h_check "the iperf3 went through (${bits:-0} bit/s)" test "${bits:-0}" -gt 0
    h_check "the gateway relayed nothing between the vips meanwhile ($r0 -> $r1 frames)" test "$r0" -eq "$r1"
    nl_capture_stop cap
    still_sound
}

row_shared()
{
    nl_up shared
    nl_start_both
    nl_exec 1 ping -n -c 25 -i 0.2 -W 2 10.8.3.18 >"$H_WORK/ping.txt" 2>&1
    local n
    for n in 1 2; do
        h_check "c$n: both link directions created" nl_logged "$n" "TX DLK link created" 1 30
        nl_logged "$n" "RX DLK link created" 1 10
    done
    links_at 10.1.1.3 10.1.1.2 "its LAN address"
    local r0 r1
    r0=$(nl_relayed_both 10.8.3.17 10.8.3.18)
    h_check "20 pings to c2's vip over the link" nl_exec 1 ping -q -n -c 20 -i 0.1 -W 2 10.8.3.18
    r1=$(nl_relayed_both 10.8.3.17 10.8.3.18)
    h_check "none of them through the gateway ($r0 -> $r1 frames)" test "$r0" -eq "$r1"
    still_sound
}

if [[ ${1:-} == row ]]; then
    h_init
    "row_$2"
    h_done
    exit
fi

# ---- the rows side by side ----
for tool in iperf3 openssl tcpdump nft conntrack nsenter jq; do
    command -v $tool >/dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
/usr/bin/python3 -c 'import cryptography' 2>/dev/null || { echo "SKIP - python3-cryptography missing"; exit 77; }
[[ $(id -u) -eq 0 ]] || { echo "SKIP: needs root"; exit 77; }
OUT=$(mktemp -d /run/ostrel-dlknat.XXXXXX)
trap 'rm -rf "$OUT"' EXIT
declare -A ROWPID=()
for row in cone shared; do
    bash "${BASH_SOURCE[0]}" row "$row" >"$OUT/$row" 2>&1 &
    ROWPID[$row]=$!
done
rc=0
for row in cone shared; do
    wait "${ROWPID[$row]}" || rc=1
    echo "== row $row"
    cat "$OUT/$row"
done
exit $rc
