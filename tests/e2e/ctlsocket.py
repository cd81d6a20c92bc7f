#!/usr/bin/env python3
"""Checks of the running daemon's control socket, run by ctlsocket.sh inside
the daemon's mount namespace: python3 ctlsocket.py SOCKET STEP [ARGS].
Prints what failed and exits 1; exit 0 when every check of the step held."""
import os
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
from tubeClient import Client  # noqa: E402

FAILS = []


def check(what, cond, detail=""):
    if not cond:
        FAILS.append(f"{what} {detail}".strip())


def fresh(path):
    """Replies on a fresh profile (no account saved: waiting for registration)."""
    c = Client(path)
    t = time.monotonic()
    r = c.request({"cmd": 1}, 1.0)
    check("cmd 1 answered within 1 s", r is not None and time.monotonic() - t < 1.0)
    if r is None:
        return
    check("cmd 1 cmd/result/status", (r.get("cmd"), r.get("result"), r.get("status")) == (1, 0, 6), r)
    for m in ("pre_auth_step", "pre_disconnect_reason", "pre_auth_code"):
        check(f"cmd 1 has {m}", m in r, r)
    for m in ("data", "disconnect_reason"):
        check(f"cmd 1 lacks {m}", m not in r, r)
    r = c.request({"cmd": 2})
    check("cmd 2 answered", r is not None)
    if r is None:
        return
    check("cmd 2 version", r.get("information", {}).get("version") == "3.0.0.1839", r)
    check("cmd 2 option members", sorted(r.get("option", {})) ==
          sorted(["autologin", "dlt", "st", "algo_level", "vip_feature", "dlt_only"]), r)
    check("cmd 2 tunnel has mtu only", list(r.get("tunnel", {})) == ["mtu"], r)
    for m in ("users", "update_info", "server", "gateway", "api_gw_info"):
        check(f"cmd 2 lacks {m}", m not in r, r)
    r = c.request({"cmd": 10})
    check("cmd 10 outside state 3", r == {"cmd": 10, "result": 24}, r)
    r = c.request({"cmd": 11})
    check("cmd 11", r == {"cmd": 11, "result": 0}, r)


def answered(path):
    r = Client(path).request({"cmd": 1})
    check("cmd 1 answered", r is not None and r.get("result") == 0, r)


def bad_input(path):
    hdr = lambda n: struct.pack("<I", n)  # noqa: E731
    body = b'{"cmd":1,"pad":"'
    pad_1024 = body + b"x" * (1024 - len(body) - 2) + b'"}'
    no_reply = [b'{"cmd":0}', b'{"cmd":23}', b'{"cmd":27}', b"not json", b""]
    c = Client(path)
    # Requests are answered in order: when the next reply is command 1's, the
    # request before it got none.
    for text in no_reply:
        c.send_raw(hdr(len(text)) + text)
        r = c.request({"cmd": 1})
        check(f"no reply to {text!r}", r is not None and r.get("cmd") == 1 and "pad" not in r, r)
    c.send_raw(hdr(1024) + pad_1024)
    r = c.reply()
    check("1024-byte request answered", r is not None and r.get("cmd") == 1 and r.get("result") == 0, r)
    for text in (b'{"cmd":"1"}', b'{"cmd":[1]}'):
        c.send_raw(hdr(len(text)) + text)
        r = c.reply()
        check(f"type error {text!r}", r is not None and r.get("result") == 1 and len(r) == 2, r)
    check("nothing late", c.reply(2.0) is None)
    for what, data in (("length 1025", hdr(1025)), ("10 of 40 body bytes", hdr(40) + b'{"cmd":1,"a')):
        k = Client(path)
        k.send_raw(data)
        t = time.monotonic()
        check(f"{what}: EOF", k.wait_eof(1.0))
        check(f"{what}: EOF soon", time.monotonic() - t < 0.6)
        answered(path)


def slots(path):
    five = [Client(path) for _ in range(5)]
    for c in five:
        check("one of five answered", c.request({"cmd": 1}) is not None)
    sixth = Client(path)
    check("sixth reads EOF", sixth.wait_eof(1.5))
    five[2].close()
    time.sleep(0.2)
    answered(path)


def secrets(path):
    c = Client(path)
    c.send({"cmd": 4, "account": "a", "password": "secretpw", "auxAuthMode": 1, "auxAuthValue": "otp123"})
    c.send({"cmd": 22, "account": "a", "password": "secretpw"})
    for cmd in (4, 22):
        r = c.reply()
        check(f"cmd {cmd} answered", r is not None and r.get("cmd") == cmd, r)
    r = c.request({"cmd": 1})
    check("cmd 1 after the secrets", r is not None and r.get("cmd") == 1, r)


def hold(path, count, ready_file, eof_file):
    """Keeps `count` clients connected; writes `ready_file` once all were
    answered, then `eof_file` with the number that read EOF."""
    cs = [Client(path) for _ in range(int(count))]
    ok = all(c.request({"cmd": 1}) is not None for c in cs)
    with open(ready_file, "w") as f:
        f.write("ok\n" if ok else "not answered\n")
    n = sum(1 for c in cs if c.wait_eof(15.0))
    with open(eof_file, "w") as f:
        f.write(f"{n}\n")


STEPS = {"fresh": fresh, "answered": answered, "bad_input": bad_input, "slots": slots,
         "secrets": secrets, "hold": hold}

if __name__ == "__main__":
    path, step = sys.argv[1], sys.argv[2]
    try:
        STEPS[step](path, *sys.argv[3:])
    except Exception as e:  # a refused connection, a closed socket
        FAILS.append(f"{step}: {type(e).__name__}: {e}")
    for f in FAILS:
        print("FAIL:", f)
    sys.exit(1 if FAILS else 0)
