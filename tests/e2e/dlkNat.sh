#!/usr/bin/env bash
# Peer links between two daemons across NATs (tests/harness/natLab.sh).
# Lab A, both clients behind cone NATs: both log on and reach each other's
# vip through the gateway at first.
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
source "$OSTREL_SOURCE_DIR/tests/harness/natLab.sh"
for tool in iperf3 openssl tcpdump nft conntrack nsenter; do
    command -v $tool >/dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
/usr/bin/python3 -c 'import cryptography' 2>/dev/null || { echo "SKIP - python3-cryptography missing"; exit 77; }

h_init
nl_up cone cone
nl_start 1
nl_start 2
h_check "c1: Tunnel established." nl_established 1
h_check "c2: Tunnel established." nl_established 2
h_check "c1 routes 10.8.3.0/24 into its tun" nl_ready 1
h_check "c2 routes 10.8.3.0/24 into its tun" nl_ready 2
h_check "c1 pings c2's vip" nl_exec 1 ping -c 3 -i 0.3 -W 2 10.8.3.18
h_check "the gateway relayed c1's frames to c2" test "$(nl_relayed 10.8.3.17 10.8.3.18)" -gt 0
h_done
