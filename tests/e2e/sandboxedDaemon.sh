#!/usr/bin/env bash
# The daemon inside the bounds its systemd unit sets: this build installed
# into a staging folder, the unit's exposure (systemd-analyze security, at most
# 2.8) and its check (systemd-analyze verify); then the installed ostreld run
# as the unit would run it, with the unit's own lines read from the installed
# file (systemd is not process 1 here): its capability bounding set and no new
# privileges (setpriv), its umask, a read-only file system in which only the
# unit's writable paths are bound writable, home folders out of reach, a
# private /tmp. Twice, once with a plain resolver file and once with one that
# is a link into /run: log-on, tunnel, route, resolver file, DNS proxy, the
# log, the PID file, the control socket (for another local user too) and a
# clean stop that gives the machine its routes and resolver file back (the
# link still a link, its file byte for byte). And what the bounds refuse: a
# write outside the writable paths, a capability outside the set, each beside
# the same action allowed (inside the paths, inside the set, or without the
# bounds).
#
#   app 10.200.0.9 -- asgw 10.200.0.1 [test AS :8100, test gateway :4500]
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/asGateway.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/unitSandbox.sh"
h_need systemd-analyze setpriv dig dnsmasq openssl python3:cryptography

h_init
W=$H_WORK
ROOT=$W/root
PREFIX=/usr
UNIT=$ROOT$PREFIX/lib/systemd/system/ostreld.service
h_stage_install "$ROOT" "$PREFIX" || exit 1
h_check "installed: lib/tmpfiles.d/ostreld.conf makes /kqz" \
    grep -q "^d /kqz 0755 root root" "$ROOT$PREFIX/lib/tmpfiles.d/ostreld.conf"

# ---- the unit as systemd judges it
systemd-analyze security --offline=true "$UNIT" >"$W/security.out" 2>&1
EXPOSURE=$(sed -n 's/^.*Overall exposure level for ostreld.service: \([0-9.]*\).*$/\1/p' "$W/security.out")
h_check "systemd-analyze security: exposure ${EXPOSURE:-?} at most 2.8" \
    awk -v e="${EXPOSURE:-99}" 'BEGIN { exit !(e <= 2.8) }'
grep '^✗' "$W/security.out" | sed 's/^/     /'
# verify checks ExecStart too: the staged sbin folder stands in for the
# prefix's in a mount namespace of its own. It passes with not a word.
unshare -m --propagation private bash -c 'mount --bind "$1" "$2" && exec systemd-analyze verify "$3"' _ \
    "$ROOT$PREFIX/sbin" "$PREFIX/sbin" "$UNIT" >"$W/verify.out" 2>&1
rc=$?
h_check "systemd-analyze verify ostreld.service$(sed 's/^/; /' "$W/verify.out" | tr -d '\n')" \
    bash -c '(($1 == 0)) && ! [[ -s $2 ]]' _ $rc "$W/verify.out"

# ---- the unit's bounds, from its own lines
unit_values() { sandbox_unit_values "$UNIT" "$1"; }
sandbox_read_unit "$UNIT"
h_check "the unit: no new privileges, a private /tmp, no home folders, umask $UMASK" \
    test "$(unit_values NoNewPrivileges)|$(unit_values PrivateTmp)|$(unit_values ProtectHome)|$(unit_values ProtectSystem)" \
    = "yes |yes |yes |strict "
echo "     bounding set $BOUNDING; writable:$RW_PATHS; umask $UMASK"

h_netns app
h_as_gateway app || exit 1
CTL_SOCKET=$(sed -n 's/.*CTL_SOCKET_PATH = "\(.*\)";/\1/p' "$OSTREL_SOURCE_DIR/common/include/productIdentity.h")

# One run of the daemon in the app namespace; CASE "file" or "link" (the
# resolver file a link to a file under /run). Prints "ok WHAT" / "FAIL WHAT".
run_case()
{
    mkdir -p "$W/$1"
    h_exec app env CASE="$1" W="$W" ROOT="$ROOT" PREFIX="$PREFIX" PW="$H_AS_PASSWORD" BOUNDING="$BOUNDING" \
        RW_PATHS="$RW_PATHS" DIR_MODES="$DIR_MODES" UMASK="$UMASK" CTL_SOCKET="$CTL_SOCKET" \
        OPERATOR_GROUP="$(sed -n 's/^Environment=OSTREL_OPERATOR_GROUP=//p' "$UNIT")" \
        TUBE="$OSTREL_SOURCE_DIR/tests/peers/tubeClient.py" SANDBOX="$OSTREL_SOURCE_DIR/tests/harness/unitSandbox.sh" bash -c '
    set -u
    fails=0
    check() { local what="$CASE: $1"; shift; if "$@"; then echo "ok $what"; else echo "FAIL $what"; fails=1; fi; }
    source "$OSTREL_SOURCE_DIR/tests/harness/wait.sh"
    # waitfor WHAT CMD...: until CMD holds or the daemon is gone (the bound
    # only ends a hang).
    waitfor() { local what=$1; shift; check "$what" h_wait_alive "$pid" 300 "$@"; }

    for dm in $DIR_MODES; do chmod "${dm#*:}" "${dm%%:*}"; done
    # /etc under an overlay whose changes stay in this namespace (a write
    # the bounds should refuse lands there if they do not), the namespace'"'"'s
    # resolver file in it, or for "link" a link to a file of another service
    # under /run.
    resolv=$(cat /etc/resolv.conf)
    mkdir -p "$W/$CASE/ovl" "$W/$CASE/resolve"
    mount -t tmpfs ostrel-test "$W/$CASE/ovl" && mkdir "$W/$CASE/ovl/up" "$W/$CASE/ovl/work" &&
        mount -t overlay ostrel-test -o "lowerdir=/etc,upperdir=$W/$CASE/ovl/up,workdir=$W/$CASE/ovl/work" /etc &&
        mount -t tmpfs -o mode=0755 ostrel-test /etc/Ostrel || exit 97
    rm -f /etc/resolv.conf
    if [[ $CASE == link ]]; then
        # As a crash of a session that had the DNS pointing into its tunnel
        # left the machine: the resolver file names the dead tunnel'"'"'s
        # gateway alone, and the backup of that session waits for its
        # restore. A profile that names no AS address makes the daemon look
        # the AS name up: that fails over the broken file, so the daemon
        # repairs the file (through the link) and logs on.
        server=$(awk "/^nameserver/ { print \$2; exit }" <<<"$resolv")
        printf "# written by another service\nnameserver 10.8.3.1\noptions edns0\n" >"$W/link/resolve/resolv.conf"
        ln -s "$W/link/resolve/resolv.conf" /etc/resolv.conf
        printf "{\"VGateway\":\"10.8.3.1\",\"backupdns\":\"%s\",\"dnsExist\":true,\"PrimaryService\":\"eth0\"}" \
            "$server" >/etc/Ostrel/.netinfo.backup
        : >/etc/Ostrel/.login.flag
    else
        printf "%s\n" "$resolv" >/etc/resolv.conf
    fi
    RC4="openssl enc -rc4 -K 4f7a19c2e85b30d6a1f4c87e2d695b03 -nosalt -provider legacy -provider default"
    as=",\"control_server\":{\"ip\":16828426,\"ipv6\":\"\",\"sock_fam\":2,\"port\":42015}"
    [[ $CASE == link ]] && as=""
    printf "%s" "{\"version\":2,\"account\":\"alice@test\",\"option\":{\"sws\":true}$as,\"users\":[{\"devid\":\"\",\"network\":\"\",\"account\":\"alice@test\",\"password\":\"$PW\",\"hash_pass\":false,\"last_snid\":\"\",\"dlt\":true,\"st\":true,\"dlt_only\":false,\"devname\":\"\",\"vip_feature\":0,\"algo_level\":2}]}" \
        | $RC4 -out /etc/Ostrel/ostrel.cfg
    printf "%s" "{\"log\":{\"enable\":true,\"level\":5}}" >/etc/Ostrel/tarv.opt

    # sandbox_exec CMD...: becomes CMD in the bounds of the unit
    # (tests/harness/unitSandbox.sh); sandboxed CMD...: the same in a subshell.
    sandbox_exec() { exec bash "$SANDBOX" "$@"; }
    sandboxed() { (sandbox_exec "$@"); }

    log=/var/log/Ostrel/ostrel-$(date +%Y)-$(date +%-m).log
    pidfile=/run/ostrel/ostrel.pid
    routes0=$(ip route)
    resolv0=$(cat /etc/resolv.conf)
    link0=$(readlink /etc/resolv.conf)
    OSTREL_OPERATOR_GROUP=$OPERATOR_GROUP sandbox_exec "$ROOT$PREFIX/sbin/ostreld" >/tmp/ostreld.out 2>&1 &
    pid=$!
    waitfor "Tunnel established. under the bounds" grep -qs "Tunnel established." "$log"
    waitfor "route to 192.168.50.0/24 through the tunnel" bash -c "ip route | grep -q \"^192.168.50.0/24 .*dev utun\""
    if [[ $CASE == link ]]; then
        check "the broken resolver file repaired through the link (nameserver $server, the rest kept)" \
            test "$(readlink /etc/resolv.conf)|$(cat /etc/resolv.conf)" = \
            "$link0|nameserver $server
# written by another service
options edns0"
        # The repaired file is the machine'"'"'s own from now on.
        resolv0=$(cat /etc/resolv.conf)
    fi
    caps=$(awk "/^CapBnd:/ { print \$2 }" /proc/$pid/status)
    check "the daemon: bounding set $caps (net_admin, net_raw, net_bind_service), no new privileges" \
        test "$caps|$(awk "/^NoNewPrivs:/ { print \$2 }" /proc/$pid/status)" = "0000000000003400|1"
    waitfor "the DNS proxy answers gw.lab on the tunnel address" \
        bash -c "dig @10.8.3.1 gw.lab A +short +time=2 +tries=1 | grep -qx 10.8.3.1"
    check "the log file: the daemon'"'"'s, 0600" test "$(stat -c %a%U "$log")" = 600root
    check "the PID file: the daemon'"'"'s pid, 0600" test "$(cat $pidfile)|$(stat -c %a $pidfile)" = "$pid|600"
    check "the control socket: 0777 in a 0755 folder" \
        test "$(stat -c %a "$CTL_SOCKET")|$(stat -c %a "$(dirname "$CTL_SOCKET")")" = "777|755"
    # Another local user still connects and gets the status (connected: 3).
    status=$(setpriv --reuid 65534 --regid 65534 --clear-groups /usr/bin/python3 "$TUBE" "$CTL_SOCKET" "{\"cmd\":1}" 5 |
        /usr/bin/python3 -c "import json, sys; print(json.load(sys.stdin).get(\"status\"))")
    check "uid 65534 gets the status over the control socket ($status)" test "$status" = 3

    kill -TERM $pid
    wait $pid
    rc=$?
    check "exit status 0 on SIGTERM" test $rc -eq 0
    check "service stopped. in the log" grep -q "service stopped." "$log"
    check "the PID file removed" test ! -e $pidfile
    check "routes as before" test "$(ip route)" = "$routes0"
    check "resolver file as before" test "$(cat /etc/resolv.conf)" = "$resolv0"
    if [[ $CASE == link ]]; then
        check "the resolver link put back as the same link" test -L /etc/resolv.conf -a "$(readlink /etc/resolv.conf)" = "$link0"
    fi

    if [[ $CASE == file ]]; then
        # What the bounds refuse, each beside what they allow.
        for p in $RW_PATHS; do
            [[ -e $p ]] || continue
            [[ -d $p ]] && t=$p/.sandbox-probe || t=$p
            check "writable in the bounds: $t" sandboxed bash -c "echo >>\"$t\""
            [[ -d $p ]] && rm -f "$t"
        done
        for t in /etc/ostrel-sandbox-probe /etc/Ostrel.probe "$ROOT$PREFIX/sbin/ostrel-sandbox-probe"; do
            check "refused in the bounds: a write to $t" bash -c "! sandboxed touch \"$t\" 2>/dev/null && ! test -e \"$t\""
        done
        touch /tmp/probe
        check "chown, a capability outside the set: refused in the bounds" bash -c "! sandboxed chown 65534 /tmp/probe 2>/dev/null"
        check "chown without the bounds (control)" chown 65534 /tmp/probe
        echo secret >/tmp/other && chown 65534 /tmp/other && chmod 600 /tmp/other
        check "reading another user'"'"'s 0600 file: refused in the bounds" bash -c "! sandboxed cat /tmp/other >/dev/null 2>&1"
        check "reading it without the bounds (control)" grep -q secret /tmp/other
        check "a capability in the set: an address added in the bounds (net_admin)" \
            sandboxed ip addr add 192.0.2.99/32 dev lo
        ip addr del 192.0.2.99/32 dev lo 2>/dev/null
        check "home folders out of reach in the bounds" bash -c "! sandboxed ls /root >/dev/null 2>&1 && ls /root >/dev/null"
    fi
    ((fails)) || exit 0
    echo "-- the resolver file:"; ls -l /etc/resolv.conf; cat /etc/resolv.conf
    echo "-- the daemon'"'"'s output:"; cat /tmp/ostreld.out; echo "-- its log:"; grep -a "(OS)\|(CTL)" "$log" | tail -60
'
}

for c in file link; do
    run_case $c >"$W/$c.out" 2>&1
    while read -r verdict what; do
        case $verdict in
        ok) h_ok "$what" ;;
        FAIL) h_fail "$what" ;;
        *) echo "$verdict $what" ;;
        esac
    done <"$W/$c.out"
    h_check "$c: the daemon's checks ran" grep -q "$c: resolver file as before" "$W/$c.out"
done
h_done
