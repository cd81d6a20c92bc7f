#!/usr/bin/python3
# Hostile DNS responder for the DNS client scenario, written from RFC 1035.
# Each listening address has one behaviour; every query is answered first by
# a reply that must be ignored (carrying 192.0.2.66), then, for the modes
# that end well, by the right reply (carrying 203.0.113.20) after 200 ms.
#
#   responder.py MODE=ADDRESS ... [--from ADDRESS] [--zone SUFFIX]
# Modes: wrong-id, wrong-question, other-source (bad reply sent from --from),
# no-qr, loop (question name is a pointer loop), only-bad (all of the bad
# replies above, and no good one), upstream (what an upstream server of a
# DNS proxy may send: replies of 15 and of 513 bytes, one with id 2000, one
# for another question and one whose name is a pointer loop; then the right
# reply twice, or none for a name whose first label begins with "mute").
# With --zone only names ending in SUFFIX are answered; others are ignored.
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


def name_of(question):
    """The question's name as text, lower case, without the final dot."""
    labels, pos = [], 0
    while question[pos] != 0:
        labels.append(question[pos + 1:pos + 1 + question[pos]].decode('ascii', 'replace'))
        pos += 1 + question[pos]
    return '.'.join(labels).lower()


def upstream_bad(qid, question):
    """Replies a DNS proxy must drop; the last four carry the bad address."""
    good_shape = reply(qid, question, BAD)
    # Room for a name of up to 255 bytes: the padding makes the reply 513.
    long_one = good_shape + bytes(513 - len(good_shape))
    loop = struct.pack('!HHHHHH', qid, 0x8180, 1, 1, 0, 0) + b'\xc0\x0c' + question[-4:] + \
        struct.pack('!HHHIH', 0xC00C, 1, 1, 60, 4) + BAD
    return [good_shape[:15], long_one, reply(2000, question, BAD),
            reply(qid, b'\x04evil\x04test\x00' + question[-4:], BAD), loop]


def main():
    modes = {}
    source = None
    zone = None
    args = sys.argv[1:]
    while args:
        a = args.pop(0)
        if a == '--from':
            source = args.pop(0)
        elif a == '--zone':
            zone = args.pop(0).lower()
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
            name = name_of(question)
            if zone and not name.endswith(zone):
                continue
            if m == 'upstream':
                for bad in upstream_bad(qid, question):
                    s.sendto(bad, peer)
                if not name.startswith('mute'):
                    time.sleep(0.2)
                    s.sendto(reply(qid, question, GOOD), peer)
                    s.sendto(reply(qid, question, GOOD), peer)
                continue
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
