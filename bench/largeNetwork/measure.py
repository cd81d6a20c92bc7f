#!/usr/bin/python3
# One row of the large-network benchmark, run in the client namespace (see
# run.sh): starts the daemon, waits until the pushed switch is applied (every
# subnet a route of the daemon's own origin, every device a peer of the
# peer-link controller), and prints the figures as one JSON line.
#
#   measure.py DAEMON AS_TRANSCRIPT DEVICES SUBNETS PUSH_SECONDS
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.environ["OSTREL_SOURCE_DIR"], "tests", "peers"))
from tubeClient import Client  # noqa: E402

SOCKET = "/kqz/GC70UX55-55E1-0T7C-1ZHZ-7G144QRPOJ65.wgvl"
TICK = os.sysconf("SC_CLK_TCK")
# The subnets of asLargeNetwork.py: 100.64.0.0/24 upwards (100.64/10).
SUBNET = re.compile(rb"^100\.(6[4-9]|[7-9][0-9]|1[01][0-9]|12[0-7])\.")


def log_path():
    t = time.localtime()
    return "/var/log/Ostrel/ostrel-%d-%d.log" % (t.tm_year, t.tm_mon)


def stop_daemon(proc, row, keep_as):
    """Stops the daemon a row started (its exit, if it had ended, in the
    row) and keeps its log with the work files as keep_as."""
    row["daemon_exit"] = proc.poll()
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(60)
    except subprocess.TimeoutExpired:
        proc.kill()
    if os.environ.get("W") and os.path.exists(log_path()):
        shutil.copy(log_path(), os.path.join(os.environ["W"], keep_as))


def count_peers():
    try:
        out = subprocess.run(["grep", "-c", r"add peer: vip = 10\.9\..* succ", log_path()],
                             capture_output=True).stdout
        return int(out.strip() or 0)
    except ValueError:
        return 0


def count_routes():
    out = subprocess.run(["ip", "route", "show", "proto", "185"], capture_output=True).stdout
    return sum(1 for line in out.splitlines() if SUBNET.match(line))


def cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def transcript(path):
    out = []
    with open(path) as f:
        for line in f:
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
    return out


def push_time(path, cmd):
    for r in transcript(path):
        if r.get("dir") == "out" and r.get("cmd") == cmd and r.get("push"):
            return r["t"]
    return None


def request_ms(client, obj, timeout=10.0):
    t = time.monotonic()
    reply = client.request(obj, timeout)
    return (time.monotonic() - t) * 1000.0, reply


def read_whole_list(c):
    """Every page of the device list, each going on after the last id."""
    request = {"cmd": 6}
    for _ in range(1000):
        reply = c.request(request, 10.0)
        if not reply or not reply.get("after"):
            return
        request = {"cmd": 6, "after": reply["after"], "version": reply.get("version", 0)}


def app_refresh(stop, reads):
    """A whole-list reader answering device events: every page of the list,
    once a second at most (what the application did for every event; it now
    applies each event's record and reads the whole list only when the
    daemon folded its events)."""
    c = Client(SOCKET, timeout=10.0)
    last = 0.0
    due = False
    while not stop.is_set():
        try:
            frame = c.read_frame(0.1)
        except (OSError, EOFError):
            break
        if frame and frame.get("event") == 2:
            due = True
        if due and time.monotonic() - last >= 1.0:
            due = False
            last = time.monotonic()
            read_whole_list(c)
            reads.append(last)
            # Events that came with the reply are still changes to answer.
            due = any(e.get("event") == 2 for e in c.events)
            c.events.clear()
    c.close()


def main(argv):
    daemon, as_log, n_dev, n_sub, push_seconds = argv[1], argv[2], int(argv[3]), int(argv[4]), float(argv[5])
    proc = subprocess.Popen([daemon, "-l", "5"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    row = {"devices": n_dev, "routes_asked": n_sub}
    try:
        deadline = time.time() + 120 + n_dev / 100 + n_sub / 100
        t_push = None
        peers = routes = 0
        while time.time() < deadline:
            if t_push is None:
                t_push = push_time(as_log, 6)
            peers, routes = count_peers(), count_routes()
            if t_push is not None and peers >= n_dev and routes >= n_sub:
                break
            time.sleep(0.1)
        t_applied = time.time()
        row["peers_registered"] = peers
        row["routes_installed"] = routes
        row["push_to_applied_s"] = round(t_applied - t_push, 2) if t_push else None
        row["cpu_s"] = round(cpu_s(proc.pid), 2)
        row["rss_kb"] = rss_kb(proc.pid)
        c = Client(SOCKET, timeout=10.0)
        ms, reply = request_ms(c, {"cmd": 6})
        row["cmd6_ms"] = round(ms, 1) if reply else None
        row["cmd6_devices"] = len(reply.get("devices", [])) if reply else 0
        # Command 1 every 20 ms while the AS pushes device changes and the
        # application answers them.
        pushes_start = time.time() + 120
        while time.time() < pushes_start and push_time(as_log, 7) is None:
            time.sleep(0.2)
        stop = threading.Event()
        reads = []
        app = threading.Thread(target=app_refresh, args=(stop, reads))
        app.start()
        cpu0, t0 = cpu_s(proc.pid), time.time()
        times = []
        while time.time() < t0 + push_seconds:
            ms, reply = request_ms(c, {"cmd": 1})
            times.append(ms if reply else 10000.0)
            time.sleep(0.02)
        stop.set()
        app.join()
        pushes = sum(1 for r in transcript(as_log) if r.get("cmd") == 7 and r.get("push") and t0 <= r["t"] <= time.time())
        times.sort()
        row["cmd1_p99_ms"] = round(times[min(len(times) - 1, int(len(times) * 0.99))], 1) if times else None
        row["cmd1_samples"] = len(times)
        row["pushes_during"] = pushes
        row["app_reads"] = len(reads)
        row["cpu_during_pushes"] = round((cpu_s(proc.pid) - cpu0) / max(time.time() - t0, 0.001), 3)
        c.close()
    except (OSError, EOFError, ValueError) as e:
        # The figures taken so far still print; what broke is said with them.
        row["error"] = "%s: %s" % (type(e).__name__, e)
    finally:
        stop_daemon(proc, row, "ostreld-%d-%d.log" % (n_dev, n_sub))
    print(json.dumps(row), flush=True)


if __name__ == "__main__":
    main(sys.argv)
