#!/usr/bin/env python3
"""A scripted control-socket peer: plays the daemon's end of the local control
socket for tests of the desktop application, written from the wire format and
the command descriptions alone (Python standard library only).

Frame, both directions: a 4-byte unsigned length in host byte order, then that
many bytes of JSON text. Requests above 1024 bytes close the client, as the
daemon does. At most 5 clients are served; a sixth is closed on accept.
Every reply carries "cmd"; events are {"timestamp":{"seconds","useconds"},
"event":N[,"message":{..}]} and go to every client.

Usage:
  ctlsockPeer.py --socket PATH --transcript FILE [--scenario FILE] [--control FIFO]

The scenario (JSON) sets the starting state: "state" (default 4, or 6 when
"users" is empty), "account", "users", "password" (the one command 4 accepts;
any other ends the log-on with "to" 4 and "dr" = "wrong_dr", default 5),
"information", "option", "session" (members of the information reply in
state 3), "network_status", "netid", "networks", "devices", "smartnodes",
"gateways", "page" (list the three in pages of this many records, as a
large network is listed), "speed" ({"rx","tx","delay"}), "update_info", "update_event",
"step_ms" (gap between scripted state events, default 300), "switch_lands"
(a network id: a switch reports done but leaves that one current).

The transcript gets one JSON line for every accept, refusal, close, request
and reply: {"t":seconds,"ev":"accept"|"refused"|"close"|"request"|"reply",
"conn":id,"open":count[,"req":{..}|"raw":text]}.

Control lines (JSON, one a line, on the FIFO); a "cmd" member limits a reply
fault to the next reply to that command, "count" repeats it:
  {"op":"delay","ms":N}        delay the next reply
  {"op":"drop"}                send no reply
  {"op":"repeat"}              send the reply twice
  {"op":"close_after_read"}    close the connection on reading the request
  {"op":"nonjson"}             send a frame that is not JSON instead
  {"op":"huge"}                send a header announcing 64 MiB instead
  {"op":"half"}                send half the reply frame and stall
  {"op":"wrong","path":"a.b.0.c","value":V}  set a reply member to V
  {"op":"wrong","members":{"a":V,"b.c":W}}   set several
  {"op":"event","event":N[,"message":{..}]}  push one event now
  {"op":"burst","count":K[,"event":N]}       push K events now
  {"op":"set", ...}            replace scenario values (e.g. "state":3)
  {"op":"close_all"}           close every client
"""
import argparse
import copy
import heapq
import json
import os
import selectors
import socket
import struct
import sys
import time

MAX_REQUEST = 1024
SLOTS = 5
PARTNER_ID = "K7QW2MTR9PZL4XV8NB3D"
APP_ID = "R4TJ8WQ2LMX6ZP9KD3VA"
REPLY_FAULTS = {"delay", "drop", "repeat", "close_after_read", "nonjson", "huge", "half", "wrong"}


def dumps(obj):
    return json.dumps(obj, separators=(",", ":"))


def frame(text):
    data = text.encode() if isinstance(text, str) else text
    return struct.pack("=I", len(data)) + data


class Conn:
    def __init__(self, cid, sock):
        self.id = cid
        self.sock = sock
        self.buf = b""
        self.stalled = False


class Peer:
    def __init__(self, args):
        self.args = args
        self.sel = selectors.DefaultSelector()
        self.conns = {}
        self.next_id = 1
        self.timers = []
        self.seq = 0
        self.faults = []
        self.transcript = open(args.transcript, "a", buffering=1)
        sc = {}
        if args.scenario:
            with open(args.scenario) as f:
                sc = json.load(f)
        self.sc = sc
        sc.setdefault("users", ["alice@test"])
        sc.setdefault("account", sc["users"][0] if sc["users"] else "")
        sc.setdefault("state", 4 if sc["users"] else 6)
        sc.setdefault("password", "secret")
        sc.setdefault("wrong_dr", 5)
        sc.setdefault("step_ms", 300)
        sc.setdefault("option", {"autologin": False, "dlt": True, "st": True, "algo_level": 1,
                                 "vip_feature": 7, "dlt_only": False})
        sc.setdefault("session", {"domain": "alice.test", "vip": "10.7.0.2", "vmask": "255.255.0.0",
                                  "timestamp": 1700000000, "ticket": "T1", "uid": "u1", "ad_domain": "",
                                  "interface": "tun0", "priv_ip": "192.168.1.2", "priv_port": 5000})
        sc.setdefault("netid", "n1")
        sc.setdefault("snid", "")
        sc.setdefault("networks", [{"id": "n1", "name": "Home", "owner": "alice", "uid": "u1"},
                                   {"id": "n2", "name": "Work", "owner": "bob", "uid": "u2"}])
        sc.setdefault("devices", [{"device_type": 1, "id": "d1", "name": "laptop", "vip": "10.7.0.3",
                                   "owner": "alice", "domain": "d1.test", "ad_domain": "corp.test",
                                   "device_class": 196673, "ver": "3.0.0.1839", "feature": 0}])
        sc.setdefault("smartnodes", [{"device_type": 50, "id": "s1", "name": "node", "vip": "10.7.0.9",
                                      "owner": "alice", "domain": "s1.test", "device_class": 1,
                                      "ver": "1", "feature": 2}])
        sc.setdefault("gateways", [{"device_type": 100, "id": "g1", "name": "gw", "vip": "10.7.0.1",
                                    "domain": "g1.test", "feature": 0}])
        sc.setdefault("network_status", {"rx_bytes": "1048576", "tx_bytes": "2048", "dlt_rx_bytes": "0",
                                         "dlt_tx_bytes": "0", "his_rx_bytes": "0", "his_tx_bytes": "0",
                                         "his_dlt_rx_bytes": "0", "his_dlt_tx_bytes": "0",
                                         "rx_speed": 1536, "tx_speed": 1024, "dlt_rx_speed": 0,
                                         "dlt_tx_speed": 0, "latency": 42})
        sc.setdefault("speed", {"rx": [1, 2, 3], "tx": [4, 5, 6], "delay": [7, 8, 9]})
        sc.setdefault("update_info", None)
        sc.setdefault("update_event", {"version": "3.0.1.1900", "changelog": "fixes",
                                       "weburl": "http://www.ostrel.example/update"})
        sc.setdefault("information", {})
        sc.setdefault("disconnect_reason", 0)

    # ---- recording

    def log(self, ev, conn=None, **kw):
        rec = {"t": round(time.time(), 3), "ev": ev, "open": len(self.conns)}
        if conn is not None:
            rec["conn"] = conn.id
        rec.update(kw)
        self.transcript.write(dumps(rec) + "\n")

    # ---- timers

    def after(self, ms, fn):
        self.seq += 1
        heapq.heappush(self.timers, (time.monotonic() + ms / 1000.0, self.seq, fn))

    # ---- sending

    def send(self, conn, data):
        if conn.stalled or conn.id not in self.conns:
            return
        try:
            conn.sock.sendall(data)
        except OSError:
            self.close(conn)

    def push_event(self, code, message=None):
        now = time.time()
        rec = {"timestamp": {"seconds": int(now), "useconds": int((now % 1) * 1e6)}, "event": code}
        if message is not None:
            rec["message"] = message
        data = frame(dumps(rec))
        for conn in list(self.conns.values()):
            self.send(conn, data)

    def set_state(self, to, dr=0):
        frm = self.sc["state"]
        if frm == to:
            return
        self.sc["state"] = to
        msg = {"from": frm, "to": to}
        if dr:
            msg["dr"] = dr
            self.sc["disconnect_reason"] = dr
        self.push_event(1, msg)

    def script_states(self, steps):
        delay = 0
        for st in steps:
            delay += self.sc["step_ms"]
            to, dr = st if isinstance(st, tuple) else (st, 0)
            self.after(delay, lambda to=to, dr=dr: self.set_state(to, dr))

    # ---- faults

    def take_fault(self, cmd):
        for i, f in enumerate(self.faults):
            if f["op"] in REPLY_FAULTS and f.get("cmd", cmd) == cmd:
                f["count"] = f.get("count", 1) - 1
                if f["count"] <= 0:
                    del self.faults[i]
                return f
        return None

    def control(self, line):
        try:
            c = json.loads(line)
        except ValueError:
            return
        op = c.get("op")
        if op in REPLY_FAULTS:
            self.faults.append(c)
        elif op == "event":
            self.push_event(c["event"], c.get("message"))
        elif op == "burst":
            for i in range(c.get("count", 1)):
                self.push_event(c.get("event", 2), {"seq": i})
        elif op == "set":
            for k, v in c.items():
                if k != "op":
                    self.sc[k] = v
        elif op == "close_all":
            for conn in list(self.conns.values()):
                self.close(conn)
        self.log("control", op=op)

    # ---- replies

    def reply_for(self, req):
        """The reply object, or None for no reply."""
        sc = self.sc
        s = sc["state"]
        cmd = req.get("cmd")
        if not isinstance(cmd, int) or isinstance(cmd, bool):
            return None
        echo = dict(req)
        if cmd == 13:
            if not req.get("partner_id"):
                return {"cmd": 13, "result": 21}
            if not req.get("app_id"):
                return {"cmd": 13, "result": 22}
            if not req.get("device_class"):
                return {"cmd": 13, "result": 28}
            return {"cmd": 13, "result": 0}
        if cmd == 1:
            r = {"cmd": 1, "result": 0, "status": s}
            if s in (4, 9):
                r["disconnect_reason"] = sc["disconnect_reason"]
            if s != 3:
                r.update({"pre_auth_step": 0, "pre_disconnect_reason": 0, "pre_auth_code": 0})
            else:
                r["data"] = {"network_status": copy.deepcopy(sc["network_status"]), "duration": 10}
            return r
        if cmd == 2:
            info = {"version": "3.0.0.1839", "status": s, "account": sc["account"], "device_id": "dev1",
                    "as_host": "as.test"}
            if s in (4, 9):
                info["disconnect_reason"] = sc["disconnect_reason"]
            if s in (3, 5):
                info.update(sc["session"])
            if s == 3:
                info["netid"] = sc["netid"]
                info["snid"] = sc["snid"]
            info.update(sc["information"])
            opt = dict(sc["option"])
            if s in (3, 5):
                opt.update({"snmode": False, "partner_feature": 0, "device_feature": 0})
            r = {"cmd": 2, "result": 0, "information": info, "option": opt, "tunnel": {"mtu": 1400}}
            if sc["users"]:
                r["users"] = [{"account": u} for u in sc["users"]]
            if sc["update_info"]:
                r["update_info"] = sc["update_info"]
            return r
        if cmd in (4, 22):
            if cmd == 4 and s == 3:
                return {"cmd": 4, "result": 0}
            if cmd == 4 and s in (2, 5):
                return {"cmd": 4, "result": 23}
            if cmd == 4 and s == 7:
                return {"cmd": 4, "result": 24}
            if req.get("account"):
                sc["account"] = req["account"]
            if req.get("password", "") == sc["password"]:
                self.script_states([2, 5, 3])
            else:
                self.script_states([2, (4, sc["wrong_dr"])])
            return {"cmd": cmd, "result": 23}
        if cmd == 3:
            if s in (0, 1, 4, 6, 7):
                echo["result"] = 0
            elif s in (3, 5):
                echo["result"] = 24
            else:
                echo["result"] = 23
                self.script_states([4])
            return echo
        if cmd == 8:
            if s in (0, 1, 4, 6, 7):
                return {"cmd": 8, "result": 0}
            echo["result"] = 23
            self.script_states([(4, 1)])
            return echo
        if cmd == 5:
            if s not in (3, 5):
                return {"cmd": 5, "result": 24}
            echo.update({"result": 0, "netid": sc["netid"]})
            if sc["networks"]:
                echo["data"] = copy.deepcopy(sc["networks"])
            return echo
        if cmd == 6:
            echo.pop("id", None)
            echo.pop("ip", None)
            if s != 3:
                echo["result"] = 24
                return echo
            echo["result"] = 0
            if sc.get("page"):
                return self.device_page(req, echo)
            for key in ("devices", "smartnodes", "gateways"):
                if sc[key]:
                    echo[key] = copy.deepcopy(sc[key])
            return echo
        if cmd == 7:
            nid = req.get("id")
            if not any(n.get("id") == nid for n in sc["networks"]):
                echo["result"] = 11
                return echo
            echo["result"] = 23

            def done(nid=nid):
                sc["netid"] = sc.get("switch_lands") or nid
                self.push_event(3, {"result": 0, "id": nid})
                self.push_event(5)
            self.after(sc["step_ms"], done)
            return echo
        if cmd == 9:
            return self.option_reply(req)
        if cmd == 10:
            if s != 3:
                return {"cmd": 10, "result": 24}
            echo.update({"result": 0}, **copy.deepcopy(sc["speed"]))
            return echo
        if cmd == 11:
            echo["result"] = 0
            self.after(sc["step_ms"], lambda: self.push_event(4, sc["update_event"]))
            return echo
        if cmd == 12:
            if s != 3:
                echo["result"] = 24
                return echo
            sid = req.get("id", "")
            ok = sid == "" or any(d.get("id") == sid for d in sc["smartnodes"] + sc["gateways"])
            if ok:
                sc["snid"] = sid
            echo["result"] = 0 if ok else 1
            return echo
        if cmd == 15:
            if req.get("del_all") is True:
                sc["users"] = []
                echo["result"] = 0
            elif isinstance(req.get("acc"), str) and req["acc"] in sc["users"]:
                sc["users"].remove(req["acc"])
                echo["result"] = 0
            else:
                echo["result"] = 24
            return echo
        if cmd == 25:
            if s == 7:
                echo["result"] = 23
            elif s == 6:
                echo["result"] = 23
                self.after(sc["step_ms"], lambda: self.push_event(6, {"result": 0}))
            else:
                echo["result"] = 24
            return echo
        return None  # unknown commands (and 14, 23, 24 here) get no reply

    def device_page(self, req, echo):
        # The daemon's pages: records in id order, at most "page" a reply.
        # The request names where to go on: "after" an id, or "offset" a
        # position; a reply but the last names both ("after", "next"), with
        # the list's "version" ("changed" when the request's differs).
        sc = self.sc
        records = sorted((r for key in ("devices", "smartnodes", "gateways") for r in sc[key]),
                         key=lambda r: r["id"])
        offset = echo.pop("offset", 0)
        offset = offset if isinstance(offset, int) and offset > 0 else 0
        after = echo.pop("after", "")
        version = echo.pop("version", None)
        if after:
            offset = sum(1 for r in records if r["id"] <= after)
        chunk = records[offset:offset + sc["page"]]
        if offset + len(chunk) < len(records):
            if not after:
                echo["next"] = offset + len(chunk)
            echo["after"] = chunk[-1]["id"]
        if after or version is not None or "after" in echo:
            echo["version"] = sc.get("version", 1)
        if version is not None:
            echo["changed"] = version != sc.get("version", 1)
        names = {1: "devices", 50: "smartnodes", 100: "gateways"}
        for r in chunk:
            echo.setdefault(names[r["device_type"]], []).append(copy.deepcopy(r))
        return echo

    def option_reply(self, req):
        sc = self.sc
        opt = sc["option"]
        connected = sc["state"] == 3
        feat = opt.get("vip_feature", 0)
        r = dict(req)
        r["cmd"] = 9
        if "autologin" in req:
            opt["autologin"] = bool(req["autologin"])
            r["autologin"] = 0
        if isinstance(req.get("tunnel"), dict) and "mtu" in req["tunnel"]:
            r["tunnel"] = {"mtu": 1 if (int(req["tunnel"]["mtu"]) & 0xFFFF) == 0 else 0}
        for key, bit in (("dlt", 1), ("st", 2)):
            if key in req:
                code = 0
                if bool(req[key]) != bool(opt.get(key)):
                    if not connected:
                        code = 24
                    elif not req[key] and not feat & bit:
                        code = 31
                    else:
                        opt[key] = bool(req[key])
                r[key] = code
        if "algo_level" in req:
            lvl = req["algo_level"]
            code = 0
            if not isinstance(lvl, int) or lvl > 3:
                code = 1
            elif lvl != opt.get("algo_level"):
                if not connected:
                    code = 24
                elif not feat & 4:
                    code = 31
                else:
                    opt["algo_level"] = lvl
            r["algo_level"] = code
        if "dlt_only" in req:
            opt["dlt_only"] = bool(req["dlt_only"])
            r["dlt_only"] = 0
        if "ignore_update" in req:
            v = req["ignore_update"] if isinstance(req["ignore_update"], str) else ""
            if sc["update_info"]:
                sc["update_info"]["ignore_ver"] = v
            r["ignore_update"] = 0
        return r

    @staticmethod
    def set_path(obj, path, value):
        keys = [int(k) if k.isdigit() else k for k in path.split(".")]
        cur = obj
        for k in keys[:-1]:
            cur = cur[k]
        cur[keys[-1]] = value

    def answer(self, conn, req):
        cmd = req.get("cmd") if isinstance(req, dict) else None
        fault = self.take_fault(cmd)
        op = fault["op"] if fault else None
        if op == "close_after_read":
            self.close(conn)
            return
        rep = self.reply_for(req) if isinstance(req, dict) else None
        if rep is None or op == "drop":
            return
        if op == "wrong":
            members = fault.get("members") or {fault["path"]: fault.get("value")}
            for path, value in members.items():
                self.set_path(rep, path, value)
        text = dumps(rep)
        data = frame(text)
        if op == "nonjson":
            data = frame("this is {not json")
        elif op == "huge":
            data = struct.pack("=I", 64 << 20) + b"{"
        elif op == "half":
            data = data[: max(1, len(data) // 2)]
        elif op == "repeat":
            data = data + data

        def go(conn=conn, data=data, op=op, text=text):
            if conn.id not in self.conns:
                return
            self.send(conn, data)
            if op == "half":
                conn.stalled = True
            self.log("reply", conn, raw=text, fault=op)
        if op == "delay":
            self.after(fault.get("ms", 1000), go)
        else:
            go()

    # ---- connections

    def close(self, conn):
        if conn.id not in self.conns:
            return
        del self.conns[conn.id]
        try:
            self.sel.unregister(conn.sock)
        except (KeyError, ValueError):
            pass
        conn.sock.close()
        self.log("close", conn)

    def accept(self, lsock):
        sock, _ = lsock.accept()
        if len(self.conns) >= SLOTS:
            sock.close()
            self.log("refused")
            return
        conn = Conn(self.next_id, sock)
        self.next_id += 1
        self.conns[conn.id] = conn
        self.sel.register(sock, selectors.EVENT_READ, ("conn", conn))
        self.log("accept", conn)

    def read(self, conn):
        try:
            chunk = conn.sock.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            self.close(conn)
            return
        conn.buf += chunk
        while len(conn.buf) >= 4:
            (n,) = struct.unpack("=I", conn.buf[:4])
            if n > MAX_REQUEST:
                self.log("request", conn, raw="<too long: %d>" % n)
                self.close(conn)
                return
            if len(conn.buf) < 4 + n:
                break
            text = conn.buf[4:4 + n]
            conn.buf = conn.buf[4 + n:]
            try:
                req = json.loads(text.decode())
            except (ValueError, UnicodeDecodeError):
                self.log("request", conn, raw=text.decode("latin-1"))
                continue
            self.log("request", conn, req=req)
            self.answer(conn, req)
            if conn.id not in self.conns:
                return

    def run(self):
        path = self.args.socket
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        lsock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        lsock.bind(path)
        os.chmod(path, 0o777)
        lsock.listen(8)
        self.sel.register(lsock, selectors.EVENT_READ, ("listen", None))
        ctl_buf = b""
        if self.args.control:
            if not os.path.exists(self.args.control):
                os.mkfifo(self.args.control)
            cfd = os.open(self.args.control, os.O_RDWR | os.O_NONBLOCK)
            self.sel.register(cfd, selectors.EVENT_READ, ("control", None))
        print("READY %d" % os.getpid(), flush=True)
        while True:
            timeout = None
            if self.timers:
                timeout = max(0.0, self.timers[0][0] - time.monotonic())
            for key, _ in self.sel.select(timeout):
                kind, conn = key.data
                if kind == "listen":
                    self.accept(lsock)
                elif kind == "conn":
                    self.read(conn)
                else:
                    ctl_buf += os.read(cfd, 65536)
                    while b"\n" in ctl_buf:
                        line, ctl_buf = ctl_buf.split(b"\n", 1)
                        self.control(line.decode())
            now = time.monotonic()
            while self.timers and self.timers[0][0] <= now:
                _, _, fn = heapq.heappop(self.timers)
                fn()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--socket", required=True)
    ap.add_argument("--transcript", required=True)
    ap.add_argument("--scenario")
    ap.add_argument("--control")
    Peer(ap.parse_args()).run()


if __name__ == "__main__":
    sys.exit(main())
