#!/usr/bin/env bash
# The desktop application's back end against a real daemon on a fresh
# profile: first connection, one idle connection, ten daemon restarts, the
# daemon killed during a request loop. Daemon, probe and socket share one
# private mount namespace in a test network namespace (appBackendDaemon.py).
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
OSTRELD=$OSTREL_BINARY_DIR/ostreld
PROBE=$OSTREL_BINARY_DIR/linux/app/backend/backendProbe
for f in "$OSTRELD" "$PROBE"; do [[ -x $f ]] || { echo "FAIL - $f missing"; exit 1; }; done
for tool in python3 ss; do
    command -v $tool >/dev/null || { echo "SKIP - $tool missing"; exit 77; }
done

h_init
h_netns app
h_exec app python3 "$OSTREL_SOURCE_DIR/tests/e2e/appBackendDaemon.py" "$OSTRELD" "$PROBE"
