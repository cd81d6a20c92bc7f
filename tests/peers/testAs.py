#!/usr/bin/python3
# Test authentication server (AS), written from the AS wire protocol alone:
# its own packet framing, its own protobuf codec for the handshake schema, and
# OpenSSL (python3-cryptography) for AES-256-CBC and RC4.
#
#   testAs.py --listen ADDR:PORT [--listen ...] --scenario FILE --transcript FILE
#
# ADDR is an IPv4 address or an IPv6 address in brackets. Prints "READY" once
# every listener is up. Each accepted TCP connection takes the next entry of
# the scenario's "connections" (the last entry serves every later one).
#
# Scenario (JSON):
#   {"accounts": {"alice@test": {"password": "pw"} | {"md5": "<32 hex>"}},
#    "connections": [{"answers": {"<command>": ANSWER, ...},
#                     "close_after": <command>}]}
# "close_after" defaults to the last command listed in "answers" (command 3
# when there is none): the AS closes the connection after that reply.
# ANSWER members, all optional:
#   result      header result (default 0)
#   delay       seconds to wait before the reply
#   silence     true: no reply at all (the connection stays open)
#   wrong_crc   true: the header's CRC-32 is off by one bit
#   body        command 3, 5, 6: the JSON reply object; command 12: ignored
#   hex         the reply's data as hex (replaces what would be built)
#   command 1:  wrong_hmac, nr_len (nr cut or padded to this length),
#               redirect {"host": "10.0.0.2" | name, "port": P,
#                         "isipv4": true | false | absent, "isdomain": bool},
#               redirect_without_host (211 with an empty AuthRetMessage)
#   command 2:  wrong_hmac, data_not_nr
#   command 12: stamp and records [{"ip", "port", "lat", "lon"}]
#               (coordinates in 1/100 degree, big-endian on the wire)
#   pushes      [PUSH, ...]: packets the AS sends on its own right after
#               this reply (the first switch of an account that has a
#               network is pushed as command 6)
# An answer may also be a list: each request of that command takes the next
# entry, the last one serves every later request (the log-on's command 6
# and the user's switches, say). Commands 9, 11 and 15 are only recorded
# unless an answer for them is given.
#
# The session after the log-on (version 2), members of a connection:
#   session     true: the connection stays open after the log-on; the AS
#               serves requests and keepalives until the client closes it
#               (no "close_after")
#   keepalive   false: keepalives (command 4) get no answer (default true)
#   timeline    [PUSH with "at": seconds], sent at those times after the
#               reply to the connection's last log-on command (3, or 12, 5
#               or 6 when answered), each in one send()
#   close_at    seconds on the same clock: the AS closes the connection
# PUSH members: cmd, result (default 0), and the data as one of
#   body (JSON object or any JSON value; default the command's usual body),
#   text (raw text, e.g. not JSON), size (that many bytes of "x"; above
#   65535 the long-length flag carries the high bits), hex;
#   delay (seconds before it, after a reply).
#
# Several clients (the peer-link lab), scenario members:
#   account_connections  {"<account>": [CONNECTION, ...]}: a connection whose
#               I1 names the account takes that account's next entry from
#               there on (the last serves every later one); the I1 itself is
#               answered from the connection's first script
#   lab         {"endpoints": FILE, "clients": {"<account>": {"device": DEVICE,
#                "privip": ADDR}}, "offline": bool}
#               FILE is what the test gateway writes: a line "VIP ADDR:PORT"
#               per built client, the outer source it saw. Once a lab client's
#               session has both its gateway endpoint and its local
#               information (command 9: "lanip"; "lanport", the port's
#               network-order bytes read as a number), the AS pushes it
#               PUBINFO {"wanip", "wanport"} (the endpoint), and pushes every
#               other lab session that is past its log-on (it has sent its own
#               local information: an online message pushed before the
#               log-on's network switch would be wiped by the switch's device
#               list) an online message (command 7, "dtype" 1)
#               with DEVICE and "dlk": {"pubip", "pubport": the endpoint;
#               "privip": "lanip" (else "privip"), "privport": the port in host
#               order}; again whenever that changes. "offline": true also
#               pushes the others an offline message when a lab session ends.
#
# Transcript: one JSON object a line, flushed at once:
#   {"t", "conn", "event": "accept" | "close", "peer"}
#   {"t", "conn", "dir": "in" | "out", "cmd", "result", "len", "crc_ok",
#    "enciphered", "body" | "hex", "checks": {...}}
# I1 checks: account_lower, account_known, hmac, signature, field orders.
# I2 checks: data (deciphers to Ni), hmac.
import hashlib
import hmac as hmac_mod
import json
import os
import socket
import struct
import sys
import threading
import time
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

UUID_TEXT = b"3C9E4B17-A2F6-4D58-8B0C-71E5D94A26F3"
NONCE_SCRAMBLE_KEY = bytes.fromhex("e4b17c09a25d83f6c1907e3ab58d2f64")

# ---- protobuf wire codec (only what the handshake schema needs) ----


def pb_varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def pb_field(num, value):
    """A field: int/bool as varint, bytes/str as length-delimited."""
    if isinstance(value, bool):
        value = int(value)
    if isinstance(value, int):
        return pb_varint(num << 3 | 0) + pb_varint(value)
    if isinstance(value, str):
        value = value.encode()
    return pb_varint(num << 3 | 2) + pb_varint(len(value)) + value


def pb_fields(data):
    """[(number, value)] in wire order; raises ValueError on bad bytes."""
    out = []
    pos = 0

    def varint():
        nonlocal pos
        shift = 0
        v = 0
        while True:
            if pos >= len(data):
                raise ValueError("truncated varint")
            b = data[pos]
            pos += 1
            v |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return v
            if shift > 63:
                raise ValueError("varint too long")

    while pos < len(data):
        key = varint()
        num, wt = key >> 3, key & 7
        if wt == 0:
            out.append((num, varint()))
        elif wt == 2:
            n = varint()
            if pos + n > len(data):
                raise ValueError("truncated field")
            out.append((num, bytes(data[pos:pos + n])))
            pos += n
        elif wt == 5:
            out.append((num, bytes(data[pos:pos + 4])))
            pos += 4
        elif wt == 1:
            out.append((num, bytes(data[pos:pos + 8])))
            pos += 8
        else:
            raise ValueError("wire type %d" % wt)
    return out


def pb_get(fields, num):
    for n, v in fields:
        if n == num:
            return v
    return None


# ---- crypto (OpenSSL through python3-cryptography) ----


def aes_cbc(key, iv, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.CBC(iv))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def rc4(key, data):
    op = Cipher(algorithms.ARC4(key), mode=None).encryptor()
    return op.update(data)


def md5(b):
    return hashlib.md5(b).digest()


def hmac_sha1(key, data):
    return hmac_mod.new(key, data, hashlib.sha1).digest()


def session_key(nonce):
    s = rc4(NONCE_SCRAMBLE_KEY, nonce)
    return md5(s) + md5(md5(s))


# ---- framing ----

HEADER = 16


def crc32(data):
    return zlib.crc32(data) & 0xFFFFFFFF


class Stream:
    """One direction of the connection: plain until keyed, then one CBC chain."""

    def __init__(self, encrypt):
        self.encrypt = encrypt
        self.op = None

    def key(self, key, iv):
        c = Cipher(algorithms.AES(key), modes.CBC(iv))
        self.op = c.encryptor() if self.encrypt else c.decryptor()

    def run(self, data):
        return self.op.update(data) if self.op else data


class Connection:
    def __init__(self, server, sock, index, script):
        self.server = server
        self.sock = sock
        self.index = index
        self.script = script
        self.answers = script.get("answers", {})
        keys = list(self.answers.keys())
        self.close_after = int(script.get("close_after", keys[-1] if keys else 3))
        self.up = Stream(False)    # client to AS
        self.down = Stream(True)   # AS to client
        self.buf = b""
        self.state = {}
        self.send_lock = threading.Lock()
        self.asked = {}  # command -> requests answered so far
        self.session = bool(script.get("session"))
        self.keepalive = script.get("keepalive", True)
        self.closed = threading.Event()
        self.account = None
        self.local_info = None     # (lanip, privport) from command 9
        self.lab_sent = {}         # what this session was last told: "pubinfo" / vip -> dlk

    def log(self, entry):
        entry["conn"] = self.index
        self.server.log(entry)

    def recv_exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError()
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_packet(self):
        enciphered = self.up.op is not None
        head = self.up.run(self.recv_exact(HEADER))
        version, cmd, ln, result, crc, flags, high = struct.unpack("!BHHHIBB3x", head)
        if flags & 0x02:
            ln |= high << 16
        wire = (ln + 15) & ~15 if enciphered else ln
        data = self.up.run(self.recv_exact(wire))[:ln] if wire else b""
        return {"version": version, "cmd": cmd, "result": result, "len": ln,
                "crc_ok": crc == (crc32(data) if ln else 0), "data": data,
                "enciphered": enciphered}

    def send_packet(self, cmd, result, data, wrong_crc=False, body_note=None):
        with self.send_lock:
            self._send_packet(cmd, result, data, wrong_crc, body_note)

    def _send_packet(self, cmd, result, data, wrong_crc, body_note):
        crc = crc32(data) if data else 0
        if wrong_crc:
            crc ^= 1
        flags = 0x02 if len(data) > 0xFFFF else 0
        head = struct.pack("!BHHHIBB3x", 3, cmd, len(data) & 0xFFFF, result & 0xFFFF, crc, flags,
                           (len(data) >> 16) & 0xFF)
        enciphered = self.down.op is not None
        payload = data
        if enciphered and data:
            payload = data + b"\0" * ((16 - len(data) % 16) % 16)
        packet = self.down.run(head) + (self.down.run(payload) if payload else b"")
        # One send() a packet: the client must cope with whole packets only.
        sent = self.sock.send(packet)
        if sent != len(packet):
            self.sock.sendall(packet[sent:])
        entry = {"dir": "out", "cmd": cmd, "result": result, "len": len(data),
                 "enciphered": enciphered, "wrong_crc": bool(wrong_crc)}
        entry.update(body_note or {"hex": data.hex()})
        self.log(entry)

    # ---- handlers: each returns (result, data, note) or None for silence ----

    def take_account_script(self, account):
        script = self.server.account_script(account)
        if script is None:
            return
        self.account = account
        self.script = script
        self.answers = script.get("answers", {})
        keys = list(self.answers.keys())
        self.close_after = int(script.get("close_after", keys[-1] if keys else 3))
        self.session = bool(script.get("session"))
        self.keepalive = script.get("keepalive", True)
        self.asked = {}

    def account_key(self, account):
        acc = self.server.scenario.get("accounts", {}).get(account)
        if acc is None:
            return None
        if "md5" in acc:
            p = bytes.fromhex(acc["md5"])
        else:
            p = md5(acc["password"].encode())
        return p

    def on_i1(self, pkt, ans, checks):
        msg = pb_fields(pkt["data"])
        checks["op"] = pb_get(msg, 1)
        checks["ac_fields"] = [n for n, _ in msg]
        auth = pb_fields(pb_get(msg, 2) or b"")
        checks["auth_fields"] = [n for n, _ in auth]
        acct = pb_fields(pb_get(auth, 6) or b"")
        checks["acct_fields"] = [n for n, _ in acct]
        account = (pb_get(acct, 1) or b"").decode("utf-8", "replace")
        ni = pb_get(acct, 2) or b""
        mac = pb_get(acct, 3) or b""
        rnd = pb_get(auth, 4) or b""
        sig = pb_get(auth, 5) or b""
        checks["authtype"] = pb_get(auth, 1)
        checks["partnerid"] = (pb_get(auth, 2) or b"").decode("utf-8", "replace")
        checks["appid"] = (pb_get(auth, 3) or b"").decode("utf-8", "replace")
        checks["account"] = account
        checks["account_lower"] = account == account.lower()
        checks["random_len"] = len(rnd)
        checks["signature"] = len(rnd) == 32 and sig == hashlib.sha1(rc4(md5(UUID_TEXT), rnd)).digest()
        p = self.account_key(account)
        checks["account_known"] = p is not None
        checks["hmac"] = False
        if p is not None and len(ni) == 32:
            kpw = p + md5(p)
            Ni = aes_cbc(kpw, p, ni, False)
            checks["hmac"] = hmac_mod.compare_digest(
                mac, hmac_sha1(kpw, Ni + hashlib.sha1(account.encode()).digest()))
            self.state.update(kpw=kpw, p=p, Ni=Ni, ni=ni)

        result = int(ans.get("result", 0))
        if "redirect" in ans or ans.get("redirect_without_host"):
            result = int(ans.get("result", 211))
            ret = b""
            if not ans.get("redirect_without_host"):
                r = ans["redirect"]
                isdomain = bool(r.get("isdomain", False))
                if isdomain:
                    host = r["host"].encode()
                elif ":" in r["host"]:
                    host = socket.inet_pton(socket.AF_INET6, r["host"])
                else:
                    host = socket.inet_aton(r["host"])
                hd = pb_field(1, isdomain)
                if "isipv4" in r:
                    hd += pb_field(2, bool(r["isipv4"]))
                port = struct.unpack("<I", struct.pack(">I", int(r["port"])))[0]
                hd += pb_field(3, host) + pb_field(4, port)
                ret = pb_field(3, hd)
            return result, pb_field(1, 1) + pb_field(3, ret), {"redirect": ans.get("redirect")}
        if result != 0:
            return result, b"", None
        if "kpw" not in self.state or not checks["hmac"]:
            return 201, b"", {"refused": "unknown account or bad hmac"}
        kpw, p = self.state["kpw"], self.state["p"]
        Nr = os.urandom(32)
        nr = aes_cbc(kpw, p, Nr, True)
        mac = hmac_sha1(kpw, Nr)
        if ans.get("wrong_hmac"):
            mac = bytes([mac[0] ^ 0x80]) + mac[1:]
        if "nr_len" in ans:
            n = int(ans["nr_len"])
            nr = (nr + b"\0" * 64)[:n]
        self.state.update(Nr=Nr, nr=nr)
        body = pb_field(1, 1) + pb_field(3, pb_field(1, nr) + pb_field(2, mac))
        return 0, body, None

    def on_i2(self, pkt, ans, checks):
        msg = pb_fields(pkt["data"])
        checks["op"] = pb_get(msg, 1)
        kx = pb_fields(pb_get(msg, 4) or b"")
        data = pb_get(kx, 1) or b""
        mac = pb_get(kx, 2) or b""
        st = self.state
        checks["data"] = checks["hmac"] = False
        if "Nr" in st and len(data) == 32:
            Ni = aes_cbc(st["Nr"], st["ni"][-16:], data, False)
            checks["data"] = Ni == st["Ni"]
            checks["hmac"] = hmac_mod.compare_digest(mac, hmac_sha1(st["Nr"], st["Ni"]))
        result = int(ans.get("result", 0))
        if result != 0:
            return result, b"", None
        if not (checks["data"] and checks["hmac"]):
            return 5, b"", {"refused": "I2 check failed"}
        Nr, Ni = st["Nr"], st["Ni"]
        plain = os.urandom(32) if ans.get("data_not_nr") else Nr
        rdata = aes_cbc(Ni, st["nr"][-16:], plain, True)
        mac = hmac_sha1(Ni, Nr)
        if ans.get("wrong_hmac"):
            mac = bytes([mac[0] ^ 0x80]) + mac[1:]
        body = pb_field(1, 2) + pb_field(4, pb_field(1, rdata) + pb_field(2, mac))
        st["r2_iv"] = rdata[-16:]
        st["i2_iv"] = data[-16:]
        return 0, body, None

    def keys_after_r2(self):
        st = self.state
        self.down.key(session_key(st["Nr"]), st["r2_iv"])
        self.up.key(session_key(st["Ni"]), st["i2_iv"])

    def default_json(self, cmd):
        if cmd == 3:
            return {"devid": "dev-1", "devdomain": "alice-pc", "userid": "u1", "ticket": "t1",
                    "vip": 7, "feature": 0, "nation": 0, "sgeo_update": False,
                    "gw": {"ip": "10.200.0.1", "port": 4500, "tuntimeout": 60}}
        if cmd == 5:
            return {"networks": [{"userid": "u1", "id": "net-1", "name": "Lab", "owner": "alice",
                                  "ad": False, "ad_suffix": ""}]}
        if cmd == 6:
            return {"netid": "net-1", "algo_level": 2, "devices": [], "smartnodes": [],
                    "gateways": []}
        return None

    def answer_for(self, cmd):
        ans = self.answers.get(str(cmd), {})
        if isinstance(ans, list):
            n = self.asked.get(cmd, 0)
            self.asked[cmd] = n + 1
            ans = ans[min(n, len(ans) - 1)] if ans else {}
        return ans

    @property
    def logon_end(self):
        """The log-on command after whose reply the session begins."""
        done = [c for c in (3, 12, 5, 6) if str(c) in self.answers]
        return int(self.script.get("session_from", done[-1] if done else 3))

    def push_data(self, push):
        cmd = int(push["cmd"])
        if "text" in push:
            return push["text"].encode(), {"text": push["text"][:200]}
        if "size" in push:
            return b"x" * int(push["size"]), {"size": int(push["size"])}
        if "hex" in push:
            return bytes.fromhex(push["hex"]), {"hex": push["hex"][:200]}
        body = push.get("body", self.default_json(cmd))
        text = json.dumps(body, separators=(",", ":")).encode() if body is not None else b""
        return text, {"body": body}

    def send_push(self, push):
        data, note = self.push_data(push)
        note["push"] = True
        self.send_packet(int(push["cmd"]), int(push.get("result", 0)), data, False, note)

    def run_timeline(self):
        t0 = time.time()
        events = [dict(p) for p in self.script.get("timeline", [])]
        if "close_at" in self.script:
            events.append({"at": float(self.script["close_at"]), "close": True})
        events.sort(key=lambda e: float(e.get("at", 0)))
        for e in events:
            wait = t0 + float(e.get("at", 0)) - time.time()
            if wait > 0 and self.closed.wait(wait):
                return
            if self.closed.is_set():
                return
            try:
                if e.get("close"):
                    self.log({"event": "close_at"})
                    self.sock.shutdown(socket.SHUT_RDWR)
                    return
                self.send_push(e)
            except OSError:
                return

    def server_list(self, ans):
        out = struct.pack("<I", int(ans.get("stamp", 1)))
        for r in ans.get("records", []):
            if ":" in r["ip"]:
                fam, addr = 30, socket.inet_pton(socket.AF_INET6, r["ip"])
            else:
                fam, addr = 2, socket.inet_aton(r["ip"]) + b"\0" * 12
            out += struct.pack("<I", fam) + addr + struct.pack(">Hhh", int(r["port"]),
                                                               int(r["lat"]), int(r["lon"]))
        return out

    def serve(self):
        while True:
            pkt = self.read_packet()
            cmd = pkt["cmd"]
            entry = {"dir": "in", "cmd": cmd, "result": pkt["result"], "len": pkt["len"],
                     "crc_ok": pkt["crc_ok"], "version": pkt["version"],
                     "enciphered": pkt["enciphered"]}
            checks = {}
            ans = self.answer_for(cmd)
            reply = None
            note = None
            try:
                if cmd == 1:
                    reply = self.on_i1(pkt, ans, checks)
                    self.take_account_script(checks.get("account"))
                elif cmd == 2:
                    reply = self.on_i2(pkt, ans, checks)
                elif cmd in (3, 5, 6, 9, 11, 15):
                    text = pkt["data"].decode("utf-8", "replace")
                    try:
                        entry["body"] = json.loads(text) if text else None
                        entry["text"] = text
                    except ValueError:
                        entry["text"] = text
                    if cmd == 9 and isinstance(entry.get("body"), dict):
                        self.server.lab_local_info(self, entry["body"])
                    if cmd in (3, 5, 6) or (cmd in (9, 11, 15) and ans):
                        body = ans.get("body", self.default_json(cmd))
                        reply = (int(ans.get("result", 0)), json.dumps(body, separators=(",", ":")).encode(), {"body": body})
                elif cmd == 12:
                    reply = (int(ans.get("result", 0)), self.server_list(ans), None)
                elif cmd == 4:
                    reply = (0, b"", None) if self.keepalive else None
            except ValueError as e:
                checks["decode_error"] = str(e)
                reply = (5, b"", None)
            if "hex" not in entry and "body" not in entry and "text" not in entry:
                entry["hex"] = pkt["data"].hex()
            if checks:
                entry["checks"] = checks
            self.log(entry)
            if reply is None or ans.get("silence"):
                continue
            if ans.get("delay"):
                time.sleep(float(ans["delay"]))
            result, data, note = reply
            if "hex" in ans:
                data = bytes.fromhex(ans["hex"])
            self.send_packet(cmd, result, data, ans.get("wrong_crc"), note)
            if cmd == 2 and result == 0 and "r2_iv" in self.state:
                self.keys_after_r2()
            for push in ans.get("pushes", []):
                if push.get("delay"):
                    time.sleep(float(push["delay"]))
                self.send_push(push)
            if cmd == self.logon_end and "timeline" not in self.state:
                self.state["timeline"] = True
                threading.Thread(target=self.run_timeline, daemon=True).start()
            if cmd == self.close_after and not self.session:
                return


class Server:
    def __init__(self, scenario, transcript):
        self.scenario = scenario
        self.out = open(transcript, "a", buffering=1)
        self.lock = threading.Lock()
        self.count = 0
        self.t0 = time.time()
        self.conns = []
        self.account_count = {}
        self.lab = scenario.get("lab")
        self.lab_lock = threading.Lock()
        if self.lab:
            threading.Thread(target=self.lab_watch, daemon=True).start()

    def account_script(self, account):
        scripts = self.scenario.get("account_connections", {}).get(account)
        if not scripts:
            return None
        with self.lock:
            n = self.account_count.get(account, 0)
            self.account_count[account] = n + 1
        return scripts[min(n, len(scripts) - 1)]

    # ---- the peer-link lab ----

    def lab_local_info(self, conn, body):
        if not self.lab:
            return
        try:
            port = int(body.get("lanport", 0)) & 0xFFFF
        except (TypeError, ValueError):
            return
        # The port's network-order bytes were read as a number: swap back.
        conn.local_info = (str(body.get("lanip", "")), ((port & 0xFF) << 8) | (port >> 8))
        self.lab_update()

    def lab_endpoints(self):
        out = {}
        try:
            with open(self.lab["endpoints"]) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) == 2 and ":" in parts[1]:
                        ip, port = parts[1].rsplit(":", 1)
                        out[parts[0]] = (ip, int(port))
        except (OSError, ValueError):
            pass
        return out

    def lab_live(self):
        clients = self.lab.get("clients", {})
        with self.lock:
            return [c for c in self.conns if not c.closed.is_set() and c.account in clients]

    def lab_update(self):
        clients = self.lab.get("clients", {})
        ends = self.lab_endpoints()
        with self.lab_lock:
            live = self.lab_live()
            for c in live:
                cfg = clients[c.account]
                vip = cfg["device"]["vip"]
                if c.local_info is None or vip not in ends:
                    continue
                pub = ends[vip]
                privip = c.local_info[0] or cfg.get("privip", "")
                dlk = {"pubip": pub[0], "pubport": pub[1], "privip": privip, "privport": c.local_info[1]}
                try:
                    if c.lab_sent.get("pubinfo") != pub:
                        c.send_push({"cmd": 10, "body": {"wanip": pub[0], "wanport": pub[1]}})
                        c.lab_sent["pubinfo"] = pub
                    for o in live:
                        if o is c or o.account == c.account or o.local_info is None or \
                                o.lab_sent.get(vip) == dlk:
                            continue
                        device = dict(cfg["device"])
                        device["dlk"] = dlk
                        o.send_push({"cmd": 7, "body": {"vip": vip, "status": "online", "dtype": 1,
                                                        "device": device}})
                        o.lab_sent[vip] = dlk
                except OSError:
                    pass

    def lab_closed(self, conn):
        if not self.lab or conn.account not in self.lab.get("clients", {}):
            return
        vip = self.lab["clients"][conn.account]["device"]["vip"]
        with self.lab_lock:
            for o in self.lab_live():
                if o.account == conn.account or vip not in o.lab_sent:
                    continue
                del o.lab_sent[vip]
                if self.lab.get("offline"):
                    try:
                        o.send_push({"cmd": 7, "body": {"vip": vip, "status": "offline"}})
                    except OSError:
                        pass

    def lab_watch(self):
        while True:
            time.sleep(0.1)
            self.lab_update()

    def log(self, entry):
        entry["t"] = round(time.time(), 3)
        with self.lock:
            self.out.write(json.dumps(entry, sort_keys=True) + "\n")
            self.out.flush()

    def next_script(self):
        with self.lock:
            i = self.count
            self.count += 1
        conns = self.scenario.get("connections") or [{}]
        return i, conns[min(i, len(conns) - 1)]

    def handle(self, sock, peer):
        i, script = self.next_script()
        self.log({"event": "accept", "conn": i, "peer": "%s:%d" % (peer[0], peer[1])})
        conn = Connection(self, sock, i, script)
        with self.lock:
            self.conns.append(conn)
        try:
            conn.serve()
        except (EOFError, ConnectionError, OSError):
            pass
        finally:
            conn.closed.set()
            self.lab_closed(conn)
            self.log({"event": "close", "conn": i})
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()

    def listen(self, spec):
        host, port = spec.rsplit(":", 1)
        if host.startswith("["):
            fam, host = socket.AF_INET6, host[1:-1]
        else:
            fam = socket.AF_INET
        s = socket.socket(fam, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, int(port)))
        s.listen(16)
        return s

    def accept_loop(self, s):
        while True:
            c, peer = s.accept()
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self.handle, args=(c, peer), daemon=True).start()


def main():
    args = sys.argv[1:]
    listens, scenario, transcript = [], None, None
    while args:
        a = args.pop(0)
        if a == "--listen":
            listens.append(args.pop(0))
        elif a == "--scenario":
            scenario = args.pop(0)
        elif a == "--transcript":
            transcript = args.pop(0)
        else:
            sys.exit("unknown argument " + a)
    if not listens or not scenario or not transcript:
        sys.exit("usage: testAs.py --listen ADDR:PORT --scenario FILE --transcript FILE")
    with open(scenario) as f:
        sc = json.load(f)
    server = Server(sc, transcript)
    socks = [server.listen(l) for l in listens]
    for s in socks[1:]:
        threading.Thread(target=server.accept_loop, args=(s,), daemon=True).start()
    print("READY", flush=True)
    server.accept_loop(socks[0])


if __name__ == "__main__":
    main()
