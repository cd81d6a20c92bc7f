#!/usr/bin/env bash
# NAT matrix benchmark: two daemons (c1, c2) in the peer-link lab
# (tests/harness/natLab.sh), for every pair of {none, cone, symmetric} for
# c1 x c2 and for both behind one cone NAT ("shared"). Per pair, with peer
# links on: c1 pings c2's vip every 0.2 s until a data datagram goes directly
# between the clients (up to BENCH_NAT_WAIT s, 25), then a 1-stream iperf3 to
# c2's vip; then both daemons restart with peer links off and the same
# iperf3 goes through the gateway. Printed per pair:
#   link      "direct at WAN" / "direct at LAN" (the address c1's link to c2
#             names), or "gateway" (no link: fallback to the gateway)
#   setup s   seconds from the first ping to the first direct data datagram
#   relayed   frames the gateway relayed between the vips from the first ping
#             until the iperf3 began
#   direct    iperf3 Gbit/s with peer links on (through the link when there
#             is one), gateway: with them off, and direct/gateway
# Nothing is asserted.
#
# Usage (root): bench/natmatrix/run.sh [BUILD-DIR]   (run by `make bench`)
# Environment: BENCH_SECONDS (iperf3 -t, 10), BENCH_NAT_WAIT (25),
# BENCH_NAT_PAIRS (e.g. "cone-cone shared"), BENCH_KEEP=DIR (keep each pair's
# logs, transcripts and capture there).
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
T=${BENCH_SECONDS:-10}
WAIT=${BENCH_NAT_WAIT:-25}

echo "== NAT matrix benchmark"
if [[ $(id -u) -ne 0 ]]; then
    echo "NAT matrix benchmark: needs root (network namespaces); not run"
    exit 0
fi
for tool in iperf3 jq ping tcpdump nft nsenter openssl; do
    command -v $tool >/dev/null || { echo "NAT matrix benchmark: $tool missing; not run"; exit 0; }
done
[[ -x $build/ostreld && -x $build/tests/peer_gateway ]] || { echo "NAT matrix benchmark: build first"; exit 0; }

PAIRS=${BENCH_NAT_PAIRS:-}
if [[ -z $PAIRS ]]; then
    for a in none cone symmetric; do
        for b in none cone symmetric; do PAIRS+="$a-$b "; done
    done
    PAIRS+="shared"
fi

# One pair (run as `run.sh BUILD --pair PAIR OUT`, a process of its own
# with its own lab and clean-up; the harness is sourced at the top level so
# its arrays are global): one line "PAIR|LINK|SETUP|RELAYED|DIRECT|GATEWAY"
# to OUT/PAIR.
one_pair()
{
    local pair=$1
    if [[ $pair == shared ]]; then
        nl_up shared
    else
        nl_up "${pair%-*}" "${pair#*-}"
    fi
    local link=gateway setup="-" relayed direct=0 gateway=0 at="" t0 i
    nl_start 1
    nl_start 2
    nl_ready 1 && nl_ready 2 || { echo "$pair|no tunnel|-|-|-|-" >"$OUT/$pair"; return; }
    nl_exec 2 iperf3 -s -D -B 10.8.3.18 >/dev/null 2>&1
    if [[ $pair == shared ]]; then nl_capture_start_at lan cap; else nl_capture_start cap; fi
    local a1=${NL_WAN[1]} a2=${NL_WAN[2]}
    [[ $pair == shared ]] && a1=${NL_LANIP[1]} a2=${NL_LANIP[2]}
    t0=$(date +%s.%N)
    nl_exec 1 ping -n -q -i 0.2 -w "$WAIT" -W 1 10.8.3.18 >/dev/null 2>&1 &
    local ping=$!
    for ((i = 0; i < WAIT * 10; i++)); do
        at=$(nl_capture_show cap 2>/dev/null | awk -v t0="$t0" -v a="$a1" -v b="$a2" '
            function host(x) { sub(/:[0-9]+$/, "", x); return x }
            $NF == "data" && $1 >= t0 && ((host($2) == a && host($4) == b) || (host($2) == b && host($4) == a)) { print $1; exit }')
        [[ -n $at ]] && break
        sleep 0.1
    done
    kill -INT "$ping" 2>/dev/null
    wait "$ping" 2>/dev/null
    if [[ -n $at ]]; then
        setup=$(awk -v a="$at" -v b="$t0" 'BEGIN { printf "%.1f", a - b }')
        local addr
        addr=$(sed -n 's/.*TX DLK link created for 10\.8\.3\.18 at \([0-9.]*\):.*/\1/p' "$(nl_log 1)" | tail -1)
        if [[ $addr == 10.* ]]; then link="direct at LAN ($addr)"; else link="direct at WAN ($addr)"; fi
    fi
    relayed=$(nl_relayed_both 10.8.3.17 10.8.3.18)
    nl_capture_stop cap
    gbit() { jq -r '(.end.sum_received.bits_per_second // 0) / 1e9 | . * 100 | round / 100' "$1" 2>/dev/null || echo 0; }
    nl_exec 1 iperf3 -c 10.8.3.18 -t "$T" -J >"$H_WORK/direct.json" 2>/dev/null
    direct=$(gbit "$H_WORK/direct.json")
    # The same pair with peer links off: everything through the gateway.
    nl_stop 1
    nl_stop 2
    nl_profile 1 0
    nl_profile 2 0
    nl_start 1
    nl_start 2
    if nl_established 1 2 && nl_established 2 2 && nl_ready 1 && nl_ready 2; then
        sleep 1
        nl_exec 1 iperf3 -c 10.8.3.18 -t "$T" -J >"$H_WORK/gateway.json" 2>/dev/null
        gateway=$(gbit "$H_WORK/gateway.json")
    fi
    echo "$pair|$link|$setup|$relayed|$direct|$gateway" >"$OUT/$pair"
    if [[ -n ${BENCH_KEEP:-} ]]; then
        mkdir -p "$BENCH_KEEP/$pair"
        cp -r "$H_WORK"/. "$BENCH_KEEP/$pair/" 2>/dev/null
    fi
}

if [[ ${2:-} == --pair ]]; then
    OUT=$4
    export OSTREL_SOURCE_DIR=$root OSTREL_BINARY_DIR=$build NL_OSTRELD=$build/ostreld
    source "$root/tests/harness/netns.sh"
    source "$root/tests/harness/natLab.sh"
    h_init
    one_pair "$3"
    exit 0
fi

OUT=$(mktemp -d /run/ostrel-natmatrix.XXXXXX)
trap 'rm -rf "$OUT"' EXIT
for pair in $PAIRS; do
    echo "-- $pair"
    bash "$0" "$build" --pair "$pair" "$OUT" >"$OUT/$pair.log" 2>&1
done

printf '\n%-20s %-26s %8s %8s %8s %8s %7s\n' "c1-c2" "link" "setup s" "relayed" "direct" "gateway" "ratio"
printf '%-20s %-26s %8s %8s %8s %8s %7s\n' "" "" "" "frames" "Gbit/s" "Gbit/s" ""
for pair in $PAIRS; do
    if [[ ! -s $OUT/$pair ]]; then
        printf '%-20s %s\n' "$pair" "not run (see the lab's output)"
        sed 's/^/    /' "$OUT/$pair.log" | tail -5
        continue
    fi
    IFS='|' read -r p link setup relayed direct gateway <"$OUT/$pair"
    ratio=$(awk -v d="$direct" -v g="$gateway" 'BEGIN { if (g > 0) printf "%.2f", d / g; else print "-" }')
    printf '%-20s %-26s %8s %8s %8s %8s %7s\n' "$p" "$link" "$setup" "$relayed" "$direct" "$gateway" "$ratio"
done
