#!/usr/bin/env bash
# The application's back end (tests/support/backendProbe) against the daemon
# in a network of 10,000 devices and the test gateway: the probe's list holds
# 10,001 rows, each device once and the gateway too; then the test AS pushes
# one device offline and online again, and the list holds it once (10,001
# rows still). The probe reads the list as the application does: in pages,
# and each device event's record applied to it.
#
#   c 10.200.0.9 -- g 10.200.0.1 [test AS :8100, test gateway :4500, gwt0 10.8.3.1/24]
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/gatewayLab.sh"
OSTRELD=$(h_daemon_binary)
PROBE=$OSTREL_BINARY_DIR/linux/app/backend/backendProbe
[[ -x $PROBE ]] || { echo "FAIL - $PROBE missing"; exit 1; }
lab_need
DEVICES=${DEVICES:-10000}
# The flap comes this many seconds after the log-on: the list is read by
# then on an idle machine; on a busy one the probe may read it after, and
# the rows must still hold each device once.
FLAP_AT=${FLAP_AT:-60}

h_init
W=$H_WORK
PW=secret-pw
h_netns c
h_netns g
lab_link c g
/usr/bin/python3 "$OSTREL_SOURCE_DIR/tests/peers/asLargeNetwork.py" "$PW" "$DEVICES" 10 0 1 0 "$FLAP_AT" >"$W/as.json"
lab_peers g "$PW" || h_die "the test AS or gateway did not start"

h_exec c env D="$OSTRELD" P="$PROBE" PW="$PW" W="$W" DEVICES="$DEVICES" bash -c '
    set -u
    source "$OSTREL_SOURCE_DIR/tests/harness/clientSide.sh"
    c_profile "{\"version\":2,\"account\":\"alice@test\",\"option\":{\"sws\":true},\"control_server\":{\"ip\":16828426,\"ipv6\":\"\",\"sock_fam\":2,\"port\":42015},\"users\":[{\"devid\":\"\",\"network\":\"net-1\",\"account\":\"alice@test\",\"password\":\"$PW\",\"hash_pass\":false,\"last_snid\":\"\",\"dlt\":true,\"st\":true,\"dlt_only\":false,\"devname\":\"\",\"vip_feature\":4,\"algo_level\":3}]}"
    "$D" -l 5 &
    check "Tunnel established." established 1 600
    /usr/bin/python3 "$OSTREL_SOURCE_DIR/tests/e2e/appLargeNetwork.py" "$P" "$DEVICES" "$log"
    pid=$(cat /run/ostrel/ostrel.pid)
    kill -TERM "$pid"
    wait
    c_no_sanitizer_report
' >"$W/client.out" 2>&1
h_relay "$W/client.out"
h_done
