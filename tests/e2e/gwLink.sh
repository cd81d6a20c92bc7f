#!/usr/bin/env bash
# The gateway interface's establish (handshake, configuration, build, start)
# and its stop over UDP against the test gateway: client c1 198.18.0.11 <->
# gateway gw 198.18.0.1. Each case starts a gateway with its switches on a
# port of its own, runs the driver and reads the driver's line, its log and
# the gateway's transcript. The data path does not start in this build, so a
# tunnel that was built ends at progress 14 with result 1 and the logout.
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
DRIVER=$OSTREL_BINARY_DIR/tests/e2e_gwLink
GATEWAY=$OSTREL_BINARY_DIR/tests/peer_gateway

h_init
h_netns c1
h_netns gw
h_veth c1 eth0 198.18.0.11/24 gw eth0 198.18.0.1/24

PORT=4500
ACCOUNTS=(--account dev1.example:secret1 --account-hash dev2.example:5EBE2294ECD0E0F08EAB7690D2A6EE69)
OUT='' LOG='' TR=''

# run NAME "GATEWAY SWITCHES" DRIVER ARGS...: OUT is the driver's line, LOG
# its log file, TR the gateway's transcript.
run()
{
    local name=$1 gwopts=$2; shift 2
    PORT=$((PORT + 1))
    TR=$H_WORK/$name.jsonl
    LOG=$H_WORK/$name.log
    # shellcheck disable=SC2086
    ip netns exec "$(h_ns gw)" "$GATEWAY" --listen 198.18.0.1:$PORT --transcript "$TR" "${ACCOUNTS[@]}" \
        $gwopts 2>>"$H_WORK/gateway.err" &
    local gpid=$!
    h_wait_log "$TR" listening
    OUT=$(h_exec_shared c1 "$DRIVER" --gw 198.18.0.1 --port $PORT --log-dir "$H_WORK" "$@" 2>"$LOG")
    # The logout's line, when one was sent: the gateway notes it on its own time.
    h_wait_log "$TR" '"cmd":34' 1 5
    kill "$gpid" 2>/dev/null
    wait "$gpid" 2>/dev/null
}

field() { sed -n "s/.* $1 \([^ ]*\).*/\1/p" <<<"$OUT"; }
# The tunnel was built: the driver's line and the start's honest failure.
BUILT='^progress 14 vip 10.8.3.17/255.255.255.0 gw 10.8.3.1 result 1 '
built() { grep -q "$BUILT" <<<"$OUT" && grep -q 'start threads fail' "$LOG"; }
one_logout_last() { [[ $(grep -c '"cmd":34' "$TR") == 1 ]] && last_is_logout; }
stopped() { grep -q 'gatewayInterface stopped.' "$LOG"; }
count_in() { grep -c "\"dir\":\"in\".*\"cmd\":$1," "$TR"; }
last_is_logout() { tail -1 "$TR" | grep -q '"cmd":34,.*"event":"logout"'; }
# expect_result WHAT RESULT PROGRESS: the driver's result, the progress
# establish stopped at, one logout that ends the transcript, the stop's line.
expect_result()
{
    local what=$1 want=$2 progress=$3
    if [[ $(field result) == "$want" && $OUT == "progress $progress "* ]] && one_logout_last && stopped; then
        h_ok "$what: result $want at progress $progress, transcript ends with the logout"
    else
        h_fail "$what: want result $want, one final logout and the stop; got '$OUT'; last: $(tail -1 "$TR")"
    fi
}

# 1. The three levels, each to the build.
for case in "1 11,3" "2 10,2" "3 12,1"; do
    level=${case%% *} codes=${case##* }
    run "level$level" "" --level "$level" --domain dev1.example --password secret1
    h_check "level $level: $OUT" built
    h_check "level $level: HELO codes ($codes)" grep -q "\"helo\":\\[$codes\\]" "$TR"
    h_check "level $level: I1 names the devdomain" grep -q '"devdomain":"dev1.example"' "$TR"
    h_check "level $level: chunks and built" bash -c "grep -q '\"seq\":0,\"chunk_len\"' $TR && grep -q '\"event\":\"built\"' $TR"
    h_check "level $level: log lines" bash -c "grep -q 'gateway authentication complete.' $LOG && grep -q 'build tunnel succ.' $LOG"
    h_check "level $level: exactly one logout, last" one_logout_last
    h_check "level $level: gatewayInterface stopped." stopped
    cp "$TR" "$H_WORK/nc$level.jsonl"
done
nc1=$(grep -o '"nc":"[0-9a-f]*"' "$H_WORK/nc2.jsonl" | head -1)
nc2=$(grep -o '"nc":"[0-9a-f]*"' "$H_WORK/nc3.jsonl" | head -1)
h_check "two runs send different Nc" test -n "$nc1" -a "$nc1" != "$nc2"

run hashed "" --level 3 --domain dev2.example --password 5ebe2294ecd0e0f08eab7690d2a6ee69 --hashed
h_check "hashed password of 32 hex digits: $OUT" built

# 2. Faults.
for v in "87 15" "88 7" "97 8" "4 1"; do
    run "verdict${v%% *}" "--verdict ${v%% *}" --level 3 --domain dev1.example --password secret1
    expect_result "R3 verdict ${v%% *}" "${v##* }" 11
done
run err_i1 "--error i1:87" --level 2 --domain dev1.example --password secret1
expect_result "error 87 to I1" 15 9
run err_build "--error build:88" --level 2 --domain dev1.example --password secret1
expect_result "build answered with error 88" 7 13
run bad_r2 "--bad-r2-hmac" --level 3 --domain dev1.example --password secret1
expect_result "R2 HMAC altered" 8 10
h_check "R2 HMAC altered: exactly one I2" test "$(count_in 25)" = 1
run bad_r3 "--bad-r3-hmac" --level 3 --domain dev1.example --password secret1
expect_result "R3 HMAC altered" 8 11
run silent "--silent" --level 2 --domain dev1.example --password secret1
expect_result "silent gateway" 6 8
el=$(field elapsed)
h_check "silent: three HELOs in about 9.3 s ($el s)" \
    bash -c "[[ $(count_in 14) == 3 ]] && awk -v e=$el 'BEGIN{exit !(e >= 9.0 && e <= 11.0)}'"
run cancel "--silent" --level 2 --domain dev1.example --password secret1 --cancel-after-ms 1000
expect_result "cancel during HELO" 18 8
run taken "" --level 3 --domain dev1.example --password secret1 --taken-sa
expect_result "SA of the gateway's address already taken" 1 11
h_check "taken SA: no authentication complete" bash -c "! grep -q 'gateway authentication complete.' $LOG"
for pw in 5ebe2294ecd0e0f08eab7690d2a6ee6900 xyz; do
    run "hash$pw" "" --level 3 --domain dev2.example --password "$pw" --hashed
    expect_result "hashed password '$pw'" 1 10
    h_check "hashed password '$pw': no I2" test "$(count_in 25)" = 0
done
# Retransmissions: the same I2 gets the same R2, a plain I3 after the SA
# exists gets R3 again, a repeated build request is answered.
for level in 1 3; do
    run "retrans$level" "--drop i2:1 --drop i3:1 --drop build:1" --level $level --domain dev1.example --password secret1
    h_check "level $level, a reply of I2, I3 and build lost once: $OUT" bash -c "grep -q '$BUILT' <<<'$OUT' &&
        [[ \$(grep -c '\"dir\":\"in\".*\"cmd\":25,' $TR) == 2 && \$(grep -c '\"dir\":\"in\".*\"cmd\":26,' $TR) == 2 ]] &&
        [[ \$(grep -o '\"nc\":\"[0-9a-f]*\"' $TR | sort -u | wc -l) == 1 ]]"
done
run unknown "" --level 2 --domain nobody.example --password x
expect_result "unknown devdomain" 1 9

# 3. Configuration.
run cfg2500 "--pad-assembled 2500 --chunk 1000" --level 3 --domain dev1.example --password secret1
h_check "total 2500 in chunks of 1000: $OUT" bash -c "grep -q '$BUILT' <<<'$OUT' && grep -q '\"seq\":2,\"chunk_len\":500' $TR"
run cfg2000 "--pad-assembled 2000 --chunk 1000" --level 2 --domain dev1.example --password secret1
h_check "total 2000: ends with the empty chunk 2" bash -c "grep -q '$BUILT' <<<'$OUT' && grep -q '\"seq\":2,\"chunk_len\":0' $TR"
run wrongseq "--wrong-seq --chunk 100" --level 3 --domain dev1.example --password secret1
h_check "a wrong sequence number, then the right one: $OUT" built
run big "--doc-fill 900000" --level 3 --domain dev1.example --password secret1
assembled=$(grep -o '"assembled":[0-9]*' "$TR" | cut -d: -f2)
h_check "900 KB document from $assembled bytes: $OUT" \
    bash -c "grep -q '$BUILT' <<<'$OUT' && [[ $assembled -lt 2048 ]]"
run huge "--total 0xFFFFFFFF" --level 3 --domain dev1.example --password secret1
expect_result "total 0xFFFFFFFF" 5 12
h_check "total 0xFFFFFFFF: RSS under 50 MB ($(field rss_kb) kB)" test "$(field rss_kb)" -lt 51200
run tiny "--tiny-chunk" --level 3 --domain dev1.example --password secret1
expect_result "a 2-byte chunk" 5 12
echo '<other><vip ip="10.8.3.17" mask="255.255.255.0"/></other>' >"$H_WORK/nocorvane.xml"
echo '<corvane><other/></corvane>' >"$H_WORK/novip.xml"
run nocorvane "--doc $H_WORK/nocorvane.xml" --level 3 --domain dev1.example --password secret1
expect_result "no corvane" 5 12
run novip "--doc $H_WORK/novip.xml" --level 3 --domain dev1.example --password secret1
expect_result "no vip" 5 12
run overmib "--doc-fill 1100000" --level 3 --domain dev1.example --password secret1
expect_result "over 1 MiB inflated" 5 12

# 4. Malformed and cut datagrams before every reply.
# The driver from the sanitizer build when there is one beside this build.
ASAN_DRIVER=$OSTREL_BINARY_DIR/../build-asan/tests/e2e_gwLink
for case in "1 3000" "2 3000" "3 20000"; do
    level=${case%% *} n=${case##* }
    run "garbage$level" "--garbage $n" --level "$level" --domain dev1.example --password secret1 --log-level 2
    h_check "level $level with $n bad datagrams before every reply: $OUT" built
done
if [[ -x $ASAN_DRIVER && -z ${OSTREL_SANITIZE:-} ]]; then
    DRIVER=$ASAN_DRIVER
    run garbage_asan "--garbage 20000" --level 3 --domain dev1.example --password secret1 --log-level 2
    h_check "sanitizer build, 20000 bad datagrams before every reply: $OUT" \
        bash -c "grep -q '$BUILT' <<<'$OUT' && ! grep -q 'runtime error\|AddressSanitizer' $LOG"
fi

[[ -n ${KEEP:-} ]] && cp -r $H_WORK /tmp/gwlink-keep
h_done
