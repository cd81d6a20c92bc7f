#!/usr/bin/python3
# A DNS client for the proxy scenarios: asks the proxy's address over the
# tunnel device and checks each answer against its own query.
#
#   many SERVER COUNT FORMAT ADDRESS  COUNT names (FORMAT % i) one after the
#       other, each with a random id; an answer is good when it carries that id
#       and question, comes from SERVER:53 and holds ADDRESS. Prints
#       "good=N bad=M" (it stops after 10 bad ones).
#   once SERVER NAME [SOURCE]  one A query (from SOURCE when given); every
#       datagram that comes within 1.5 s of the first is read. Prints
#       "answers=N id=ok|bad question=ok|bad from=ADDRESS A=ADDRESS,... ttl=T rcode=R".
#   fire SERVER COUNT FORMAT  COUNT queries sent without waiting.
import random
import socket
import sys

import dns.message
import dns.rcode
import dns.rdatatype


def sock_for(server, source=None):
    family = socket.AF_INET6 if ':' in server else socket.AF_INET
    s = socket.socket(family, socket.SOCK_DGRAM)
    if source:
        s.bind((source, 0))
    return s


def query(name):
    q = dns.message.make_query(name, 'A')
    q.id = random.randrange(65536)
    return q


def addresses(r):
    return [rd.address for rrset in r.answer if rrset.rdtype == dns.rdatatype.A for rd in rrset]


def many(server, count, fmt, want):
    s = sock_for(server)
    s.settimeout(3)
    good = bad = 0
    for i in range(count):
        q = query(fmt % i)
        s.sendto(q.to_wire(), (server, 53))
        try:
            data, peer = s.recvfrom(2048)
            r = dns.message.from_wire(data)
            ok = r.id == q.id and r.question == q.question and peer[:2] == (server, 53) and addresses(r) == [want]
        except Exception:
            ok = False
        if ok:
            good += 1
        else:
            bad += 1
            if bad >= 10:
                break
    print('good=%d bad=%d' % (good, bad))


def once(server, name, source=None):
    s = sock_for(server, source)
    q = query(name)
    s.sendto(q.to_wire(), (server, 53))
    got = []
    s.settimeout(3)
    try:
        while True:
            got.append(s.recvfrom(2048))
            s.settimeout(1.5)
    except socket.timeout:
        pass
    if not got:
        print('answers=0')
        return
    data, peer = got[0]
    try:
        r = dns.message.from_wire(data)
    except Exception as e:
        print('answers=%d unreadable %s' % (len(got), e))
        return
    ttl = r.answer[0].ttl if r.answer else '-'
    print('answers=%d id=%s question=%s from=%s A=%s ttl=%s rcode=%s' % (
        len(got), 'ok' if r.id == q.id else 'bad', 'ok' if r.question == q.question else 'bad', peer[0],
        ','.join(addresses(r)) or '-', ttl, dns.rcode.to_text(r.rcode())))


def fire(server, count, fmt):
    s = sock_for(server)
    for i in range(count):
        s.sendto(query(fmt % i).to_wire(), (server, 53))


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == 'many':
        many(args[0], int(args[1]), args[2], args[3])
    elif cmd == 'once':
        once(*args)
    elif cmd == 'fire':
        fire(args[0], int(args[1]), args[2])
    else:
        sys.exit('unknown command ' + cmd)


if __name__ == '__main__':
    main()
