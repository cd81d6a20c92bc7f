#!/usr/bin/python3
# The switch row of the large-network benchmark, run in the client namespace
# (see run.sh): starts the daemon, waits until the log-on's network (DEVICES
# devices, the gateway with SUBNETS subnets) is applied, then follows the two
# switches the test AS pushes (to a network that shares half the devices and
# every subnet, and back). For each: the peer links made and taken down (the
# peer-link controller's log lines), the tunnel routes added and deleted (an
# `ip monitor` of the namespace), how often and how long a route of a subnet
# both networks hold was absent, and the daemon's CPU seconds and RSS.
# Prints one JSON line; nothing is asserted.
#
#   switch.py DAEMON AS_TRANSCRIPT DEVICES SUBNETS
import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure import count_peers, count_routes, cpu_s, log_path, rss_kb, stop_daemon, transcript  # noqa: E402

STAMP = re.compile(r"^\[(\d+)-(\d+)-(\d+)T(\d+):(\d+):(\d+)\.(\d+)\]\s*(Deleted )?(\d+\.\d+\.\d+\.\d+/\d+)")
SUBNET = re.compile(r"^100\.(6[4-9]|[7-9][0-9]|1[01][0-9]|12[0-7])\.")


def log_counts():
    with open(log_path(), "rb") as f:
        text = f.read()
    return (len(re.findall(rb"add peer: vip = 10\.9\.\S+ succ", text)), len(re.findall(rb"remove peer 10\.9\.", text)),
            text.count(b"Network switch information"))


def monitor_lines(path):
    out = []
    with open(path, errors="replace") as f:
        for line in f:
            m = STAMP.match(line)
            if not m:
                continue
            t = (int(m.group(4)) * 3600 + int(m.group(5)) * 60 + int(m.group(6))) + int(m.group(7)) / 1e6
            out.append((t, bool(m.group(8)), m.group(9)))
    return out


def switch_figures(lines):
    added = sum(1 for _, d, p in lines if not d and SUBNET.match(p))
    deleted = sum(1 for _, d, p in lines if d and SUBNET.match(p))
    gone, gaps = {}, []
    for t, d, p in lines:
        if not SUBNET.match(p):
            continue
        if d:
            gone[p] = t
        elif p in gone:
            gaps.append(t - gone.pop(p))
    gaps.sort()
    return {"routes_added": added, "routes_deleted": deleted, "kept_route_absences": len(gaps) + len(gone),
            "absence_max_ms": round(gaps[-1] * 1000, 1) if gaps else (None if not gone else "not back"),
            "absence_p50_ms": round(gaps[len(gaps) // 2] * 1000, 1) if gaps else None}


def main(argv):
    daemon, as_log, n_dev, n_sub = argv[1], argv[2], int(argv[3]), int(argv[4])
    work = os.environ.get("W", "/tmp")
    proc = subprocess.Popen([daemon, "-l", "5"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    row = {"devices": n_dev, "routes_asked": n_sub, "switches": []}
    mon = None
    try:
        deadline = time.time() + 300 + n_dev / 50 + n_sub / 50
        while time.time() < deadline and (count_peers() < n_dev or count_routes() < n_sub):
            time.sleep(0.2)
        row["applied_peers"], row["applied_routes"] = count_peers(), count_routes()
        row["rss_kb_before"] = rss_kb(proc.pid)
        mon_path = os.path.join(work, "routes.monitor")
        mon = subprocess.Popen(["ip", "-ts", "monitor", "route"], stdout=open(mon_path, "w"),
                               stderr=subprocess.DEVNULL)
        base = log_counts()
        for k in (1, 2):
            # The AS's k-th timeline switch: wait for it, then until links
            # and routes have been quiet for three seconds.
            end = time.time() + 300
            while time.time() < end and log_counts()[2] < base[2] + k:
                time.sleep(0.1)
            before, cpu0, t0 = log_counts(), cpu_s(proc.pid), time.time()
            lines0 = len(monitor_lines(mon_path))
            last, quiet_since = None, time.time()
            while time.time() < t0 + 240:
                now = (log_counts()[:2], os.path.getsize(mon_path))
                if now != last:
                    last, quiet_since = now, time.time()
                elif time.time() - quiet_since >= 3:
                    break
                time.sleep(0.2)
            after = log_counts()
            fig = {"links_made": after[0] - before[0], "links_removed": after[1] - before[1],
                   "cpu_s": round(cpu_s(proc.pid) - cpu0, 2), "rss_kb": rss_kb(proc.pid)}
            fig.update(switch_figures(monitor_lines(mon_path)[lines0:]))
            row["switches"].append(fig)
        row["pushes"] = sum(1 for r in transcript(as_log) if r.get("cmd") == 6 and r.get("push"))
        # The monitor's positive control: the daemon's stop takes every
        # subnet route away, and the monitor must see each go.
        lines0 = len(monitor_lines(mon_path))
        proc.send_signal(signal.SIGTERM)
        proc.wait(120)
        end = time.time() + 30
        while time.time() < end and switch_figures(monitor_lines(mon_path)[lines0:])["routes_deleted"] < n_sub:
            time.sleep(0.2)
        row["monitor_saw_deleted_at_stop"] = switch_figures(monitor_lines(mon_path)[lines0:])["routes_deleted"]
    except (OSError, ValueError) as e:
        row["error"] = "%s: %s" % (type(e).__name__, e)
    finally:
        if mon:
            mon.terminate()
            mon.wait(10)
        stop_daemon(proc, row, "ostreld-switch-%d.log" % n_dev)
    print(json.dumps(row), flush=True)


if __name__ == "__main__":
    main(sys.argv)
