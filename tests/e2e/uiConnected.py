#!/usr/bin/env python3
"""The rows of uiConnected.sh, run inside the daemon's mount namespace:
uiConnected.py --work DIR (the scenario's work directory). One control
client keeps its connection (and the event records it is sent) through every
row; the rows run in order, each in the state the rows before it left: state
4, a log-on, connected under an account whose feature bits are 0, a relogin
under another account (bits 7), a switch, an MTU relogin, disconnects and
log-ons with the saved and a hashed password, a LAN device through the
tunnel, the AS stopped. Prints "ok ROW" or "FAIL ROW: why" a line; exits 0
once every row has run."""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
from tubeClient import Client  # noqa: E402

SOCKET = "/kqz/GC70UX55-55E1-0T7C-1ZHZ-7G144QRPOJ65.wgvl"
PROFILE = "/etc/Ostrel/ostrel.cfg"
OWN_VIP = "10.8.3.17"


class Rows:
    def __init__(self, work):
        self.work = work
        self.c = None
        self.failed = 0

    # ---- what the daemon, the AS and the device show ----

    def log(self):
        return "/var/log/Ostrel/ostrel-%s.log" % time.strftime("%Y-%-m")

    def log_has(self, text, within=5.0):
        deadline = time.monotonic() + within
        while True:
            try:
                with open(self.log(), errors="replace") as f:
                    if text in f.read():
                        return True
            except OSError:
                pass
            if time.monotonic() > deadline:
                return False
            time.sleep(0.1)

    def transcript(self, name):
        out = []
        try:
            with open(os.path.join(self.work, name)) as f:
                for line in f:
                    try:
                        out.append(json.loads(line))
                    except ValueError:
                        pass
        except OSError:
            pass
        return out

    def as_accepts(self):
        return sum(1 for e in self.transcript("as.jsonl") if e.get("event") == "accept")

    def as_logons(self):
        """The accounts of the AS's I1 requests whose proof held, in order."""
        return [e["checks"]["account"] for e in self.transcript("as.jsonl")
                if e.get("dir") == "in" and e.get("cmd") == 1 and e.get("checks", {}).get("hmac")]

    def journal(self):
        try:
            with open(os.path.join(self.work, "journal")) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def ask(self, req, timeout=5.0):
        return self.c.request(req, timeout)

    def state(self):
        r = self.ask({"cmd": 1}) or {}
        return r.get("status")

    def wait_state(self, want, within=30.0):
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            if self.state() == want:
                return True
            time.sleep(0.2)
        return False

    def drain(self, seconds=0.0):
        """Reads event records for that long (they land in self.c.events)."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            frame = self.c.read_frame(max(0.0, left))
            if frame is not None and frame.get("event"):
                self.c.events.append(frame)
            if left <= 0 and frame is None:
                return

    def status_events(self):
        return [e.get("message", {}) for e in self.c.events if e.get("event") == 1]

    def wait_status_event(self, pred, within=30.0):
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            if any(pred(m) for m in self.status_events()):
                return True
            self.drain(0.2)
        return any(pred(m) for m in self.status_events())

    def mtu(self):
        out = subprocess.run(["ip", "-j", "link", "show", "utun0"], capture_output=True, text=True).stdout
        try:
            return json.loads(out)[0].get("mtu")
        except (ValueError, IndexError):
            return None

    # ---- the rows ----

    def row(self, name, fn):
        try:
            why = fn()
        except Exception as e:  # a row that breaks must not stop the others
            why = "%s: %s" % (type(e).__name__, e)
        if why:
            self.failed += 1
            print("FAIL %s: %s" % (name, why), flush=True)
        else:
            print("ok %s" % name, flush=True)

    def expect(self, req, want, timeout=5.0):
        """'' when the reply holds every member of want (equal), else why."""
        r = self.ask(req, timeout)
        if r is None:
            return "no reply to %s" % json.dumps(req)
        bad = {k: r.get(k) for k, v in want.items() if r.get(k) != v}
        return "%s answered %s" % (json.dumps(req), json.dumps(r)) if bad else ""

    def table(self, prefix, cases):
        """Cases of (request, members the reply must hold)."""
        for req, want in cases:
            self.row("%s %s -> %s" % (prefix, json.dumps(req, separators=(",", ":")),
                                      json.dumps(want, separators=(",", ":"))),
                     lambda req=req, want=want: self.expect(req, want))

    def run(self):
        for _ in range(50):
            if os.path.exists(SOCKET):
                break
            time.sleep(0.1)
        self.c = Client(SOCKET, 5.0)
        self.row("state 4 after the start (no automatic log-on)", lambda: "" if self.wait_state(4, 10) else
                 "status %s" % self.state())
        self.state4()
        self.logon()
        self.connected_features_0()
        self.relogin_other_account()
        self.connected_features_7()
        self.mtu_relogin()
        self.disconnect_and_logons()
        self.lan_device_through_tunnel()
        self.as_stopped()
        return self.failed

    def state4(self):
        self.table("state 4:", [
            ({"cmd": 5}, {"result": 24}),
            ({"cmd": 6}, {"result": 24}),
            ({"cmd": 12, "id": "sn-1"}, {"result": 24}),
            ({"cmd": 3}, {"result": 0}),
            ({"cmd": 9, "algo_level": 4}, {"algo_level": 1}),
            ({"cmd": 9, "tunnel": {"mtu": 0}}, {"tunnel": {"mtu": 1}}),
            ({"cmd": 9, "tunnel": {"mtu": 575}}, {"tunnel": {"mtu": 1}}),
            ({"cmd": 9, "tunnel": {"mtu": 1501}}, {"tunnel": {"mtu": 1}}),
            ({"cmd": 9, "tunnel": {"mtu": 70000}}, {"tunnel": {"mtu": 1}}),
            ({"cmd": 9, "autologin": True}, {"autologin": 0}),
        ])
        self.row("state 4: {\"cmd\":8} is the fresh {\"cmd\":8,\"result\":0}",
                 lambda: "" if self.ask({"cmd": 8, "x": 1}) == {"cmd": 8, "result": 0} else "other reply")
        self.row("state 4: {\"cmd\":9,\"algo_level\":4} has no \"result\"",
                 lambda: "" if self.ask({"cmd": 9, "algo_level": 4}) == {"cmd": 9, "algo_level": 1} else "other reply")

        def mtime_rows():
            before = os.stat(PROFILE).st_mtime_ns
            time.sleep(1.1)
            r = self.ask({"cmd": 9, "autologin": True})
            if r != {"cmd": 9, "autologin": 0} or os.stat(PROFILE).st_mtime_ns != before:
                return "autologin already on rewrote the profile (%s)" % r
            r = self.ask({"cmd": 9, "autologin": True, "ignore_update": "9.9.9"})
            if r != {"cmd": 9, "autologin": 0, "ignore_update": 0} or os.stat(PROFILE).st_mtime_ns == before:
                return "ignore_update did not rewrite the profile (%s)" % r
            r = self.ask({"cmd": 9, "dlt": "yes", "autologin": False})
            if r != {"cmd": 9, "dlt": 1, "autologin": 0}:
                return "dlt of the wrong type: %s" % r
            r = self.ask({"cmd": 2}) or {}
            if r.get("option", {}).get("autologin") is not False:
                return "autologin still on: %s" % r
            return ""
        self.row("state 4: autologin already on leaves the profile alone, ignore_update rewrites it, "
                 "a wrong-typed dlt leaves autologin applied", mtime_rows)

        def routes4():
            r = self.ask({"cmd": 14}) or {}
            if r.get("result") != 0 or "protect" not in r:
                return "reply %s" % r
            if any(x.get("net", "").startswith("127.") for x in r["protect"].get("protect_routes", [])):
                return "a loopback DNS server protected: %s" % r
            return ""
        self.row("state 4: {\"cmd\":14} answers 0 with protect", routes4)

    def logon(self):
        self.c.events.clear()
        accepts = self.as_accepts()

        def logon():
            r = self.ask({"cmd": 4, "account": "alice@test", "password": "pw"})
            if r != {"cmd": 4, "result": 23}:
                return "reply %s" % r
            if not self.wait_status_event(lambda m: m.get("to") == 3, 40):
                return "no event to state 3: %s" % self.status_events()
            seq = [m.get("to") for m in self.status_events()]
            return "" if seq == [2, 5, 3] else "event 1 records to %s" % seq
        self.row("{\"cmd\":4} with an account answers 23; event 1 records 2, 5, 3", logon)
        self.row("the test AS saw alice@test log on", lambda: "" if self.as_logons()[-1:] == ["alice@test"]
                 and self.as_accepts() == accepts + 1 else "log-ons %s" % self.as_logons())

    def connected_features_0(self):
        accepts = self.as_accepts()

        def again():
            r = self.ask({"cmd": 4, "account": "alice@test", "password": "pw"})
            time.sleep(1)
            if r != {"cmd": 4, "result": 0}:
                return "reply %s" % r
            return "" if self.as_accepts() == accepts else "the AS saw a new connection"
        self.row("state 3: {\"cmd\":4} answers 0 and the AS sees no new connection", again)
        self.table("state 3, feature bits 0:", [
            ({"cmd": 3}, {"result": 24}),
            ({"cmd": 9, "dlt": False}, {"dlt": 31}),
            ({"cmd": 9, "st": False}, {"st": 31}),
            ({"cmd": 9, "algo_level": 4}, {"algo_level": 1}),
            ({"cmd": 7, "id": "net-x"}, {"result": 11}),
        ])
        self.row("switching to an unknown network is logged",
                 lambda: "" if self.log_has("switching network net-x , the network not exists.") else "no line")

        def networks():
            r = self.ask({"cmd": 5}) or {}
            ids = [n.get("id") for n in r.get("data", [])]
            if r.get("result") != 0 or r.get("netid") != "net-1" or ids != ["net-1", "net-2"]:
                return "reply %s" % r
            return ""
        self.row("state 3: {\"cmd\":5} lists the AS's networks and netid", networks)
        self.row("state 3: {\"cmd\":6} lists against the AS's list", self.device_lists)

        def routes():
            r = self.ask({"cmd": 14}) or {}
            nets = [(x.get("net"), x.get("mask")) for x in r.get("routes", [])]
            if r.get("result") != 0 or ("0.0.0.0", 0) in nets:
                return "reply %s" % r
            if not {("192.168.50.0", 24), ("192.168.51.0", 24), ("10.8.3.0", 24)} <= set(nets):
                return "routes %s" % nets
            if any(x.get("net", "").startswith("127.") for x in r["protect"].get("protect_routes", [])):
                return "a loopback DNS server protected: %s" % r
            return ""
        self.row("state 3: {\"cmd\":14} routes the subnets, no 0.0.0.0/0 without an exit", routes)

    def device_lists(self):
        r = self.ask({"cmd": 6}) or {}
        why = []
        ids = {k: [d.get("id") for d in r.get(k, [])] for k in ("devices", "smartnodes", "gateways")}
        if r.get("result") != 0 or ids != {"devices": ["dev-a", "dev-b"], "smartnodes": ["sn-1"],
                                           "gateways": ["gw-1"]}:
            return "lists %s (reply %s)" % (ids, r)
        device_keys = {"owner", "userid", "device_class", "pubip", "privip", "ver", "dlt_status",
                       "admin_userid", "admin_token", "dlt"}
        gateway_keys = {"dns", "subnet", "selectable"}
        common = {"device_type", "id", "domain", "vip", "name", "feature"}
        sn, gw = r["smartnodes"][0], r["gateways"][0]
        if not (device_keys | gateway_keys | common) - {"subnet"} <= set(sn) or "ad_domain" in sn:
            why.append("supernode members %s" % sorted(sn))
        if set(gw) != common | gateway_keys or len(gw["subnet"]) != 2:
            why.append("gateway members %s" % sorted(gw))
        if any(d.get("dlt") != {"class": 0} for d in r["devices"]):
            why.append("dlt of a device without a peer link: %s" % [d.get("dlt") for d in r["devices"]])
        if r["devices"][0].get("admin_token") != "tok-a-5f1e" or "ad_domain" not in r["devices"][0]:
            why.append("device record %s" % r["devices"][0])
        by_id = self.ask({"cmd": 6, "id": "dev-h"}) or {}
        if [d.get("id") for d in by_id.get("devices", [])] != ["dev-h"] or "id" in by_id:
            why.append("by id: %s" % by_id)
        by_ip = self.ask({"cmd": 6, "ip": "10.8.3.52"}) or {}
        if [d.get("id") for d in by_ip.get("devices", [])] != ["dev-h"] or "ip" in by_ip:
            why.append("by ip: %s" % by_ip)
        unknown = self.ask({"cmd": 6, "id": "nobody"})
        if unknown != {"cmd": 6, "result": 0}:
            why.append("unknown id: %s" % unknown)
        return "; ".join(why)

    def relogin(self, req, account):
        """A relogin row: 23, the log line, event 1 with "dr" 18, state 3
        again and a new log-on the AS saw under the account."""
        self.c.events.clear()
        logons = len(self.as_logons())
        r = self.ask(req)
        if req["cmd"] == 22 and r != {"cmd": 22, "result": 23}:
            return "reply %s" % r
        if req["cmd"] == 9 and r != {"cmd": 9, "tunnel": {"mtu": 0}}:
            return "reply %s" % r
        if not self.wait_status_event(lambda m: m.get("dr") == 18, 20):
            return "no event with dr 18: %s" % self.status_events()
        if not self.wait_status_event(lambda m: m.get("to") == 3, 40):
            return "not connected again: %s" % self.status_events()
        now = self.as_logons()
        if len(now) != logons + 1 or now[-1] != account:
            return "log-ons the AS saw: %s" % now
        return ""

    def relogin_other_account(self):
        self.row("state 3: {\"cmd\":22} with another account answers 23, dr 18, the AS sees bob@test",
                 lambda: self.relogin({"cmd": 22, "account": "bob@test", "password": "pw"}, "bob@test"))
        self.row("relogin logged \"disconnect reason user relogin\"",
                 lambda: "" if self.log_has("disconnect reason user relogin") else "no line")

    def connected_features_7(self):
        self.table("state 3, feature bits 7:", [
            ({"cmd": 9, "dlt": False}, {"dlt": 0}),
            ({"cmd": 9, "st": False}, {"st": 30}),
            ({"cmd": 12, "id": "sn-1"}, {"result": 0}),
        ])

        def no_all_route():
            # An exit is selected, but all traffic may go through the tunnel
            # only once the peer link to it has its addresses.
            r = self.ask({"cmd": 14}) or {}
            nets = [(x.get("net"), x.get("mask")) for x in r.get("routes", [])]
            return "" if r.get("result") == 0 and nets and ("0.0.0.0", 0) not in nets else "reply %s" % r
        self.row("state 3: {\"cmd\":14} after selecting sn-1 without a peer link: no 0.0.0.0/0", no_all_route)

        def switch():
            self.c.events.clear()
            r = self.ask({"cmd": 7, "id": "net-2"})
            if r is None or r.get("result") != 23:
                return "reply %s" % r
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                ev = [e.get("message") for e in self.c.events if e.get("event") == 3]
                if ev:
                    return "" if ev[0] == {"result": 0, "id": "net-2"} else "event 3 %s" % ev
                self.drain(0.2)
            return "no event 3"
        self.row("state 3: {\"cmd\":7} to a known network answers 23, event 3 follows", switch)
        self.row("connected after the switch", lambda: "" if self.wait_state(3, 20) else "status %s" % self.state())

    def mtu_relogin(self):
        before = self.mtu()
        self.row("utun0 mtu 1300 from the profile before", lambda: "" if before == 1300 else "mtu %s" % before)
        self.row("state 3: {\"tunnel\":{\"mtu\":1400}} answers 0 and relogs on (dr 18)",
                 lambda: self.relogin({"cmd": 9, "tunnel": {"mtu": 1400}}, "bob@test"))
        self.row("ip link show utun0: mtu 1400 afterwards", lambda: "" if self.mtu() == 1400 else "mtu %s" % self.mtu())

    def disconnect_and_logons(self):
        def disconnect():
            self.c.events.clear()
            r = self.ask({"cmd": 8})
            if r != {"cmd": 8, "result": 23}:
                return "reply %s" % r
            ok = self.wait_status_event(lambda m: m.get("to") == 4 and m.get("dr") == 1, 20)
            return "" if ok else "events %s" % self.status_events()
        self.row("state 3: {\"cmd\":8} answers 23, event 1 to 4 with dr 1", disconnect)
        self.table("state 4, dlt off:", [({"cmd": 9, "dlt": True}, {"dlt": 24})])

        def logon(req, account, name):
            def fn():
                self.c.events.clear()
                n = len(self.as_logons())
                r = self.ask(req)
                if r is None or r.get("result") != 23:
                    return "reply %s" % r
                if not self.wait_status_event(lambda m: m.get("to") == 3, 40):
                    return "not connected: %s" % self.status_events()
                now = self.as_logons()
                return "" if len(now) == n + 1 and now[-1] == account else "log-ons %s" % now
            self.row(name, fn)
        logon({"cmd": 4, "account": "bob@test", "password": ""}, "bob@test",
              "state 4: {\"cmd\":4} with an empty password logs on with the saved one")
        self.row("state 3: {\"cmd\":8} again", disconnect)
        logon({"cmd": 22}, "bob@test", "state 4: {\"cmd\":22} connects")
        self.row("state 3: {\"cmd\":8} once more", disconnect)
        logon({"cmd": 4, "account": "alice@test", "password": hashlib.md5(b"pw").hexdigest(),
               "hashed_password": True}, "alice@test",
              "state 4: the MD5 hex of \"pw\" with hashed_password true is accepted")
        # The saved password of the other account goes with that account's
        # own hashed flag, not with the flag of the hashed log-on before.
        self.row("state 3 after a hashed log-on: {\"cmd\":22} to another account with an empty password "
                 "logs on with that account's saved one",
                 lambda: self.relogin({"cmd": 22, "account": "bob@test"}, "bob@test"))
        # A password typed for a relogin is no hash, whatever the log-on
        # before went with: alice's saved password is now the hash she
        # logged on with above.
        self.row("state 3 after a relogin with a saved hash: {\"cmd\":22} to bob with his password typed "
                 "logs on",
                 lambda: self.relogin({"cmd": 22, "account": "alice@test"}, "alice@test") or
                 self.relogin({"cmd": 22, "account": "bob@test", "password": "pw"}, "bob@test"))

    def lan_device_through_tunnel(self):
        # Just after a log-on the device list may still be on its way (a
        # request for an unknown device answers 1 at once): ask again then.
        def with_proof():
            deadline = time.monotonic() + 10
            while True:
                r = self.ask({"cmd": 17, "ip": "10.8.3.50"}, 8)
                if (r is not None and r.get("result") == 0) or time.monotonic() > deadline:
                    break
                time.sleep(0.5)
            if r is None or r.get("result") != 0 or not isinstance(r.get("data"), dict) \
                    or r["data"].get("status") != 5:
                return "reply %s (journal %s)" % (r, self.journal())
            keys = [l for l in self.journal() if l.startswith("keys ")]
            if keys != ["keys enc_ni,ni from %s:9527" % OWN_VIP]:
                return "the device saw %s" % keys
            return "" if "status ok" in self.journal() else "journal %s" % self.journal()
        self.row("feature 0x10: {\"cmd\":17} leaves from 9527 through the tunnel with a proof over the "
                 "admin token and the own vip; the device answers", with_proof)

        def without():
            for _ in range(20):
                t0 = time.monotonic()
                r = self.ask({"cmd": 17, "ip": "10.8.3.51"}, 8)
                ms = (time.monotonic() - t0) * 1000
                if ms >= 1000:
                    break
                time.sleep(0.5)
            keys = [l for l in self.journal() if l.startswith("keys ")]
            if r is None or r.get("result") != 1 or not 2500 <= ms <= 5000:
                return "reply %s after %d ms" % (r, ms)
            members = keys[-1].split(" from ")[0][len("keys "):].split(",") if len(keys) == 2 else []
            if len(keys) != 2 or "ni" in members or "enc_ni" in members \
                    or not keys[-1].endswith(" from %s:9527" % OWN_VIP):
                return "the device saw %s" % keys
            return ""
        self.row("without 0x10: the request carries no ni or enc_ni", without)

    def as_stopped(self):
        def stopped():
            with open(os.path.join(self.work, "as.pid")) as f:
                os.kill(int(f.read().strip()), 15)
            if not self.wait_state(9, 60):
                return "status %s, events %s" % (self.state(), self.status_events())
            r = self.ask({"cmd": 3})
            if r is None or r.get("result") != 23:
                return "reply %s" % r
            return "" if self.wait_state(4, 30) else "status %s" % self.state()
        self.row("AS stopped: state 9, {\"cmd\":3} answers 23 and state 4 follows", stopped)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--work", required=True)
    a = p.parse_args()
    # The rows print their own verdicts; a non-zero status means the rows
    # did not all run.
    Rows(a.work).run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
