#!/usr/bin/env bash
# The desktop application's back end against the scripted control-socket peer:
# start-up sequence and event handling, fault handling, result codes, and the
# data centre's texts and lists. The probe, the peer and the socket share one
# private mount namespace (a tmpfs over the socket's folder) in a test network
# namespace; the cases are tables in appBackend.py.
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
PROBE=$OSTREL_BINARY_DIR/linux/app/backend/backendProbe
[[ -x $PROBE ]] || { echo "FAIL - $PROBE missing"; exit 1; }
command -v python3 >/dev/null || { echo "SKIP - python3 missing"; exit 77; }

h_init
h_netns app
h_exec app python3 "$OSTREL_SOURCE_DIR/tests/e2e/appBackend.py" "$PROBE" \
    "$OSTREL_SOURCE_DIR/tests/peers/ctlsockPeer.py" "$@"
