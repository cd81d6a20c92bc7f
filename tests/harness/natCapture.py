#!/usr/bin/python3
# Reads a pcap file (tcpdump -w, Ethernet) and prints one line per IPv4 UDP
# datagram:
#
#   TIME SRC:PORT > DST:PORT ttl TTL len LEN KIND
#
# TIME in seconds (as captured), LEN the UDP payload's length, KIND:
#   hole  the payload is exactly "This is a hole packet"
#   dlt   a peer-link control packet (payload starts 07 08 20)
#   gw    to or from the gateway port (4500)
#   as    to or from the AS port (8100)
#   dns   to or from port 53
#   data  anything else (a tunnel frame between two clients)
#
#   natCapture.py FILE.pcap
import struct
import sys

HOLE = b"This is a hole packet"


def datagrams(path):
    with open(path, "rb") as f:
        head = f.read(24)
        if len(head) < 24:
            return
        magic = struct.unpack("<I", head[:4])[0]
        if magic in (0xA1B2C3D4, 0xA1B23C4D):
            endian = "<"
        elif magic in (0xD4C3B2A1, 0x4D3CB2A1):
            endian = ">"
        else:
            raise SystemExit("not a pcap file: " + path)
        nano = magic in (0xA1B23C4D, 0x4D3CB2A1)
        linktype = struct.unpack(endian + "I", head[20:24])[0]
        while True:
            rec = f.read(16)
            if len(rec) < 16:
                return
            sec, frac, incl, _ = struct.unpack(endian + "IIII", rec)
            data = f.read(incl)
            if len(data) < incl:
                return
            t = sec + frac / (1e9 if nano else 1e6)
            if linktype == 1:  # Ethernet
                if len(data) < 14:
                    continue
                etype = struct.unpack("!H", data[12:14])[0]
                off = 14
                if etype == 0x8100 and len(data) >= 18:
                    etype = struct.unpack("!H", data[16:18])[0]
                    off = 18
                if etype != 0x0800:
                    continue
                ip = data[off:]
            elif linktype == 113:  # Linux cooked
                if len(data) < 16 or struct.unpack("!H", data[14:16])[0] != 0x0800:
                    continue
                ip = data[16:]
            else:
                continue
            if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 17:
                continue
            ihl = (ip[0] & 15) * 4
            if len(ip) < ihl + 8:
                continue
            frag = struct.unpack("!H", ip[6:8])[0] & 0x1FFF
            if frag:
                continue
            src = ".".join(str(b) for b in ip[12:16])
            dst = ".".join(str(b) for b in ip[16:20])
            sport, dport, ulen = struct.unpack("!HHH", ip[ihl:ihl + 6])
            payload = ip[ihl + 8:ihl + max(ulen, 8)]
            yield t, src, sport, dst, dport, ip[8], max(ulen - 8, 0), payload


def kind(sport, dport, payload):
    if payload == HOLE:
        return "hole"
    if payload[:3] == b"\x07\x08\x20":
        return "dlt"
    if 4500 in (sport, dport):
        return "gw"
    if 8100 in (sport, dport):
        return "as"
    if 53 in (sport, dport):
        return "dns"
    return "data"


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: natCapture.py FILE.pcap")
    out = sys.stdout
    for t, src, sport, dst, dport, ttl, n, payload in datagrams(sys.argv[1]):
        out.write("%.6f %s:%d > %s:%d ttl %d len %d %s\n" % (t, src, sport, dst, dport, ttl, n,
                                                               kind(sport, dport, payload)))


if __name__ == "__main__":
    main()
