#!/usr/bin/env bash
# The desktop application in a test namespace under Xvfb: window.sh GROUP runs
# one group of appWindow.py (bridge, page, window or tunnel) in a private mount
# namespace, so the scripted control-socket peer's socket folder is its own.
# The tunnel and person groups run ostreld there, with the test AS and gateway
# beside it (person also an iperf3 server behind the gateway); person,
# member, desktop (the quiet network, the tray over D-Bus, the
# accessibility tree, languages, the dark theme) and idle run
# tests/app/appPerson.py (idle: the figures of the application's memory
# connected, RSS and PSS a process, and its CPU while hidden; not a ctest,
# run by hand: OSTREL_* as ctest sets them, IDLE_SECONDS, MAPPINGS; desktop runs some
# of its rows with DESKTOP_ROWS=language,dark,quiet,a11y; devices: figures
# only, the window in a network of 10,000 devices, not a ctest either).
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
group=${1:?group}
for t in xvfb-run WebKitWebDriver xdotool xev xclip import dbus-run-session desktop-file-validate zip; do
    command -v "$t" >/dev/null || { echo "SKIP - $t missing"; exit 77; }
done
/usr/bin/python3 -c 'import selenium' 2>/dev/null || { echo "SKIP - python3-selenium missing"; exit 77; }
[[ -x $OSTREL_APP_PREFIX/bin/Ostrel ]] || { echo "FAIL - $OSTREL_APP_PREFIX/bin/Ostrel missing"; exit 1; }

h_init
h_netns app
env=()
script=appWindow.py
[[ $group == person || $group == idle || $group == member || $group == desktop ]] && script=appPerson.py
if [[ $group == desktop ]]; then
    for t in nft dbus-daemon xsettingsd; do
        command -v "$t" >/dev/null || { echo "SKIP - $t missing"; exit 77; }
    done
    /usr/bin/python3 -c 'import dbus, gi; gi.require_version("Atspi", "2.0")' 2>/dev/null ||
        { echo "SKIP - python3-dbus or gir1.2-atspi-2.0 missing"; exit 77; }
fi
if [[ $group == tunnel || $group == person || $group == idle || $group == member || $group == desktop ]]; then
    source "$OSTREL_SOURCE_DIR/tests/harness/asGateway.sh"
    command -v dnsmasq >/dev/null || { echo "SKIP - dnsmasq missing"; exit 77; }
    /usr/bin/python3 -c 'import cryptography' 2>/dev/null || { echo "SKIP - python3-cryptography missing"; exit 77; }
    h_as_gateway app || exit 1
    env=(AS_PASSWORD="$H_AS_PASSWORD")
fi
iperf_pid=
if [[ $group == person ]]; then
    command -v iperf3 >/dev/null || { echo "SKIP - iperf3 missing"; exit 77; }
    h_exec_shared asgw iperf3 -s -D -I "$H_WORK/iperf3.pid" >/dev/null 2>&1
    for _ in $(seq 50); do [[ -s $H_WORK/iperf3.pid ]] && break; sleep 0.1; done
    iperf_pid=$(cat "$H_WORK/iperf3.pid" 2>/dev/null)
fi
h_exec app env "${env[@]}" xvfb-run -a -s "-screen 0 1280x800x24" \
    /usr/bin/python3 "$OSTREL_SOURCE_DIR/tests/app/$script" "$group"
rc=$?
[[ -n $iperf_pid ]] && kill "$iperf_pid" 2>/dev/null
exit $rc
