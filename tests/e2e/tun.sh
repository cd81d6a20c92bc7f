#!/usr/bin/env bash
# The tunnel device and the Linux OS layer in a test namespace: tun links,
# addresses, flags, packets, routes, neighbours, machine id and resolver file.
# The host's links, routes and resolver file stay as they were.
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
prog="$OSTREL_BINARY_DIR/tests/e2e_tun"
[[ -x $prog ]] || { echo "missing $prog"; exit 1; }

host_resolv=$(h_host_resolv_sum)
host_tun_links() { ip -o link show | awk -F': ' '{print $2}' | grep '^utun' | sort; }
host_links=$(host_tun_links)
host_routes=$(ip -4 route show table all | sort)

(
    h_init
    h_netns cli
    ns=$(h_ns cli)
    h_check "tun device and OS layer (e2e_tun)" \
        h_exec cli env TUN_TEST_NETNS="$ns" "$prog" --gtest_brief=1 --gtest_filter='-tunNoRights.*'
    h_check "open without CAP_NET_ADMIN gives 17" \
        h_exec cli env TUN_TEST_NETNS="$ns" TUN_TEST_NO_NET_ADMIN=1 \
            setpriv --bounding-set -net_admin "$prog" --gtest_brief=1 --gtest_filter='tunNoRights.*'
    h_check "no utun link left in the namespace" \
        bash -c "! ip -n $ns -o link show | grep -q utun"
    h_done
)
rc=$?

fails=0
[[ $(h_host_resolv_sum) == "$host_resolv" ]] || { echo "FAIL - host resolver file changed"; fails=1; }
[[ $(host_tun_links) == "$host_links" ]] || { echo "FAIL - host tun links changed"; fails=1; }
[[ $(ip -4 route show table all | sort) == "$host_routes" ]] || { echo "FAIL - host routes changed"; fails=1; }
[[ $fails -eq 0 ]] && echo "ok   - host resolver file, links and routes unchanged"
[[ $rc -eq 0 && $fails -eq 0 ]]
