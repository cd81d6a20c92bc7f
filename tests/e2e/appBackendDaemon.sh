#!/usr/bin/env bash
# The desktop application's back end against a real daemon on a fresh
# profile: first connection, one idle connection, ten daemon restarts, the
# daemon killed during a request loop; then a log-on to the test AS, the
# tunnel to the test gateway, the lists and the disconnect. Daemon, probe and
# socket share one private mount namespace in a test network namespace
# (appBackendDaemon.py); the AS and gateway run beside it (asGateway.sh).
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/asGateway.sh"
OSTRELD=$OSTREL_BINARY_DIR/ostreld
PROBE=$OSTREL_BINARY_DIR/linux/app/backend/backendProbe
for f in "$OSTRELD" "$PROBE"; do [[ -x $f ]] || { echo "FAIL - $f missing"; exit 1; }; done
for tool in python3 ss dnsmasq; do
    command -v $tool >/dev/null || { echo "SKIP - $tool missing"; exit 77; }
done

/usr/bin/python3 -c 'import cryptography' 2>/dev/null || { echo "SKIP - python3-cryptography missing"; exit 77; }

h_init
h_netns app
h_as_gateway app || exit 1
h_exec app env AS_PASSWORD="$H_AS_PASSWORD" python3 "$OSTREL_SOURCE_DIR/tests/e2e/appBackendDaemon.py" "$OSTRELD" "$PROBE"
