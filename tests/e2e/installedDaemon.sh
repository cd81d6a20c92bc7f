#!/usr/bin/env bash
# The daemon as an installed system runs it: this build installed with
# `cmake --install --prefix /usr` into a staging folder (DESTDIR), the files
# where the prefix wants them, the systemd unit verified and the menu entry
# validated; then, in a test namespace, the installed ostreld started by the
# unit's ExecStart line, its tunnel to the test gateway, the unit's KillSignal,
# and the client's routes and resolver file as they were.
#
#   app 10.200.0.9 -- asgw 10.200.0.1 [test AS :8100, test gateway :4500]
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/asGateway.sh"
h_need systemd-analyze desktop-file-validate dnsmasq openssl python3:cryptography

h_init
W=$H_WORK
# Outside the folders a test namespace makes private, so the daemon started
# there sees the installed files.
ROOT=$W/root
PREFIX=/usr
UNIT=$ROOT$PREFIX/lib/systemd/system/ostreld.service

# The prefix differs from the configured one (/usr/local unless set): the
# unit must name the daemon under the prefix of the install step.
h_stage_install "$ROOT" "$PREFIX"
h_check "an install into DESTDIR leaves the operator group to the target" \
    grep -q "DESTDIR set: the group ostrel is not made here" "$W/install.log"

# path under the prefix | test operator
while IFS='|' read -r path op; do
    h_check "installed: $path ($op)" test "$op" "$ROOT$PREFIX/$path"
done <<'EOF'
sbin/ostreld|-x
lib/systemd/system/ostreld.service|-f
bin/Ostrel|-x
bin/OstrelTray|-x
share/ostrel/ui.dat|-s
share/ostrel/example.ostrel.ostrel.agent.desktop|-f
share/applications/ostrel.desktop|-f
share/icons/hicolor/scalable/apps/ostrel.svg|-s
share/icons/hicolor/48x48/apps/ostrel.png|-s
EOF
h_check "ui.dat is the build's" cmp -s "$OSTREL_BINARY_DIR/app/share/ostrel/ui.dat" "$ROOT$PREFIX/share/ostrel/ui.dat"
h_check "desktop-file-validate ostrel.desktop" desktop-file-validate "$ROOT$PREFIX/share/applications/ostrel.desktop"

unit_key() { sed -n "s/^$1=//p" "$UNIT"; }
EXEC_START=$(unit_key ExecStart)
KILL_SIGNAL=$(unit_key KillSignal)
h_check "ExecStart runs $PREFIX/sbin/ostreld in the foreground ($EXEC_START)" \
    bash -c '[[ $1 == '"$PREFIX"'/sbin/ostreld* && " $1 " != *" -d "* && " $1 " != *" --daemon "* ]]' _ "$EXEC_START"
h_check "KillSignal=SIGTERM, Restart=on-failure, WantedBy=multi-user.target" \
    test "$KILL_SIGNAL|$(unit_key Restart)|$(unit_key WantedBy)" = "SIGTERM|on-failure|multi-user.target"
# systemd-analyze checks the unit as the system would load it, its
# ExecStart command included: in a mount namespace of its own where the
# staged sbin folder stands in for the prefix's. It passes with not a word;
# a copy naming a daemon that is not there shows that it checks the command.
verify()
{
    unshare -m --propagation private bash -c 'mount --bind "$1" "$2" && exec systemd-analyze verify "$3"' _ \
        "$ROOT$PREFIX/sbin" "$PREFIX/sbin" "$1" >"$W/verify.out" 2>&1 && ! [[ -s $W/verify.out ]]
}
verify "$UNIT"
rc=$?
h_check "systemd-analyze verify ostreld.service$(sed 's/^/; /' "$W/verify.out" | tr -d '\n')" test $rc -eq 0
sed "s|^ExecStart=.*|ExecStart=$PREFIX/sbin/no-such-daemon|" "$UNIT" >"$W/broken.service"
verify "$W/broken.service"
rc=$?
h_check "systemd-analyze verify refuses a unit whose daemon is missing" \
    bash -c '(($1)) && grep -q "no-such-daemon is not executable" "$2"' _ "$rc" "$W/verify.out"

# The daemon from the unit's command line, in a test namespace on a fresh
# profile of the test account; the checks print "ok WHAT" or "FAIL WHAT".
h_netns app
h_as_gateway app || exit 1
h_exec app env ROOT="$ROOT" EXEC_START="$EXEC_START" KILL_SIGNAL="$KILL_SIGNAL" PW="$H_AS_PASSWORD" bash -c '
    set -u
    RC4="openssl enc -rc4 -K 4f7a19c2e85b30d6a1f4c87e2d695b03 -nosalt -provider legacy -provider default"
    mkdir -p /etc/Ostrel
    printf "%s" "{\"version\":2,\"account\":\"alice@test\",\"option\":{\"sws\":true},\"control_server\":{\"ip\":16828426,\"ipv6\":\"\",\"sock_fam\":2,\"port\":42015},\"users\":[{\"devid\":\"\",\"network\":\"\",\"account\":\"alice@test\",\"password\":\"$PW\",\"hash_pass\":false,\"last_snid\":\"\",\"dlt\":true,\"st\":true,\"dlt_only\":false,\"devname\":\"\",\"vip_feature\":0,\"algo_level\":2}]}" \
        | $RC4 -out /etc/Ostrel/ostrel.cfg
    # The tunnel line is a debug line: the profile sets the level, as the
    # unit passes none.
    printf "%s" "{\"log\":{\"enable\":true,\"level\":5}}" >/etc/Ostrel/tarv.opt
    log=/var/log/Ostrel/ostrel-$(date +%Y)-$(date +%-m).log
    fails=0
    check() { local what=$1; shift; if "$@"; then echo "ok $what"; else echo "FAIL $what"; fails=1; fi; }
    source "$OSTREL_SOURCE_DIR/tests/harness/wait.sh"
    # waitfor WHAT CMD...: until CMD holds or the daemon is gone (the bound
    # only ends a hang).
    waitfor() { local what=$1; shift; check "$what" h_wait_alive "$pid" 300 "$@"; }
    routes0=$(ip route); resolv0=$(cat /etc/resolv.conf)

    read -r -a cmd <<<"$EXEC_START"
    "$ROOT${cmd[0]}" "${cmd[@]:1}" >/tmp/ostreld.out 2>&1 &
    pid=$!
    waitfor "Tunnel established. (the installed daemon)" grep -qs "Tunnel established." "$log"
    waitfor "route to 192.168.50.0/24 through the tunnel" bash -c "ip route | grep -q \"^192.168.50.0/24 .*dev utun\""

    kill -s "${KILL_SIGNAL#SIG}" $pid
    wait $pid
    rc=$?
    check "exit status 0 on $KILL_SIGNAL (no restart by Restart=on-failure)" test $rc -eq 0
    check "service stopped. in the log" grep -q "service stopped." "$log"
    check "routes as before" test "$(ip route)" = "$routes0"
    check "resolver file as before" test "$(cat /etc/resolv.conf)" = "$resolv0"
    ((fails)) || exit 0
    echo "-- the daemon'"'"'s output:"; cat /tmp/ostreld.out; echo "-- its log:"; tail -40 "$log"
' >"$W/app.out" 2>&1
while read -r verdict what; do
    case $verdict in
    ok) h_ok "$what" ;;
    FAIL) h_fail "$what" ;;
    *) echo "$verdict $what" ;;
    esac
done <"$W/app.out"
h_check "the daemon's checks ran" grep -q "resolver file as before" "$W/app.out"
h_done
