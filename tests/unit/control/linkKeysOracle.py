#!/usr/bin/python3
"""Independent expectations for the link keys, the upstream DNS list and the
speed history, from Python's hashlib and ipaddress.

Input (stdin), one JSON object:
  {"secrets": [hex, ...],
   "dns": [{"list": text, "usable": text, "virtual": [cidr, ...], "vgw": addr}, ...],
   "speed": [[ms, rx, tx, delay], ...]}
Output (stdout), one JSON object:
  {"sa": [[key hex, iv hex], ...], "dns": [[addr, ...], ...],
   "speed": {"rx": [...], "tx": [...], "delay": [...]}}
"""
import hashlib
import ipaddress
import json
import sys


def md5_chain(secret):
    links = []
    block = secret
    for _ in range(4):
        block = hashlib.md5(block).digest()
        links.append(block)
    return (links[0] + links[1]).hex(), (links[2] + links[3]).hex()


def parse_list(text):
    out = []
    for piece in text.split(","):
        piece = piece.strip()
        try:
            a = ipaddress.ip_address(piece)
        except ValueError:
            continue
        if a not in out:
            out.append(a)
    return out


def upstream(case):
    text = case["list"] or case["usable"]
    nets = [ipaddress.ip_network(n) for n in case["virtual"]]
    vgw = ipaddress.ip_address(case["vgw"])
    kept = []
    for a in parse_list(text):
        if a == vgw or any(a.version == n.version and a in n for n in nets):
            continue
        if a.version == 4 and a in ipaddress.ip_network("127.0.0.0/8"):
            continue
        kept.append(str(a))
    return kept


def history(samples):
    out = []
    prev = None
    for ms, rx, tx, delay in samples:
        if prev is not None and ms == prev[0]:
            continue
        if prev is None or ms < prev[0]:
            rates = (0, 0)
        else:
            elapsed = ms - prev[0]
            rates = tuple(max(0, now - before) * 1000 // elapsed for now, before in ((rx, prev[1]), (tx, prev[2])))
        prev = (ms, rx, tx)
        out.append((rates[0], rates[1], delay))
    out = out[-99:]
    if not out:
        return {"rx": None, "tx": None, "delay": None}
    return {"rx": [s[0] for s in out], "tx": [s[1] for s in out], "delay": [s[2] for s in out]}


def main():
    req = json.load(sys.stdin)
    reply = {
        "sa": [list(md5_chain(bytes.fromhex(s))) for s in req["secrets"]],
        "dns": [upstream(c) for c in req["dns"]],
        "speed": history(req["speed"]),
    }
    json.dump(reply, sys.stdout, separators=(",", ":"), sort_keys=True)


if __name__ == "__main__":
    main()
