#!/usr/bin/python3
# Hostile DNS responder for the DNS client scenario, written from RFC 1035.
# Each listening address has one behaviour; every query is answered first by
# a reply that must be ignored (carrying 192.0.2.66), then, for the modes
# that end well, by the right reply (carrying 203.0.113.20) after 200 ms.
#
#   responder.py MODE=ADDRESS ... [--from ADDRESS]
# Modes: wrong-id, wrong-question, other-source (bad reply sent from --from),
# no-qr, loop (question name is a pointer loop), only-bad (all of the bad
# replies above, and no good one).
import select, socket, struct, sys, time

BAD = bytes([192, 0, 2, 66])
GOOD = bytes([203, 0, 113, 20])


def split_query(q):
    """(id, question bytes) of a query; the question is name + type + class."""
    qid = struct.unpack('!H', q[:2])[0]
    pos = 12
    while q[pos] != 0:
        pos += 1 + q[pos]
    return qid, q[12:pos + 5]


def reply(qid, question, address, flags=0x8180):
    rr = struct.pack('!HHHIH', 0xC00C, 1, 1, 60, 4) + address
    return struct.pack('!HHHHHH', qid, flags, 1, 1, 0, 0) + question + rr


def main():
    modes = {}
    source = None
    args = sys.argv[1:]
    while args:
        a = args.pop(0)
        if a == '--from':
            source = args.pop(0)
        else:
            m, addr = a.split('=')
            modes[addr] = m
    socks = {}
    for addr, m in modes.items():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((addr, 53))
        socks[s] = m
    other = None
    if source:
        other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        other.bind((source, 53))
    print('ready', flush=True)
    while True:
        ready, _, _ = select.select(list(socks), [], [])
        for s in ready:
            q, peer = s.recvfrom(2048)
            m = socks[s]
            qid, question = split_query(q)
            if m == 'wrong-id':
                bad = reply(qid ^ 1, question, BAD)
            elif m == 'wrong-question':
                other_q = b'\x04evil\x04test\x00' + question[-4:]
                bad = reply(qid, other_q, BAD)
            elif m == 'no-qr':
                bad = reply(qid, question, BAD, flags=0x0180)
            elif m == 'loop':
                # The name is a pointer to itself.
                bad = struct.pack('!HHHHHH', qid, 0x8180, 1, 1, 0, 0) + b'\xc0\x0c' + question[-4:] + \
                    struct.pack('!HHHIH', 0xC00C, 1, 1, 60, 4) + BAD
            else:
                bad = reply(qid, question, BAD)
            if m == 'only-bad':
                s.sendto(reply(qid ^ 1, question, BAD), peer)
                s.sendto(reply(qid, b'\x04evil\x04test\x00' + question[-4:], BAD), peer)
                s.sendto(reply(qid, question, BAD, flags=0x0180), peer)
                if other:
                    other.sendto(reply(qid, question, BAD), peer)
            else:
                (other if m == 'other-source' else s).sendto(bad, peer)
            if m not in ('only-bad', 'loop'):
                time.sleep(0.2)
                s.sendto(reply(qid, question, GOOD), peer)


if __name__ == '__main__':
    main()
