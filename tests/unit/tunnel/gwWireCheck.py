#!/usr/bin/python3
"""Independent check of gateway datagrams with python3-cryptography.

Input, one request a line:
  check ALGO HMAC BUILT SECRET CMD PAYLOAD DATAGRAM   decode DATAGRAM, compare
  make  ALGO HMAC BUILT SECRET CMD PAYLOAD            build a datagram
(hex fields; "-" for an empty payload). Output per line: "ok", "bad: reason"
or "dgram HEX".

The SA keys come from the 32-byte secret s: key = MD5(s) || MD5(MD5(s)),
IV = the next two links of the chain. Packet: 9-byte header (u16 command,
u16 payload length, flags 0x04, next hop 0.0.0.0), payload; commands 31, 32,
34 under 13 payload bytes padded to 22; algo 10 none, 20 RC4 (key[0:16], a
fresh keystream per packet), other AES-256-CBC (key, IV[0:16], zero padding
to 16); once built: pad count byte, then HMAC (hmac 20 MD5, other SHA-1,
keyed with key[0:keylen]) over everything before it, or 16 zero bytes for
hmac 10."""
import hashlib
import hmac as hmac_mod
import struct
import sys
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    try:
        from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4
    except ImportError:
        ARC4 = algorithms.ARC4


def sa_keys(secret):
    chain = [hashlib.md5(secret).digest()]
    for _ in range(3):
        chain.append(hashlib.md5(chain[-1]).digest())
    return chain[0] + chain[1], chain[2] + chain[3]


def suite(algo, hm):
    keylen = 16 if algo in (10, 20) else 32
    maclen = 16 if hm in (10, 20) else 20
    return keylen, maclen


def crypt(algo, key, iv, data, enc):
    if algo == 10:
        return data
    if algo == 20:
        c = Cipher(ARC4(key[:16]), mode=None)
    else:
        c = Cipher(algorithms.AES(key), modes.CBC(iv[:16]))
    op = c.encryptor() if enc else c.decryptor()
    return op.update(data) + op.finalize()


def mac(hm, key, keylen, data):
    if hm == 10:
        return bytes(16)
    return hmac_mod.new(key[:keylen], data, hashlib.md5 if hm == 20 else hashlib.sha1).digest()


def plain(cmd, payload):
    body = struct.pack("!HHB4s", cmd, len(payload), 0x04, bytes(4)) + payload
    if cmd in (31, 32, 34) and len(payload) < 13:
        body += bytes(22 - len(body))
    return body


def make(algo, hm, built, secret, cmd, payload):
    key, iv = sa_keys(secret)
    keylen, _ = suite(algo, hm)
    body = plain(cmd, payload)
    pad = 0
    if algo not in (10, 20):
        pad = (16 - len(body) % 16) % 16
        body += bytes(pad)
    out = crypt(algo, key, iv, body, True)
    if built:
        out += bytes([pad])
        out += mac(hm, key, keylen, out)
    return out


def check(algo, hm, built, secret, cmd, payload, dgram):
    key, iv = sa_keys(secret)
    keylen, maclen = suite(algo, hm)
    body = dgram
    pad_count = None
    if built:
        tlen = 16 if hm == 10 else maclen
        trailer, body = body[-tlen:], body[:-tlen]
        if trailer != mac(hm, key, keylen, body):
            return "trailer"
        pad_count, body = body[-1], body[:-1]
    if algo not in (10, 20) and len(body) % 16:
        return "ciphertext not whole blocks: %d" % len(body)
    text = crypt(algo, key, iv, body, False)
    want = plain(cmd, payload)
    pad = len(text) - len(want)
    if algo in (10, 20) and pad != 0:
        return "padding on a stream suite: %d" % pad
    if algo not in (10, 20) and not 0 <= pad <= 15:
        return "padding %d" % pad
    if pad_count is not None and pad_count != pad:
        return "pad count %d, padding %d" % (pad_count, pad)
    if text[:9] != want[:9]:
        return "header %s, want %s" % (text[:9].hex(), want[:9].hex())
    if text[9:len(want)] != want[9:]:
        return "payload or short-message padding"
    if any(text[len(want):]):
        return "padding not zero"
    if dgram != make(algo, hm, built, secret, cmd, payload):
        return "not the datagram this checker builds"
    return None


def main():
    for line in sys.stdin:
        f = line.split()
        if not f:
            continue
        algo, hm, built = int(f[1]), int(f[2]), f[3] == "1"
        secret = bytes.fromhex(f[4])
        cmd = int(f[5])
        payload = b"" if f[6] == "-" else bytes.fromhex(f[6])
        if f[0] == "make":
            print("dgram", make(algo, hm, built, secret, cmd, payload).hex())
        else:
            why = check(algo, hm, built, secret, cmd, payload, bytes.fromhex(f[7]))
            print("ok" if why is None else "bad: " + why)


main()
