#!/usr/bin/python3
"""Reads every y_ case of a JSONTestSuite test_parsing folder with python3's
json module and prints, per case, the text our compact writer would give for
{"v": <value>}: members sorted by their UTF-8 bytes, integers as the signed
low 32 bits (after saturating at 64 bits, as the reader does), doubles as
"%f", strings with the writer's escapes. One line per case:
name TAB hex(text)."""
import json
import os
import sys

ESCAPES = {
    0x5C: b"\\\\", 0x22: b'\\"', 0x08: b"\\b", 0x0C: b"\\f", 0x0A: b"\\n",
    0x0D: b"\\r", 0x09: b"\\t", 0x07: b"\\a", 0x0B: b"\\v",
}


def text(s):
    out = bytearray(b'"')
    for b in s.encode("utf-8", "surrogatepass"):
        out += ESCAPES.get(b, bytes([b]))
    out += b'"'
    return bytes(out)


def canon(v):
    if v is None:
        return b"null"
    if v is True:
        return b"true"
    if v is False:
        return b"false"
    if isinstance(v, int):
        v = max(min(v, 2**63 - 1), -(2**63))
        v &= 0xFFFFFFFF
        if v >= 2**31:
            v -= 2**32
        return b"%d" % v
    if isinstance(v, float):
        if v != v or v in (float("inf"), float("-inf")):
            return b"null"
        return b"%f" % v
    if isinstance(v, str):
        return text(v)
    if isinstance(v, list):
        return b"[" + b",".join(canon(e) for e in v) + b"]"
    if isinstance(v, dict):
        items = sorted(((k.encode("utf-8", "surrogatepass"), k), val) for k, val in v.items())
        return b"{" + b",".join(text(k) + b":" + canon(val) for (_, k), val in items) + b"}"
    raise TypeError(type(v))


def main():
    folder = sys.argv[1]
    for name in sorted(os.listdir(folder)):
        if not name.startswith("y_"):
            continue
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        try:
            value = json.loads(data.decode("utf-8"))
        except ValueError:
            continue
        print(name + "\t" + canon({"v": value}).hex())


if __name__ == "__main__":
    main()
