#!/usr/bin/env python3
"""Rows of tests/e2e/localUsers.sh: what a local user without rights (the
caller runs these steps as uid 65534) can do to the daemon through its
control socket. Each step prints "ok ..." or "FAIL ..." lines and exits 1 on
a failure.

  localUsers.py SOCKET saved_password PID
  localUsers.py SOCKET pattern_file PID FILE
  localUsers.py SOCKET lan_flood PID BROADCAST FLOOD_LOG
  localUsers.py SOCKET pipelined_searches PID BROADCAST
  localUsers.py SOCKET idle_slots PID
  localUsers.py SOCKET log_on AS_HOST OTP
  localUsers.py SOCKET command_table CONFIG       (as root: makes its own users)
  localUsers.py SOCKET bypass CONFIG AS_LOG     (as root)
  localUsers.py SOCKET keepalive_slots PERIOD    (as root)
  localUsers.py SOCKET named_as CONFIG AS_LOG     (as root)
  localUsers.py flooder ADDRESS COUNT LOG   (the LAN side of lan_flood)
  localUsers.py listener ADDRESS PORT LOG  (the user's own "AS")
  localUsers.py pattern FILE MEGABYTES     (an enciphered pattern file)
"""
import json
import os
import select
import signal
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
from tubeClient import Client  # noqa: E402

FAILED = []

# Who the rows act as: a user outside the operator group, more users outside
# it, and a member (its uid differs, so that the share of two connections a
# user is one the member does not have to split). OPERATORS is the group's id
# (the scenario names it).
NOBODY = 65534
MEMBER = 65533
OPERATORS = int(os.environ.get("OPERATORS", "0"))


def refused(r, cmd):
    """The answer to a user outside the operator group: not allowed, and the
    group the daemon uses named."""
    return r == {"cmd": cmd, "group": "ostrel", "result": 32}


def check(what, ok, detail=""):
    print(("ok " if ok else "FAIL ") + what + ("" if ok else ": " + str(detail)), flush=True)
    if not ok:
        FAILED.append(what)


def rss_kb(pid, key="VmRSS"):
    with open("/proc/%s/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class PeakRss:
    """The daemon's largest resident size while a step runs, sampled every
    20 ms from its own /proc entry."""

    def __init__(self, pid):
        self.pid = pid
        self.base = rss_kb(pid)
        self.peak = self.base
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            try:
                self.peak = max(self.peak, rss_kb(self.pid))
            except OSError:
                return
            time.sleep(0.02)

    def up_mb(self):
        self.stop = True
        self.thread.join()
        self.peak = max(self.peak, rss_kb(self.pid))
        return (self.peak - self.base) / 1024.0


def client_as(path, uid, groups=(), timeout=5):
    """A control-socket client of that user: the daemon reads who connected
    from the kernel, so a child takes the identity, connects and hands the
    socket back (the caller runs as root)."""
    parent, child = socket.socketpair()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.setgroups(list(groups))
            os.setgid(uid)
            os.setuid(uid)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            socket.send_fds(child, [b"x"], [s.fileno()])
            code = 0
        finally:
            os._exit(code)
    child.close()
    _, fds, _, _ = socket.recv_fds(parent, 1, 1)
    os.waitpid(pid, 0)
    parent.close()
    if not fds:
        raise OSError("no connection as uid %d" % uid)
    c = Client.__new__(Client)
    c.sock = socket.socket(fileno=fds[0])
    c.sock.settimeout(timeout)
    c.buf = b""
    c.events = []
    return c


def member(path, timeout=5):
    return client_as(path, MEMBER, [OPERATORS], timeout)


def init(path, c=None):
    c = c or Client(path, timeout=5)
    r = c.request({"cmd": 13, "partner_id": "p1", "app_id": "a1", "device_class": 3}, 5)
    if not r or r.get("result") != 0:
        raise SystemExit("FAIL init: %r" % (r,))
    # The control worker settles in "disconnected" (or "wait register") once
    # it has an AS host and its UPnP search ended.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        s = c.request({"cmd": 1}, 5)
        if s and s.get("status") in (4, 6):
            return c
        time.sleep(0.1)
    raise SystemExit("FAIL the daemon did not settle: %r" % (s,))


def status_within(c, wanted, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        s = c.request({"cmd": 1}, 5)
        if s and s.get("status") in wanted:
            return s.get("status")
        time.sleep(0.05)
    return None


def read_within(path, text, seconds):
    """The file's content once it holds `text`, or as it is after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        with open(path) as f:
            got = f.read()
        if text in got or time.monotonic() >= deadline:
            return got
        time.sleep(0.05)


def saved_password(path, pid, log):
    c = init(path)
    r = c.request({"cmd": 4, "as_host": "127.0.0.1"}, 5)
    check("a log-on to another AS without a password is refused", r == {"cmd": 4, "result": 24}, r)
    started = status_within(c, (2, 5, 9), 2)
    check("no log-on started for it", started is None, started)
    # A log-on that started reaches the listener soon: wait for it then.
    got = read_within(log, "bytes", 10 if started else 0)
    check("the user's listener got nothing", got == "", got)
    # The positive control: the same listener gets the log-on that brings
    # its own password.
    r = c.request({"cmd": 4, "as_host": "127.0.0.1", "account": "mallory@test", "password": "own-pw"}, 5)
    check("a log-on to another AS with its own password is accepted", r == {"cmd": 4, "result": 23}, r)
    got = read_within(log, "bytes", 10)
    check("the user's listener got that log-on's first message", "bytes" in got, got)
    c.request({"cmd": 8}, 5)


def pattern(path, megabytes):
    """Records of 16-character texts, enciphered as the pattern file is: each
    length byte and each text under a fresh RC4 state of the file key."""
    key = bytes.fromhex("9c41e7028db35f6a17c02e94b85d3af1")
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % 16]) & 255
        s[i], s[j] = s[j], s[i]
    stream = []
    i = j = 0
    for _ in range(256):
        i = (i + 1) & 255
        j = (j + s[i]) & 255
        s[i], s[j] = s[j], s[i]
        stream.append(s[(s[i] + s[j]) & 255])
    chunk = bytearray()
    for n in range(4096):
        text = ("h%07d.lab%04d" % (n, n % 997))[:16].encode()
        chunk.append(len(text) ^ stream[0])
        chunk += bytes(b ^ k for b, k in zip(text, stream))
    with open(path, "wb") as f:
        total = 0
        while total < megabytes << 20:
            f.write(chunk)
            total += len(chunk)


def pattern_file(path, pid, file):
    a = Client(path, timeout=5)
    b = Client(path, timeout=5)
    peak = PeakRss(pid)
    t0 = time.monotonic()
    a.send({"cmd": 26, "options": {"enable": True, "file": file, "negation": False}})
    # Another client meanwhile is answered. (That the file is read only up
    # to its limit, what keeps the reply quick, is counted by the scenario
    # in the bytes the daemon read; the times are figures.)
    t1 = time.monotonic()
    r = b.request({"cmd": 1}, 10)
    b_ms = (time.monotonic() - t1) * 1000
    r26 = a.reply(30)
    a_ms = (time.monotonic() - t0) * 1000
    up = peak.up_mb()
    check("the pattern file's command answered", r26 is not None and r26.get("cmd") == 26 and r26.get("result") == 0,
          r26)
    check("another client's status answered meanwhile", r is not None and r.get("cmd") == 1, r)
    check("resident size up less than 10 MB (%.1f MB)" % up, up < 10, up)
    print("figure pattern_file reply_ms=%d other_ms=%d rss_up_mb=%.1f" % (a_ms, b_ms, up))


def flooder(address, count, log):
    """Waits for a search on UDP 8200 and answers it `count` times, as fast
    as it can; notes "search" and then "sent N" in `log`."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
    from lanDevice import pack
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    u.bind(("", 8200))
    print("READY", flush=True)
    while True:
        data, peer = u.recvfrom(2048)
        if len(data) >= 2 and data[1] == 1:
            break
    with open(log, "a") as f:
        f.write("search %.3f\n" % time.monotonic())
    answers = []
    for n in range(64):
        d = {"status": 5, "name": "flood-%d" % n, "ver": "1.0.0", "vip": "10.77.0.%d" % n,
             "disco_token": "tarv%032X" % n, "deviceId": "dev-%d" % n, "pad": "x" * 120}
        answers.append(pack(2, json.dumps(d).encode()))
    sent = 0
    while sent < count:
        try:
            u.sendto(answers[sent & 63], peer)
            sent += 1
        except (BlockingIOError, OSError):
            time.sleep(0.0005)
    with open(log, "a") as f:
        f.write("sent %d\n" % sent)


def lan_flood(path, pid, broadcast, flood_log):
    c = Client(path, timeout=10)
    peak = PeakRss(pid)
    t0 = time.monotonic()
    try:
        r = c.request({"cmd": 16, "broadcast_ip": broadcast}, 30)
    except EOFError:
        r = None
    done = time.monotonic()
    ms = (done - t0) * 1000
    up = peak.up_mb()
    with open(flood_log) as f:
        journal = f.read()
    check("the flood answered the search", "search" in journal, journal)
    devices = (r or {}).get("devices", [])
    # The search collects for 2 to 4 seconds from its broadcast (the time the
    # LAN side saw it, on the same clock); half a second more for the reply.
    seen = [float(line.split()[1]) for line in journal.splitlines() if line.startswith("search ")]
    window = (done - seen[0]) if seen else 0
    check("the search's reply within its window (%.2f s after the search)" % window,
          r is not None and r.get("result") == 0 and 2.0 <= window <= 4.5,
          r if r is None else {k: v for k, v in r.items() if k != "devices"})
    check("answers kept bounded (%d)" % len(devices), 0 < len(devices) <= 256, len(devices))
    check("resident size up less than 10 MB (%.1f MB)" % up, up < 10, up)
    print("figure lan_flood reply_ms=%d after_search_s=%.2f kept=%d rss_up_mb=%.1f" % (ms, window, len(devices), up))


def pipelined_searches(path, pid, broadcast):
    a = Client(path, timeout=5)
    b = Client(path, timeout=5)
    frame = json.dumps({"cmd": 16, "broadcast_ip": broadcast}).encode()
    a.send_raw((struct.pack("<I", len(frame)) + frame) * 10)
    # Each search collects for at least 2 s before its reply: five statuses
    # of another client answered while the searching client has no reply
    # yet were served beside the searches, not after them.
    worst = 0
    for i in range(5):
        t = time.monotonic()
        r = b.request({"cmd": 1}, 10)
        ms = (time.monotonic() - t) * 1000
        worst = max(worst, ms)
        if r is None or r.get("cmd") != 1:
            check("another client's status answered", False, r)
            return
    waiting = not a.buf and not select.select([a.sock], [], [], 0)[0]
    check("ten pipelined searches: another client's five statuses answered before the first search's reply",
          waiting, "the search replied first")
    first = a.reply(10)
    check("the searching client's first reply is its first search's", first is not None and first.get("cmd") == 16,
          first)
    print("figure pipelined_searches other_worst_ms=%d" % worst)


def idle_slots(path, pid):
    # Five users outside the group, two connections each at most.
    five = [client_as(path, uid) for uid in (NOBODY, NOBODY, NOBODY - 2, NOBODY - 2, NOBODY - 3)]
    for c in five:
        if c.request({"cmd": 1}, 5) is None:
            check("five clients answered", False, "one was not")
            return
    idle_since = time.monotonic()
    # The application asks every second; each try that is closed is tried
    # again a second later, as the application does.
    served_at = None
    while time.monotonic() - idle_since < 45:
        t = time.monotonic()
        try:
            app = client_as(path, NOBODY - 4, timeout=2)
            r = app.request({"cmd": 1}, 2)
        except (OSError, EOFError):
            r = None
        if r is not None and r.get("cmd") == 1:
            served_at = time.monotonic()
            break
        time.sleep(max(0.0, 1 - (time.monotonic() - t)))
    if served_at is None:
        check("the application's client served with five idle connections held", False, "never served")
        return
    waited = served_at - idle_since
    # Served once the idle ones passed the idle time (30 s), within 2 s of it.
    check("the application's client served %.1f s after the five went idle" % waited, 29.5 <= waited < 32.0,
          waited)
    closed = sum(1 for c in five if c.wait_eof(0.5))
    check("one idle connection closed for it (%d)" % closed, closed == 1, closed)
    print("figure idle_slots served_after_s=%.1f" % waited)


def log_on(path, host, otp):
    c = init(path)
    r = c.request({"cmd": 4, "as_host": host, "account": "alice@test", "password": "pw", "auxAuthMode": 1,
                   "auxAuthValue": otp}, 5)
    check("the log-on with a one-time code accepted", r == {"cmd": 4, "result": 23}, r)


def profile(config):
    """The daemon's profile as it stands in the file (enciphered)."""
    key = bytes.fromhex("4f7a19c2e85b30d6a1f4c87e2d695b03")
    from cryptography.hazmat.primitives.ciphers import Cipher
    try:
        from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4
    except ImportError:
        from cryptography.hazmat.primitives.ciphers.algorithms import ARC4
    with open(config, "rb") as f:
        data = f.read()
    text = Cipher(ARC4(key), mode=None).decryptor().update(data)
    return json.loads(text.split(b"\0")[0].decode())


def seen(member_client):
    """What an operator sees of the daemon: state, options, accounts, host."""
    r = member_client.request({"cmd": 2}, 5) or {}
    info = r.get("information", {})
    return {"status": info.get("status"), "account": info.get("account"), "as_host": info.get("as_host"),
            "option": r.get("option"), "users": r.get("users"), "mtu": r.get("tunnel", {}).get("mtu")}


# Each command as a user outside the group would use it to take something or
# change something: the answer it must get (None: no reply at all).
COMMAND_ROWS = [
    ({"cmd": 1}, "status"),
    ({"cmd": 2}, 32),
    ({"cmd": 3}, 32),
    ({"cmd": 4, "account": "alice@test", "as_host": "127.0.0.1"}, 32),
    ({"cmd": 5}, 32),
    ({"cmd": 6}, 32),
    ({"cmd": 7, "id": "net-evil"}, 32),
    ({"cmd": 8}, 32),
    ({"cmd": 9, "autologin": True, "tunnel": {"mtu": 1280}, "dlt": False, "algo_level": 1}, 32),
    ({"cmd": 10}, 24),
    ({"cmd": 11}, 32),
    ({"cmd": 12, "id": "sn-evil"}, 32),
    ({"cmd": 13, "partner_id": "evil", "app_id": "evil", "device_class": 9, "device_sn": "evil"}, 32),
    ({"cmd": 14}, 32),
    ({"cmd": 15, "del_all": True}, 32),
    ({"cmd": 16, "broadcast_ip": "10.9.0.255"}, 32),
    ({"cmd": 17, "ip": "10.9.0.1"}, 32),
    ({"cmd": 18, "start": True, "ip": "10.9.0.1", "log_file": "/tmp/stolen.log"}, 32),
    ({"cmd": 19, "ip": "10.9.0.1"}, 32),
    ({"cmd": 20, "ip": "10.9.0.1", "rt_type": 1}, 32),
    ({"cmd": 21, "ip": "10.9.0.1"}, 32),
    ({"cmd": 22, "account": "alice@test"}, 32),
    ({"cmd": 23}, 32),
    ({"cmd": 24}, 32),
    ({"cmd": 25}, 32),
    ({"cmd": 26, "options": {"enable": True, "file": "/etc/shadow", "negation": True}, "items": ["*"]}, 32),
]
SECRETS = ("alice", "saved-secret", "TICKET", "ADMTOK", "10.9.0.2", "disco_token", "users", "ticket")


def command_table(path, config):
    op = init(path, member(path))
    before, file_before = seen(op), open(config, "rb").read()
    c = client_as(path, NOBODY)
    for request, want in COMMAND_ROWS:
        r = c.request(request, 0.5 if want is None else 5)
        text = json.dumps(r) if r is not None else ""
        leaked = [s for s in SECRETS if s in text]
        if want is None:
            ok = r is None
        elif want == "status":
            ok = r is not None and r.get("result") == 0 and r.get("status") == before["status"]
        else:
            ok = refused(r, request["cmd"]) if want == 32 else \
                r is not None and r.get("result") == want and r.get("cmd") == request["cmd"]
        check("command %d as uid %d: %s, no secret" % (request["cmd"], NOBODY, "no reply" if want is None else
                                                           r if r is None else r.get("result")),
              ok and not leaked, (r, leaked))
    after = seen(op)
    check("state, options, accounts and host unchanged", after == before, (before, after))
    check("the profile file unchanged", open(config, "rb").read() == file_before)
    check("no log file made at the user's path", not os.path.exists("/tmp/stolen.log"))
    # Positive control: the member reads the saved account the outsider
    # could not.
    check("a member of the group reads the saved accounts", "alice@test" in json.dumps(before["users"]),
          before)


def control_server(config):
    server = profile(config).get("control_server") or {}
    return server.get("ip"), server.get("ipv6") or "", server.get("port")


def bypass(path, config, as_log):
    """The three requests: a log-on of the user's own account at its own AS,
    then the saved account's saved password to that AS."""
    server_before = control_server(config)
    steps = [
        {"cmd": 4, "account": "mallory@test", "password": "own-pw", "as_host": "127.0.0.1"},
        {"cmd": 1},
        {"cmd": 4, "account": "alice@test", "as_host": "127.0.0.1"},
    ]
    c = client_as(path, NOBODY)
    answers = [c.request(s, 5) for s in steps]
    check("as uid %d: the log-on refused (32)" % NOBODY, refused(answers[0], 4), answers[0])
    check("no log-on started", answers[1] and answers[1].get("status") not in (2, 5, 9), answers[1])
    check("the saved account's log-on refused (32)", refused(answers[2], 4), answers[2])
    got = read_within(as_log, "accept", 1)
    check("the user's AS got nothing", got == "", got)
    # As a member: the user's own log-on at its own AS is run, and never
    # becomes the control server; the saved password still goes nowhere else.
    op = init(path, member(path))
    r = op.request(steps[0], 5)
    check("as a member: its own log-on at its own AS accepted", r == {"cmd": 4, "result": 23}, r)
    # Its own AS alone: the stored AS is the machine's, not tried for it.
    log = read_within(as_log, '"cmd": 3', 60)
    check("that log-on authenticated at the user's AS", '"cmd": 3' in log, log[-400:])
    status_within(op, (4, 9), 20)
    op.request({"cmd": 8}, 5)
    status_within(op, (4,), 20)
    check("ostrel.cfg's control server unchanged", control_server(config) == server_before,
          (server_before, control_server(config)))
    r = op.request(steps[2], 5)
    check("the saved account's saved password to that AS refused (24)", r == {"cmd": 4, "result": 24}, r)
    log = read_within(as_log, '"account": "alice@test"', 2)
    check("no I1 of the saved account reached the user's AS", '"account": "alice@test"' not in log)
    check("the stored (unreachable) AS still named", control_server(config) == server_before)


def stored_servers(config, asgeo):
    """The machine's stored AS: the profile's control server and the AS list
    file's bytes."""
    try:
        with open(asgeo, "rb") as f:
            listed = f.read().hex()
    except FileNotFoundError:
        listed = None
    return {"control_server": list(control_server(config)), "asgeo": listed}


def snapshot(path, config, asgeo, out):
    with open(out, "w") as f:
        json.dump(stored_servers(config, asgeo), f)
    print("ok stored servers noted: %s" % json.dumps(stored_servers(config, asgeo))[:200])


def member_logons(path, config, member_log, count, list_offered):
    """The member logs on `count` times with its own account at its own AS
    (the stored AS does not answer); its AS hands out a server list naming
    itself when `list_offered` is "list"."""
    op = init(path, member(path))
    for n in range(1, int(count) + 1):
        r = op.request({"cmd": 4, "account": "mallory@test", "password": "own-pw", "as_host": "127.0.0.1"}, 5)
        check("log-on %d of the member at its own AS accepted" % n, r == {"cmd": 4, "result": 23}, r)
        deadline = time.monotonic() + 60
        log = ""
        while time.monotonic() < deadline:
            log = read_within(member_log, "never", 0)
            if log.count('"cmd": 3') >= n:
                break
            time.sleep(0.1)
        check("log-on %d authenticated at the member's AS" % n, log.count('"cmd": 3') >= n, log[-400:])
        status_within(op, (3, 4, 9), 20)
        op.request({"cmd": 8}, 5)
        status_within(op, (4,), 20)
        if list_offered == "list":
            # Asked for or not, the list must change nothing (checked later).
            print("ok the member's AS offered its list; asked for it %d time(s)"
                  % read_within(member_log, "never", 0).count('"cmd": 12'))


def count_in(file, text):
    try:
        with open(file) as f:
            return f.read().count(text)
    except FileNotFoundError:
        return 0


def alice_logons(path, config, asgeo, member_log, as_log, before_file, daemon_log):
    """Then alice: her one click and her typed password reach nothing of the
    member's; the stored servers are as they were; her own log-on at a named
    AS works, and with one click again."""
    with open(before_file) as f:
        before = json.load(f)
    op = init(path, member(path))
    for what, request in (("one click", {"cmd": 4, "account": "alice@test"}),
                          ("typed password", {"cmd": 4, "account": "alice@test", "password": "saved-secret"})):
        walks = count_in(daemon_log, "retry after")
        r = op.request(request, 5)
        check("alice's %s accepted" % what, r == {"cmd": 4, "result": 23}, r)
        # A whole walk of the places her password may go (the daemon retries
        # after it), or her I1 at the member's AS, whichever comes first.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if count_in(daemon_log, "retry after") > walks or '"alice@test"' in read_within(member_log, "x", 0):
                break
            time.sleep(0.1)
        check("alice's %s: a whole walk of her AS candidates done" % what,
              count_in(daemon_log, "retry after") > walks)
        got = read_within(member_log, "never", 0)
        check("alice's %s: nothing of hers reached the member's AS" % what, '"alice@test"' not in got,
              got[-400:])
        op.request({"cmd": 8}, 5)
        status_within(op, (4,), 20)
    after = stored_servers(config, asgeo)
    check("the control server and asgeo.dat unchanged", after == before, (before, after))
    # The positive control: alice's own AS by name takes her password, and
    # with one click again.
    seen = count_in(as_log, '"account": "alice@test"')
    for what, request in (("typed, at her named AS", {"cmd": 4, "account": "alice@test", "password": "pw",
                                                      "as_host": "as.corp.test"}),
                          ("one click", {"cmd": 4, "account": "alice@test"})):
        r = op.request(request, 5)
        check("alice's %s accepted" % what, r == {"cmd": 4, "result": 23}, r)
        deadline = time.monotonic() + 30
        while count_in(as_log, '"account": "alice@test"') <= seen and time.monotonic() < deadline:
            time.sleep(0.1)
        check("alice's %s authenticated at her AS" % what, count_in(as_log, '"account": "alice@test"') > seen)
        seen = count_in(as_log, '"account": "alice@test"')
        status_within(op, (3, 4, 9), 20)
        op.request({"cmd": 8}, 5)
        status_within(op, (4,), 20)
    got = read_within(member_log, "never", 0)
    check("nothing of alice's ever reached the member's AS", '"alice@test"' not in got, got[-400:])
    after = stored_servers(config, asgeo)
    check("the control server and asgeo.dat still unchanged", after == before, (before, after))


def flood_process(path, stop_file, count_file):
    """One process of the flood: connects and drops the connection, again
    and again, until the stop file exists; notes how many it made."""
    n = 0
    while not os.path.exists(stop_file):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            n += 1
        except OSError:
            pass
        s.close()
    with open(count_file, "w") as f:
        f.write(str(n))


def timed_connects(path, count, out):
    """The operator: `count` times a blocking connect and one status request
    on it; the milliseconds from the connect to the reply of each, or what
    went wrong (no room in 10 s, no reply in 5 s)."""
    frame = json.dumps({"cmd": 1}).encode()

    def alarm(signum, frame_):
        raise TimeoutError("no room in 10 s")
    signal.signal(signal.SIGALRM, alarm)
    times = []
    for _ in range(count):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        t = time.monotonic()
        step = "connect"
        try:
            # A blocking connect, as the application makes it: with the
            # daemon's queue full it waits for room (an alarm ends a wait
            # that never ends).
            signal.alarm(10)
            try:
                s.connect(path)
            finally:
                signal.alarm(0)
            s.settimeout(5)
            step = "reply"
            s.sendall(struct.pack("<I", len(frame)) + frame)
            head = b""
            while len(head) < 4:
                more = s.recv(4 - len(head))
                if not more:
                    raise OSError("closed")
                head += more
            (length,) = struct.unpack("<I", head)
            body = b""
            while len(body) < length:
                more = s.recv(length - len(body))
                if not more:
                    raise OSError("closed")
                body += more
            ok = json.loads(body).get("cmd") == 1
            times.append((time.monotonic() - t) * 1000 if ok else "wrong reply")
        except (OSError, ValueError) as e:
            times.append("%s: %s after %.0f ms" % (step, e, (time.monotonic() - t) * 1000))
        s.close()
        time.sleep(0.05)
    with open(out, "w") as f:
        json.dump(times, f)


def connect_flood(path, workdir):
    """16 processes of one user outside the group connect as fast as they
    can; meanwhile a member's blocking connects are served. The median and
    worst time from connect to reply are figures (printed, not asserted):
    what is asserted is counted (every connect of the member answered, the
    flood really ran)."""
    stop_file = os.path.join(workdir, "flood.stop")
    pids = []
    for k in range(16):
        pid = os.fork()
        if pid == 0:
            try:
                os.setgroups([])
                os.setgid(NOBODY)
                os.setuid(NOBODY)
                flood_process(path, stop_file, os.path.join(workdir, "flood.%d" % k))
            finally:
                os._exit(0)
        pids.append(pid)
    out = os.path.join(workdir, "member.times")
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([OPERATORS])
            os.setgid(MEMBER)
            os.setuid(MEMBER)
            time.sleep(0.5)  # the flood's processes are connecting by now
            timed_connects(path, 30, out)
        finally:
            os._exit(0)
    os.waitpid(pid, 0)
    open(stop_file, "w").close()
    for p in pids:
        os.waitpid(p, 0)
    made = sum(int(open(os.path.join(workdir, "flood.%d" % k)).read() or 0) for k in range(16))
    with open(out) as f:
        times = json.load(f)
    served = [t for t in times if isinstance(t, float)]
    check("the flood ran (%d connections of uid %d)" % (made, NOBODY), made >= 16 * 10, made)
    check("every connect of the member answered (%d of %d)" % (len(served), len(times)),
          len(served) == len(times), times)
    if served:
        served.sort()
        median = served[len(served) // 2]
        print("figure connect_flood member_median_ms=%.1f member_worst_ms=%.1f flood_connections=%d"
              % (median, served[-1], made))


def keepalive_slots(path, period):
    """Five clients outside the group that each ask every `period` seconds
    (below the daemon's 30-s idle time, so none ever counts as idle)."""
    period = float(period)
    mine = [client_as(path, NOBODY) for _ in range(5)]
    answered = []
    for c in mine:
        try:
            answered.append(c.request({"cmd": 1}, 2) is not None)
        except (OSError, EOFError):
            answered.append(False)
    check("one user outside the group holds two connections (%d of 5)" % sum(answered), sum(answered) == 2,
          answered)
    others = [client_as(path, uid) for uid in (NOBODY - 2, NOBODY - 2, NOBODY - 3)]
    keep = [c for c, a in zip(mine, answered) if a] + others
    stop = threading.Event()
    first = threading.Semaphore(0)

    def keepalive(c):
        while not stop.is_set():
            try:
                c.request({"cmd": 1}, 2)
            except (OSError, EOFError):
                return
            first.release()
            stop.wait(period)
    threads = [threading.Thread(target=keepalive, args=(c,), daemon=True) for c in keep]
    for t in threads:
        t.start()
    for _ in threads:  # each had its first keep-alive answered
        first.acquire(timeout=10)
    # None of the five is ever idle (each asks within the idle time): the
    # member is served at all only if one of them gives way. The time is a
    # figure.
    t0 = time.monotonic()
    app = init(path, member(path, 20))
    r = app.request({"cmd": 2}, 20)
    waited = time.monotonic() - t0
    check("five kept-alive connections of others: a member's application served (in %.2f s)" % waited,
          r is not None and r.get("result") == 0, r)
    closed = sum(1 for c in keep if c.wait_eof(0.3))
    check("one connection of a user outside the group gave way (%d)" % closed, closed == 1, closed)
    stop.set()
    print("figure keepalive_slots member_served_s=%.2f" % waited)


def named_as(path, config, as_log):
    """An account that logs on at its own AS by name, password given and
    saved: one click later it logs on there again with the saved password;
    another client's "x" leaves nothing that blocks that click."""
    op = init(path, member(path))
    r = op.request({"cmd": 4, "account": "carol@test", "password": "pw", "as_host": "as.corp.test"}, 5)
    check("a log-on at a named AS with a password accepted", r == {"cmd": 4, "result": 23}, r)
    log = read_within(as_log, '"cmd": 3', 20)
    check("it authenticated there", '"cmd": 3' in log, log[-400:])
    deadline = time.monotonic() + 10
    record = {}
    while time.monotonic() < deadline:
        record = next((u for u in (profile(config).get("users") or []) if u.get("account") == "carol@test"), {})
        if record.get("as_host"):
            break
        time.sleep(0.1)
    check("the account's record names the host its password proved", record.get("as_host") == "as.corp.test",
          record)
    status_within(op, (4, 9), 20)
    op.request({"cmd": 8}, 5)
    status_within(op, (4,), 20)
    r = op.request({"cmd": 4, "as_host": "x", "password": "junk", "account": "carol@test"}, 5)
    check("\"x\" with a password: accepted, as any log-on", r == {"cmd": 4, "result": 23}, r)
    op.request({"cmd": 8}, 5)  # "x" resolves nowhere: the log-on would try for ever
    status_within(op, (4,), 20)
    with open(as_log) as f:
        count = f.read().count('"account": "carol@test"')
    for request in ({"cmd": 4, "account": "carol@test"}, {"cmd": 4, "account": "carol@test",
                                                          "as_host": "as.corp.test"}):
        r = op.request(request, 5)
        check("one click (%s): accepted" % json.dumps(request), r == {"cmd": 4, "result": 23}, r)
        got = read_within(as_log, "never", 0)
        deadline = time.monotonic() + 20
        while got.count('"account": "carol@test"') <= count and time.monotonic() < deadline:
            time.sleep(0.1)
            got = read_within(as_log, "never", 0)
        check("its saved password went to the AS it proved", got.count('"account": "carol@test"') > count)
        count = got.count('"account": "carol@test"')
        status_within(op, (4, 9), 20)
        op.request({"cmd": 8}, 5)
        status_within(op, (4,), 20)
    outsider = client_as(path, NOBODY)
    r = outsider.request({"cmd": 4, "as_host": "x", "password": "junk"}, 5)
    check("another user's \"x\" refused (32)", refused(r, 4), r)


def listener(address, port, log):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, int(port)))
    s.listen(8)
    open(log, "w").close()
    print("READY", flush=True)
    while True:
        conn, _ = s.accept()
        conn.settimeout(5)
        try:
            data = conn.recv(4096)
        except OSError:
            data = b""
        with open(log, "a") as f:
            f.write("connection, %d bytes\n" % len(data))
        conn.close()


def main(argv):
    if argv[1] == "flooder":
        flooder(argv[2], int(argv[3]), argv[4])
        return 0
    if argv[1] == "listener":
        listener(argv[2], argv[3], argv[4])
        return 0
    if argv[1] == "pattern":
        pattern(argv[2], int(argv[3]))
        return 0
    path, step = argv[1], argv[2]
    steps = {f.__name__: f for f in (saved_password, pattern_file, lan_flood, pipelined_searches, idle_slots, log_on,
                                      command_table, bypass, keepalive_slots, named_as, snapshot, member_logons,
                                      alice_logons, connect_flood)}
    if step not in steps:
        raise SystemExit("unknown step " + step)
    steps[step](path, *argv[3:])
    return 1 if FAILED else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
