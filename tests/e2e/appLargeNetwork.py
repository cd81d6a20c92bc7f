#!/usr/bin/env python3
"""The checks of appLargeNetwork.sh: the probe (its worker running, as the
application's) against the daemon already connected to a network of DEVICES
devices and one gateway.

Usage: appLargeNetwork.py PROBE DEVICES DAEMON_LOG
"""
import json
import subprocess
import sys
import time

PROBE, DEVICES, LOG = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ROWS = DEVICES + 1  # the gateway too


def check(what, cond, detail=""):
    print("%s %s%s" % ("ok" if cond else "FAIL", what, "" if cond or not detail else " (%s)" % detail), flush=True)


class Probe:
    def __init__(self):
        self.proc = subprocess.Popen([PROBE, "--quiet"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.proc.stdout.readline()  # {"t":"ready"}

    def dc(self):
        self.proc.stdin.write("dc\n")
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                return None
            o = json.loads(line)
            if o.get("call") == "dc":
                return o["dc"]

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(30)


def rows_of(dc):
    ids = [d["id"] for d in dc["devices"]] if dc else []
    return len(ids), len(set(ids)), ids.count("dev-5"), ids.count("gw-1")


def flap_pushes():
    with open(LOG, errors="replace") as f:
        text = f.read()
    return text.count("device with vIP 10.9.0.6 offline."), text.count("device with vIP 10.9.0.6 online.")


def wait_rows(probe, pred, timeout):
    end = time.monotonic() + timeout
    got = None
    while time.monotonic() < end:
        got = probe.dc()
        if got and pred(rows_of(got)):
            return got
        time.sleep(1)
    return got


probe = Probe()
try:
    # A wait for the machine's pace, not a timer of the product.
    first = wait_rows(probe, lambda r: r[0] >= ROWS, 300)
    n, distinct, _, gw = rows_of(first)
    check("the list holds %d rows, each device once and the gateway (%d rows, %d distinct, gateway %d)" %
          (ROWS, n, distinct, gw), n == ROWS and distinct == ROWS and gw == 1)
    end = time.monotonic() + 300
    while time.monotonic() < end and flap_pushes()[1] < 1:
        time.sleep(1)
    off, on = flap_pushes()
    check("the daemon took device 5 offline and online again (%d, %d)" % (off, on), off == 1 and on == 1)
    last = wait_rows(probe, lambda r: r[0] == ROWS and r[2] == 1, 30)
    n, distinct, five, gw = rows_of(last)
    check("after the flap: %d rows, %d distinct, device 5 %d time(s)" % (n, distinct, five),
          n == ROWS and distinct == ROWS and five == 1 and gw == 1)
finally:
    probe.stop()
