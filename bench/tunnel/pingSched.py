#!/usr/bin/env python3
"""What the scheduler did during the slowest pings of a tunnel benchmark run
(BENCH_SCHED=1 BENCH_KEEP=DIR): for each of the slowest round trips (as
pingHops.py finds them), every wake-up and switch of the tunnel's threads,
ping and the idle task between the echo request entering the client's
tunnel device and its reply leaving it, in microseconds from the request,
with the capture points (request, datagram out, datagram in, reply) among
them. A wake-up followed late by its switch-in is time spent waiting for a
core; a thread that runs and then waits is waiting for something else.

Usage: pingSched.py DIR CANDIDATE [PINGS]   (DIR as BENCH_KEEP left it)
"""
import importlib.util
import os
import re
import socket
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location('pingHops', os.path.join(here, 'pingHops.py'))
hops = importlib.util.module_from_spec(spec)
spec.loader.exec_module(hops)

LINE = re.compile(r'^\s*(\S.*?)\s+(\d+)\s+\[(\d+)\]\s+([\d.]+):\s+sched:(sched_\w+):\s+(.*)$')
WATCH = ('ostreld', 'openvpn', 'peer_gateway', 'ping', 'swapper', 'wireguard')


def main():
    work, cand = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    offset = float(open(os.path.join(work, 'sched.%s.offset' % cand)).read())
    client = socket.inet_aton('10.200.0.9')
    req, rep = {}, {}
    for t, ip in hops.packets(os.path.join(work, 'hops.%s.in.pcap' % cand)):
        ihl = (ip[0] & 15) * 4
        if ip[9] == 1 and len(ip) >= ihl + 8:
            (req if ip[ihl] == 8 else rep if ip[ihl] == 0 else {}).setdefault(ip[ihl + 4:ihl + 8], t)
    leaving, arriving = [], []
    for t, ip in hops.packets(os.path.join(work, 'hops.%s.out.pcap' % cand)):
        if ip[9] == 17:
            (leaving if ip[12:16] == client else arriving).append(t)
    rows = []
    for key, r in req.items():
        p = rep.get(key)
        if p is not None:
            o = next((t for t in leaving if t >= r), None)
            i = next((t for t in arriving if o is not None and t >= o), None)
            rows.append((p - r, int.from_bytes(key[2:], 'big'), r, o, i, p))
    rows.sort(reverse=True)
    text = subprocess.run(['perf', 'script', '-i', os.path.join(work, 'sched.%s.data' % cand),
                           '-F', 'comm,tid,cpu,time,event,trace'], capture_output=True, text=True).stdout
    events = []
    for line in text.splitlines():
        m = LINE.match(line)
        if m:
            events.append((float(m.group(4)) + offset, m.group(1), m.group(2), m.group(3), m.group(5), m.group(6)))
    for rtt, seq, r, o, i, p in rows[:count]:
        print('== seq %d: %.0f us' % (seq, rtt * 1e6))
        marks = [(r, 'request into the device'), (o, 'datagram out'), (i, 'datagram in'), (p, 'reply out of the device')]
        lines = [(t, '-- ' + what) for t, what in marks if t is not None]
        for t, comm, tid, cpu, kind, trace in events:
            if r - 50e-6 <= t <= p + 50e-6 and any(w in (comm + trace) for w in WATCH):
                trace = re.sub(r'prev_prio=\d+ |next_prio=\d+|prio=\d+ ', '', trace)
                lines.append((t, 'cpu %s %s/%s %s: %s' % (cpu, comm, tid, kind[6:], trace)))
        for t, what in sorted(lines):
            print('%8.0f  %s' % ((t - r) * 1e6, what))


if __name__ == '__main__':
    main()
