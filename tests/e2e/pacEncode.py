#!/usr/bin/env python3
"""Writes a domain-pattern file: per pattern, its length byte and then its
text, each RC4-enciphered from a fresh state under the fixed 16-byte key.
pacEncode.py OUT PATTERN..."""
import sys

KEY = bytes.fromhex("9c41e7028db35f6a17c02e94b85d3af1")


def rc4(data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + KEY[i % len(KEY)]) & 255
        s[i], s[j] = s[j], s[i]
    i = j = 0
    out = bytearray()
    for b in data:
        i = (i + 1) & 255
        j = (j + s[i]) & 255
        s[i], s[j] = s[j], s[i]
        out.append(b ^ s[(s[i] + s[j]) & 255])
    return bytes(out)


def record(text):
    t = text.encode()
    return rc4(bytes([len(t)])) + rc4(t)


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as f:
        for p in sys.argv[2:]:
            f.write(record(p))
