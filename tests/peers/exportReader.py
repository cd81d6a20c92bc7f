#!/usr/bin/env python3
"""Reads a log export file, written from its format alone: "QZLOGV7", the
byte 0x01, then records {u32 seed, u32 length (little-endian), the text under
RC4 with the key MD5 of the seed's decimal text}.

  exportReader.py FILE          prints each record's text as a JSON string
  exportReader.py FILE SENT     exit 0 when the texts equal SENT's lines
"""
import hashlib
import json
import struct
import sys

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4
except ImportError:
    from cryptography.hazmat.primitives.ciphers.algorithms import ARC4
from cryptography.hazmat.primitives.ciphers import Cipher


def records(path):
    data = open(path, "rb").read()
    if data[:8] != b"QZLOGV7\x01":
        raise SystemExit("bad file header %r" % data[:8])
    pos, out = 8, []
    while pos < len(data):
        if len(data) - pos < 8:
            raise SystemExit("cut record header at %d" % pos)
        seed, n = struct.unpack("<II", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if len(body) != n:
            raise SystemExit("cut record at %d" % pos)
        key = hashlib.md5(b"%d" % seed).digest()
        out.append(Cipher(ARC4(key), mode=None).encryptor().update(body).decode())
        pos += 8 + n
    return out


def main():
    texts = records(sys.argv[1])
    if len(sys.argv) == 2:
        for t in texts:
            print(json.dumps(t))
        return
    want = [json.loads(l) for l in open(sys.argv[2])]
    if texts != want:
        first = next((i for i, (a, b) in enumerate(zip(texts, want)) if a != b), min(len(texts), len(want)))
        raise SystemExit("%d records, %d sent; first difference at %d" % (len(texts), len(want), first))
    print("ok %d records" % len(texts))


if __name__ == "__main__":
    main()
