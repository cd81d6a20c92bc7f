#!/usr/bin/env bash
# Peer links over real UDP in a test namespace: the controller with its worker
# (driver e2e_dlkPeer as client 10.8.3.17 at 198.18.0.11:4000) against the
# fake peer device 10.8.3.30 (tests/peers/dlkPeer.py at 198.18.0.30:4500,
# which also relays the tunnel packets at 198.18.0.1:4600).
#   1. forgery rows: no link, no protect route for the forger, packets that
#      fail the header check refused before queueing, the client alive
#      (under the sanitizers when that build is beside this one);
#   2. a version-2 exchange: both directions, one secret on both ends;
#   3. a version-1 exchange; the peer's disable (type 7) tears the link down
#      until its next probe reopens it, and the probe after builds it again;
#   4. with direct links off, a notify is answered by exactly one DNCN_DISABLE;
#   5. an attempt the peer never answers, while the client's queue is kept
#      busy: the notify is resent 5-6 s after the attempt and the attempt
#      falls back 11-12 s after it (peer transcript and client log).
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
DRIVER=$OSTREL_BINARY_DIR/tests/e2e_dlkPeer
ASAN_DRIVER=$OSTREL_BINARY_DIR/../build-asan/tests/e2e_dlkPeer
if [[ -x $ASAN_DRIVER && -z ${OSTREL_SANITIZE:-} ]]; then
    DRIVER=$ASAN_DRIVER
fi
PEER=$OSTREL_SOURCE_DIR/tests/peers/dlkPeer.py

h_init
h_netns c1
h_netns fp
h_veth c1 eth0 198.18.0.11/24 fp eth0 198.18.0.30/24
ip -n "$(h_ns fp)" addr add 198.18.0.1/24 dev eth0
ip -n "$(h_ns fp)" addr add 198.18.0.66/24 dev eth0

OUT='' LOG='' SUM='' TR=''
# run NAME SECONDS "DRIVER OPTIONS" PEER OPTIONS...: OUT is the driver's
# standard output, LOG its log, SUM the fake peer's summary, TR its transcript.
run()
{
    local name=$1 seconds=$2 dopts=$3; shift 3
    OUT=$H_WORK/$name.out LOG=$H_WORK/$name.log TR=$H_WORK/$name.jsonl
    # shellcheck disable=SC2086
    h_exec_shared c1 "$DRIVER" --bind 198.18.0.11:4000 --relay-bind 198.18.0.11:4601 --relay 198.18.0.1:4600 \
        --vip 10.8.3.17 --peer 10.8.3.30,198.18.0.30,4500,198.18.0.30,4500 --seconds "$seconds" \
        --log-dir "$H_WORK" $dopts >"$OUT" 2>"$LOG" &
    local dpid=$!
    h_ready_pid "$OUT" >/dev/null || h_fail "$name: driver not ready"
    SUM=$(h_exec_shared fp /usr/bin/python3 "$PEER" --transcript "$TR" "$@" | grep '^{"summary"')
    wait "$dpid"
}

sa_lines() { grep -c "^sa add $1 10.8.3.30 198.18.0.30:4500 " "$OUT"; }
secret_of() { jq -r .summary.secret <<<"$SUM"; }
# Every check the fake peer made of the client's packets held.
peer_checks_hold() { [[ $(jq '[.summary.checks[] | select(.[1] == false)] | length' <<<"$SUM") == 0 ]]; }
count_in_row() { jq -r --arg r "$1" --arg k "$2" '.summary.counts[$r][$k] // 0' <<<"$SUM"; }
clean_log() { ! grep -q 'AddressSanitizer\|runtime error\|LeakSanitizer' "$LOG"; }

# 1. Forgery rows, one driver run.
run forgery 13 "" --scenario forgery --spoof 198.18.0.66:4500 --delay 0.5
h_check "forgery: no SA" bash -c "! grep -q '^sa add' '$OUT'"
h_check "forgery: no DLK link created" bash -c "! grep -q 'DLK link created' '$LOG'"
h_check "forgery: no protect route for the forger" bash -c "! grep -q '^route add 198.18.0.\(30\|66\)' '$OUT'"
h_check "forgery: length, CRC and 15-byte rows refused before queueing" \
    test "$(grep -c '^refused' "$OUT")" -ge 3
h_check "forgery: client alive and stopped cleanly" grep -q '^final alive' "$OUT"
h_check "forgery: sanitizers quiet" clean_log
for row in "public key of 56 bytes" "public key without 0x04" "public key off the curve" "mac_addr of 3 bytes" \
    "payload not protobuf"; do
    h_check "forgery: '$row' gets no notify response" test "$(count_in_row "$row" v2.2)" -eq 0
done
h_check "forgery: the correct notify gets one response" test "$(count_in_row "correct notify" v2.2)" -eq 1
h_check "forgery: its proof is the HMAC under the pair's secret over our nonce" peer_checks_hold
h_check "forgery: hole packets reach the peer with TTL 5 at most" \
    bash -c "jq -e '.summary.holes | length > 0 and all(. <= 5)' <<<'$SUM' >/dev/null"

# 2. Version 2, both directions.
run v2 6 "" --scenario v2 --seconds 4
h_check "v2: RX SA keyed with the peer's secret" \
    grep -q "^sa add RX 10.8.3.30 198.18.0.30:4500 $(secret_of) " "$OUT"
h_check "v2: both directions built" grep -q '^final sa 10.8.3.30 TRX' "$OUT"
h_check "v2: log lines" bash -c "grep -q 'RX DLK link created for 10.8.3.30 at 198.18.0.30:4500' '$LOG' &&
    grep -q 'TX DLK link created for 10.8.3.30 at 198.18.0.30:4500' '$LOG'"
h_check "v2: the peer's checks of our packets hold" peer_checks_hold
h_check "v2: protect route for the peer's address after its proof" grep -q '^route add 198.18.0.30' "$OUT"
h_check "v2: sanitizers quiet" clean_log

# 3. Version 1: build, disable, reopen, build again.
run v1 12 "" --scenario v1
h_check "v1: TRX SA built twice with the peer's secret" test "$(sa_lines TRX)" -eq 2
h_check "v1: secret agreed" grep -q "^sa add TRX 10.8.3.30 198.18.0.30:4500 $(secret_of) " "$OUT"
h_check "v1: type 7 tears both directions down (logout)" test "$(grep -c '^logout 10.8.3.30' "$OUT")" -ge 1
h_check "v1: disable and reopen logged" bash -c "grep -q 'set disable flag for 10.8.3.30' '$LOG' &&
    grep -q 'reopen IKE case: 10.8.3.30' '$LOG'"
h_check "v1: built again at the end" grep -q '^final sa 10.8.3.30 TRX' "$OUT"
h_check "v1: the peer's checks of our packets hold" peer_checks_hold
h_check "v1: sanitizers quiet" clean_log

# 4. Direct links off: one DNCN_DISABLE through the tunnel for the notify.
run dltoff 4 "--dlt-off" --scenario v2 --seconds 2
h_check "dlt off: exactly one DNCN_DISABLE" test "$(count_in_row v2 v2.6)" -eq 1
h_check "dlt off: nothing else answered" test "$(jq '.summary.counts.v2 | length' <<<"$SUM")" -eq 1
h_check "dlt off: no SA" bash -c "! grep -q '^sa add' '$OUT'"

# 5. Resend and fall-back on time while messages keep coming (every 0.2 s).
# The first attempt 3 s in, once the peer listens.
run silent 27 "--ike-at 3 --ike-every 10 --echo-every-ms 200" --scenario silent --delay 0 --seconds 24
# Seconds from the first notify (direct to the vip, so through the relay) to each later one.
mapfile -t NOTIFY < <(jq -r 'select(.dir == "in" and .type == 1 and .version == 2) | .t' "$TR" |
    awk 'NR == 1 {t0 = $1} NR == 1 || $1 - last > 0.5 {printf "%.1f\n", $1 - t0} {last = $1}')
echo "# notify requests at (s): ${NOTIFY[*]}"
in_range() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN {exit !(v >= lo && v <= hi)}'; }
# Both notifies cross the relay, so each arrival carries its delay: a tenth of
# a second either way of the 5-s timer.
h_check "silent: notify resent 5-6 s after the attempt" in_range "${NOTIFY[1]:-0}" 4.9 6.1
FALLBACK=$(awk '/BEGIN IKE WITH 10.8.3.30/ && !b {b = $0} /DLK IKE fail for Peer 10.8.3.30/ && !f {f = $0}
    END {print b; print f}' "$LOG" | sed 's/.*:\([0-9][0-9]\):\([0-9]*\)\].*/\1.\2/' |
    awk 'NR == 1 {b = $1} NR == 2 {d = $1 - b; if (d < 0) d += 60; printf "%.1f", d}')
echo "# fall-back after (s): $FALLBACK"
h_check "silent: attempt falls back 11-12 s after it" in_range "${FALLBACK:-0}" 11 12
h_check "silent: a new attempt follows the next request" in_range "${NOTIFY[-1]:-0}" 19.8 20.5

[[ -n ${KEEP:-} ]] && cp -r "$H_WORK" /tmp/dlkpeer-keep
h_done
