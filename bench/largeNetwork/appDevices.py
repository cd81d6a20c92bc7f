#!/usr/bin/python3
# The application's back end (tests/support/backendProbe, its worker running)
# against the scripted control-socket peer holding a network of DEVICES
# devices listed in pages: the CPU seconds the back end takes a second while
# one device goes offline and online again 1 and 100 times a second (each
# event carrying its record), and the whole-list reads it makes meanwhile.
# Run by appDevices.sh in a private namespace; prints one JSON line; nothing
# is asserted. The page's drawing (the web view) is not in these figures.
#
#   appDevices.py PROBE PEER DEVICES SECONDS
import json
import os
import subprocess
import sys
import tempfile
import time

PROBE, PEER, DEVICES, SECONDS = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
SOCKET = "/kqz/GC70UX55-55E1-0T7C-1ZHZ-7G144QRPOJ65.wgvl"
TICK = os.sysconf("SC_CLK_TCK")


def cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def device(i):
    return {"device_type": 1, "id": "d%05d" % i, "name": "host-%d" % i, "vip": "10.%d.%d.%d" % (
        8 + i // 65025, i // 255 % 255, i % 255 + 1), "owner": "o", "domain": "h%d.test" % i, "ver": "1",
        "feature": 0, "device_class": 1}


def main():
    work = tempfile.mkdtemp(prefix="appdev.")
    scenario = {"state": 3, "page": 2000, "devices": [device(i) for i in range(DEVICES)], "smartnodes": [],
                "gateways": [{"device_type": 100, "id": "g1", "name": "gw", "vip": "10.7.0.1", "feature": 2}]}
    with open(os.path.join(work, "scenario.json"), "w") as f:
        json.dump(scenario, f)
    transcript, fifo = os.path.join(work, "transcript"), os.path.join(work, "control")
    peer = subprocess.Popen([sys.executable, PEER, "--socket", SOCKET, "--transcript", transcript, "--control", fifo,
                             "--scenario", os.path.join(work, "scenario.json")], stdout=subprocess.PIPE, text=True)
    peer.stdout.readline()
    ctl = os.open(fifo, os.O_WRONLY)
    probe = subprocess.Popen([PROBE, "--quiet"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
    probe.stdout.readline()
    row = {"devices": DEVICES}

    def rows():
        probe.stdin.write("dc\n")
        probe.stdin.flush()
        while True:
            o = json.loads(probe.stdout.readline())
            if o.get("call") == "dc":
                return len(o["dc"]["devices"])

    def list_reads():
        n = 0
        with open(transcript) as f:
            for line in f:
                r = json.loads(line)
                if r.get("ev") == "request" and r.get("req", {}).get("cmd") == 6 and "after" not in r["req"]:
                    n += 1
        return n
    try:
        end = time.monotonic() + 120
        while time.monotonic() < end and rows() < DEVICES + 1:
            time.sleep(0.5)
        row["rows"] = rows()
        for rate in (1, 100):
            reads0, cpu0, t0 = list_reads(), cpu_s(probe.pid), time.monotonic()
            k = 0
            while time.monotonic() < t0 + SECONDS:
                status = "offline" if k % 2 == 0 else "online"
                os.write(ctl, (json.dumps({"op": "event", "event": 2,
                                           "message": dict(device(5), status=status)}) + "\n").encode())
                k += 1
                time.sleep(max(0.0, t0 + k / rate - time.monotonic()))
            took = time.monotonic() - t0
            row["cpu_share_at_%d_a_s" % rate] = round((cpu_s(probe.pid) - cpu0) / took, 4)
            row["events_at_%d_a_s" % rate] = k
            row["whole_reads_at_%d_a_s" % rate] = list_reads() - reads0
        row["rows_after"] = rows()
    finally:
        probe.stdin.close()
        probe.wait(30)
        os.close(ctl)
        peer.terminate()
        peer.wait(10)
    print(json.dumps(row), flush=True)


if __name__ == "__main__":
    main()
