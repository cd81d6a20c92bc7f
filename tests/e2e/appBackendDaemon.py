#!/usr/bin/env python3
"""The desktop application's back end (tests/support/backendProbe) against a
real `ostreld -l 5` on a fresh profile, inside one private mount namespace
(appBackendDaemon.sh): first connection, one idle connection, ten daemon
restarts, a daemon killed during a request loop; then the log-on to the test
AS, the tunnel to the test gateway, the lists, and the disconnect.

Usage: AS_PASSWORD=PW appBackendDaemon.py OSTRELD PROBE
"""
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
import tubeClient  # noqa: E402

OSTRELD, PROBE = sys.argv[1], sys.argv[2]
PASSWORD = os.environ.get("AS_PASSWORD", "secret-pw")
SOCKET = "/kqz/GC70UX55-55E1-0T7C-1ZHZ-7G144QRPOJ65.wgvl"
PIDFILE = "/run/ostrel/ostrel.pid"
FAILS = []


def ok(cond, what):
    print(("ok   - " if cond else "FAIL - ") + what, flush=True)
    if not cond:
        FAILS.append(what)
    return cond


def wait_for(pred, timeout, step=0.05):
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v or time.monotonic() >= end:
            return v
        time.sleep(step)


def logfile():
    t = time.localtime()
    return "/var/log/Ostrel/ostrel-%d-%d.log" % (t.tm_year, t.tm_mon)


def log_text():
    try:
        with open(logfile(), errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def socket_id():
    """The control socket's inode and change time; None while there is none."""
    try:
        st = os.stat(SOCKET)
    except FileNotFoundError:
        return None
    return st.st_ino, st.st_mtime_ns


def start_daemon():
    """Starts the daemon and returns its pid once it has made its own socket:
    the one a killed or stopped daemon leaves behind (the next one replaces
    it) does not count."""
    try:
        os.unlink(PIDFILE)
    except FileNotFoundError:
        pass
    old = socket_id()
    subprocess.run([OSTRELD, "-d", "-l", "5"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def pid():
        try:
            p = int(open(PIDFILE).read().strip())
            os.kill(p, 0)
            return p
        except (OSError, ValueError):
            return None
    p = wait_for(pid, 5)
    if not p:
        raise SystemExit("FAIL - daemon did not start")
    if not wait_for(lambda: socket_id() not in (None, old), 10):
        raise SystemExit("FAIL - daemon %d made no control socket" % p)
    return p


def stop_daemon(pid, sig=signal.SIGTERM):
    os.kill(pid, sig)
    gone = wait_for(lambda: not os.path.exists("/proc/%d" % pid) or
                    open("/proc/%d/stat" % pid).read().split()[2] == "Z", 12)
    if not gone:
        raise SystemExit("FAIL - daemon %d did not end" % pid)


class Probe:
    def __init__(self):
        self.proc = subprocess.Popen([PROBE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        self.pid = self.proc.pid

    def _read(self):
        for line in self.proc.stdout:
            try:
                obj = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                self.lines.append(obj)

    def where(self, pred, since=0.0):
        with self.lock:
            return [l for l in self.lines if l.get("at", 0) >= since and pred(l)]

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def connections(self):
        """Unix stream sockets of the probe that are connected (ss -xp)."""
        out = subprocess.run(["ss", "-xp"], capture_output=True, text=True).stdout
        return sum(1 for l in out.splitlines() if "pid=%d," % self.pid in l and "ESTAB" in l)


def connect_lines(pid):
    return len(re.findall(r"client \d+ connected \(uid \d+, pid %d\)" % pid, log_text()))


def connected_at(pid):
    """When the daemon logged the first connection of `pid`, by the line's own
    stamp "[YYYY/MM/DD HH:MM:SS:micro]" (local time); None before."""
    m = re.search(r"\[(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d):(\d{6})\][^\n]*client \d+ connected \(uid \d+, pid %d\)"
                  % pid, log_text())
    if not m:
        return None
    return time.mktime(time.strptime(m.group(1), "%Y/%m/%d %H:%M:%S")) + int(m.group(2)) / 1e6


def daemon_lists():
    """The daemon's own replies to commands 5 and 6 (a client of its own)."""
    try:
        c = tubeClient.Client(SOCKET, 2.0)
    except OSError:
        return None, None
    try:
        return c.request({"cmd": 5}), c.request({"cmd": 6})
    finally:
        c.close()


def lists_as_probe_shows(nets, devs):
    """The daemon's replies in the shape of the probe's data-centre line."""
    if not nets or not devs:
        return None
    networks = [{"id": n.get("id", ""), "name": n.get("name", ""), "owner": n.get("owner", "")}
                for n in nets.get("data") or []]
    devices = []
    for kind, member in ((1, "devices"), (50, "smartnodes"), (100, "gateways")):
        for d in devs.get(member) or []:
            devices.append({"kind": kind, "id": d.get("id", ""), "name": d.get("name", ""),
                            "vip": d.get("vip", ""), "feature": d.get("feature", 0),
                            "owner": d.get("owner", "") if kind < 100 else "",
                            "domain": d.get("domain", "") if kind < 100 else "",
                            "ad_domain": d.get("ad_domain", "") if kind == 1 else "",
                            "ver": d.get("ver", "") if kind < 100 else ""})
    return networks, devices


def tunnel(probe, raw_before):
    """Log-on to the test AS, status 3, the lists as the daemon gives them,
    the disconnect; the password never printed nor logged. The probe answers
    its input in order: the log-on's answer is the raw answer after the
    `raw_before` ones already asked."""
    t_logon = time.time()
    probe.send('raw {"cmd":4,"account":"alice@test","password":"%s"}' % PASSWORD)
    raws = wait_for(lambda: len(probe.where(lambda l: l.get("call") == "raw")) > raw_before and
                    probe.where(lambda l: l.get("call") == "raw"), 60)
    r = raws[raw_before:] if raws else None
    ok(r and r[0]["result"] == 23, "log-on request answered %s" % (r[0]["result"] if r else None))
    up = wait_for(lambda: probe.where(lambda l: l.get("t") == "dc" and l["status"] == 3, t_logon), 30)
    ok(up, "the probe shows status 3 within 30 s (%.1f s)" % ((up[0]["at"] - t_logon) if up else -1))
    if up:
        seen = {}

        def same():
            want = lists_as_probe_shows(*daemon_lists())
            last = probe.where(lambda l: l.get("t") == "dc")[-1]
            seen.update(want=want, got=(last["networks"], last["devices"]), last=last)
            return want and want == seen["got"] and want[0] and want[1] and \
                all(last[k] for k in ("vip", "netid", "domain"))
        t3 = time.time()
        match = wait_for(same, 2.0, 0.1)
        ok(match, "within 2 s the lists equal the daemon's command 5 and 6 replies, vip, netid and domain set "
           "(%.2f s) %s" % (time.time() - t3, "" if match else seen))
    t_off = time.time()
    probe.send("disconnect")
    down = wait_for(lambda: probe.where(lambda l: l.get("t") == "dc" and l["status"] == 4 and l["reason"] == 1,
                                        t_off), 5)
    ok(down, "disconnect: status 4, reason 1 within 5 s (%.2f s)" % ((down[0]["at"] - t_off) if down else -1))
    time.sleep(0.5)
    with probe.lock:
        printed = json.dumps(probe.lines)
    ok(PASSWORD not in printed and PASSWORD not in log_text(), "the password is in neither the probe's output "
       "nor the daemon log")


def main():
    os.makedirs("/etc/Ostrel", exist_ok=True)
    # Logging stays on after the control worker starts only when asked here.
    with open("/etc/Ostrel/tarv.opt", "w") as f:
        f.write('{"log":{"enable":true,"level":5}}')
    daemon = start_daemon()
    probe = Probe()
    # From the probe's connection as the daemon logged it: the worker's 1 s
    # event wait and its status poll, with a second to spare.
    first = wait_for(lambda: probe.where(lambda l: l.get("t") == "dc" and l["connected"]
                                          and l["status"] == 4 and l["reason"] == 4), 30)
    t0 = connected_at(probe.pid)
    ok(first and t0 and first[0]["at"] - t0 <= 2.0, "fresh profile: connected, state 6 read as 4/4 within 2 s "
       "(%.2f s)" % ((first[0]["at"] - t0) if first and t0 else -1))

    time.sleep(10)
    ok(probe.connections() == 1, "10 idle s: ss shows one connection of the probe (%d)" % probe.connections())
    ok(connect_lines(probe.pid) == 1, "10 idle s: one 'client N connected' line with the probe's pid (%d)" %
       connect_lines(probe.pid))

    fds = []
    slow = []
    for i in range(10):
        stop_daemon(daemon)
        before = connect_lines(probe.pid)
        daemon = start_daemon()
        up = time.time()
        again = wait_for(lambda: connect_lines(probe.pid) > before and
                         probe.where(lambda l: l.get("t") == "dc" and l["connected"], up), 3)
        took = time.time() - up
        if not again or took > 2.0:
            slow.append("restart %d: %.2f s" % (i + 1, took))
        time.sleep(0.6)
        if probe.connections() != 1:
            slow.append("restart %d: %d connections" % (i + 1, probe.connections()))
        fds.append(probe.fds())
    ok(not slow, "ten restarts: reconnected within 2 s, one connection each time %s" % slow)
    ok(fds[0] == fds[-1], "descriptors after the 1st and the 10th restart: %d, %d" % (fds[0], fds[-1]))

    # A request loop on the probe while the daemon is killed and restarted.
    stop = threading.Event()
    sent = [0]

    def loop():
        while not stop.is_set():
            probe.send('raw {"cmd":1}')
            sent[0] += 1
            time.sleep(0.1)
    th = threading.Thread(target=loop)
    th.start()
    time.sleep(1)
    killed = time.time()
    stop_daemon(daemon, signal.SIGKILL)
    time.sleep(3)
    relaunch = time.time()
    daemon = start_daemon()
    back = time.time()
    wait_for(lambda: probe.where(lambda l: l.get("call") == "raw" and l["result"] == 0, back), 4)
    time.sleep(0.5)
    stop.set()
    th.join()
    down = [l["result"] for l in probe.where(lambda l: l.get("call") == "raw", killed + 0.2)
            if l["at"] < relaunch]
    first_ok = probe.where(lambda l: l.get("call") == "raw" and l["result"] == 0, back)
    ok(probe.proc.poll() is None, "SIGKILL of the daemon: the probe lives")
    ok(down and set(down) <= {1000, 25}, "while it is down: answers %s" % sorted(set(down)))
    ok(first_ok and first_ok[0]["at"] - back <= 2.0, "back: 0 within %.2f s" %
       ((first_ok[0]["at"] - back) if first_ok else -1))

    # The requests queued while the daemon was down are answered first (the
    # probe answers its stdin in order).
    # Each request asked while the daemon was down may have waited its 1 s.
    wait_for(lambda: len(probe.where(lambda l: l.get("call") == "raw")) >= sent[0], 30 + sent[0])
    tunnel(probe, sent[0])

    probe.proc.stdin.close()
    probe.proc.wait(5)
    stop_daemon(daemon)
    print("%d failed" % len(FAILS))
    return 1 if FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
