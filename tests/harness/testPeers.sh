# shellcheck shell=bash
# The test AS and the test gateway side by side in one namespace (source after
# netns.sh):
#
#   h_test_peers NAME NS ADDR SCENARIO DIR AS_TRANSCRIPT GW_TRANSCRIPT [GATEWAY-ARGS...]
#
# starts the test AS at ADDR:8100 (scenario file SCENARIO) and the test
# gateway at ADDR:4500 (with GATEWAY-ARGS: accounts, tun, ...) in namespace NS,
# their output in DIR (as.out, as.err, gw.err), their pids in
# H_PID[NAME_as] and H_PID[NAME_gateway], and waits up to 15 s for both to be
# ready (1 and a line on stderr when they are not).

h_test_peers()
{
    local name=$1 g dir=$5 as_t=$6 gw_t=$7 addr=$3 scenario=$4 i
    g=$(h_ns "$2")
    shift 7
    ip netns exec "$g" /usr/bin/python3 "$OSTREL_SOURCE_DIR/tests/peers/testAs.py" --listen "$addr:8100" \
        --scenario "$scenario" --transcript "$as_t" >"$dir/as.out" 2>"$dir/as.err" &
    H_PID[${name}_as]=$!
    ip netns exec "$g" "$OSTREL_BINARY_DIR/tests/peer_gateway" --listen "$addr:4500" --transcript "$gw_t" \
        "$@" 2>"$dir/gw.err" &
    # shellcheck disable=SC2034 # H_PID: netns.sh's, which kills what it lists
    H_PID[${name}_gateway]=$!
    for ((i = 0; i < 300; i++)); do
        grep -q READY "$dir/as.out" 2>/dev/null && grep -q listening "$gw_t" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "harness: the test AS or gateway did not start: $(cat "$dir/as.err" "$dir/gw.err")" >&2
    return 1
}
