#!/usr/bin/env bash
# The namespace harness itself: no route out, private tmpfs directories,
# private resolver file, and nothing left behind.
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
host_sum=$(h_host_resolv_sum)

(
    h_init
    h_netns a
    h_netns b
    h_veth a eth0 10.77.0.1/24 b eth0 10.77.0.2/24
    echo "$(h_ns a)" >"$H_WORK/../ostrel-harness-selftest.ns"

    h_check "no default route in the namespace" \
        bash -c "! ip -n $(h_ns a) route show default | grep -q ."
    h_check "veth peers reach each other" \
        h_exec_shared a ping -c1 -W2 10.77.0.2
    h_check "an outside address is unreachable" \
        bash -c "! ip netns exec $(h_ns a) ping -c1 -W1 192.0.2.1 >/dev/null 2>&1"
    h_check "private tmpfs directories" \
        h_exec a bash -c 'for d in /tmp /dev/shm /etc/Ostrel /var/log/Ostrel /kqz; do
            [[ $(stat -f -c %T $d) == tmpfs ]] || exit 1; done; touch /etc/Ostrel/x /kqz/y'
    h_check "files written inside stay inside" \
        bash -c '[[ ! -e /etc/Ostrel/x && ! -e /kqz/y ]]'
    h_check "resolver file is the namespace's own" \
        h_exec a bash -c 'echo "nameserver 10.77.0.2" >/etc/resolv.conf'
    h_check "host resolver file unchanged inside the run" \
        bash -c "[[ \$(sha256sum /etc/resolv.conf | cut -d' ' -f1) == $host_sum ]]"
    h_done
)
rc=$?
ns=$(cat /run/ostrel-harness-selftest.ns 2>/dev/null); rm -f /run/ostrel-harness-selftest.ns
fails=0
if [[ -n $ns ]] && ip netns list | grep -q "^$ns"; then echo "FAIL - namespace $ns left behind"; fails=1; fi
if [[ -n $ns && -e /etc/netns/$ns ]]; then echo "FAIL - /etc/netns/$ns left behind"; fails=1; fi
if [[ $(h_host_resolv_sum) != "$host_sum" ]]; then echo "FAIL - host resolver file changed"; fails=1; fi
[[ $fails -eq 0 ]] && echo "ok   - nothing left behind"
[[ $rc -eq 0 && $fails -eq 0 ]]
