#!/usr/bin/python3
"""Checks Ethernet frames given one a line as "name hex" on standard input:
IPv4 header checksum and total length, IPv6 payload length, and the UDP,
ICMP and ICMPv6 checksums and lengths, each computed here from RFC 791, 768,
792, 8200 and 4443. Prints "ok name" or "bad name: reason" per frame."""
import struct
import sys


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s


def check(frame):
    if len(frame) < 14:
        return "short frame"
    (etype,) = struct.unpack("!H", frame[12:14])
    ip = frame[14:]
    if etype == 0x0800:
        if ip[0] != 0x45:
            return "version/IHL %02x" % ip[0]
        total = struct.unpack("!H", ip[2:4])[0]
        if total != len(ip):
            return "total length %d, packet %d" % (total, len(ip))
        if csum(ip[:20]) != 0xFFFF:
            return "IPv4 header checksum"
        proto, src, dst, body = ip[9], ip[12:16], ip[16:20], ip[20:total]
        pseudo = src + dst + struct.pack("!BBH", 0, proto, len(body))
    elif etype == 0x86DD:
        if ip[0] >> 4 != 6:
            return "version"
        plen = struct.unpack("!H", ip[4:6])[0]
        if plen != len(ip) - 40:
            return "payload length %d, packet %d" % (plen, len(ip) - 40)
        proto, src, dst, body = ip[6], ip[8:24], ip[24:40], ip[40:]
        pseudo = src + dst + struct.pack("!IxxxB", len(body), proto)
    else:
        return "EtherType %04x" % etype
    if proto == 17:
        if struct.unpack("!H", body[4:6])[0] != len(body):
            return "UDP length"
        if body[6:8] == b"\0\0":
            return "UDP checksum missing"
        if csum(pseudo + body) != 0xFFFF:
            return "UDP checksum"
    elif proto == 1:
        if body[0] != 8 or csum(body) != 0xFFFF:
            return "ICMP echo type or checksum"
    elif proto == 58:
        if body[0] != 128 or csum(pseudo + body) != 0xFFFF:
            return "ICMPv6 echo type or checksum"
    else:
        return "protocol %d" % proto
    return None


for line in sys.stdin:
    name, _, data = line.strip().partition(" ")
    reason = check(bytes.fromhex(data))
    print(("ok " + name) if reason is None else ("bad %s: %s" % (name, reason)))
