#!/usr/bin/env bash
# The application's back end in a network of 10,000 devices while one device
# changes 1 and 100 times a second (appDevices.py), in a private namespace
# made and removed here. Prints figures; nothing is asserted.
#
# Usage (root): bench/largeNetwork/appDevices.sh [BUILD-DIR]   (run by run.sh)
set -u
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
export OSTREL_SOURCE_DIR=$ROOT OSTREL_BINARY_DIR=$BUILD
PROBE=$BUILD/linux/app/backend/backendProbe
[[ -x $PROBE ]] || { echo "not available: $PROBE missing"; exit 0; }
source "$ROOT/tests/harness/netns.sh"
h_init
h_netns app
h_exec app /usr/bin/python3 "$ROOT/bench/largeNetwork/appDevices.py" "$PROBE" "$ROOT/tests/peers/ctlsockPeer.py" \
    "${BENCH_APP_DEVICES:-10000}" "${BENCH_APP_SECONDS:-20}" >"$H_WORK/app.jsonl" 2>"$H_WORK/app.err"
/usr/bin/python3 - "$H_WORK/app.jsonl" <<'PY'
import json, sys
for l in open(sys.argv[1]):
    if not l.startswith("{"):
        continue
    r = json.loads(l)
    print("application back end, %d devices (%s rows read; %s after the changes):" % (
        r["devices"], r.get("rows"), r.get("rows_after")))
    for rate in (1, 100):
        print("  %3d changes a second: %s CPU-seconds a second (back end only), %s events, %s whole-list reads" % (
            rate, r.get("cpu_share_at_%d_a_s" % rate), r.get("events_at_%d_a_s" % rate),
            r.get("whole_reads_at_%d_a_s" % rate)))
PY
[[ -s $H_WORK/app.err ]] && { echo "errors:"; head -n 20 "$H_WORK/app.err"; }
h_done >/dev/null
