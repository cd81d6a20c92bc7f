#!/usr/bin/env python3
"""Checks of the session, account, option and pattern commands on a running
daemon, run by uiCommands.sh inside the daemon's mount namespace:
python3 uiCommands.py SOCKET STEP [ARGS]. Prints what failed and exits 1;
exit 0 when every check of the step held."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
from tubeClient import Client  # noqa: E402

FAILS = []


def check(what, cond, detail=""):
    if not cond:
        FAILS.append(f"{what} {detail}".strip())


def users(c):
    r = c.request({"cmd": 2}) or {}
    return [u.get("account") for u in r.get("users", [])]


def logon_fresh(path):
    """A fresh profile: the AS host is stored before the refusal; a serial
    mismatch is refused without the secrets; an account starts a log-on."""
    c = Client(path)
    r = c.request({"cmd": 1})
    check("fresh profile waits for registration", r and r.get("status") == 6, r)
    r = c.request({"cmd": 4, "as_host": "10.9.0.1"})
    check("cmd 4 as_host only", r == {"cmd": 4, "result": 24}, r)
    r = c.request({"cmd": 2}) or {}
    check("cmd 2 as_host", r.get("information", {}).get("as_host") == "10.9.0.1", r)
    r = c.request({"cmd": 13, "partner_id": "P1", "partnerid": "P2", "appid": "A1",
                   "deviceCode": 196673, "device_sn": "SN1"})
    check("cmd 13", r == {"cmd": 13, "result": 0}, r)
    r = c.request({"cmd": 4, "as_host": "10.9.0.1", "account": "a", "password": "pw",
                   "auxAuthMode": 1, "auxAuthValue": "otp123", "device_sn": "SN2"})
    check("cmd 4 serial mismatch", r is not None and r.get("result") == 29 and r.get("account") == "a"
          and "password" not in r and "auxAuthValue" not in r, r)
    r = c.request({"cmd": 4, "as_host": "10.9.0.1", "account": "alice@test", "password": "pw",
                   "device_sn": "SN1"})
    check("cmd 4 with an account", r == {"cmd": 4, "result": 23}, r)


def accounts(path):
    c = Client(path)
    check("two saved accounts", sorted(users(c)) == ["alice@test", "bob@test"], users(c))
    r = c.request({"cmd": 15, "del_all": False})
    check("del_all false", r == {"cmd": 15, "del_all": False, "result": 24}, r)
    r = c.request({"cmd": 15, "acc": "alice@test"})
    check("acc alice", r == {"cmd": 15, "acc": "alice@test", "result": 0}, r)
    check("alice gone", users(c) == ["bob@test"], users(c))
    r = c.request({"cmd": 15, "del_all": True})
    check("del_all true", r == {"cmd": 15, "del_all": True, "result": 0}, r)
    r = c.request({"cmd": 2}) or {}
    check("no users member", r.get("result") == 0 and "users" not in r, r)


def pac(path, file, *more):
    c = Client(path)
    r = c.request({"cmd": 26, "options": {"enable": True, "file": file, "negation": False}})
    check("cmd 26 file", r is not None and r.get("result") == 0, r)
    for f in more:
        r = c.request({"cmd": 26, "options": {"enable": True, "file": f}})
        check(f"cmd 26 {f}", r is not None and r.get("result") == 0, r)


def pac_off(path):
    r = Client(path).request({"cmd": 26, "options": {"enable": False}, "items": ["x.test"]})
    check("cmd 26 disabled", r == {"cmd": 26, "options": {"enable": False}, "items": ["x.test"], "result": 0}, r)


def wrong_types(path):
    c = Client(path)
    for req in ({"cmd": 4, "account": {}}, {"cmd": 15, "acc": 1}, {"cmd": 6, "id": 5},
                {"cmd": 26, "items": [1]}, {"cmd": 9, "tunnel": {"mtu": "x"}, "autologin": True}):
        r = c.request(req)
        if req["cmd"] == 9:
            check("cmd 9 per option", r == {"cmd": 9, "tunnel": {"mtu": 1}, "autologin": 0}, r)
        else:
            check(f"{req}", r == {"cmd": req["cmd"], "result": 1}, r)
    r = Client(path).request({"cmd": 1})
    check("cmd 1 after", r is not None and r.get("result") == 0, r)


def main(argv):
    step = argv[2]
    {"logon_fresh": logon_fresh, "accounts": accounts, "pac": pac, "pac_off": pac_off,
     "wrong_types": wrong_types}[step](argv[1], *argv[3:])
    for f in FAILS:
        print("FAIL:", f)
    return 1 if FAILS else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
