#!/usr/bin/python3
# Fake peer device for the peer-link tests, written from the peer-link wire
# protocol alone: its own header codec (zlib's CRC-32), its own key-tree codec
# over a protobuf message class built at run time (python3-protobuf), P-224
# ECDH from python3-cryptography, MD5 and SHA-256 from hashlib and a few lines
# of HMAC-SHA256 (hmac, OpenSSL's). It plays device 10.8.3.30 with the public address 198.18.0.30 and
# stands in for the gateway's relay of tunnel packets (see the head of
# tests/e2e/dlkPeer.cpp for the relay framing).
#
# Scenarios:
#   forgery  scripted forged packets, one row after the other; never answers
#   v2       starts a version-2 attempt and answers the client's
#   v1       version-1 probe, reply, keys and auth; then a disable (type 7),
#            and two more probes (the first reopens, the second builds again)
#   silent   answers nothing for --seconds; the transcript keeps the time of
#            every packet (the client's resends and fall-backs)
#
# Output: one JSON line per packet in the transcript, then a summary line on
# standard output ({"summary": {...}}).
import argparse
import hashlib
import hmac
import json
import os
import select
import socket
import struct
import sys
import time
import zlib

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

HOLE_TEXT = b"This is a hole packet"
MAGIC = b"\x07\x08\x20"

NOTIFY_REQUEST, NOTIFY_RESPONSE, AUTH_REQUEST, AUTH_RESPONSE = 1, 2, 3, 4
BROKEN, DISABLE, KA_ECHO, KA_REPLY, HOLE_TX = 5, 6, 7, 8, 9
OLD_PROBE, OLD_REPLY, OLD_KEY, OLD_AUTH, OLD_HOLE, OLD_DOWN, OLD_DISABLED = 1, 2, 3, 4, 5, 6, 7

T_INT32, T_STRING, T_BYTES, T_OBJECT, T_ARRAY = 2, 4, 6, 7, 8

# Linux values where the socket module lacks the names.
IP_RECVTTL = getattr(socket, "IP_RECVTTL", 12)
IP_TTL = getattr(socket, "IP_TTL", 2)


def message_class():
    f = descriptor_pb2.FileDescriptorProto(name="dlkpeer_universal.proto", package="tarv.universalmsg",
                                           syntax="proto2")
    fd = descriptor_pb2.FieldDescriptorProto
    kv = f.message_type.add(name="keyValue")
    kv.field.add(name="key", number=1, type=fd.TYPE_STRING, label=fd.LABEL_REQUIRED)
    kv.field.add(name="type", number=2, type=fd.TYPE_INT32, label=fd.LABEL_REQUIRED)
    kv.field.add(name="value", number=3, type=fd.TYPE_BYTES, label=fd.LABEL_REQUIRED)
    um = f.message_type.add(name="universalMessage")
    um.field.add(name="key", number=1, type=fd.TYPE_STRING, label=fd.LABEL_OPTIONAL)
    um.field.add(name="type", number=2, type=fd.TYPE_INT32, label=fd.LABEL_REQUIRED)
    um.field.add(name="values", number=3, type=fd.TYPE_MESSAGE, label=fd.LABEL_REPEATED,
                 type_name=".tarv.universalmsg.keyValue")
    um.field.add(name="children", number=4, type=fd.TYPE_MESSAGE, label=fd.LABEL_REPEATED,
                 type_name=".tarv.universalmsg.universalMessage")
    pool = descriptor_pool.DescriptorPool()
    pool.Add(f)
    desc = pool.FindMessageTypeByName("tarv.universalmsg.universalMessage")
    if hasattr(message_factory, "GetMessageClass"):
        return message_factory.GetMessageClass(desc)
    return message_factory.MessageFactory(pool).GetPrototype(desc)


UM = message_class()


def tree_encode(obj, key="", msg=None):
    """dict -> universalMessage: int -> int32 (4 bytes little-endian), str ->
    string, bytes -> bytes, dict -> object child, list of dicts -> array."""
    m = msg if msg is not None else UM()
    m.key = key
    m.type = T_OBJECT
    for k, v in obj.items():
        if isinstance(v, dict):
            tree_encode(v, k, m.children.add())
        elif isinstance(v, list):
            c = m.children.add()
            c.key = k
            c.type = T_ARRAY
            for e in v:
                tree_encode(e, "", c.children.add())
        else:
            kv = m.values.add()
            kv.key = k
            if isinstance(v, int):
                kv.type, kv.value = T_INT32, struct.pack("<i", v)
            elif isinstance(v, str):
                kv.type, kv.value = T_STRING, v.encode()
            else:
                kv.type, kv.value = T_BYTES, bytes(v)
    return m


def tree_decode(m):
    out = {}
    for kv in m.values:
        if kv.type == T_INT32:
            out[kv.key] = struct.unpack("<i", kv.value[:4])[0] if len(kv.value) >= 4 else 0
        elif kv.type == T_STRING:
            out[kv.key] = kv.value.decode(errors="replace")
        else:
            out[kv.key] = bytes(kv.value)
    for c in m.children:
        if c.type == T_ARRAY:
            out[c.key] = [tree_decode(e) for e in c.children if e.type == T_OBJECT]
        else:
            out[c.key] = tree_decode(c)
    return out


def tree_bytes(obj):
    return tree_encode(obj).SerializeToString()


def port_wire(port):
    """A port as the stored network-order u16 read little-endian (4000 -> 40975)."""
    return struct.unpack("<H", struct.pack(">H", port))[0]


def port_from_wire(v):
    return struct.unpack(">H", struct.pack("<H", v & 0xFFFF))[0]


def header(version, mtype, payload, vip, length=None, crc=None):
    n = len(payload) if length is None else length
    c = (zlib.crc32(payload) & 0xFFFFFFFF if payload else 0) if crc is None else crc
    return MAGIC + bytes([version]) + struct.pack(">HH", mtype, n) + socket.inet_aton(vip) + struct.pack(">I", c)


def packet(version, mtype, payload, vip, **kw):
    return header(version, mtype, payload, vip, **kw) + payload


def parse_packet(data):
    if len(data) < 16 or data[:3] != MAGIC:
        return None
    version = data[3]
    mtype, n = struct.unpack(">HH", data[4:8])
    if n > len(data) - 16:
        return None
    payload = data[16:16 + n]
    crc = struct.unpack(">I", data[12:16])[0]
    if n and zlib.crc32(payload) & 0xFFFFFFFF != crc:
        return None
    return version, mtype, socket.inet_ntoa(data[8:12]), payload


def proof(secret, label, nonce, sender_vip, receiver_vip, address=None):
    """What only the two ends of a link can make (the layout of the client's
    dltPacket.h): the first 16 bytes of HMAC-SHA256 under
    HMAC-SHA256(link secret, "ostrel dlk proof key") of
    label 0x00 nonce sender-vip receiver-vip [4 address port]."""
    key = hmac.new(secret, b"ostrel dlk proof key", hashlib.sha256).digest()
    msg = label.encode() + b"\0" + nonce + socket.inet_aton(sender_vip) + socket.inet_aton(receiver_vip)
    if address is not None:
        msg += b"\x04" + socket.inet_aton(address[0]) + struct.pack(">H", address[1])
    return hmac.new(key, msg, hashlib.sha256).digest()[:16]


NOTIFY_PROOF, AUTH_REQUEST_PROOF = "ostrel dlk notify response", "ostrel dlk auth request"
AUTH_RESPONSE_PROOF, V1_PROOF = "ostrel dlk auth response", "ostrel dlk v1 auth"
# Return routability: a proven auth request is answered at its source with a
# fresh "nonce" (an auth response sent direct), proven back from there (an
# auth request that carries the "nonce").
CHALLENGE_PROOF, ANSWER_PROOF = "ostrel dlk challenge", "ostrel dlk challenge answer"


def rc4(key, data):
    """RC4, for the proof of the build before (the text under RC4 keyed with
    the MD5 of a public key), which the forger's rows still try."""
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 255
        s[i], s[j] = s[j], s[i]
    out = bytearray()
    i = j = 0
    for b in data:
        i = (i + 1) & 255
        j = (j + s[i]) & 255
        s[i], s[j] = s[j], s[i]
        out.append(b ^ s[(s[i] + s[j]) & 255])
    return bytes(out)


class Key:
    def __init__(self):
        self.priv = ec.generate_private_key(ec.SECP224R1())
        self.pub = self.priv.public_key().public_bytes(serialization.Encoding.X962,
                                                       serialization.PublicFormat.UncompressedPoint)

    def secret(self, peer_pub):
        peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP224R1(), peer_pub)
        return hashlib.sha256(self.priv.exchange(ec.ECDH(), peer)).digest()


def endpoint(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


class Peer:
    def __init__(self, a):
        self.a = a
        self.vip = a.vip
        self.client_vip = a.client_vip
        self.pub_addr = endpoint(a.bind)
        self.client = endpoint(a.client)
        self.client_relay = endpoint(a.client_relay)
        self.pub = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.pub.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
        self.pub.bind(self.pub_addr)
        self.relay = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.relay.bind(endpoint(a.relay))
        self.spoof = None
        if a.spoof:
            self.spoof = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.spoof.bind(endpoint(a.spoof))
        self.key = Key()
        self.mac = bytes([2, 0, 0, 0, 0, 0x30])
        self.client_key = None
        self.secret = None
        # Our fresh values (the notify request's / version-1 key's, and the
        # notify response's), and the client's.
        self.tx_nonce = os.urandom(16)
        self.rx_nonce = os.urandom(16)
        self.client_nonce = None
        self.challenge = {}  # source -> the challenge's value sent there
        self.counts = {}
        self.holes = []
        self.tx = open(a.transcript, "a", buffering=1)
        self.row = "start"
        self.answer = a.scenario != "forgery"
        self.built_v1 = 0
        self.checks = []

    def log(self, **kw):
        kw["row"] = self.row
        kw["t"] = round(time.time(), 3)
        self.tx.write(json.dumps(kw) + "\n")

    # ---- sends ----
    def via_relay(self, data):
        frame = b"\x01" + socket.inet_aton(self.vip) + struct.pack(">H", self.pub_addr[1]) + b"\0\0" + data
        self.relay.sendto(frame, self.client_relay)
        self.log(dir="out", path="relay", len=len(data))

    def direct(self, data, sock=None, to=None):
        (sock or self.pub).sendto(data, to or self.client)
        self.log(dir="out", path="direct", len=len(data))

    # ---- trees ----
    def notify_tree(self, **over):
        t = {"nonce": self.tx_nonce, "pub_key": self.key.pub, "encrypt_algo": 20, "hmac_type": 20, "mac_addr": self.mac,
             "dlk_ips": [{"ip": self.pub_addr[0], "port": port_wire(self.pub_addr[1]), "ip_type": 1, "hops": 1}]}
        t.update(over)
        return t

    def notify_request(self, **over):
        return packet(2, NOTIFY_REQUEST, tree_bytes(self.notify_tree(**over)), self.vip)

    def auth_request(self, auth):
        t = {"auth_data": auth,
             "dlk_ip": {"ip": self.client[0], "port": port_wire(self.client[1]), "ip_type": 1}}
        return packet(2, AUTH_REQUEST, tree_bytes(t), self.vip)

    def my_proof(self, label, nonce, address=None):
        return proof(self.secret, label, nonce, self.vip, self.client_vip, address)

    def client_proof(self, label, nonce, address=None):
        return proof(self.secret, label, nonce, self.client_vip, self.vip, address) if self.secret else None

    # ---- receive ----
    def pump(self, seconds):
        end = time.time() + seconds
        while True:
            left = end - time.time()
            if left <= 0:
                return
            r, _, _ = select.select([self.pub, self.relay], [], [], left)
            for s in r:
                if s is self.pub:
                    data, anc, _, src = self.pub.recvmsg(2048, socket.CMSG_SPACE(4))
                    ttl = None
                    for level, kind, value in anc:
                        if level == socket.IPPROTO_IP and kind == IP_TTL:
                            ttl = struct.unpack("i", value[:4])[0]
                    self.on_direct(data, src, ttl)
                else:
                    data, src = self.relay.recvfrom(2048)
                    self.on_relay(data)

    def count(self, what):
        self.counts.setdefault(self.row, {})
        self.counts[self.row][what] = self.counts[self.row].get(what, 0) + 1

    def on_direct(self, data, src, ttl):
        if data == HOLE_TEXT:
            self.holes.append(ttl)
            self.log(dir="in", path="direct", hole=True, ttl=ttl)
            return
        p = parse_packet(data)
        self.log(dir="in", path="direct", len=len(data), type=p[1] if p else None, version=p[0] if p else None)
        if p:
            self.handle(p, "direct", src)

    def on_relay(self, frame):
        if len(frame) < 9:
            return
        kind = frame[0]
        data = frame[9:]
        if kind == 2:
            self.log(dir="in", path="relay", icmp=data.decode(errors="replace"))
            self.count("icmp")
            return
        p = parse_packet(data)
        self.log(dir="in", path="relay", len=len(data), type=p[1] if p else None, version=p[0] if p else None)
        if p:
            self.handle(p, "relay", None)

    def handle(self, p, path, src):
        version, mtype, vip, payload = p
        if vip != self.client_vip:
            return
        self.count("v%d.%d" % (version, mtype))
        if not self.answer:
            if version == 2 and mtype == NOTIFY_RESPONSE:
                t = tree_decode(UM.FromString(payload))
                self.take_client_key(t.get("pub_key"))
                self.client_nonce = t.get("nonce", b"")
                self.checks.append(("proof in the notify response",
                                    t.get("auth_data") == self.client_proof(NOTIFY_PROOF, self.tx_nonce)))
            return
        if version == 2:
            self.handle_v2(mtype, payload, path, src)
        else:
            self.handle_v1(mtype, payload, path, src)

    def take_client_key(self, key):
        if key and self.client_key != key:
            self.client_key = key
            self.secret = self.key.secret(key)
            self.log(event="secret", secret=self.secret.hex())

    def handle_v2(self, mtype, payload, path, src):
        t = tree_decode(UM.FromString(payload)) if payload else {}
        if mtype == NOTIFY_REQUEST:
            key = t["pub_key"]
            self.checks.append(("client key is 57 bytes with 0x04", len(key) == 57 and key[0] == 4))
            self.checks.append(("notify request carries a 16-byte nonce", len(t.get("nonce", b"")) == 16))
            self.take_client_key(key)
            resp = self.notify_tree(auth_data=self.my_proof(NOTIFY_PROOF, t.get("nonce", b"")), nonce=self.rx_nonce)
            self.via_relay(packet(2, NOTIFY_RESPONSE, tree_bytes(resp), self.vip))
        elif mtype == NOTIFY_RESPONSE:
            self.take_client_key(t["pub_key"])
            self.checks.append(("proof in the notify response",
                                t.get("auth_data") == self.client_proof(NOTIFY_PROOF, self.tx_nonce)))
            self.client_nonce = t.get("nonce", b"")
            for e in t.get("dlk_ips", []):
                to = (e["ip"], port_from_wire(e["port"]))
                req = {"auth_data": self.my_proof(AUTH_REQUEST_PROOF, self.client_nonce, to),
                       "dlk_ip": {"ip": e["ip"], "port": e["port"], "ip_type": e["ip_type"]}}
                self.direct(packet(2, AUTH_REQUEST, tree_bytes(req), self.vip), to=to)
        elif mtype == AUTH_REQUEST and path == "direct" and "nonce" in t:
            recv = (src[0], src[1])
            self.checks.append(("the challenge proven back from where it went",
                                t.get("nonce") == self.challenge.get(recv) and
                                t.get("auth_data") == self.client_proof(ANSWER_PROOF, t["nonce"], recv)))
            resp = {"recv_ip": {"ip": src[0], "port": port_wire(src[1])}, "dlk_ip": t["dlk_ip"],
                    "auth_data": self.my_proof(AUTH_RESPONSE_PROOF, self.rx_nonce, recv)}
            self.via_relay(packet(2, AUTH_RESPONSE, tree_bytes(resp), self.vip))
        elif mtype == AUTH_REQUEST and path == "direct":
            d = t["dlk_ip"]
            mine = (d["ip"], port_from_wire(d["port"]))
            self.checks.append(("proof in the auth request",
                                t.get("auth_data") == self.client_proof(AUTH_REQUEST_PROOF, self.rx_nonce, mine)))
            recv = (src[0], src[1])
            value = self.challenge.setdefault(recv, os.urandom(16))
            resp = {"recv_ip": {"ip": src[0], "port": port_wire(src[1])}, "dlk_ip": d, "nonce": value,
                    "auth_data": self.my_proof(CHALLENGE_PROOF, value, recv)}
            self.direct(packet(2, AUTH_RESPONSE, tree_bytes(resp), self.vip), to=src)
        elif mtype == AUTH_RESPONSE and path == "direct":
            r = t.get("recv_ip", {})
            recv = (r.get("ip", ""), port_from_wire(r.get("port", 0)))
            value = t.get("nonce", b"")
            self.checks.append(("the client's challenge", t.get("auth_data") == self.client_proof(CHALLENGE_PROOF,
                                                                                              value, recv)))
            ans = {"auth_data": self.my_proof(ANSWER_PROOF, value, recv), "dlk_ip": t.get("dlk_ip", {}),
                   "nonce": value}
            self.direct(packet(2, AUTH_REQUEST, tree_bytes(ans), self.vip), to=src)
        elif mtype == AUTH_RESPONSE:
            r = t.get("recv_ip", {})
            recv = (r.get("ip", ""), port_from_wire(r.get("port", 0)))
            self.checks.append(("recv_ip is the fake's public address", recv == self.pub_addr))
            self.checks.append(("proof in the auth response",
                                t.get("auth_data") == self.client_proof(AUTH_RESPONSE_PROOF, self.client_nonce or b"",
                                                                        recv)))

    def handle_v1(self, mtype, payload, path, src):
        if mtype == OLD_PROBE:
            self.checks.append(("probe is 5 bytes starting 2", len(payload) == 5 and payload[0] == 2))
            self.direct(packet(1, OLD_REPLY, self.mac, self.vip))
        elif mtype == OLD_REPLY:
            self.checks.append(("probe reply carries a 6-byte MAC", len(payload) == 6))
        elif mtype == OLD_KEY:
            self.checks.append(("client key is 57 bytes with 0x04 and a 16-byte nonce",
                                len(payload) == 73 and payload[0] == 4))
            self.take_client_key(payload[:57])
            self.client_nonce = payload[57:]
            self.via_relay(packet(1, OLD_KEY, self.key.pub + self.tx_nonce, self.vip))
        elif mtype == OLD_AUTH:
            ok = payload == self.client_proof(V1_PROOF, self.tx_nonce)
            self.checks.append(("client's auth value", ok))
            if self.client_key:
                self.via_relay(packet(1, OLD_AUTH, self.my_proof(V1_PROOF, self.client_nonce), self.vip))

    # ---- scenarios ----
    def forgery(self):
        other = os.urandom(32)  # a secret that is not the pair's

        def wrong_proof():
            return proof(other, AUTH_REQUEST_PROOF, self.rx_nonce, self.vip, self.client_vip, self.client)

        good = self.notify_request()
        rows = [
            ("spoofed auth request before any notify",
             lambda: self.direct(self.auth_request(wrong_proof()), sock=self.spoof)),
            ("header length beyond the datagram",
             lambda: self.via_relay(header(2, NOTIFY_REQUEST, good[16:], self.vip, length=len(good) - 16 + 10)
                                    + good[16:])),
            ("bad crc", lambda: self.via_relay(good[:12] + bytes([good[12] ^ 1]) + good[13:])),
            ("15 bytes", lambda: self.via_relay(good[:15])),
            ("payload not protobuf", lambda: self.via_relay(packet(2, NOTIFY_REQUEST, b"\xff\xff\xff\xff", self.vip))),
            ("public key of 56 bytes", lambda: self.via_relay(self.notify_request(pub_key=self.key.pub[:56]))),
            ("public key without 0x04", lambda: self.via_relay(self.notify_request(pub_key=b"\x02" + self.key.pub[1:]))),
            ("public key off the curve",
             lambda: self.via_relay(self.notify_request(pub_key=self.key.pub[:56] + bytes([self.key.pub[56] ^ 1])))),
            ("mac_addr of 3 bytes", lambda: self.via_relay(self.notify_request(mac_addr=b"\x02\x00\x00"))),
            ("correct notify", lambda: self.via_relay(good)),
            ("auth_data made with another key", lambda: self.direct(self.auth_request(wrong_proof()))),
            ("auth_data of 8 bytes",
             lambda: self.direct(self.auth_request((self.client_proof(AUTH_REQUEST_PROOF, self.client_nonce or b"",
                                                                      self.client) or b"")[:8]))),
        ]
        for name, send in rows:
            self.row = name
            self.log(event="row")
            send()
            self.pump(0.8)

    def v2(self):
        self.row = "v2"
        self.via_relay(self.notify_request())
        self.pump(self.a.seconds)

    def silent(self):
        self.row = "silent"
        self.answer = False
        self.pump(self.a.seconds)

    def v1(self):
        probe = packet(1, OLD_PROBE, b"\x02\x00\x32\x00\x1e", self.vip)
        self.row = "v1 build"
        self.via_relay(probe)
        self.pump(3)
        self.row = "v1 disable"
        self.via_relay(packet(1, OLD_DISABLED, b"", self.vip))
        self.pump(1.5)
        self.row = "v1 reopen"
        self.via_relay(probe)
        self.pump(1.5)
        self.row = "v1 rebuild"
        self.via_relay(probe)
        self.pump(3)

    def run(self):
        print("READY %d" % os.getpid(), flush=True)
        self.pump(self.a.delay)
        getattr(self, self.a.scenario)()
        summary = {"counts": self.counts, "holes": self.holes, "secret": self.secret.hex() if self.secret else "",
                   "checks": [[n, ok] for n, ok in self.checks]}
        print(json.dumps({"summary": summary}), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bind", default="198.18.0.30:4500")
    ap.add_argument("--relay", default="198.18.0.1:4600")
    ap.add_argument("--spoof", default="")
    ap.add_argument("--client", default="198.18.0.11:4000")
    ap.add_argument("--client-relay", default="198.18.0.11:4601")
    ap.add_argument("--vip", default="10.8.3.30")
    ap.add_argument("--client-vip", default="10.8.3.17")
    ap.add_argument("--scenario", choices=["forgery", "v2", "v1", "silent"], required=True)
    ap.add_argument("--transcript", required=True)
    ap.add_argument("--delay", type=float, default=0.5)
    ap.add_argument("--seconds", type=float, default=4)
    Peer(ap.parse_args()).run()


if __name__ == "__main__":
    sys.exit(main())
