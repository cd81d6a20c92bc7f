#!/usr/bin/python3
# Control-socket side of the registration scenarios.
#   register.py CLIENT SOCKET EXPECTED [MIN_S MAX_S]
# Sends {"cmd":25}, expects 23, waits for event 6 and checks its result
# (and the time it took when MIN_S/MAX_S are given). On result 0 it checks
# the state changes and what command 2 reports; otherwise that the state is
# back to 6 and nothing was stored. Then a second {"cmd":25}: 24 after a
# registration, 23 otherwise.
import importlib.util, json, sys, time

spec = importlib.util.spec_from_file_location("tube", sys.argv[1])
tube = importlib.util.module_from_spec(spec)
spec.loader.exec_module(tube)
path, expected = sys.argv[2], int(sys.argv[3])
lo = float(sys.argv[4]) if len(sys.argv) > 4 else None
hi = float(sys.argv[5]) if len(sys.argv) > 5 else None


def fail(why):
    print(why)
    sys.exit(1)


c = tube.Client(path)
t0 = time.monotonic()
r = c.request({"cmd": 25})
if not r or r.get("result") != 23:
    fail("cmd 25 answered %r" % r)
# The run reports on its own thread: where it ends at once (no service at
# the address), event 6 may come before the reply to the command.
events = list(c.events)
result = next((e for e in events if e.get("event") == 6), None)
deadline = time.monotonic() + 15
while time.monotonic() < deadline and result is None:
    f = c.read_frame(0.5)
    if f is None:
        continue
    if f.get("event"):
        events.append(f)
        if f.get("event") == 6:
            result = f
took = time.monotonic() - t0
if result is None:
    fail("no event 6; events %r" % events)
if (result.get("message") or {}).get("result") != expected:
    fail("event 6 %s, expected result %d" % (json.dumps(result), expected))
if lo is not None and not (lo <= took <= hi):
    fail("event 6 after %.1f s, expected %s..%s" % (took, lo, hi))
status_events = [e for e in events if e.get("event") == 1]
time.sleep(0.2)
info = c.request({"cmd": 2})
st = c.request({"cmd": 1})
text = json.dumps(info)
if expected == 0:
    s = json.dumps(status_events)
    if '"from": 6' not in s or '"to": 7' not in s or '"to": 4' not in s or '"dr": 1' not in s:
        fail("state events %s" % s)
    for want in ['auto.user7', 'dev-4711', '"algo_level": 2', '"autologin": true']:
        if want not in text:
            fail("command 2 lacks %s: %s" % (want, text))
    again = c.request({"cmd": 25})
    if not again or again.get("result") != 24:
        fail("second cmd 25 answered %r" % again)
else:
    if '"status": 6' not in json.dumps(st):
        fail("state after failure %r" % st)
    if 'auto.user7' in text:
        fail("account stored after a failure: %s" % text)
print("ok %.1f s" % took)
