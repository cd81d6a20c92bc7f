#!/usr/bin/python3
"""The desktop application's window, bridge, page and tray, driven through
WebKitGTK's WebDriver (the application started with --automation) and xdotool
under Xvfb, against the scripted control-socket peer.

Run inside the test harness's private mount namespace (the socket folder is a
private tmpfs) by tests/app/window.sh:  appWindow.py GROUP
  bridge  script calls: the 27 names, flags, languages, global data, feature
          gates, list and history queries; the update prompt
  page    the shipped page's states; what it loads; clipboard, F1, second
          launch, close
  window  size and place, caption drag, a fixture's window description; tray
  tunnel  end to end against ostreld with the test AS and gateway beside it
          (window.sh sets them up): log-on, connected, a network switch,
          disconnect, auto log-on kept over a daemon restart
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.common.by import By
from selenium.webdriver.webkitgtk.options import Options

SRC = os.environ["OSTREL_SOURCE_DIR"]
PW = os.environ["OSTREL_UI_PASSWORD"]
APP_PREFIX = os.environ["OSTREL_APP_PREFIX"]
ARTEFACTS = os.path.join(os.environ["OSTREL_BINARY_DIR"], "test-artefacts", "app")
SOCKET = "/kqz/GC70UX55-55E1-0T7C-1ZHZ-7G144QRPOJ65.wgvl"
AGENT = "example.ostrel.ostrel.agent.desktop"
NAMES = ["getStatus", "getBaseInfo", "buildTunnel", "disconnect", "cancelLogon", "saveOption", "getNetworks",
         "getDevices", "show", "getEnvInfo", "close", "switchNetwork", "selectSupernode", "delAccount",
         "setGlobalData", "getGlobalData", "sendToClipboard", "openURL", "getConstantValue", "getSpeedHistory",
         "getEventHistory", "checkUpdate", "switchDLT", "switchST", "log", "setAlgoLevel", "minimize"]
UPDATE_TITLE = "New update available"

FAILS = []


def ok(what):
    print("ok   - " + what, flush=True)


def fail(what):
    FAILS.append(what)
    print("FAIL - " + what, flush=True)


def check(what, cond, detail=""):
    if cond:
        ok(what)
    else:
        fail(what + (": " + str(detail) if detail != "" else ""))
    return cond


def wait_for(pred, timeout=5.0, step=0.1):
    end = time.monotonic() + timeout
    while True:
        try:
            v = pred()
        except Exception:  # noqa: BLE001 - the condition is retried until the time is up
            v = None
        if v or time.monotonic() >= end:
            return v
        time.sleep(step)


def loads(text):
    """JSON as the application writes it: \\a, \\v and raw control characters
    are mended the way the page does before parsing."""
    try:
        return json.loads(text)
    except (ValueError, TypeError):
        pass
    if not isinstance(text, str):
        return None
    out, in_str, i = [], False, 0
    while i < len(text):
        c = text[i]
        if in_str and c == "\\":
            n = text[i + 1:i + 2]
            out.append({"a": "\\u0007", "v": "\\u000b", "'": "'", "?": "?"}.get(n, c + n))
            i += 2
            continue
        if in_str and ord(c) < 32:
            out.append("\\u%04x" % ord(c))
        else:
            if c == '"':
                in_str = not in_str
            out.append(c)
        i += 1
    try:
        return json.loads("".join(out))
    except ValueError:
        return None


def sh(*cmd, **kw):
    return subprocess.run(list(cmd), capture_output=True, text=True, **kw)


# ---------------------------------------------------------------- fixture


class Fixture:
    """A prefix with the application, a test archive (the page plus the
    fixtures), the peer, and a home whose name a shell would misread."""

    def __init__(self, start_page=None):
        self.t = tempfile.mkdtemp(prefix="appwin.")
        self.prefix = os.path.join(self.t, "p")
        self.bin = os.path.join(self.prefix, "bin")
        self.share = os.path.join(self.prefix, "share", "ostrel")
        os.makedirs(self.bin)
        os.makedirs(self.share)
        for prog in ("Ostrel", "OstrelTray"):
            shutil.copy2(os.path.join(APP_PREFIX, "bin", prog), self.bin)
        shutil.copy2(os.path.join(APP_PREFIX, "share", "ostrel", AGENT), self.share)
        ui = os.path.join(self.share, "ui.dat")
        subprocess.run(["zip", "-q", "-X", "-D", "-r", "-P", PW, ui, "."], cwd=os.path.join(SRC, "ui"), check=True)
        subprocess.run(["zip", "-q", "-X", "-D", "-r", "-P", PW, ui, "fixtures"],
                       cwd=os.path.join(SRC, "tests", "app"), check=True)
        if start_page:
            # A fixture in place of the start page (one that never calls show()).
            alt = os.path.join(self.t, "alt")
            os.makedirs(os.path.join(alt, "pages"))
            shutil.copy(os.path.join(SRC, "tests", "app", start_page), os.path.join(alt, "pages", "main.htm"))
            subprocess.run(["zip", "-q", "-X", "-D", "-r", "-P", PW, ui, "pages/main.htm"], cwd=alt, check=True)
        # The program WebDriver starts: the application, its pid, exit status and end time noted.
        self.run_dir = os.path.join(self.t, "run")
        os.makedirs(self.run_dir)
        self.wrapper = os.path.join(self.bin, "ostrel-run")
        with open(self.wrapper, "w") as f:
            f.write('#!/bin/bash\n'
                    'd=$(dirname "$0")\n'
                    'rm -f "$RUN_DIR/exit"\n'
                    # OSTREL_RUN_AS: a command that runs it as another user.
                    '${OSTREL_RUN_AS:-} "$d/Ostrel" "$@" >>"$RUN_DIR/out" 2>>"$RUN_DIR/err" &\n'
                    'pid=$!\n'
                    'echo $pid >"$RUN_DIR/pid"\n'
                    'wait $pid\n'
                    'rc=$?\n'
                    'echo "$rc $(date +%s.%N)" >"$RUN_DIR/exit"\n'
                    'exit $rc\n')
        os.chmod(self.wrapper, 0o755)
        # A stand-in web browser: records the addresses it is asked to open.
        self.opened = os.path.join(self.t, "opened.txt")
        rec = os.path.join(self.bin, "url-recorder")
        with open(rec, "w") as f:
            f.write('#!/bin/bash\nprintf "%%s\\n" "$1" >>"%s"\nenv >"%s.env"\n' % (self.opened, self.opened))
        os.chmod(rec, 0o755)
        self.home = os.path.join(self.t, "a b $(touch pwned)")
        apps = os.path.join(self.home, ".local", "share", "applications")
        os.makedirs(apps)
        os.makedirs(os.path.join(self.home, ".config"))
        with open(os.path.join(apps, "url-recorder.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=URL recorder\nExec=url-recorder %u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n")
        with open(os.path.join(self.home, ".config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=url-recorder.desktop\n"
                    "x-scheme-handler/https=url-recorder.desktop\n")
        os.environ.update({
            "HOME": self.home, "PATH": self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            "RUN_DIR": self.run_dir, "LANGUAGE": "en_US", "LANG": "C.UTF-8", "NO_AT_BRIDGE": "1",
        })
        for k in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"):
            os.environ.pop(k, None)
        os.makedirs(ARTEFACTS, exist_ok=True)
        self.peer = None
        self.transcript = os.path.join(self.t, "transcript.jsonl")
        self.control = os.path.join(self.t, "peer.fifo")

    # ---- peer

    def start_peer(self, scenario):
        sc = os.path.join(self.t, "scenario.json")
        with open(sc, "w") as f:
            json.dump(scenario, f)
        open(self.transcript, "w").close()
        self.peer = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(SRC, "tests", "app", "peerRaw.py"), "--socket", SOCKET,
             "--transcript", self.transcript, "--scenario", sc, "--control", self.control],
            stdout=subprocess.PIPE, text=True)
        line = self.peer.stdout.readline()
        if not line.startswith("READY"):
            raise RuntimeError("peer did not start")

    def stop_peer(self):
        if self.peer:
            self.peer.terminate()
            self.peer.wait(5)
            self.peer = None

    def peer_ctl(self, **op):
        with open(self.control, "w") as f:
            f.write(json.dumps(op) + "\n")

    def requests(self, since=0.0):
        out = []
        with open(self.transcript) as f:
            for line in f:
                r = json.loads(line)
                if r.get("ev") == "request" and "req" in r and r["t"] >= since:
                    out.append(r["req"])
        return out

    def screenshot(self, name):
        sh("import", "-window", "root", os.path.join(ARTEFACTS, name + ".png"))

    def cleanup(self):
        self.stop_peer()


class App:
    """One run of the application under a WebDriver session."""

    def __init__(self, fx, page=None):
        self.fx = fx
        for f in ("exit", "pid"):
            try:
                os.unlink(os.path.join(fx.run_dir, f))
            except FileNotFoundError:
                pass
        o = Options()
        o.binary_location = fx.wrapper
        o.add_argument("--automation")
        o.set_capability("browserName", "Ostrel")
        for k in ("version", "platform"):
            o._caps.pop(k, None)
        self.d = webdriver.WebKitGTK(executable_path="WebKitWebDriver", options=o,
                                     service_log_path=os.path.join(fx.t, "webdriver.log"))
        self.d.set_script_timeout(30)
        wait_for(lambda: self.js("return document.readyState") == "complete", 10)
        if page:
            self.go(page)
        self.pid = int(open(os.path.join(fx.run_dir, "pid")).read())

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def call(self, name, *args):
        return self.js("return view[arguments[0]].apply(view, arguments[1])", name, list(args))

    def q(self, name, *args):
        return loads(self.call(name, *args))

    def go(self, page):
        self.d.get("zip:///" + page)
        wait_for(lambda: self.js("return document.readyState") == "complete", 10)

    def window(self):
        r = sh("xdotool", "search", "--onlyvisible", "--name", "^Ostrel$")
        ids = r.stdout.split()
        return ids[0] if ids else None

    def close(self, timeout=3.0):
        """view.close(); the exit status and the seconds it took, or None."""
        t0 = time.time()
        try:
            self.js("view.close()")
        except Exception:  # noqa: BLE001 - the session ends with the application
            pass
        ex = os.path.join(self.fx.run_dir, "exit")
        got = wait_for(lambda: os.path.exists(ex) and open(ex).read().strip(), timeout + 2)
        try:
            self.d.quit()
        except Exception:  # noqa: BLE001
            pass
        if not got:
            return None, None
        rc, t1 = got.split()
        return int(rc), float(t1) - t0

    def kill(self):
        try:
            self.d.quit()
        except Exception:  # noqa: BLE001
            pass
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        wait_for(lambda: os.path.exists(os.path.join(self.fx.run_dir, "exit")), 5)


def geometry(wid):
    r = sh("xdotool", "getwindowgeometry", wid)
    m = re.search(r"Position: (-?\d+),(-?\d+).*Geometry: (\d+)x(\d+)", r.stdout, re.S)
    return tuple(int(x) for x in m.groups()) if m else None


def window_named(name):
    r = sh("xdotool", "search", "--onlyvisible", "--name", name)
    return r.stdout.split()


def drag(x, y, dx, dy, steps=5):
    sh("xdotool", "mousemove", str(x), str(y))
    time.sleep(0.2)
    sh("xdotool", "mousedown", "1")
    time.sleep(0.1)
    for i in range(1, steps + 1):
        sh("xdotool", "mousemove", str(x + dx * i // steps), str(y + dy * i // steps))
        time.sleep(0.05)
    time.sleep(0.2)
    sh("xdotool", "mouseup", "1")
    time.sleep(0.3)


def press(wid, *keys):
    sh("xdotool", "windowfocus", "--sync", wid)
    time.sleep(0.2)
    sh("xdotool", "key", *keys)
    time.sleep(0.3)


# ---------------------------------------------------------------- scenarios

BASE_SCENARIO = {
    "state": 3, "users": ["alice@test", "bob@test"], "account": "alice@test",
    "option": {"autologin": False, "dlt": True, "st": True, "algo_level": 1, "vip_feature": 1, "dlt_only": False},
    "netid": "n1",
    "networks": [{"id": "n1", "name": "Home", "owner": "alice", "uid": "u1"},
                 {"id": "n2", "name": "Work", "owner": "bob", "uid": "u2"},
                 {"id": "n3", "name": "Lab", "owner": "Workshop", "uid": "u3"}],
    "devices": [{"device_type": 1, "id": "d1", "name": "laptop", "vip": "10.7.0.3", "owner": "alice",
                 "domain": "d1.test", "ad_domain": "corp.test", "device_class": 196673, "ver": "3.0.0.1839",
                 "feature": 0},
                {"device_type": 1, "id": "d2", "name": "<b>x</b>\u0007", "vip": "10.7.0.4", "owner": "bob",
                 "domain": "d2.test", "ad_domain": "", "device_class": 1, "ver": "2", "feature": 0}],
    "smartnodes": [{"device_type": 50, "id": "s1", "name": "node", "vip": "10.7.0.9", "owner": "alice",
                    "domain": "s1.test", "device_class": 1, "ver": "1", "feature": 2}],
    "gateways": [{"device_type": 100, "id": "g1", "name": "gw", "vip": "10.7.0.1", "domain": "g1.test",
                  "feature": 0}],
    "step_ms": 200,
}

DEVICE_MEMBERS = {"owner", "domain", "ad_domain", "name", "device_class", "vip", "ver", "dlk", "feature"}
SMARTNODE_MEMBERS = {"id", "owner", "domain", "name", "device_class", "vip", "ver", "dlk", "feature"}
GATEWAY_MEMBERS = {"id", "name", "vip", "feature"}


def connected(app, timeout=8):
    return wait_for(lambda: (app.q("getStatus") or {}).get("serviceConnection") is True, timeout)


def group_bridge(fx):
    # Languages: one start each, no peer needed.
    for lang, want in (("zh_CN", 2), ("zh_TW", 3), ("en_US", 1)):
        os.environ["LANGUAGE"] = lang
        app = App(fx, "fixtures/blank.htm")
        env = app.q("getEnvInfo")
        check("getEnvInfo under LANGUAGE=%s gives language %d" % (lang, want),
              env and env.get("language") == want and env.get("system") == {"name": "Linux"}, env)
        if lang != "en_US":
            app.kill()
    os.environ["LANGUAGE"] = "en_US"

    check("Object.keys(view) is the 27 names", app.js("return Object.keys(view)") == NAMES,
          app.js("return Object.keys(view)"))
    st = app.js("var x = new XMLHttpRequest(); x.open('POST', 'zip:///__bridge__/eval', false);"
                "x.send('[]'); return x.status")
    check("zip:///__bridge__/eval answers 404", st == 404, st)
    check("no peer: getStatus() is {\"serviceConnection\":false}",
          app.call("getStatus") == '{"serviceConnection":false}', app.call("getStatus"))
    check("\"a(\" as a filter answers like \"\" (no peer)", app.call("getDevices", "a(", 7) == app.call("getDevices", "", 7))

    fx.start_peer(BASE_SCENARIO)
    check("the worker connects to the peer", connected(app))
    wait_for(lambda: (app.q("getBaseInfo") or {}).get("vip"), 5)
    app.q("getStatus")  # flags of the connect itself
    for event, flag in ((5, "networkChanged"), (2, "deviceChanged")):
        fx.peer_ctl(op="event", event=event)
        first = wait_for(lambda: (lambda s: s if s.get(flag) else None)(app.q("getStatus")), 4) or {}
        second = app.q("getStatus") or {}
        check("event %d: %s true once, then false" % (event, flag),
              first.get(flag) is True and second.get(flag) is False, (first, second))

    # Global data: JSON values, across a reload.
    app.call("setGlobalData", "k", {"a": [1, "x"], "b": None})
    app.call("setGlobalData", "gone", 5)
    app.call("setGlobalData", "gone", None)
    app.js("location.reload()")
    time.sleep(0.5)
    wait_for(lambda: app.js("return document.readyState") == "complete", 10)
    check("a global value survives location.reload()",
          app.call("getGlobalData", "k") == {"a": [1, "x"], "b": None}, app.call("getGlobalData", "k"))
    check("an unset or removed global value is null",
          app.call("getGlobalData", "never") is None and app.call("getGlobalData", "gone") is None)

    # Feature gates.
    t0 = time.time()
    r = app.call("switchST", True)
    time.sleep(0.3)
    sent = [q for q in fx.requests(t0) if q.get("cmd") == 9]
    check("switchST(true) with vipLevel 1: false, nothing sent", r is False and not sent, (r, sent))
    fx.peer_ctl(op="set", option=dict(BASE_SCENARIO["option"], vip_feature=3))
    fx.peer_ctl(op="event", event=1, message={"from": 3, "to": 3})
    check("vipLevel becomes 3", wait_for(lambda: app.q("getBaseInfo")["vipLevel"] == 3, 5))
    t0 = time.time()
    r = app.call("switchST", True)
    sent = [q for q in fx.requests(t0) if q.get("cmd") == 9]
    check("switchST(true) with vipLevel 3 sends {\"st\":true}",
          r is True and any(q.get("st") is True for q in sent), (r, sent))

    # Options: "sws" goes to the daemon; {} turns it off again (the reader takes {}).
    t0 = time.time()
    on = app.call("saveOption", '{"sws":true,"tray":false}')
    off = app.call("saveOption", "{}")
    bad = app.call("saveOption", "not json")
    sent = [q.get("autologin") for q in fx.requests(t0) if q.get("cmd") == 9]
    check("saveOption: sws on, then {} turns it off; text that is not JSON answers no",
          (on, off, bad, sent) == (True, True, False, [True, False]), (on, off, bad, sent))
    # Null and undefined strings are "".
    got = app.js("return [view.getConstantValue(null), view.getConstantValue(), "
                 "view.getNetworks(undefined) === view.getNetworks(''), view.getConstantValue('URL_HOME') !== '']")
    check("null or undefined string arguments act as \"\"", got == ["", "", True, True], got)

    # List queries.
    wait_for(lambda: len(app.q("getNetworks", "")["data"] or []) == 3, 5)
    wait_for(lambda: app.q("getDevices", "", 7)["total"] == 4, 5)

    def nets(f):
        r = app.q("getNetworks", f)
        return r["total"], [(n["id"], n["current"]) for n in (r["data"] or [])]

    def devs(f, m):
        r = app.q("getDevices", f, m)
        return (r["total"], [d["name"] for d in r["devices"]] if r["devices"] else None,
                [d["id"] for d in r["smartnodes"]] if r["smartnodes"] else None,
                [d["id"] for d in r["gateways"]] if r["gateways"] else None)

    def window(f, m, first, count):
        """A windowed list's rows: total, rows matched, the names of the rows asked for."""
        r = app.q("getDevices", f, m, first, count)
        return r["total"], r.get("matched"), [d["name"] for k in ("devices", "smartnodes", "gateways")
                                              for d in (r[k] or [])]

    table = [
        ("getNetworks(\"\")", nets(""), (3, [("n1", True), ("n2", False), ("n3", False)])),
        ("getNetworks(\"zzz\") keeps the current one", nets("zzz"), (3, [("n1", True)])),
        ("getNetworks(\"WORK\") case-insensitive, name then owner", nets("WORK"),
         (3, [("n1", True), ("n2", False), ("n3", False)])),
        ("getNetworks(\"^lab$\")", nets("^lab$"), (3, [("n1", True), ("n3", False)])),
        ("getNetworks(\"a(\") like \"\"", nets("a("), nets("")),
        ("getDevices(\"\", 0)", devs("", 0), (0, None, None, None)),
        ("getDevices(\"\", 2)", devs("", 2), (1, None, ["s1"], None)),
        ("getDevices(\"\", 7)", devs("", 7), (4, ["laptop", "<b>x</b>\u0007"], ["s1"], ["g1"])),
        ("getDevices(\"nomatch\", 7)", devs("nomatch", 7), (4, None, None, None)),
        ("getDevices(\"CORP\", 1) by ad_domain", devs("CORP", 1), (2, ["laptop"], None, None)),
        ("getDevices(\"g1\", 7) by id", devs("g1", 7), (4, None, None, ["g1"])),
        ("getDevices(\"a(\", 7) like \"\"", devs("a(", 7), devs("", 7)),
        ("getDevices(\"\", 7, 1, 2): rows 1-2 across the kinds", window("", 7, 1, 2),
         (4, 4, ["<b>x</b>\u0007", "node"])),
        ("getDevices(\"\", 7, 3, 10): to the end", window("", 7, 3, 10), (4, 4, ["gw"])),
        ("getDevices(\"\", 7, 9, 2): past the end, none", window("", 7, 9, 2), (4, 4, [])),
        ("getDevices(\"^(node|gw)$\", 7, 1, 5): the rows of the filtered list", window("^(node|gw)$", 7, 1, 5),
         (4, 2, ["gw"])),
    ]
    for what, got, want in table:
        check(what, got == want, got)
    r = app.q("getDevices", "", 7)
    check("member sets: devices, smartnodes, gateways",
          set(r["devices"][0]) == DEVICE_MEMBERS and set(r["smartnodes"][0]) == SMARTNODE_MEMBERS and
          set(r["gateways"][0]) == GATEWAY_MEMBERS, [sorted(r[k][0]) for k in ("devices", "smartnodes", "gateways")])
    for args in ((1, 0, 4294967295), (0, 0, 10), (-1, 4294967295, 10)):
        check("getEventHistory%s is empty" % (args,),
              app.q("getEventHistory", *args) == {"events": None, "prev": False, "next": False},
              app.call("getEventHistory", *args))

    # The update prompt (a fixture page: nothing calls show()).
    update_group(fx, app)
    rc, secs = app.close()
    check("view.close() exits 0 within 3 s", rc == 0 and secs is not None and secs < 3, (rc, secs))


def update_group(fx, app):
    # Event 4 names how a check ended; getStatus hands it to the page as
    # waitResult (0 found, 1 none found with its cause untold, 2 up to date,
    # 3 no service answered). An older daemon's event (no "outcome") and an
    # outcome of the wrong type or unknown read as 1.
    empty = {"version": "", "changelog": "", "weburl": ""}
    for outcome, want in ((None, 1), (2, 2), (3, 3), (7, 1), ("3", 1), (0, 1)):
        message = dict(empty) if outcome is None else dict(empty, outcome=outcome)
        fx.peer_ctl(op="event", event=4, message=message)
        st = wait_for(lambda: (lambda r: r if r and r.get("waitCmd") == 11 else None)(app.q("getStatus")), 5, 0.1)
        check("event 4 %s: getStatus says waitCmd 11, waitResult %d" % (json.dumps(message), want),
              st and st.get("waitResult") == want, st)
    weburl = "http://www.ostrel.example/dl/3.1"
    fx.peer_ctl(op="set", update_info={"version": "3.1", "changelog": "c", "weburl": weburl, "ignore_ver": ""},
                update_event={"version": "3.1", "changelog": "c", "weburl": weburl})
    fx.peer_ctl(op="event", event=1, message={"from": 3, "to": 3})
    time.sleep(1.5)
    for _ in range(3):
        app.call("getStatus")
        time.sleep(0.3)
    check("update pending, no show(): no dialog", not window_named(UPDATE_TITLE))
    app.call("show")
    app.call("getStatus")
    dlg = wait_for(lambda: window_named(UPDATE_TITLE), 3)
    check("after show() the next poll opens \"New update available\"", dlg)
    if dlg:
        fx.screenshot("update-dialog")
        t0 = time.time()
        press(dlg[0], "Tab", "Tab", "Return")  # continue, cancel, ignore: focus starts on continue
        sent = wait_for(lambda: [q for q in fx.requests(t0) if q.get("cmd") == 9 and "ignore_update" in q], 3)
        check("Ignore sends {\"cmd\":9,\"ignore_update\":\"3.1\"}",
              sent and sent[0]["ignore_update"] == "3.1", sent)
        check("the dialog is gone", wait_for(lambda: not window_named(UPDATE_TITLE), 3))
    # Ignored: silent even when armed again, until checkUpdate().
    fx.peer_ctl(op="event", event=1, message={"from": 3, "to": 3})
    time.sleep(1.5)
    app.call("show")
    app.call("getStatus")
    time.sleep(1.0)
    app.call("getStatus")
    check("an ignored version stays silent", not window_named(UPDATE_TITLE))
    check("checkUpdate() answers yes", app.call("checkUpdate") is True)
    dlg = wait_for(lambda: (app.call("getStatus"), window_named(UPDATE_TITLE))[1], 5, 0.5)
    check("after checkUpdate() the version is offered again", dlg)
    if dlg:
        press(dlg[0], "Return")
        got = wait_for(lambda: os.path.exists(fx.opened) and open(fx.opened).read().split(), 5)
        check("Continue opens the weburl in the stand-in browser", got == [weburl], got)
        # What the application sets for its own processes stays with them:
        # the browser runs as it would from the desktop.
        own = ("GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "JSC_useJIT")
        web = [open("/proc/%s/environ" % p, "rb").read().decode(errors="replace").split("\0")
               for p in sh("pgrep", "-P", str(app.pid)).stdout.split()]
        browser = wait_for(lambda: os.path.exists(fx.opened + ".env") and open(fx.opened + ".env").read(), 5) or ""
        check("the web processes run with %s; the browser without them" % (own,),
              web and all(any(e.startswith(n + "=") for n in own for e in env) for env in web) and
              not any(line.split("=")[0] in own for line in browser.splitlines()),
              ([[e for e in env if e.split("=")[0] in own] for env in web],
               [l for l in browser.splitlines() if l.split("=")[0] in own]))
    # A 400-character version: the prompt still comes, its message cut (no overrun).
    fx.peer_ctl(op="set", update_info={"version": "9" * 400, "changelog": "", "weburl": weburl, "ignore_ver": ""})
    fx.peer_ctl(op="event", event=1, message={"from": 3, "to": 3})
    time.sleep(1.5)
    app.call("show")
    dlg = wait_for(lambda: (app.call("getStatus"), window_named(UPDATE_TITLE))[1], 5, 0.5)
    check("a 400-character version still gives the prompt", dlg)
    if dlg:
        fx.screenshot("update-dialog-long")
        press(dlg[0], "Tab", "Return")  # cancel
        wait_for(lambda: not window_named(UPDATE_TITLE), 3)


def group_page(fx):
    # No peer: the shipped page says so.
    app = App(fx)
    wid = wait_for(app.window, 5)
    state = wait_for(lambda: app.js("return document.getElementById('state').textContent"), 5)
    check("no peer: the page shows \"Service not running\"", state == "Service not running", state)
    fx.screenshot("page-no-service")

    # State 4: the log-on form with the saved users. The scripted peer takes
    # an empty password as the saved one (what the daemon does).
    fx.start_peer(dict(BASE_SCENARIO, state=4, password=""))
    shown = wait_for(lambda: app.js("return !document.getElementById('logon').hidden && "
                                    "document.getElementById('account').value === 'alice@test'"), 8)
    fx.screenshot("page-logon")
    check("state 4: the saved account filled in, no password field",
          shown and app.js("return document.getElementById('pwRow').hidden"))
    # The saved accounts as suggestions below an emptied field; none once the name is complete.
    app.js("var a = document.getElementById('account'); a.value = ''; a.focus();"
           "a.dispatchEvent(new Event('input'))")
    users = app.js("return Array.prototype.map.call(document.querySelectorAll('#users li'),"
                   " function (o) { return o.textContent; })")
    check("an emptied account field suggests the saved users",
          users == ["alice@test", "bob@test"] and app.js("return !document.getElementById('users').hidden"), users)
    app.d.find_element(By.ID, "account").send_keys("alice@test")
    check("... and closes the list once the name is complete",
          app.js("return document.getElementById('users').hidden"))
    # About is there while not connected too; Escape closes it.
    press(wid, "F1")
    check("F1 while disconnected shows the about panel",
          wait_for(lambda: not app.js("return document.getElementById('about').hidden"), 3))
    press(wid, "Escape")
    check("... and Escape closes it", wait_for(lambda: app.js("return document.getElementById('about').hidden"), 3))

    # One click logs on with the saved password: the peer goes 2, 5, 3.
    app.d.find_element(By.ID, "logonBtn").click()
    conn = wait_for(lambda: app.js("return !document.getElementById('connected').hidden"), 8)
    check("Log on: the page shows connected", conn and app.js(
        "return document.getElementById('state').textContent") == "Connected")
    fx.screenshot("page-connected")
    sent = [q for q in fx.requests() if q.get("cmd") == 4]
    check("the one-click log-on sends the saved account with an empty password (the saved one is used)",
          sent and sent[-1].get("account") == "alice@test" and sent[-1].get("password") == "", sent)

    # Devices: a name with markup and a BEL is text.
    app.js("document.getElementById('tabDevices').click()")
    names = wait_for(lambda: app.js("return Array.prototype.map.call(document.querySelectorAll('#devList .name'),"
                                    " function (e) { return e.textContent; })") or None, 5)
    bold = app.js("return document.querySelectorAll('#devList b').length")
    check("a device \"<b>x</b>\" with a BEL shows as text, no b element",
          names and "<b>x</b>\u0007" in names and bold == 0, (names, bold))
    fx.screenshot("page-devices")

    # A list longer than its view scrolls inside itself, and the rows drawn
    # follow the scroll.
    many = [dict(BASE_SCENARIO["devices"][0], id="m%03d" % i, name="host-%d" % i, vip="10.9.%d.%d" % (
        i // 250, i % 250 + 1)) for i in range(300)]
    fx.peer_ctl(op="set", devices=many)
    fx.peer_ctl(op="event", event=2, message={"status": "device list changed"})
    drawn = "return Array.prototype.map.call(document.querySelectorAll('#devList .name'), function (e) {" \
            " return e.textContent; })"
    wait_for(lambda: "host-0" in (app.js(drawn) or []), 5, 0.2)
    app.js("document.getElementById('devList').scrollTop = 200 * 30")
    names = wait_for(lambda: "host-200" in (app.js(drawn) or []) and app.js(drawn), 5, 0.2)
    where = app.js("var ul = document.getElementById('devList'); return [ul.scrollTop, ul.clientHeight, "
                   "ul.scrollHeight, document.querySelector('main').scrollTop]")
    check("302 devices, the list scrolled to row 200: \"host-200\" is drawn (%s), the list scrolls, not the page"
          % (names and names[:2]), names and where[0] > 0 and where[1] < where[2] and where[3] == 0, (where, app.js(drawn)))
    fx.peer_ctl(op="set", devices=BASE_SCENARIO["devices"])
    fx.peer_ctl(op="event", event=2, message={"status": "device list changed"})
    wait_for(lambda: app.q("getDevices", "", 7)["total"] == 4, 5)

    # Event 3 shows the switch result.
    app.js("document.getElementById('tabNetworks').click()")
    item = wait_for(lambda: app.d.find_elements(By.CSS_SELECTOR, "#netList li:nth-child(2)"), 5)
    item[0].click()
    res = wait_for(lambda: app.js("return document.getElementById('switchResult').textContent") ==
                   "Network switched." and app.js(
                       "return document.querySelector('#netList li.current .name').textContent"), 6)
    check("a click on another network: event 3 shows the result and it is current", res == "Work", res)
    # A switch the daemon calls done that leaves another network current is
    # checked against the networks reply, and said.
    fx.peer_ctl(op="set", switch_lands="n1")
    app.js("Array.prototype.forEach.call(document.querySelectorAll('#netList li'), function (li) {"
           " if (li.querySelector('.name').textContent === 'Lab') li.click(); })")
    said = wait_for(lambda: app.js("return document.getElementById('switchResult').textContent")
                    .startswith("The network was not switched") and
                    app.js("return document.getElementById('switchResult').textContent"), 6)
    check("a switch done on another network: said, and that one is current",
          said == 'The network was not switched as asked: the current network is "Home".' and
          app.js("return document.querySelector('#netList li.current .name').textContent") == "Home",
          (said, app.js("return document.getElementById('switchResult').textContent")))
    fx.peer_ctl(op="set", switch_lands=None)
    fx.screenshot("page-networks")

    # F1 in state 3: the about panel.
    press(wid, "F1")
    check("F1 while connected shows the about panel",
          wait_for(lambda: not app.js("return document.getElementById('about').hidden"), 3))
    fx.screenshot("page-about")
    app.js("document.getElementById('aboutDone').click()")
    press(wid, "ctrl+comma")
    check("Ctrl+comma shows the options panel",
          wait_for(lambda: not app.js("return document.getElementById('options').hidden"), 3))
    fx.screenshot("page-options")

    res = app.js("return performance.getEntriesByType('resource').map(function (e) { return e.name; })")
    check("every resource the page loaded is a zip: URL",
          res and all(u.startswith("zip:") for u in res), res)

    # Clipboard.
    app.call("sendToClipboard", "x y")
    out = sh("xclip", "-o", "-selection", "clipboard", timeout=5).stdout
    check("sendToClipboard('x y'): the clipboard holds \"x y\"", out == "x y", repr(out))

    # A fixture framing a local web server: the server never hears of it.
    http_log = os.path.join(fx.t, "http.log")
    srv = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", "8080", "--bind", "127.0.0.1"],
                           cwd=fx.t, stdout=subprocess.DEVNULL, stderr=open(http_log, "w"))
    time.sleep(0.7)
    app.go("fixtures/frame.htm")
    time.sleep(1.5)
    srv.terminate()
    srv.wait(5)
    log = open(http_log).read()
    check("a fixture framing http://127.0.0.1:8080: the server log stays empty", "GET" not in log, log)

    # An archive page framed with another (opaque) origin gets no answer.
    app.go("fixtures/sandbox.htm")
    got = wait_for(lambda: app.js("return window.sandboxResult"), 5)
    check("a sandboxed frame's bridge call is refused (%s)" % got, got == "refused", got)

    # close while the peer withholds a reply.
    fx.peer_ctl(op="drop", cmd=1, count=50)
    time.sleep(1.5)
    rc, secs = app.close()
    check("view.close() while the peer withholds a reply exits 0 within 3 s",
          rc == 0 and secs is not None and secs < 3, (rc, secs))

    # A second launch under one session bus shows the first window and leaves.
    second_instance(fx)


def second_instance(fx):
    script = (
        'Ostrel >/dev/null 2>&1 & p=$!\n'
        'for i in $(seq 50); do w=$(xdotool search --onlyvisible --name "^Ostrel$" | head -1); '
        '[ -n "$w" ] && break; sleep 0.2; done\n'
        'echo "first $w"\n'
        'xdotool windowunmap --sync "$w"\n'
        'echo "hidden $(xdotool search --onlyvisible --name "^Ostrel$" | wc -l)"\n'
        'timeout 20 Ostrel >/dev/null 2>&1; echo "second $?"\n'
        'sleep 1\n'
        'echo "shown $(xdotool search --onlyvisible --name "^Ostrel$" | wc -l)"\n'
        'kill $p; wait $p\n')
    r = sh("dbus-run-session", "--", "bash", "-c", script, timeout=60)
    out = dict(line.split(" ", 1) for line in r.stdout.splitlines() if " " in line)
    check("a second Ostrel under one session bus exits 0", out.get("second") == "0", r.stdout + r.stderr)
    check("... and shows the first window again", out.get("hidden") == "0" and out.get("shown") == "1", out)


def group_window(fx):
    app = App(fx)
    wid = wait_for(app.window, 5)
    geo = wait_for(lambda: (lambda g: g if g and g[2:] == (360, 560) else None)(geometry(wid)), 5)
    check("the shipped page: 360x560 at 460,120", geo == (460, 120, 360, 560), geometry(wid))
    fx.screenshot("window-start")
    app.js("window.__downs = 0; document.addEventListener('mousedown', function () { window.__downs++; }, true)")

    x, y = 460, 120
    drag(x + 100, y + 18, 50, 40)
    check("a drag from the caption by (+50,+40) moves the window by that", geometry(wid)[:2] == (x + 50, y + 40),
          geometry(wid))
    x, y = geometry(wid)[:2]
    downs = app.js("return window.__downs")
    drag(x + 100, y + 200, 50, 40)
    check("a drag from below the caption moves nothing", geometry(wid)[:2] == (x, y), geometry(wid))
    check("... and the page gets the clicks", app.js("return window.__downs") == downs + 1 and downs == 1,
          (downs, app.js("return window.__downs")))
    drag(x + 100, y + 18, 0, -500, steps=10)
    check("dragged up 500 it stops at y 0", geometry(wid)[1] == 0, geometry(wid))
    minimise_row(app, wid)

    # A fixture with "w" but no "h": the size stays, title and caption apply.
    app.go("fixtures/wonly.htm")
    w2 = wait_for(lambda: window_named("^Fixture W$"), 5)
    check("a page with w but no h sets the title", bool(w2))
    if w2:
        g = geometry(w2[0])
        check("... and keeps the size", g[2:] == (360, 560), g)
        drag(g[0] + 50, g[1] + 10, 30, 30)
        check("... and its caption (x 0..100) drags", geometry(w2[0])[:2] == (g[0] + 30, g[1] + 30), geometry(w2[0]))
        g = geometry(w2[0])
        drag(g[0] + 200, g[1] + 10, 30, 30)
        check("... but not outside it", geometry(w2[0])[:2] == g[:2], geometry(w2[0]))
    app.kill()

    tray_group(fx)
    placeholder_row()


def placeholder_row():
    """A page that never reports a painted frame: the start-up placeholder
    stays, and its caption drags the window and its close button closes it."""
    fx = Fixture(start_page="fixtures/stall.htm")
    out = open(os.path.join(fx.t, "placeholder.out"), "w")
    proc = subprocess.Popen([os.path.join(fx.bin, "Ostrel"), "--automation"], stdout=out, stderr=subprocess.STDOUT)
    try:
        wid = wait_for(lambda: (window_named("^Ostrel$") or [None])[0], 20)
        g = wait_for(lambda: geometry(wid), 5) if wid else None
        check("the placeholder window is shown", bool(g), g)
        if not g:
            return
        fx.screenshot("window-placeholder")
        drag(g[0] + 100, g[1] + 18, 50, 40)
        moved = wait_for(lambda: geometry(wid)[:2] == (g[0] + 50, g[1] + 40), 3)
        check("a drag from the placeholder's caption by (+50,+40) moves the window by that", moved, geometry(wid))
        g = geometry(wid)
        drag(g[0] + 100, g[1] + 200, 50, 40)
        check("... and one from below it moves nothing", geometry(wid)[:2] == g[:2], geometry(wid))
        sh("xdotool", "mousemove", str(g[0] + g[2] - 19), str(g[1] + 18), "click", "1")
        check("a click on the placeholder's close button ends the program",
              wait_for(lambda: proc.poll() is not None, 10), proc.poll())
    finally:
        if proc.poll() is None:
            proc.terminate()
            proc.wait(5)
        fx.cleanup()


def minimise_row(app, wid):
    """The caption's minimise button asks the window manager to iconify the
    window: the request (WM_CHANGE_STATE on the root window) is what a
    window manager acts on, and Xvfb runs none, so the request is watched."""
    log = os.path.join(ARTEFACTS, "minimise-xev.txt")
    xev = subprocess.Popen(["stdbuf", "-oL", "xev", "-root", "-event", "substructure"], stdout=open(log, "w"),
                           stderr=subprocess.DEVNULL)
    try:
        # Watching once a move of the window shows in the log (it moves a
        # pixel right and back until then).
        g = geometry(wid)
        step = [0]

        def moved():
            step[0] ^= 1
            sh("xdotool", "windowmove", wid, str(g[0] + step[0]), str(g[1]))
            return "ConfigureNotify" in open(log).read()
        ready = wait_for(moved, 5, 0.2)
        check("xev watches the root window", ready)
        g = geometry(wid)
        box = app.js("var r = document.getElementById('minBtn').getBoundingClientRect();"
                          " return [r.left + r.width / 2, r.top + r.height / 2]")
        sh("xdotool", "mousemove", str(g[0] + int(box[0])), str(g[1] + int(box[1])), "click", "1")
        asked = wait_for(lambda: "WM_CHANGE_STATE" in open(log).read(), 5, 0.2)
        check("a click on the caption's minimise button asks to iconify the window", asked,
              open(log).read()[-300:])
    finally:
        xev.terminate()
        xev.wait(5)


def tray_running(home):
    """This fixture's trays: programs named OstrelTray whose HOME is the
    fixture's (other tests, and other users, run theirs beside)."""
    mine = []
    for pid in sh("pgrep", "-x", "OstrelTray").stdout.split():
        try:
            env = open("/proc/%s/environ" % pid, "rb").read().split(b"\0")
        except OSError:
            continue
        if ("HOME=" + home).encode() in env:
            mine.append(pid)
    return mine


def holds_flock(pid):
    """PID holds a lock taken with flock (/proc/locks: "FLOCK ADVISORY READ PID ...")."""
    return any(f[1:3] == ["FLOCK", "ADVISORY"] and f[4] == str(pid)
               for f in (line.split() for line in open("/proc/locks")) if len(f) > 4)


def other_users_tray(fx):
    """Another user (uid 65534) runs a program under the tray's name."""
    d = tempfile.mkdtemp(dir=fx.t)
    os.chmod(d, 0o755)
    os.chmod(fx.t, 0o755)
    prog = os.path.join(d, "OstrelTray")
    shutil.copy("/bin/sleep", prog)
    return subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", prog, "600"],
                            env={"HOME": "/nonexistent", "PATH": "/usr/bin:/bin"},
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# What a tray says once it has seen its autostart entry: from then on it
# quits when the entry goes (never before: started by hand, it stays).
TRAY_SEEN = "OstrelTray: autostart entry seen"


def seen_count(path):
    try:
        return open(path, errors="replace").read().count(TRAY_SEEN)
    except FileNotFoundError:
        return 0


def exit_ms(done, limit=30.0):
    """Milliseconds until done() holds (None past the limit): a figure."""
    t0 = time.monotonic()
    if not wait_for(done, limit):
        return None
    return (time.monotonic() - t0) * 1000


def tray_group(fx):
    agent = os.path.join(fx.home, ".config", "autostart", AGENT)
    # Another user's program named as the tray runs throughout: it is not
    # this user's tray, so the application starts this user's own.
    other = other_users_tray(fx)
    try:
        check("another user's program named OstrelTray runs (uid 65534)",
              wait_for(lambda: sh("pgrep", "-x", "-u", "65534", "OstrelTray").stdout.split(), 10))
        tray_rows(fx, agent)
    finally:
        other.kill()
        other.wait(5)


def tray_rows(fx, agent):
    app = App(fx, "fixtures/blank.htm")
    check("tray off at first", app.q("getBaseInfo")["tray"] is False)
    r = app.call("saveOption", '{"tray":true,"sws":false}')
    check("tray on answers yes and writes the autostart file", r is True and os.path.isfile(agent), r)
    v = sh("desktop-file-validate", agent)
    check("the autostart file passes desktop-file-validate", v.returncode == 0, v.stdout + v.stderr)
    check("tray on starts OstrelTray, another user's program of that name beside it",
          wait_for(lambda: tray_running(fx.home), 30))
    # The tray quits when its entry goes only once it has seen the entry (it
    # looks every 500 ms): the file goes after that, not after a time.
    app_err = os.path.join(fx.run_dir, "err")
    check("... which sees its autostart entry", wait_for(lambda: seen_count(app_err) >= 1, 30))
    rc, _ = app.close()
    app = App(fx, "fixtures/blank.htm")
    check("after a restart getBaseInfo().tray is true", app.q("getBaseInfo")["tray"] is True)
    r = app.call("saveOption", '{"tray":false,"sws":false}')
    check("tray off removes the file", r is True and not os.path.exists(agent))
    ms = exit_ms(lambda: not tray_running(fx.home))
    check("... and OstrelTray exits on its own", ms is not None)
    if ms is not None:
        print("tray: the autostarted tray exited %.0f ms after its file went" % ms)
    # The tray already running (started by hand): tray on still writes the file.
    tray_err = os.path.join(fx.t, "tray.err")
    with open(tray_err, "w") as err:
        tray = subprocess.Popen([os.path.join(fx.bin, "OstrelTray")], stdout=subprocess.DEVNULL, stderr=err)
    # Running, the tray holds its presence (a shared lock): the application
    # asked before that would start a second one.
    check("a tray started by hand runs and holds its presence",
          wait_for(lambda: tray_running(fx.home) and holds_flock(tray.pid), 30))
    r = app.call("saveOption", '{"tray":true,"sws":false}')
    check("with OstrelTray running, tray on still writes the file", r is True and os.path.isfile(agent), r)
    check("... which the hand-started tray sees", wait_for(lambda: seen_count(tray_err) >= 1, 30))
    # A second tray would have been started with the answer, before the
    # first one's look at the entry: one is running.
    check("... and no second tray starts", len(tray_running(fx.home)) == 1, tray_running(fx.home))
    r = app.call("saveOption", "{}")
    check("saveOption('{}') turns the tray off: the file goes", r is True and not os.path.exists(agent), r)
    ms = exit_ms(lambda: tray.poll() is not None)
    check("the hand-started tray quits when the file goes", ms is not None)
    if ms is not None:
        print("tray: the hand-started tray exited %.0f ms after its file went" % ms)
    if tray.poll() is None:
        tray.terminate()
        tray.wait(5)
    app.close()
    pwned = sh("find", fx.t, "/", "-xdev", "-maxdepth", "2", "-name", "pwned").stdout.split()
    check("no \"pwned\" file appears", not pwned, pwned)


def group_bench(fx):
    """Figures only (bench_app_bridge): nothing here fails."""
    fx.start_peer(dict(BASE_SCENARIO, step_ms=50))
    app = App(fx)
    connected(app)
    time.sleep(1.0)
    size = len(app.call("getStatus"))
    # An archive entry of the reply's size, added while the application runs
    # (it opens the archive for every request).
    alt = os.path.join(fx.t, "bench")
    os.makedirs(os.path.join(alt, "bench"))
    with open(os.path.join(alt, "bench", "status.txt"), "w") as f:
        f.write("x" * size)
    subprocess.run(["zip", "-q", "-X", "-D", "-P", PW, os.path.join(fx.share, "ui.dat"), "bench/status.txt"],
                   cwd=alt, check=True)
    bridge_ms, xhr_ms = app.js(
        "var t0 = performance.now(); for (var i = 0; i < 1000; i++) view.getStatus();"
        "var t1 = performance.now(); for (var i = 0; i < 1000; i++) {"
        "  var x = new XMLHttpRequest(); x.open('GET', 'zip:///bench/status.txt', false); x.send(); }"
        "return [t1 - t0, performance.now() - t1];")
    print("bridge: 1000 view.getStatus() %.1f ms, 1000 XHRs of a %d-byte zip: entry %.1f ms, ratio %.2f"
          % (bridge_ms, size, xhr_ms, bridge_ms / xhr_ms), flush=True)
    for delay in (0, 200, 1000):
        fx.peer_ctl(op="set", state=4)
        fx.peer_ctl(op="delay", ms=delay, cmd=4)
        time.sleep(0.5)
        ms = app.js("var t = performance.now(); view.buildTunnel('alice@test', 'wrong');"
                    "return performance.now() - t;")
        print("bridge: view.buildTunnel with a %4d ms reply delay: %7.1f ms, %6.1f ms beyond it"
              % (delay, ms, ms - delay), flush=True)
        time.sleep(0.5)
    app.kill()


def process_tree(pid):
    """pid and its descendants (a child is listed under the thread that
    started it): {pid: name}."""
    out, todo = {}, [pid]
    while todo:
        p = todo.pop()
        try:
            out[p] = open("/proc/%d/comm" % p).read().strip()
            for t in os.listdir("/proc/%d/task" % p):
                todo.extend(int(k) for k in open("/proc/%d/task/%s/children" % (p, t)).read().split())
        except (OSError, ValueError):
            pass
    return out


def cpu_seconds(pids):
    """utime + stime of each pid, in seconds."""
    out = {}
    for p in pids:
        try:
            f = open("/proc/%d/stat" % p).read().rsplit(")", 1)[1].split()
            out[p] = (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, IndexError, ValueError):
            pass
    return out


def group_devices(fx):
    """Figures only (window.sh devices): a network of 10,000 devices listed
    in pages. The Devices tab's click to its rows (the rows drawn, the
    milliseconds to the second frame after the click), and the CPU of the
    application and its web processes while one device goes offline and
    online once a second, the Devices tab shown and hidden."""
    n, seconds = int(os.environ.get("DEVICES", "10000")), float(os.environ.get("DEVICE_SECONDS", "30"))

    def device(i):
        return {"device_type": 1, "id": "d%05d" % i, "name": "host-%d" % i, "vip": "10.%d.%d.%d" % (
            8 + i // 65025, i // 255 % 255, i % 255 + 1), "owner": "o", "domain": "h%d.test" % i, "ver": "1",
            "feature": 0, "device_class": 1}
    fx.start_peer(dict(BASE_SCENARIO, page=2000, devices=[device(i) for i in range(n)], smartnodes=[]))
    app = App(fx)
    connected(app, 20)
    # The back end holds the whole list (read page by page) before the click.
    total = wait_for(lambda: app.q("getDevices", "", 7).get("total") == n + 1 and n + 1, 60, 0.5)
    for _ in range(3):
        app.js("document.getElementById('tabNetworks').click()")
        ms, drawn, shown_total = app.d.execute_async_script(
            "var done = arguments[arguments.length - 1], t0 = performance.now();"
            "document.getElementById('tabDevices').click();"
            "requestAnimationFrame(function () { requestAnimationFrame(function () {"
            "  done([performance.now() - t0, document.querySelectorAll('#devList li:not(.spacer)').length,"
            "        document.getElementById('devTotal').textContent]); }); });")
        print("devices: %d listed (%s); the Devices tab's click to its second frame %.1f ms, %d rows drawn (%s)"
              % (n + 1, total, ms, drawn, shown_total), flush=True)
    # The rows drawn follow the scroll (each view read on its own).
    for row, want in ((5000, "host-5000"), (n, "gw")):
        app.js("document.getElementById('devList').scrollTop = arguments[0] * 30", row)
        names = wait_for(lambda: want in (app.js("return Array.prototype.map.call(document.querySelectorAll("
                                                 "'#devList .name'), function (e) { return e.textContent; })") or [])
                         and app.js("return document.querySelectorAll('#devList li').length"), 5, 0.2)
        check("devices: scrolled to row %d, \"%s\" is among the %s rows drawn" % (row, want, names), names,
              app.js("var ul = document.getElementById('devList'); return [ul.scrollTop, ul.scrollHeight, "
                     "ul.clientHeight, Array.prototype.map.call(ul.querySelectorAll('.name'), "
                     "function (e) { return e.textContent; }).slice(0, 3)]"))
    # Without changes beside: what the shown list costs by itself.
    for tab, rate in (("tabDevices", 1), ("tabDevices", 0), ("tabNetworks", 1)):
        app.js("document.getElementById(arguments[0]).click()", tab)
        time.sleep(1.0)
        procs = process_tree(app.pid)
        c0, t0, k = cpu_seconds(procs), time.monotonic(), 0
        while time.monotonic() < t0 + seconds:
            if rate:
                fx.peer_ctl(op="event", event=2,
                            message=dict(device(5), status="offline" if k % 2 == 0 else "online"))
                k += 1
            time.sleep(max(0.0, min(t0 + seconds, t0 + k + 1) - time.monotonic()))
        took = time.monotonic() - t0
        c1 = cpu_seconds(procs)
        share = {"%s %d" % (procs[p], p): (c1[p] - c0[p]) / took for p in c0 if p in c1}
        print("devices: %d devices, %s for %.0f s (%d events), %s shown: %s; together %.4f "
              "CPU-seconds a second" % (n + 1, "one change a second" if rate else "no change", took, k,
                                        "Devices" if tab == "tabDevices" else "Networks",
                                        ", ".join("%s %.4f" % kv for kv in sorted(share.items())),
                                        sum(share.values())), flush=True)
    app.kill()


# ---------------------------------------------------------------- end to end

OSTRELD = os.path.join(os.environ["OSTREL_BINARY_DIR"], "ostreld")
PIDFILE = "/run/ostrel/ostrel.pid"


def start_daemon():
    """ostreld -d -l 5 in this namespace and mount namespace; its pid."""
    try:
        os.unlink(PIDFILE)
    except FileNotFoundError:
        pass
    subprocess.run([OSTRELD, "-d", "-l", "5"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def pid():
        p = int(open(PIDFILE).read().strip())
        os.kill(p, 0)
        return p
    p = wait_for(pid, 5)
    if not p or not wait_for(lambda: os.path.exists(SOCKET), 5):
        raise RuntimeError("the daemon did not start")
    return p


def stop_daemon(pid):
    os.kill(pid, signal.SIGTERM)
    wait_for(lambda: not os.path.exists("/proc/%d" % pid) or
             open("/proc/%d/stat" % pid).read().split()[2] == "Z", 12)


def daemon_reply(cmd):
    sys.path.insert(0, os.path.join(SRC, "tests", "peers"))
    import tubeClient
    c = tubeClient.Client(SOCKET, 2.0)
    try:
        return c.request({"cmd": cmd}) or {}
    finally:
        c.close()


def text(app, el):
    return app.js("return document.getElementById(arguments[0]).textContent", el)


def group_tunnel(fx):
    os.makedirs("/etc/Ostrel", exist_ok=True)
    with open("/etc/Ostrel/tarv.opt", "w") as f:
        f.write('{"log":{"enable":true,"level":5}}')
    password = os.environ["AS_PASSWORD"]
    daemon = start_daemon()
    app = App(fx)
    shown = wait_for(lambda: app.js("return !document.getElementById('logon').hidden"), 8)
    check("a fresh profile: the log-on form", shown, text(app, "state"))

    app.d.find_element(By.ID, "account").send_keys("alice@test")
    app.d.find_element(By.ID, "password").send_keys(password)
    t0 = time.time()
    app.d.find_element(By.ID, "logonBtn").click()
    conn = wait_for(lambda: app.js("return !document.getElementById('connected').hidden") and
                    text(app, "state") == "Connected" and text(app, "vip"), 30, 0.25)
    info = daemon_reply(2).get("information") or {}
    check("Log on: within 30 s the page shows connected and the vip (%.1f s)" % (time.time() - t0),
          conn and info.get("vip") and text(app, "vip") == info.get("vip"), (text(app, "state"), text(app, "vip"), info))
    fx.screenshot("tunnel-connected")

    def current():
        return app.js("var e = document.querySelector('#netList li.current .name'); return e && e.textContent")
    names = wait_for(lambda: app.js("return Array.prototype.map.call(document.querySelectorAll('#netList .name'),"
                                    " function (e) { return e.textContent; })") or None, 5)
    check("the networks list marks the current one", names == ["Lab", "Office"] and current() == "Lab",
          (names, current()))
    other = app.d.find_elements(By.CSS_SELECTOR, "#netList li:nth-child(2)")
    t0 = time.time()
    if other:
        other[0].click()
    now = wait_for(lambda: current() == "Office" and daemon_reply(5).get("netid") == "net-2", 10, 0.25)
    check("a click on another network makes it current (%.1f s)" % (time.time() - t0),
          now and wait_for(lambda: text(app, "netname") == "Office", 2),
          (current(), text(app, "netname"), text(app, "switchResult")))
    fx.screenshot("tunnel-switched")

    # Log on automatically: on in the options, then the daemon restarted.
    app.js("document.getElementById('prefsBtn').click()")
    wait_for(lambda: not app.js("return document.getElementById('options').hidden"), 3)
    if not app.js("return document.getElementById('optSws').checked"):
        app.d.find_element(By.ID, "optSws").click()
    check("Log on automatically: on", wait_for(lambda: (app.q("getBaseInfo") or {}).get("sws") is True, 3))
    app.js("document.getElementById('optionsDone').click()")

    t0 = time.time()
    app.d.find_element(By.ID, "disconnectBtn").click()
    off = wait_for(lambda: text(app, "state") == "Disconnected" and
                   app.js("return document.getElementById('connected').hidden"), 5, 0.1)
    check("Disconnect: the page shows disconnected within 5 s (%.2f s)" % (time.time() - t0), off, text(app, "state"))
    fx.screenshot("tunnel-disconnected")

    stop_daemon(daemon)
    wait_for(lambda: text(app, "state") == "Service not running", 5)
    daemon = start_daemon()
    app.go("pages/main.htm")  # a fresh page: nothing of the old state kept
    # The page's own polls (no status query here, which would take the
    # change flags the page reads).
    back = wait_for(lambda: text(app, "state") not in ("", "Service not running") and
                    app.js("return document.getElementById('optSws').checked"), 10, 0.25)
    option = daemon_reply(2).get("option") or {}
    check("after a daemon restart \"Log on automatically\" is still on (page: %s)" % text(app, "state"),
          back and option.get("autologin") is True, (text(app, "state"), option))
    named = wait_for(lambda: text(app, "state") == "Connected" and text(app, "netname") == "Office", 10, 0.25)
    check("... it logs on by itself, the page naming the network it had", named,
          (text(app, "state"), text(app, "netname")))
    fx.screenshot("tunnel-restarted")
    app.kill()
    stop_daemon(daemon)
    with open("/var/log/Ostrel/ostrel-%d-%d.log" % time.localtime()[:2], errors="replace") as f:
        check("the password is not in the daemon log", password not in f.read())


GROUPS = {"bridge": group_bridge, "page": group_page, "window": group_window, "bench": group_bench,
          "tunnel": group_tunnel, "devices": group_devices}
# The bridge group starts on a fixture page: nothing polls or arms the update
# prompt behind the test's back.
START_PAGES = {"bridge": "fixtures/blank.htm", "bench": "fixtures/blank.htm"}


def main():
    group = sys.argv[1]
    fx = Fixture(START_PAGES.get(group))
    try:
        GROUPS[group](fx)
    except Exception as e:  # noqa: BLE001 - a crash of the driver is a failure with its trace
        import traceback
        traceback.print_exc()
        fail("%s group ended early: %s" % (group, e))
    finally:
        fx.cleanup()
        err = os.path.join(fx.run_dir, "err")
        if FAILS and os.path.exists(err):
            print("--- application stderr (tail)")
            print("".join(open(err).readlines()[-30:]))
        shutil.rmtree(fx.t, ignore_errors=True)
    print("%d failed" % len(FAILS))
    return 1 if FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
