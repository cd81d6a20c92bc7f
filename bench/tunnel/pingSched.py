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

LINE = re.compile(r'^\s*(\S.*?)\s+(\d+)/(\d+)\s+\[(\d+)\]\s+([\d.]+):\s+sched:(sched_\w+):\s+(.*)$')
# A thread's process (tid -> pid), from the events it ran.
PROCESS = {}
TUNNELS = ('ostreld', 'openvpn', 'wireguard-go')
WATCH = ('ostreld', 'openvpn', 'peer_gateway', 'ping', 'swapper', 'wireguard')


def wake_summary(events, start, end, pings):
    """Over the ping: each wake-up of a tunnel thread or ping, how long it
    waited for its core (wake-up to switch-in), and whether that core was
    idle and for how long before (a core idle a long while is the slow one
    to wake on a virtual machine)."""
    idle_since = {}  # cpu -> time it went idle
    pending = {}  # pid -> (time, cpu idle for, comm)
    waits = {}
    running = {}  # cpu -> (pid, comm, since)
    spans = {}  # comm -> time on a core from each switch-in to its switch-out
    for t, comm, tid, cpu, kind, trace in events:
        if kind == 'sched_switch':
            was = running.pop(cpu, None)
            if was and start <= was[2] <= end:
                spans.setdefault(was[1], []).append(t - was[2])
            nxt = re.search(r'next_comm=(.*?) next_pid=(\d+)', trace)
            if nxt and nxt.group(2) != '0':
                running[cpu] = (nxt.group(2), '%s %s' % (nxt.group(1), PROCESS.get(nxt.group(2), '?')), t)
            if nxt and nxt.group(2) == '0':
                idle_since[cpu] = t
            elif nxt:
                idle_since.pop(cpu, None)
                w = pending.pop(nxt.group(2), None)
                if w and start <= w[0] <= end:
                    waits.setdefault(w[2], []).append((t - w[0], w[1]))
        elif kind == 'sched_wakeup':
            m = re.search(r'comm=(.*?) pid=(\d+) .*target_cpu=(\d+)', trace)
            if m and any(k in m.group(1) for k in ('ostreld', 'openvpn', 'ping', 'peer_gateway', 'wireguard')):
                target = m.group(3)
                was = idle_since.get(target)
                label = '%s %s' % (m.group(1), PROCESS.get(m.group(2), '?'))
                pending[m.group(2)] = (t, None if was is None else t - was, label)
    for comm, v in sorted(waits.items()):
        delays = sorted(d for d, _ in v)
        line = 'wake-ups of %-20s %5.2f a ping, to run: median %4.0f us, p99 %5.0f us, max %5.0f us' % (
            comm, len(v) / pings, delays[len(delays) // 2] * 1e6,
            delays[min(len(delays) - 1, len(delays) * 99 // 100)] * 1e6, delays[-1] * 1e6)
        for label, lo, hi in (('busy core', None, None), ('core idle < 1 ms', 0, 1e-3), ('core idle >= 1 ms', 1e-3, 1e9)):
            d = sorted(d for d, idle in v if (idle is None if lo is None else idle is not None and lo <= idle < hi))
            if d:
                line += '; %s %.2f a ping, median %.0f max %.0f us' % (label, len(d) / pings, d[len(d) // 2] * 1e6, d[-1] * 1e6)
        on = sorted(spans.get(comm, [0]))
        print(line + '; on a core from switch-in to out: median %.0f us, total %.0f us a ping' %
              (on[len(on) // 2] * 1e6, sum(on) / pings * 1e6))


def paths(events, rows):
    """Pings grouped by the tunnel threads woken between request and reply
    (two readers alone: each direction finished where it was read; more: a
    hand-off), with each group's round trips."""
    # The client's tunnel process: the one ping wakes (its request).
    woken = {}
    for t, comm, tid, cpu, kind, trace in events:
        m = re.search(r'comm=(.*?) pid=(\d+)', trace)
        if kind == 'sched_wakeup' and comm == 'ping' and m and m.group(1) in TUNNELS:
            pid = PROCESS.get(m.group(2))
            woken[pid] = woken.get(pid, 0) + 1
    client = max(woken, key=woken.get) if woken else None
    print('client tunnel process: pid %s' % client)
    wakes = [(t, m.group(1), m.group(2)) for t, comm, tid, cpu, kind, trace in events
             if kind == 'sched_wakeup'
             for m in [re.search(r'comm=(.*?) pid=(\d+)', trace)]
             if m and PROCESS.get(m.group(2)) == client]
    groups = {}
    for rtt, seq, r, o, i, p in rows:
        tids = sorted({tid for t, comm, tid in wakes if r <= t <= p})
        groups.setdefault(len(tids), []).append((rtt, seq, tids))
    for n, v in sorted(groups.items()):
        v.sort()
        print('pings waking %d client tunnel threads: %3d, round trip median %5.0f us, max %5.0f us (seq %s)' %
              (n, len(v), v[len(v) // 2][0] * 1e6, v[-1][0] * 1e6,
               ' '.join(str(seq) for _, seq, _ in v[-5:])))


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
                           '-F', 'comm,pid,tid,cpu,time,event,trace'], capture_output=True, text=True).stdout
    events = []
    for line in text.splitlines():
        m = LINE.match(line)
        if m:
            PROCESS[m.group(3)] = m.group(2)
            events.append((float(m.group(5)) + offset, m.group(1), m.group(3), m.group(4), m.group(6), m.group(7)))
    wake_summary(events, min(r for _, _, r, *_ in rows), max(p for *_, p in rows), len(rows))
    paths(events, rows)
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
