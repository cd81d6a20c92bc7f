#!/usr/bin/env python3
"""The desktop application's back end (tests/support/backendProbe) against the
scripted control-socket peer (tests/peers/ctlsockPeer.py), inside a private
mount namespace (appBackend.sh). Each case starts a fresh peer and probe.

Usage: appBackend.py PROBE PEER [GROUP...]   groups: handshake faults codes data
"""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

SOCKET = "/kqz/GC70UX55-55E1-0T7C-1ZHZ-7G144QRPOJ65.wgvl"
PROBE, PEER = sys.argv[1], sys.argv[2]
FAILS = []


class CaseFail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise CaseFail(what)


# A wait for start-up or a connection gives a loaded machine 30 s; the
# shorter limits that remain are the worker's own timers (its 1 s loop).
def wait_for(pred, timeout, step=0.05):
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() >= end:
            return v
        time.sleep(step)


class Peer:
    def __init__(self, work, scenario=None):
        self.work = work
        self.transcript = os.path.join(work, "transcript")
        self.fifo = os.path.join(work, "control")
        args = [sys.executable, PEER, "--socket", SOCKET, "--transcript", self.transcript, "--control", self.fifo]
        if scenario is not None:
            path = os.path.join(work, "scenario.json")
            with open(path, "w") as f:
                json.dump(scenario, f)
            args += ["--scenario", path]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=sys.stderr, text=True)
        line = self.proc.stdout.readline()
        check(line.startswith("READY"), "peer did not start")
        self.ctl_fd = os.open(self.fifo, os.O_WRONLY)

    def ctl(self, **op):
        os.write(self.ctl_fd, (json.dumps(op) + "\n").encode())
        # The peer logs each control line; wait until this one is taken.
        n = sum(1 for r in self.records() if r["ev"] == "control")
        self._ctl_seen = getattr(self, "_ctl_seen", 0) + 1
        wait_for(lambda: sum(1 for r in self.records() if r["ev"] == "control") >= self._ctl_seen, 30)
        del n

    def records(self):
        try:
            with open(self.transcript) as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def requests(self, since=0.0):
        # The transcript keeps milliseconds: a request in the same millisecond
        # as `since` may read a little earlier.
        return [r["req"] for r in self.records() if r["ev"] == "request" and "req" in r and r["t"] >= since - 0.002]

    def cmds(self, since=0.0):
        return [q.get("cmd") for q in self.requests(since)]

    def stop(self):
        os.close(self.ctl_fd)
        self.proc.terminate()
        self.proc.wait(5)


class Probe:
    def __init__(self, *args, env=None, clear=()):
        e = {k: v for k, v in os.environ.items() if k not in clear}
        if env:
            e.update(env)
        self.proc = subprocess.Popen([PROBE, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, env=e)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        check(wait_for(lambda: self.find(lambda l: l.get("t") == "ready"), 5), "probe did not start")
        self.pid = self.proc.pid

    def _read(self):
        for line in self.proc.stdout:
            try:
                obj = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                self.lines.append((time.time(), obj))

    def find(self, pred, since=0.0):
        with self.lock:
            for t, l in self.lines:
                if t >= since and pred(l):
                    return l
        return None

    def all(self, pred, since=0.0):
        with self.lock:
            return [l for t, l in self.lines if t >= since and pred(l)]

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def call(self, line, timeout=15):
        n = len(self.all(lambda l: "call" in l))
        self.send(line)
        check(wait_for(lambda: len(self.all(lambda l: "call" in l)) > n, timeout), "no answer to " + line)
        return self.all(lambda l: "call" in l)[n]

    def dc(self):
        return self.call("dc")["dc"]

    def last_dc(self):
        l = self.all(lambda l: l.get("t") == "dc")
        return l[-1] if l else None

    def dc_where(self, pred, timeout, since=0.0):
        return wait_for(lambda: self.find(lambda l: l.get("t") == "dc" and pred(l), since), timeout)

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def rss_kb(self):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.alive():
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


INIT = json.dumps({"partner_id": "K7QW2MTR9PZL4XV8NB3D", "app_id": "R4TJ8WQ2LMX6ZP9KD3VA",
                   "device_class": 196673, "ctl_unix_socket_path": SOCKET, "sync_mode": False})
INIT_SYNC = INIT.replace('"sync_mode": false', '"sync_mode": true')

CASES = []


def case(group, name):
    def deco(fn):
        CASES.append((group, name, fn))
        return fn
    return deco


def run_case(group, name, fn):
    work = tempfile.mkdtemp(prefix="appbe.")
    env = {}
    objs = []
    try:
        fn(work, objs)
        print("ok   - %s: %s" % (group, name), flush=True)
    except CaseFail as e:
        FAILS.append(name)
        print("FAIL - %s: %s: %s" % (group, name, e), flush=True)
    except Exception as e:  # a broken case is a failure, not a crash of the run
        FAILS.append(name)
        print("FAIL - %s: %s: %r" % (group, name, e), flush=True)
    finally:
        for o in reversed(objs):
            try:
                o.stop()
            except Exception:
                pass
        del env


def start(objs, scenario=None, probe_args=(), env=None, work=None):
    peer = Peer(work, scenario)
    objs.append(peer)
    probe = Probe(*probe_args, env=env)
    objs.append(probe)
    return peer, probe


# ---------------------------------------------------------------- handshake

@case("handshake", "init members, then 2; in state 3 also 6, 5, 10; 9-12 polls in 10 idle seconds")
def _(work, objs):
    peer, probe = start(objs, {"state": 3}, work=work)
    check(wait_for(lambda: len(peer.cmds()) >= 5, 30), "no start-up sequence")
    first = peer.requests()[0]
    check(first == {"app_id": "R4TJ8WQ2LMX6ZP9KD3VA", "cmd": 13, "ctl_unix_socket_path": SOCKET,
                    "device_class": 196673, "partner_id": "K7QW2MTR9PZL4XV8NB3D"}, "command 13: %s" % first)
    check(peer.cmds()[:5] == [13, 2, 6, 5, 10], "start-up %s" % peer.cmds()[:5])
    check(probe.dc_where(lambda d: d["connected"] and d["status"] == 3, 30), "probe not connected in state 3")
    t0 = time.time()
    time.sleep(10)
    polls = [c for c in peer.cmds(t0) if c == 1]
    others = [c for c in peer.cmds(t0) if c != 1]
    check(9 <= len(polls) <= 12 and not others, "10 idle s: %d polls, others %s" % (len(polls), others))


@case("handshake", "state 6 (no account): 13, 2, then polls only; read as status 4, reason 4")
def _(work, objs):
    peer, probe = start(objs, {"state": 6, "users": []}, work=work)
    check(probe.dc_where(lambda d: d["connected"] and d["status"] == 4 and d["reason"] == 4, 30), "not 4/4")
    wait_for(lambda: len(peer.cmds()) >= 3, 30)
    check(peer.cmds()[:3] == [13, 2, 1], "sequence %s" % peer.cmds()[:3])


@case("handshake", "event 1 to 3 refreshes 10, 2, 5, 2, 6 in order")
def _(work, objs):
    peer, probe = start(objs, {"state": 4}, work=work)
    check(probe.dc_where(lambda d: d["connected"], 30), "not connected")
    time.sleep(0.3)
    peer.ctl(op="set", state=3)
    t0 = time.time()
    peer.ctl(op="event", event=1, message={"from": 5, "to": 3})
    wait_for(lambda: len(peer.cmds(t0)) >= 6, 3)
    got = [c for c in peer.cmds(t0) if c != 1][:5]
    check(got == [10, 2, 5, 2, 6], "refresh %s" % peer.cmds(t0))
    check(probe.dc_where(lambda d: d["statusChanged"] and d["networkChanged"] and d["deviceChanged"], 3, t0)
          or (probe.dc_where(lambda d: d["statusChanged"], 3, t0) and probe.dc_where(lambda d: d["deviceChanged"], 3, t0)),
          "flags not set")
    check(probe.dc_where(lambda d: d["status"] == 3 and d["networks"] and d["devices"], 3, t0), "lists not filled")


@case("handshake", "events 3, 4, 6, 7, 12: switch result, update result, ignored codes")
def _(work, objs):
    peer, probe = start(objs, {"state": 3}, work=work)
    check(probe.dc_where(lambda d: d["connected"] and d["status"] == 3, 30), "not connected")
    time.sleep(1)
    # The refresh after event 3 reads the network id back from the daemon; the
    # peer's own id is set to the event's, and for the event without an id the
    # two refresh replies that carry one are dropped, so the line shows what
    # the event left.
    rows = [
        # event, message, what the data-centre line must show, commands that must follow (besides 1),
        # control lines sent first
        (3, {"result": 0, "id": "n2"}, {"waitCmd": 7, "waitResult": 0, "netid": "n2"}, [5, 2, 6],
         [{"op": "set", "netid": "n2"}]),
        (3, {"result": 0}, {"waitCmd": 7, "waitResult": 0, "netid": ""}, [5, 2, 6],
         [{"op": "drop", "cmd": 5}, {"op": "drop", "cmd": 2}]),
        (4, {"version": "", "changelog": "", "weburl": ""}, {"waitCmd": 11, "waitResult": 1}, [2], []),
        (4, {"version": "9.9", "changelog": "", "weburl": ""}, {"waitCmd": 11, "waitResult": 0}, [2], []),
        (6, {"result": 0}, None, [], []),
        (7, None, None, [], []),
        (12, {"x": 1}, None, [], []),
    ]
    for ev, msg, want, follow, controls in rows:
        for c in controls:
            peer.ctl(**c)
        t0 = time.time()
        peer.ctl(op="event", event=ev, message=msg)
        if want:
            ok = probe.dc_where(lambda d: d["cmdResultReady"] and all(d[k] == v for k, v in want.items()), 6, t0)
            check(ok, "event %d %s: no line with %s" % (ev, msg, want))
        time.sleep(1.5)
        after = [c for c in peer.cmds(t0) if c != 1]
        if follow is not None:
            check(after[:len(follow)] == follow and (follow or not after), "event %d: followed by %s" % (ev, after))
        if not want:
            flags = probe.all(lambda l: l.get("t") == "dc" and (l["statusChanged"] or l["networkChanged"]
                                                                 or l["deviceChanged"] or l["cmdResultReady"]), t0)
            check(not flags, "event %d set flags" % ev)


# ---------------------------------------------------------------- faults

@case("faults", "reply dropped 10 times: each failed poll reconnects within 2 s, one connection, same fds")
def _(work, objs):
    peer, probe = start(objs, {"state": 4}, work=work)
    check(probe.dc_where(lambda d: d["connected"], 30), "not connected")
    time.sleep(1.2)
    fds0 = probe.fds()
    for i in range(10):
        accepts = sum(1 for r in peer.records() if r["ev"] == "accept")
        t0 = time.time()
        peer.ctl(op="drop", cmd=1)
        # The dropped poll waits 1 s, then the worker closes and connects again.
        ok = wait_for(lambda: sum(1 for r in peer.records() if r["ev"] == "accept") > accepts, 3.5)
        check(ok, "round %d: no reconnect" % i)
        t_acc = [r["t"] for r in peer.records() if r["ev"] == "accept"][-1]
        t_drop = [r["t"] for r in peer.records() if r["ev"] == "request" and r.get("req", {}).get("cmd") == 1
                  and r["t"] >= t0][0]
        check(t_acc - t_drop <= 2.0, "round %d: reconnect after %.2f s" % (i, t_acc - t_drop))
        check(wait_for(lambda: probe.dc_where(lambda d: d["connected"], 0.1, t_acc), 2), "round %d: not back" % i)
    check(max(r["open"] for r in peer.records()) == 1, "two connections open at once")
    time.sleep(1.2)
    check(probe.fds() == fds0, "descriptors %d -> %d" % (fds0, probe.fds()))


@case("faults", "close after reading, 50 in a burst: no SIGPIPE, each request 1000")
def _(work, objs):
    peer, probe = start(objs, {"state": 4}, probe_args=("--no-worker",), work=work)
    check(probe.call("init " + INIT)["result"] == 0, "init")
    peer.ctl(op="close_after_read", cmd=2, count=50)
    results = [probe.call('raw {"cmd":2}')["result"] for _ in range(50)]
    check(probe.alive(), "probe died: %s" % probe.proc.returncode)
    check(all(r == 1000 for r in results), "results %s" % sorted(set(results)))
    check(probe.call('raw {"cmd":2}')["result"] == 0, "the next request fails")


@case("faults", "command 1 reply 1500 ms late, then command 2: that call gets the information reply")
def _(work, objs):
    peer, probe = start(objs, {"state": 4}, probe_args=("--no-worker",), work=work)
    check(probe.call("init " + INIT)["result"] == 0, "init")
    # The command 2 reply comes later still, so the late command 1 reply
    # arrives while command 2 waits.
    peer.ctl(op="delay", cmd=1, ms=1500)
    peer.ctl(op="delay", cmd=2, ms=1000)
    r1 = probe.call('raw {"cmd":1}')
    r2 = probe.call('raw {"cmd":2}')
    check(r1["result"] == 1000, "late command 1: %s" % r1)
    check(r2["result"] == 0 and r2["reply"].get("cmd") == 2 and "information" in r2["reply"], "command 2: %s" % r2)
    time.sleep(0.8)
    check(any(r["ev"] == "reply" and '"cmd":1' in r["raw"] for r in peer.records()), "late reply never sent")


for mode in ("drop", "half"):
    @case("faults", "reply to command 4 %s, probe stopped: 1000 and exit within 2 s" % ("withheld" if mode == "drop" else "half sent"))
    def _(work, objs, mode=mode):
        peer, probe = start(objs, {"state": 4}, work=work)
        check(probe.dc_where(lambda d: d["connected"], 30), "not connected")
        peer.ctl(op=mode, cmd=4)
        probe.send('raw {"cmd":4,"account":"alice@test","password":"secret"}')
        check(wait_for(lambda: 4 in peer.cmds(), 30), "command 4 not sent")
        time.sleep(0.5)
        t0 = time.monotonic()
        probe.proc.terminate()
        probe.proc.wait(5)
        took = time.monotonic() - t0
        check(took < 2.0, "exit took %.2f s" % took)
        # What it printed before exiting is read to its end.
        probe.reader.join(5)
        r = probe.find(lambda l: l.get("call") == "raw")
        check(r and r["result"] == 1000, "command 4 answered %s" % r)


@case("faults", "64 MiB header: closed and reopened, RSS under +1 MiB; non-JSON frame dropped")
def _(work, objs):
    peer, probe = start(objs, {"state": 4}, probe_args=("--no-worker",), work=work)
    check(probe.call("init " + INIT)["result"] == 0, "init")
    probe.call('raw {"cmd":2}')
    rss0 = probe.rss_kb()
    accepts = sum(1 for r in peer.records() if r["ev"] == "accept")
    peer.ctl(op="huge", cmd=2)
    r = probe.call('raw {"cmd":2}')
    check(r["result"] == 1000, "huge frame answered %s" % r)
    check(wait_for(lambda: sum(1 for r in peer.records() if r["ev"] == "accept") > accepts, 2), "no reconnect")
    check(any(r["ev"] == "close" for r in peer.records()), "not closed")
    check(probe.rss_kb() - rss0 < 1024, "RSS %d -> %d kB" % (rss0, probe.rss_kb()))
    peer.ctl(op="nonjson", cmd=2)
    r = probe.call('raw {"cmd":2}')
    check(r["result"] == 1000, "non-JSON answered %s" % r)
    r = probe.call('raw {"cmd":2}')
    check(r["result"] == 0 and "information" in r["reply"], "next request %s" % r)


@case("faults", "wrong-typed members: that call fails (1), the next good reply is taken")
def _(work, objs):
    peer, probe = start(objs, {"state": 3}, probe_args=("--no-worker",), work=work)
    check(probe.call("connect")["ok"], "connect")
    rows = [
        ("getStatus", 1, {"status": "x"}, None),
        ("getInformation", 2, {"information.account": 5}, lambda d: d["account"] == "alice@test"),
        ("getDevices", 6, {"devices.0.name": []}, lambda d: d["devices"] and d["devices"][0]["name"] == "laptop"),
    ]
    for method, cmd, members, good in rows:
        peer.ctl(op="wrong", cmd=cmd, members=members)
        r = probe.call(method)
        check(r["ok"] is False, "%s with %s: %s" % (method, members, r))
        r = probe.call(method)
        check(r["ok"] is True, "%s afterwards: %s" % (method, r))
        if good:
            check(good(probe.dc()), "%s: data centre not refilled" % method)


@case("faults", "wrong-typed status in the worker's poll: the worker lives and polls on")
def _(work, objs):
    peer, probe = start(objs, {"state": 3}, work=work)
    check(probe.dc_where(lambda d: d["connected"], 30), "not connected")
    t0 = time.time()
    peer.ctl(op="wrong", cmd=1, members={"status": "x"})
    check(wait_for(lambda: peer.cmds(t0).count(1) >= 3, 6), "polling stopped: %s" % peer.cmds(t0))
    check(probe.alive(), "probe died")


@case("handshake", "200 device events in 2 s: the list is read about once a second, the last change read")
def _(work, objs):
    peer, probe = start(objs, {"state": 3}, work=work)
    check(probe.dc_where(lambda d: d["connected"] and d["status"] == 3, 30), "not connected")
    check(wait_for(lambda: 6 in peer.cmds(), 10), "no first read")
    time.sleep(1.2)
    t0 = time.time()
    for _ in range(10):
        peer.ctl(op="burst", count=20, event=2)
        time.sleep(0.2)
    t_last = time.time()
    # The read that covers the last change comes within a second of it.
    check(wait_for(lambda: any(r.get("cmd") == 6 for r in peer.requests(t_last)), 3), "last change not read")
    time.sleep(1.2)
    reads = peer.cmds(t0).count(6)
    check(1 <= reads <= 4, "%d reads of the device list for 200 events in 2 s" % reads)


@case("handshake", "a device event's record is applied without a read; \"device list changed\" reads the list")
def _(work, objs):
    peer, probe = start(objs, {"state": 3}, work=work)
    check(probe.dc_where(lambda d: d["connected"] and d["status"] == 3 and d["devices"], 30), "not connected")
    time.sleep(1.2)
    t0 = time.time()
    rec = {"device_type": 1, "id": "d7", "name": "new-pc", "vip": "10.7.0.7", "owner": "bob", "domain": "d7.test",
           "ver": "2", "feature": 0, "device_class": 1}
    rows = [
        # event message, what the list must then hold, what
        (dict(rec, status="online"), lambda ds: [d["name"] for d in ds if d["id"] == "d7"] == ["new-pc"], "online"),
        (dict(rec, status="online", name="renamed"),
         lambda ds: [d["name"] for d in ds if d["id"] == "d7"] == ["renamed"], "online again, changed"),
        (dict(rec, status="offline"), lambda ds: not [d for d in ds if d["id"] == "d7"], "offline"),
        (dict(rec, status="online"), lambda ds: [d["name"] for d in ds if d["id"] == "d7"] == ["new-pc"], "back"),
    ]
    for message, pred, what in rows:
        since = time.time()
        peer.ctl(op="event", event=2, message=message)
        check(probe.dc_where(lambda d: pred(d["devices"]) and d["deviceChanged"], 5, since),
              "%s: %s" % (what, probe.dc()["devices"]))
    time.sleep(1.5)
    check(6 not in peer.cmds(t0), "device events with records read the list: %s" % peer.cmds(t0))
    t1 = time.time()
    peer.ctl(op="event", event=2, message={"status": "device list changed"})
    check(wait_for(lambda: 6 in peer.cmds(t1), 3), "\"device list changed\" did not read the list")


@case("faults", "101 events with no poller: 100 queued, the first gone")
def _(work, objs):
    peer, probe = start(objs, {"state": 4}, probe_args=("--no-worker",), work=work)
    check(probe.call("init " + INIT)["result"] == 0, "init")
    peer.ctl(op="burst", count=101, event=2)
    time.sleep(0.5)
    evs = probe.call("events")["events"]
    check(len(evs) == 100, "%d queued" % len(evs))
    check(evs[0]["message"]["seq"] == 1 and evs[-1]["message"]["seq"] == 100, "kept %s..%s" %
          (evs[0]["message"], evs[-1]["message"]))


# ---------------------------------------------------------------- codes

@case("codes", "result table, local answers and what is sent")
def _(work, objs):
    peer, probe = start(objs, {"state": 4}, probe_args=("--no-worker",), work=work)
    check(probe.call("init " + INIT)["result"] == 0, "init")
    # (peer state to set first, request, expected result, expected reply members, command that must NOT be sent,
    #  predicate over the request the peer saw)
    rows = [
        (None, {"cmd": 14}, 1, None, 14, None),
        (None, {"cmd": 26}, 1, None, 26, None),
        (None, {"cmd": 0}, 1, None, 0, None),
        (5, {"cmd": 5}, 24, None, 5, None),
        (4, {"cmd": 8}, 0, None, 8, None),
        (3, {"cmd": 7, "id": ""}, 1001, None, 7, None),
        (None, {"cmd": 15, "account": "alice@test", "acc": "zed"}, 0, None, None,
         lambda q: q.get("cmd") == 15 and q == {"cmd": 15, "acc": "alice@test"}),
        (4, {"cmd": 4, "account": "alice@test", "password": "secret", "_wrong": {"result": 29}}, 29, {"reason": 0},
         None, None),
        (4, {"cmd": 4, "account": "alice@test", "password": "secret", "_wrong": {"result": 5}}, 1, {"reason": 0},
         None, None),
        (None, {"cmd": 9, "autologin": True, "dlt": True, "tunnel": {"mtu": 1400},
                "_wrong": {"autologin": 5, "dlt": 0, "tunnel.mtu": 7}}, 0,
         {"cmd": 9, "autologin": 1, "dlt": 0, "tunnel": {"mtu": 1}}, None, None),
        # Command 25 waits for its reply as long as the caller's time-out says:
        # a reply 2.5 s late is taken within 4 s and missed within 0 s (a wait
        # of 0 takes only a reply that is already there, so this one is late).
        (6, {"cmd": 25, "timeout": 4000, "_delay": 2500}, 23, None, None, None),
        (6, {"cmd": 25, "timeout": 0, "_delay": 2500}, 1000, None, None, lambda q: q == {"cmd": 25}),
    ]
    for state, req, want, reply, unsent, seen in rows:
        if state is not None:
            peer.ctl(op="set", state=state)
            check(probe.call('raw {"cmd":2}')["result"] == 0, "information before %s" % req)
            time.sleep(1.0)  # let a reply from a scripted log-on finish
        t0 = time.time()
        wrong = req.pop("_wrong", None)
        if wrong:
            peer.ctl(op="wrong", cmd=req["cmd"], members=wrong)
        delay = req.pop("_delay", None)
        if delay:
            peer.ctl(op="delay", cmd=req["cmd"], ms=delay)
        r = probe.call("raw " + json.dumps(req))
        check(r["result"] == want, "%s -> %s, want %s" % (req, r["result"], want))
        if reply is not None:
            got = {k: r["reply"].get(k) for k in reply} if isinstance(r["reply"], dict) else r["reply"]
            check(got == reply, "%s reply %s" % (req, r["reply"]))
        time.sleep(0.2)
        if unsent is not None:
            check(unsent not in peer.cmds(t0), "%s was sent" % req)
        if seen:
            check(any(seen(q) for q in peer.requests(t0)), "%s: peer saw %s" % (req, peer.requests(t0)))
    t0 = time.time()
    check(probe.call("init " + INIT)["result"] == 0, "second init")
    time.sleep(0.2)
    check(13 not in peer.cmds(t0), "second init sent command 13")


@case("codes", "over-long request text answers 1001 unsent")
def _(work, objs):
    peer, probe = start(objs, {"state": 4}, probe_args=("--no-worker",), work=work)
    check(probe.call("init " + INIT)["result"] == 0, "init")
    t0 = time.time()
    r = probe.call("raw " + json.dumps({"cmd": 4, "account": "a" * 600, "password": "p" * 600}))
    check(r["result"] == 1001, "long command 4 -> %s" % r)
    time.sleep(0.3)
    check(not peer.cmds(t0), "sent %s" % peer.cmds(t0))
    check(probe.call('raw {"cmd":2}')["result"] == 0, "connection lost")


@case("codes", "sync mode: timeout 0 refused; log-on ends 0 on to 3, 1 with reason 5 on to 4")
def _(work, objs):
    peer, probe = start(objs, {"state": 4, "wrong_dr": 5}, probe_args=("--no-worker",), work=work)
    check(probe.call("init " + INIT_SYNC)["result"] == 0, "init")
    probe.call('raw {"cmd":2}')
    rows = [
        ({"cmd": 4, "account": "alice@test", "password": "secret", "timeout": 0}, 1001, None, 4),
        ({"cmd": 4, "account": "alice@test", "password": "wrong", "timeout": 5000}, 1, {"reason": 5}, 4),
        ({"cmd": 4, "account": "alice@test", "password": "secret", "timeout": 5000}, 0, None, 3),
    ]
    for req, want, reply, end_state in rows:
        r = probe.call("raw " + json.dumps(req), timeout=20)
        check(r["result"] == want, "%s -> %s" % (req, r))
        if reply:
            check(r["reply"] == reply, "%s reply %s" % (req, r["reply"]))
        time.sleep(0.5)
        if end_state == 4:
            peer.ctl(op="set", state=4)


# ---------------------------------------------------------------- data

def speed(n, m=None):
    m = n if m is None else m
    return {"rx": list(range(n)), "tx": list(range(m)), "delay": list(range(n))}


@case("data", "traffic texts, counters, history sampling and loading, device fields, selection, status 7, update")
def _(work, objs):
    peer, probe = start(objs, {"state": 3, "speed": speed(150)}, probe_args=("--no-worker",), work=work)
    check(probe.call("connect")["ok"], "connect")
    d = probe.dc()
    check(d["historySamples"] == 99 and d["history"]["rx"][0] == 51 and d["history"]["rx"][-1] == 149,
          "load of 150: %d samples from %s" % (d["historySamples"], d["history"]["rx"][:1]))
    check(d["devices"][0]["ad_domain"] == "corp.test", "ad_domain %s" % d["devices"][0])
    rows = [
        # scenario change, processor calls, predicate over the data-centre line, what
        ({"speed": speed(5, 4)}, ["getSpeedHistory"], lambda d: d["historySamples"] == 0, "unequal arrays"),
        ({"speed": speed(0)}, ["getSpeedHistory", "getStatus", "getStatus"], lambda d: d["historySamples"] == 0,
         "two polls"),
        ({}, ["getStatus"], lambda d: d["historySamples"] == 1, "third poll"),
        ({}, ["getStatus"], lambda d: d["rx"] == "1.5 KB/s (1 MB)" and d["tx"] == "1 KB/s (2 KB)", "texts"),
        ({"network_status": {"rx_bytes": "18446744073709551615", "tx_bytes": "", "rx_speed": 0, "tx_speed": 0,
                             "latency": 7}}, ["getStatus"],
         lambda d: d["rx"] == "0 B/s (16384 PB)" and d["tx"] == "0 B/s (0 B)" and d["latency"] == 7, "u64 counter"),
        ({"snid": "a,b", "smartnodes": [{"id": "b", "name": "B", "feature": 2}, {"id": "a", "name": "A", "feature": 0}]},
         ["getInformation", "getDevices"], lambda d: d["selected"] == "b", "snid a,b"),
        ({"snid": "ab"}, ["getInformation", "getDevices"], lambda d: d["selected"] == "", "snid ab"),
        ({"devices": [{"id": "d9", "name": "old", "adDomain": "legacy.test"}]}, ["getDevices"],
         lambda d: d["devices"][0]["ad_domain"] == "legacy.test", "adDomain fallback"),
        ({"state": 7}, ["getInformation"], lambda d: d["status"] == 4 and d["reason"] == 4, "status 7"),
        ({"update_info": {"version": "4.0", "weburl": "u", "ignore_ver": ""}}, ["getInformation"],
         lambda d: d["updatePending"] and d["updateVersion"] == "4.0", "first update_info"),
        ({"update_info": {"version": "5.0", "weburl": "u2", "ignore_ver": ""}}, ["getInformation"],
         lambda d: d["updateVersion"] == "4.0", "second update_info"),
    ]
    for change, calls, pred, what in rows:
        if change:
            peer.ctl(op="set", **change)
        for c in calls:
            probe.call(c)
        d = probe.dc()
        check(pred(d), "%s: %s" % (what, {k: d[k] for k in ("historySamples", "rx", "tx", "selected", "status",
                                                              "reason", "updateVersion", "latency")}))


def large_network(total):
    # `total` records: one gateway, one supernode, the rest devices, each
    # field of each record its own, so a record copied in part or from
    # another shows.
    devices = [{"device_type": 1, "id": "d%05d" % i, "name": "host-%d" % i, "vip": "10.%d.%d.%d" % (
        8 + i // 65025, i // 255 % 255, i % 255 + 1), "owner": "o%d" % i, "domain": "h%d.test" % i,
        "ad_domain": "ad%d.test" % i, "ver": "v%d" % i, "feature": i % 3, "device_class": 1}
        for i in range(total - 2)]
    return {"state": 3, "page": 2000, "devices": devices,
            "smartnodes": [{"device_type": 50, "id": "s1", "name": "node", "vip": "10.7.0.9", "owner": "alice",
                            "domain": "s1.test", "ver": "1", "feature": 2, "device_class": 1}],
            "gateways": [{"device_type": 100, "id": "g1", "name": "gw", "vip": "10.7.0.1", "domain": "g1.test",
                          "feature": 2}]}


@case("data", "a network larger than a page: 2,001 and 4,500 records, each once and in full")
def _(work, objs):
    for total in (2001, 4500):
        sc = large_network(total)
        peer, probe = start(objs, sc, probe_args=("--no-worker",), work=tempfile.mkdtemp(dir=work))
        check(probe.call("connect")["ok"], "connect")
        check(probe.call("getDevices")["ok"], "getDevices")
        got = probe.dc()["devices"]
        ids = [d["id"] for d in got]
        dup = len(ids) - len(set(ids))
        want = {r["id"]: r for key in ("devices", "smartnodes", "gateways") for r in sc[key]}
        missing = len(set(want) - set(ids))
        check(len(got) == total and not dup and not missing,
              "%d records: %d rows, %d ids twice, %d missing" % (total, len(got), dup, missing))
        kinds = {1: 1, 50: 50, 100: 100}  # device_type -> the application's kind
        for d in got:
            w = want[d["id"]]
            full = d["kind"] == kinds[w["device_type"]] and all(d[k] == w[k] for k in ("name", "vip", "feature"))
            if w["device_type"] != 100:  # a gateway's record has no more the application reads
                full = full and all(d[k] == w.get(k, "") for k in ("owner", "domain", "ad_domain", "ver"))
            check(full, "%d records: %s read as %s" % (total, w, d))
        for o in reversed(objs):
            o.stop()
        del objs[:]


@case("data", "language from the environment")
def _(work, objs):
    rows = [
        ({"LANGUAGE": "zh_CN"}, 2), ({"LANGUAGE": "zh_TW"}, 3), ({"LANGUAGE": "zh_HK"}, 3),
        ({"LANGUAGE": "en_US"}, 1), ({"LANG": "zh_CN.UTF-8"}, 2), ({"LANGUAGE": "zh-Hant-TW"}, 3),
        # The desktop's list: the first language the application has wins.
        ({"LANGUAGE": "zh_SG"}, 2), ({"LANGUAGE": "zh"}, 2), ({"LANGUAGE": "fr_FR:zh_TW"}, 3),
        ({"LC_MESSAGES": "zh_HK.UTF-8", "LANG": "en_US.UTF-8"}, 3),
    ]
    for env, want in rows:
        probe = Probe("--no-worker", env=env, clear=("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"))
        try:
            got = probe.dc()["language"]
        finally:
            probe.stop()
        check(got == want, "%s -> %s, want %s" % (env, got, want))


def main():
    groups = sys.argv[3:]
    for group, name, fn in CASES:
        if not groups or group in groups:
            run_case(group, name, fn)
    print("%d failed" % len(FAILS))
    return 1 if FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
