#!/usr/bin/env bash
# Runs the daemon in the foreground inside a fresh network and mount namespace
# for a few seconds, shows its log, then stops it with SIGTERM.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
ostreld=$(cd "$build" && pwd)/ostreld
export OSTREL_SOURCE_DIR=$root
source "$root/tests/harness/netns.sh"
h_init
h_netns demo
echo "== ostreld -l 5 in namespace $(h_ns demo)"
h_exec demo bash -c '
    "$1" -l 5 &
    pid=$!
    sleep 4
    if kill -0 $pid 2>/dev/null; then
        echo "== running; SIGTERM to $pid"
        kill -TERM $pid
    fi
    wait $pid; rc=$?
    echo "== ostreld exited with status $rc; its log:"
    cat /var/log/Ostrel/*.log
' demo "$ostreld"
