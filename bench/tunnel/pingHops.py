#!/usr/bin/env python3
"""Where a ping's round trip goes, from two captures taken on the client
during the ping: one on its tunnel device (the echo requests and replies as
the applications see them), one on its outer interface (the tunnel's
datagrams). For each echo request: the time until the client's next
datagram leaves (client out), until the next datagram arrives after it (far
side: the link, the far end and back), until the echo reply comes out of
the tunnel device (client in). Prints the medians in microseconds, then the
slowest round trips (the slowest 3%, two at least), each with its hops and
the hop furthest over its median named, so a tail is put on its side.
With the medians, the requests on the tunnel device whose reply did not
come out of it, and the replies out of it whose request did not go in (a
reply that came back through another tunnel):

    out US far US in US n N unanswered R unasked P
    slow seq S at MS rtt US out US far US in US side HOP

Usage: pingHops.py INNER.pcap OUTER.pcap CLIENT-IPV4
"""
import socket
import statistics
import struct
import sys

ETHERNET, RAW, RAW_OLD, IPV4, SLL, SLL2 = 1, 101, 12, 228, 113, 276


def packets(path):
    """(seconds, IPv4 packet bytes) of a pcap file, nanosecond or microsecond stamps."""
    with open(path, 'rb') as f:
        data = f.read()
    if len(data) < 24:
        return
    magic = data[:4]
    for endian, scale in (('<', 1e-9), ('>', 1e-9), ('<', 1e-6), ('>', 1e-6)):
        want = 0xA1B23C4D if scale == 1e-9 else 0xA1B2C3D4
        if struct.unpack(endian + 'I', magic)[0] == want:
            break
    else:
        return
    link = struct.unpack(endian + 'I', data[20:24])[0]
    at = 24
    while at + 16 <= len(data):
        sec, frac, cap, _ = struct.unpack(endian + 'IIII', data[at:at + 16])
        body = data[at + 16:at + 16 + cap]
        at += 16 + cap
        if link == ETHERNET:
            if len(body) < 14 or body[12:14] != b'\x08\x00':
                continue
            body = body[14:]
        elif link == SLL:
            if len(body) < 16 or body[14:16] != b'\x08\x00':
                continue
            body = body[16:]
        elif link == SLL2:
            if len(body) < 20 or body[0:2] != b'\x08\x00':
                continue
            body = body[20:]
        elif link not in (RAW, RAW_OLD, IPV4):
            return
        if len(body) >= 20 and body[0] >> 4 == 4:
            yield sec + frac * scale, body


def main():
    inner, outer, client = sys.argv[1], sys.argv[2], socket.inet_aton(sys.argv[3])
    requests, replies = {}, {}
    for t, ip in packets(inner):
        ihl = (ip[0] & 15) * 4
        if ip[9] != 1 or len(ip) < ihl + 8:
            continue
        key = ip[ihl + 4:ihl + 8]  # identifier and sequence
        if ip[ihl] == 8:
            requests.setdefault(key, t)
        elif ip[ihl] == 0:
            replies.setdefault(key, t)
    leaving, arriving = [], []
    for t, ip in packets(outer):
        if ip[9] != 17:
            continue
        (leaving if ip[12:16] == client else arriving).append(t)
    out, far, back, rows = [], [], [], []
    start = min(requests.values(), default=0)
    for key, r in requests.items():
        p = replies.get(key)
        if p is None:
            continue
        o = next((t for t in leaving if t >= r), None)
        i = next((t for t in arriving if o is not None and t >= o), None)
        if o is None or i is None or not r <= o <= i <= p:
            continue
        out.append(o - r)
        far.append(i - o)
        back.append(p - i)
        rows.append((p - r, struct.unpack('>H', key[2:])[0], r - start, o - r, i - o, p - i))
    if not out:
        print('n 0')
        return
    medians = [statistics.median(v) for v in (out, far, back)]
    us = lambda v: '%.0f' % (v * 1e6)
    print('out %s far %s in %s n %d unanswered %d unasked %d' % (
        us(medians[0]), us(medians[1]), us(medians[2]), len(out),
        len(requests.keys() - replies.keys()), len(replies.keys() - requests.keys())))
    for rtt, seq, at, *hops in sorted(rows, reverse=True)[:max(2, len(rows) * 3 // 100)]:
        side = ('out', 'far', 'in')[max(range(3), key=lambda k: hops[k] - medians[k])]
        print('slow seq %d at %.1f rtt %s out %s far %s in %s side %s' %
              (seq, at * 1e3, us(rtt), us(hops[0]), us(hops[1]), us(hops[2]), side))


if __name__ == '__main__':
    main()
