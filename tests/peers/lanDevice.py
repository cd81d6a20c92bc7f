#!/usr/bin/env python3
"""A LAN device for tests, written from the device protocol alone: it answers
searches and control requests on UDP 8200 and serves its log on TCP 8200.

Packet: byte 0 version 2, byte 1 command, bytes 2-3 payload length and bytes
4-7 CRC-32 of the enciphered payload (both big-endian), then the JSON payload
under RC4 with the 16-byte device key (a fresh key schedule per packet).
Commands: 1 search, 2 search answer, 3 status, 4 reboot, 5 remote
maintenance, 6 log export request, 7 log data, 8 update.

A search makes a new token ("tarv" + 32 upper-case hex digits) that the
answer hands out as "disco_token". Requests 3, 4, 5 and 8 carry "ni" and
"enc_ni" = hex MD5 of RC4(key MD5(token), ni + the sender's address text);
only a request with a good proof is answered. --token gives the token
before any search (a device's admin token as its network lists it);
--note-keys adds a journal line "keys K1,K2,... from ADDR:PORT" (sorted
members, the sender) for each request. Nothing is ever rebooted,
synced or updated: the device only notes what it was asked.

  lanDevice.py --address 10.9.0.1 --journal FILE [--hostile KIND]
      [--other-address 10.9.0.3] [--mute-requests] [--lines N --rate R --sent FILE]
      [--split] [--hold SECONDS] [--token TOKEN] [--note-keys]

The journal gets one line per request: "search", "status ok", "status bad
proof", "reboot ok", "maint ok rt_type=7", "update ok", "export". --hostile
replaces the answer to the first search and to every request with a damaged
one (claim65535, badcrc, othercmd, otheraddr, badtoken, big); later searches
are answered well, so that a request can follow. --mute-requests answers
searches only. The log export sends the device description, a
system report and N lines "log line <i>" at R lines a second (every text is
written to --sent, one JSON string a line), splits the first log packet over
two TCP segments with --split, then keeps the connection --hold seconds and
closes it.
"""
import argparse
import hashlib
import json
import os
import socket
import struct
import sys
import threading
import time
import zlib

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4
except ImportError:  # older python3-cryptography
    from cryptography.hazmat.primitives.ciphers.algorithms import ARC4
from cryptography.hazmat.primitives.ciphers import Cipher

DEVICE_KEY = bytes.fromhex("5be1c07a9d34f6e28a0b7d19c4e6f352")
PORT = 8200


def rc4(key, data):
    return Cipher(ARC4(key), mode=None).encryptor().update(data)


def pack(cmd, payload=b""):
    if not payload:
        return bytes([2, cmd, 0, 0, 0, 0, 0, 0])
    body = rc4(DEVICE_KEY, payload)
    return bytes([2, cmd]) + struct.pack(">HI", len(body), zlib.crc32(body)) + body


def unpack(data):
    """(command, payload) or None."""
    if len(data) < 8:
        return None
    n, crc = struct.unpack(">HI", data[2:8])
    body = data[8:8 + n]
    if len(body) != n or (n and zlib.crc32(body) != crc):
        return None
    return data[1], rc4(DEVICE_KEY, body) if n else b""


def proof(token, ni, address):
    return hashlib.md5(rc4(hashlib.md5(token.encode()).digest(), (ni + address).encode())).hexdigest()


class Device:
    def __init__(self, args):
        self.args = args
        self.token = args.token
        self.searched = False
        self.lock = threading.Lock()

    def note(self, line):
        with self.lock:
            with open(self.args.journal, "a") as f:
                f.write(line + "\n")

    def description(self):
        return {"status": 5, "name": "lan-device", "ver": "1.0.0", "vip": "10.77.0.9", "partnerId": "p1",
                "appId": "a1", "deviceCode": 3, "deviceSn": "SN123", "disco_token": self.token,
                "deviceId": "dev-1"}

    def hostile(self, cmd):
        """The damaged answers to a request of command cmd (sender, bytes)."""
        kind = self.args.hostile
        answer = 2 if cmd == 1 else cmd
        good = pack(answer, json.dumps(self.description() if cmd == 1 else {"status": 5}).encode())
        if kind == "claim65535":
            return [(None, bytes([2, answer, 0xFF, 0xFF, 0, 0, 0, 0]) + bytes(12))]
        if kind == "badcrc":
            return [(None, good[:4] + bytes([good[4] ^ 1]) + good[5:])]
        if kind == "othercmd":
            return [(None, pack(answer + 1 if answer != 2 else 3, b"{}"))]
        if kind == "otheraddr":
            return [(self.args.other_address, good)]
        if kind == "badtoken":
            d = self.description()
            d["disco_token"] = 5
            return [(None, pack(answer, json.dumps(d).encode()))]
        if kind == "big":
            return [(None, good + bytes(1500 - len(good)))]
        raise SystemExit("unknown --hostile " + kind)

    def udp(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", PORT))
        while True:
            data, sender = s.recvfrom(65535)
            got = unpack(data)
            if got is None:
                continue
            cmd, payload = got
            hostile_now = self.args.hostile and (cmd != 1 or not self.searched)
            if cmd == 1:
                self.searched = True
            if hostile_now:
                self.note("hostile %d" % cmd)
                for source, d in self.hostile(cmd):
                    out = s
                    if source:
                        out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                        out.bind((source, 0))
                    out.sendto(d, sender)
                continue
            if cmd == 1:
                self.token = "tarv" + os.urandom(16).hex().upper()
                self.note("search")
                s.sendto(pack(2, json.dumps(self.description()).encode()), sender)
                continue
            names = {3: "status", 4: "reboot", 5: "maint", 8: "update"}
            if cmd not in names or self.args.mute_requests:
                continue
            try:
                req = json.loads(payload.decode())
                if self.args.note_keys and isinstance(req, dict):
                    self.note("keys %s from %s:%d" % (",".join(sorted(req)), sender[0], sender[1]))
                good = isinstance(req, dict) and req.get("enc_ni") == proof(self.token, req.get("ni", ""), sender[0])
            except ValueError:
                good = False
            if not good:
                self.note("%s bad proof" % names[cmd])
                continue
            extra = " rt_type=%s" % req.get("rt_type") if cmd == 5 else ""
            self.note("%s ok%s" % (names[cmd], extra))
            body = json.dumps({"status": 5, "remote_maint": False, "new_version": ""}).encode() if cmd == 3 else b""
            s.sendto(pack(cmd, body), sender)

    def serve_log(self, conn):
        a = self.args
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        head = b""
        while len(head) < 8:
            more = conn.recv(8 - len(head))
            if not more:
                return
            head += more
        got = unpack(head)
        if got is None or got[0] != 6:
            self.note("export refused")
            return
        self.note("export")
        sent = open(a.sent, "w") if a.sent else None
        texts = [json.dumps(self.description(), indent=2) + "\n", "system report\n"]
        for t in texts:
            conn.sendall(pack(7, t.encode()))
            if sent:
                sent.write(json.dumps(t) + "\n")
        start = time.monotonic()
        for i in range(a.lines):
            t = "log line %d\n" % i
            p = pack(7, t.encode())
            if a.split and i == 0:
                conn.sendall(p[:5])
                time.sleep(0.2)
                conn.sendall(p[5:])
            else:
                conn.sendall(p)
            if sent:
                sent.write(json.dumps(t) + "\n")
            if a.rate and i % 100 == 99:
                ahead = (i + 1) / a.rate - (time.monotonic() - start)
                if ahead > 0:
                    time.sleep(ahead)
        if sent:
            sent.close()
        self.note("export sent %d" % a.lines)
        time.sleep(a.hold)

    def tcp(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.args.address, PORT))
        s.listen(5)
        while True:
            conn, _ = s.accept()
            threading.Thread(target=self._serve_and_close, args=(conn,), daemon=True).start()

    def _serve_and_close(self, conn):
        try:
            self.serve_log(conn)
        except OSError:
            pass
        conn.close()
        self.note("export closed")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--address", required=True)
    p.add_argument("--journal", required=True)
    p.add_argument("--hostile")
    p.add_argument("--other-address")
    p.add_argument("--mute-requests", action="store_true")
    p.add_argument("--lines", type=int, default=3)
    p.add_argument("--rate", type=float, default=0)
    p.add_argument("--sent")
    p.add_argument("--split", action="store_true")
    p.add_argument("--hold", type=float, default=0)
    p.add_argument("--token", default="")
    p.add_argument("--note-keys", action="store_true")
    args = p.parse_args()
    d = Device(args)
    threading.Thread(target=d.tcp, daemon=True).start()
    print("READY", flush=True)
    d.udp()


if __name__ == "__main__":
    main()
