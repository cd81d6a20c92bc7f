#!/usr/bin/python3
# The test AS's scenario (tests/peers/testAs.py) for a large network:
#
#   asLargeNetwork.py PASSWORD DEVICES SUBNETS [PUSHES_AT PUSHES_PER_S SECONDS [FLAP_AT]]
#
# One session whose log-on (the account has network "net-1") is answered
# with a pushed switch listing DEVICES devices (vips 10.9.x.y, peer-link
# addresses 198.18.x.y) and the test gateway (vip 10.8.3.1, vnet
# 10.8.3.0/24) with SUBNETS subnets (100.64.0.0/24 upwards), then the
# daemon's public address (command 10). With PUSHES_AT, online pushes
# (command 7) of the listed devices in turn follow from that second on
# (timeline), PUSHES_PER_S a second for SECONDS seconds (0 for none). With
# FLAP_AT, device 5 is pushed offline at that second and online again half a
# second later. With SWITCH_AT (environment), the AS pushes a switch to
# "net-2" at that second and back to "net-1" SWITCH_GAP (30) seconds later:
# net-2 lists the second half of the devices and as many new ones, and the
# same gateway with the same subnets. Prints the JSON.
import json
import os
import sys


def vip(i, first):
    """The i-th address from FIRST.0.0.1, 250 a /24."""
    return "%d.%d.%d.%d" % (first[0], first[1] + i // 62500, (i // 250) % 250, i % 250 + 1)


def device(i):
    return {"id": "dev-%d" % i, "name": "d%d" % i, "domain": "d%d" % i, "vip": vip(i, (10, 9)),
            "feature": 0, "owner": "alice", "uid": "u1", "deviceClass": 1, "ver": "1",
            "dlk": {"pubip": vip(i, (198, 18)), "pubport": 4500, "privip": vip(i, (172, 20)), "privport": 4500}}


def main(argv):
    pw, n_dev, n_sub = argv[1], int(argv[2]), int(argv[3])
    devices = [device(i) for i in range(n_dev)]
    subnets = [{"net": "100.%d.%d.0" % (64 + i // 256, i % 256), "mask": "255.255.255.0"} for i in range(n_sub)]
    gateway = {"id": "gw-1", "name": "gw", "domain": "gw.lab", "vip": "10.8.3.1", "vnet": "10.8.3.0",
               "vmask": "255.255.255.0", "feature": 4, "subnet": subnets}
    switch = {"netid": "net-1", "algo_level": 3, "devices": devices, "smartnodes": [], "gateways": [gateway]}
    me = {"devid": "dev-me", "devdomain": "alice-pc", "userid": "u1", "ticket": "t1", "vip": 7, "feature": 0,
          "nation": 0, "sgeo_update": False, "gw": {"ip": "10.200.0.1", "port": 4500, "tuntimeout": 60}}
    networks = {"networks": [{"userid": "u1", "id": "net-1", "name": "Lab", "owner": "alice", "ad": False,
                              "ad_suffix": ""}]}
    conn = {"session": True, "session_from": 3,
            "answers": {"1": {}, "2": {}, "3": {"body": me, "pushes": [
                {"cmd": 6, "body": switch}, {"cmd": 10, "body": {"wanip": "10.200.0.9", "wanport": 4500}}]},
                        "5": {"body": networks}, "6": {"body": switch}}}
    if len(argv) > 6 and n_dev > 0:
        at, rate, seconds = float(argv[4]), int(argv[5]), float(argv[6])
        conn["timeline"] = [{"at": round(at + k / rate, 3), "cmd": 7,
                             "body": {"status": "online", "vip": vip(k % n_dev, (10, 9)), "dtype": 1,
                                      "device": device(k % n_dev)}}
                            for k in range(int(rate * seconds))]
    if len(argv) > 7 and n_dev > 5:
        flap = float(argv[7])
        conn.setdefault("timeline", []).extend(
            {"at": flap + 0.5 * k, "cmd": 7, "body": {"status": status, "vip": vip(5, (10, 9)), "dtype": 1,
                                                      "device": device(5)}}
            for k, status in enumerate(("offline", "online")))
    if os.environ.get("SWITCH_AT") and n_dev > 0:
        at, gap = float(os.environ["SWITCH_AT"]), float(os.environ.get("SWITCH_GAP", "30"))
        other = dict(switch, netid="net-2", devices=[device(i) for i in range(n_dev // 2, n_dev // 2 + n_dev)])
        networks["networks"].append({"userid": "u1", "id": "net-2", "name": "Lab 2", "owner": "alice", "ad": False,
                                     "ad_suffix": ""})
        conn.setdefault("timeline", []).extend([{"at": at, "cmd": 6, "body": other},
                                                {"at": at + gap, "cmd": 6, "body": switch}])
    json.dump({"accounts": {"alice@test": {"password": pw}}, "connections": [conn]}, sys.stdout)


if __name__ == "__main__":
    main(sys.argv)
