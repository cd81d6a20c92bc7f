#!/usr/bin/env python3
# Writes the frames the test gateway injects into the tunnel (tests/e2e/tunnel.sh),
# one hex file each, into DIR. The Ethernet MACs are placeholders (the gateway
# writes the client's and its own). Every IPv4 frame carries an IP id of its
# own, so a capture on the client's tunnel device tells which arrived.
#
# Usage: tunnelFrames.py DIR PID
import struct
import sys

LAN = bytes([192, 168, 50, 10])
VIP = bytes([10, 8, 3, 17])
OUTSIDE = bytes([198, 51, 100, 7])
ETH_IP4 = bytes(12) + b"\x08\x00"
ETH_IP6 = bytes(12) + b"\x86\xdd"


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def ip4(proto, payload, ident, src=LAN, dst=VIP, ttl=64, ihl=5, total=None, options=b""):
    total = 20 + len(options) + len(payload) if total is None else total
    hdr = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, total, ident, 0, ttl, proto, 0, src, dst) + options
    hdr = hdr[:10] + struct.pack("!H", csum(hdr)) + hdr[12:]
    return hdr + payload


def icmp_echo(ident, seq, data=b"ostrel-injected"):
    body = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + data
    return body[:2] + struct.pack("!H", csum(body)) + body[4:]


def udp(src, dst, sport, dport, data):
    seg = struct.pack("!HHHH", sport, dport, 8 + len(data), 0) + data
    pseudo = src + dst + struct.pack("!BBH", 0, 17, len(seg))
    c = csum(pseudo + seg) or 0xFFFF
    return seg[:6] + struct.pack("!H", c) + seg[8:]


def main():
    out, pid = sys.argv[1], int(sys.argv[2]) & 0xFFFF
    frames = {}
    # Malformed: none of these may reach the tunnel device.
    frames["ihl4"] = ETH_IP4 + ip4(1, icmp_echo(1, 1), 0x5001, ihl=4)
    frames["ihl15"] = ETH_IP4 + ip4(1, icmp_echo(1, 1), 0x5002, ihl=15, total=40)
    frames["iplen"] = ETH_IP4 + ip4(1, icmp_echo(1, 1), 0x5003, total=200)
    tcp = struct.pack("!HHIIBBHHH", 40000, 80, 1, 0, 0xF0, 0x02, 1000, 0, 0)  # offset 15 words, 20 bytes
    frames["tcpoff"] = ETH_IP4 + ip4(6, tcp, 0x5004)
    frames["udpcut"] = ETH_IP4 + ip4(17, b"\x9c\x40\x00\x09", 0x5005)
    frames["arp30"] = bytes(12) + b"\x08\x06" + bytes([0, 1, 8, 0, 6, 4, 0, 1]) + bytes(8)
    hbh = b""
    for i in range(40):
        hbh += bytes([0 if i < 39 else 17, 0]) + bytes(6)
    udp6 = struct.pack("!HHHH", 40000, 9, 12, 0) + b"v6!!"
    payload6 = hbh + udp6
    src6 = bytes.fromhex("20010db8000000000000000000000099")
    dst6 = bytes.fromhex("20010db8000000000000000000000017")
    frames["hbh40"] = ETH_IP6 + struct.pack("!IHBB", 0x60000000, len(payload6), 0, 64) + src6 + dst6 + payload6
    # Header next hop 10.0.0.9 (the gateway sets it): a valid echo otherwise.
    frames["hop109"] = ETH_IP4 + ip4(1, icmp_echo(7, 1), 0x5006)
    # From outside the eroute list, with exits: the TTL rule decides.
    for ttl, ident in ((64, 0x5101), (61, 0x5102), (255, 0x5103), (200, 0x5104)):
        frames["ttl%d" % ttl] = ETH_IP4 + ip4(17, udp(OUTSIDE, VIP, 40000, 9, b"ttl"), ident, src=OUTSIDE, ttl=ttl)
    # An echo request that carries the client's own pid: an ordinary frame.
    frames["echopid"] = ETH_IP4 + ip4(1, icmp_echo(pid, 9), 0x5201)
    # A 1500-byte IP packet, and a frame too long for any gateway datagram.
    frames["big1500"] = ETH_IP4 + ip4(1, icmp_echo(0x77, 1, bytes(1500 - 28)), 0x5301)
    frames["big2000"] = ETH_IP4 + ip4(1, icmp_echo(0x78, 1, bytes(1986 - 14 - 28)), 0x5302, total=1986 - 14)
    for name, f in frames.items():
        with open("%s/%s.hex" % (out, name), "w") as fh:
            fh.write(f.hex() + "\n")


if __name__ == "__main__":
    main()
