#!/usr/bin/python3
"""The application as a person uses it: a real window (X input through
xdotool) against ostreld, the test AS and gateway (window.sh person sets up
the lab and an iperf3 server behind the gateway). Reads what the page says
after a wrong password, an unknown account, the user's Disconnect, a stopped
daemon, a refused option and the update check's outcomes (a test update
service: up to date, not reached); connects again with one click; loads the
tunnel and checks that the traffic row stays inside the window; walks the network
rows and the open sheets with the keyboard; starts at twice the scale; and
takes the screenshots of the main states in English and Chinese.

    appPerson.py person   the checks (ctest app.person)
    appPerson.py idle     figures only: memory connected (RSS and PSS a process)
                          and CPU of the hidden window over 60 s
"""
import json
import os
import re
import shutil
import subprocess
import sys
import time

from selenium.webdriver.common.by import By

import appWindow as w
from appWindow import App, Fixture, check, fail, sh, text, wait_for

IPERF_HOST = "10.8.3.1"
OFFICE = "net-2"

EN = {
    "wrong": "The account name or password is wrong. Check both, then click Connect.",
    "user": "You disconnected. Click Connect to connect again.",
    "first": "No account is saved yet. Enter your account and password, then click Connect.",
    # The lab's network has no device that can be an exit node: the refusal
    # points at no button.
    "st": "Split routing stays on: turning it off needs an exit node, and no device in this network can be one.",
    "service": "The Ostrel service is not running. Start it with \"sudo systemctl start ostreld\"; "
               "this window connects by itself.",
    "updateChecking": "Checking for updates…",
    "updateUpToDate": "Ostrel is up to date.",
    "updateUnreachable": "The update server could not be reached. Check the network, then try again.",
}


def shown(app, el):
    return app.js("var e = document.getElementById(arguments[0]); return !!e && !e.hidden && "
                  "e.offsetParent !== null", el)


def focus_window(app):
    wid = wait_for(app.window, 10)
    sh("xdotool", "windowfocus", "--sync", wid)
    return wid


def key(wid, *keys):
    """Real key presses into the window; returns once they were sent."""
    sh("xdotool", "windowfocus", "--sync", wid)
    sh("xdotool", "key", "--delay", "60", *keys)


def active(app):
    return app.js("var a = document.activeElement; return a ? (a.id || a.getAttribute('data-id') || a.tagName) : ''")


def state_is(app, want, timeout=30):
    return wait_for(lambda: text(app, "state") == want, timeout, 0.2)


def type_into(app, el, value):
    e = app.d.find_element(By.ID, el)
    e.clear()
    e.send_keys(value)


def logon_typed(app, account, password):
    type_into(app, "account", account)
    if app.js("return !!document.getElementById('pwRow') && document.getElementById('pwRow').hidden"):
        app.d.find_element(By.ID, "otherBtn").click()
    type_into(app, "password", password)
    app.d.find_element(By.ID, "logonBtn").click()


def no_overflow(app):
    """The page scrolls nowhere sideways and every traffic value lies inside
    the window: (ok, details)."""
    r = app.js("""
        var m = document.querySelector('main'), vw = window.innerWidth, out = [];
        var f = document.getElementById('frame').getBoundingClientRect();
        ['rx', 'tx', 'latency'].forEach(function (id) {
            var b = document.getElementById(id).getBoundingClientRect();
            out.push([id, document.getElementById(id).textContent, Math.round(b.left), Math.round(b.right)]);
        });
        return {sw: m.scrollWidth, cw: m.clientWidth, vw: vw, right: Math.min(vw, f.right), values: out};""")
    ok = r["sw"] <= r["cw"] and all(v[1] and v[2] >= 0 and v[3] <= r["right"] for v in r["values"])
    return ok, r


def painted(app):
    """Returns once the page has drawn two frames since the call (what the
    screenshot is to show has reached the window)."""
    try:
        app.d.execute_async_script("var done = arguments[arguments.length - 1];"
                                   "requestAnimationFrame(function () { requestAnimationFrame(done); });")
    except Exception:  # noqa: BLE001 - a screenshot without the wait is still a screenshot
        pass


def pixel(x, y):
    """The screen's colour at (x, y) as (r, g, b)."""
    r = sh("import", "-window", "root", "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "txt:-")
    m = re.search(r"\((\d+),(\d+),(\d+)", r.stdout.splitlines()[-1] if r.stdout else "")
    return tuple(int(v) for v in m.groups()) if m else None


def near(c, want, tol=24):
    return c is not None and all(abs(a - b) <= tol for a, b in zip(c, want))


CAPTION_BLUE = (0x1f, 0x4e, 0x79)
FRAME_GREY = (0x9a, 0xa7, 0xb6)


def rate_bytes(t):
    """'25.2 MB/s (1.1 GB)' or 'peak 25 MB/s' (or the Chinese) -> bytes a second."""
    m = re.search(r"([\d.]+) (B|KB|MB|GB|TB)/s", t or "")
    if not m:
        return None
    return float(m.group(1)) * 1024 ** ["B", "KB", "MB", "GB", "TB"].index(m.group(2))


def speed_look(app):
    """The speed row's rate, the graph's peak and its last point read back
    through the labelled scale (bytes a second)."""
    r = app.js("""
        var pts = document.getElementById('speedRx').getAttribute('points').trim().split(' ');
        var last = pts.length && pts[0] ? parseFloat(pts[pts.length - 1].split(',')[1]) : null;
        var label = document.getElementById('scaleTop');
        return {row: document.getElementById('rx').textContent, peak: document.getElementById('peakRx').textContent,
                top: parseFloat(document.getElementById('speed').getAttribute('data-top')), last: last,
                label: label ? label.textContent : null};""")
    shown, peak = rate_bytes(r["row"]), rate_bytes(r["peak"])
    drawn = (55 - r["last"]) / 53 * r["top"] if (r["last"] is not None and isinstance(r["top"], (int, float))
                                                      and r["top"] > 0) else None
    return shown, peak, drawn, r


def speed_ok(look):
    shown, peak, drawn, _ = look
    # Texts are rounded to 3 figures: 5 % and a KB of slack.
    slack = lambda v: 0.05 * v + 1024  # noqa: E731
    return (shown is not None and peak is not None and drawn is not None and peak + slack(peak) >= shown and
            abs(drawn - shown) <= slack(shown))


def shot(fx, lang, name, app=None):
    if app:
        painted(app)
    fx.screenshot("person-%s-%s" % (lang, name))


def walk(fx, lang, password, daemon):
    """One pass through the main states in one language. English makes the
    checks; both languages leave their screenshots. Returns the daemon pid."""
    en = lang == "en"
    os.environ["LANGUAGE"] = {"en": "en_US", "zh": "zh_CN"}[lang]
    app = App(fx)
    wid = focus_window(app)
    # English is read against the sentences above; Chinese only leaves its
    # screenshots, waiting on the page's own table.
    T = dict(EN, s2="Connecting", s3="Connected", s4="Disconnected", noService="Service not running",
             r6=EN["wrong"], r1=EN["user"]) if en else app.js("return OSTREL_TEXTS.zhCN")
    wait_for(lambda: shown(app, "logon"), 10)
    shot(fx, lang, "first-start", app)
    if en:
        check("first start: the reason says what to do", text(app, "reason") == EN["first"], text(app, "reason"))

    # An unknown account, then a wrong password: the server's refusal in words.
    for what, account, pw in (("an unknown account", "nobody@test", "secret-pw"),
                              ("a wrong password", "alice@test", "wrong-pw")):
        logon_typed(app, account, pw)
        wait_for(lambda: text(app, "state") == T["s2"] or text(app, "reason") == T["r6"], 10, 0.1)
        got = wait_for(lambda: text(app, "reason") == T["r6"] and shown(app, "logon"), 30, 0.2)
        if en:
            check("after %s the page says \"%s\"" % (what, EN["wrong"]), got and text(app, "reason") == EN["wrong"],
                  (text(app, "state"), text(app, "reason")))
            check("... and asks for the password again", shown(app, "pwRow"))
    if en:
        # The same refusal twice in a row: said again, visibly.
        count = lambda: app.js("var e = document.getElementById('reasonCount'); return e && e.textContent")  # noqa: E731
        again = wait_for(lambda: "2" in (count() or ""), 5)
        check("the refusal a second time in a row says so (\"%s\")" % count(), again and
              app.js("return document.getElementById('reason').classList.contains('fresh')"),
              (count(), app.js("return document.getElementById('reason').className")))
    shot(fx, lang, "wrong-password", app)

    # The right password: connecting, then connected.
    type_into(app, "password", password)
    app.d.find_element(By.ID, "logonBtn").click()
    if wait_for(lambda: shown(app, "connecting"), 10, 0.05):
        shot(fx, lang, "connecting", app)
    conn = state_is(app, T["s3"], 40) and wait_for(lambda: text(app, "vip"), 10)
    if en:
        check("the right password connects", conn, text(app, "state"))
    tray_row(fx, lang, conn)

    # Traffic through the tunnel at about 20 MB/s (iperf3 asked for 180 Mbit/s).
    iperf = subprocess.Popen(["iperf3", "-c", IPERF_HOST, "-R", "-t", "12", "-b", "180M", "-J"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    busy = wait_for(lambda: "MB" in (text(app, "rx") or "") or "GB" in (text(app, "rx") or ""), 15, 0.25)
    samples, speeds = [], []
    while iperf.poll() is None and len(samples) < 12:
        samples.append(no_overflow(app))
        speeds.append(speed_look(app))
        time.sleep(0.5)
    shot(fx, lang, "connected-traffic", app)
    out, _ = iperf.communicate(timeout=60)
    rate = 0.0
    try:
        rate = json.loads(out)["end"]["sum_received"]["bits_per_second"] / 8e6
    except (ValueError, KeyError, TypeError):
        pass
    if en:
        bad = [r for ok, r in samples if not ok]
        print("iperf3 through the tunnel: %.1f MB/s; last traffic row %s" % (rate, samples[-1][1] if samples else None),
              flush=True)
        check("under load (%.1f MB/s, %d looks) no sideways scroll and every traffic value inside the window"
              % (rate, len(samples)), busy and samples and not bad, bad[:1] or samples[-1:])
        off = [sp for sp in speeds if not speed_ok(sp)]
        check("under load the graph's last point is the speed row's rate and its peak is never below it "
              "(%d looks, scale \"%s\")" % (len(speeds), speeds[-1][3]["label"] if speeds else ""),
              speeds and not off, off[:2] or speeds[-1:])

    # Closing while connected: a note says the tunnel stays up.
    app.d.find_element(By.ID, "closeBtn").click()
    noted = wait_for(lambda: shown(app, "closeNote"), 5)
    shot(fx, lang, "close-while-connected", app)
    if en:
        check("closing while connected: the note says the tunnel stays up, with Disconnect and Don't show again",
              noted and shown(app, "closeDisconnect") and shown(app, "closeNoteOff") and app.pid and
              os.path.exists("/proc/%d" % app.pid), text(app, "closeNote"))
    key(wid, "Escape")
    wait_for(lambda: not shown(app, "closeNote"), 3)

    # A mouse click on a network row leaves no focus ring; Tab (below) does.
    if en:
        geo = w.geometry(wid)
        r = app.js("var e = document.querySelector('#netList li.current'); if (!e) return null;"
                   "var b = e.getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2];")
        ring = None
        if geo and r:
            sh("xdotool", "mousemove", str(geo[0] + int(r[0])), str(geo[1] + int(r[1])), "click", "1")
            wait_for(lambda: app.js("return document.activeElement.tagName") == "LI", 3)
            ring = app.js("return getComputedStyle(document.activeElement).outlineStyle")
        check("a mouse click on a network row shows no focus ring", ring == "none",
              (ring, app.js("return document.activeElement.tagName")))

    # Keyboard: Tab reaches every network row, Enter on one switches to it.
    rows = app.js("return Array.prototype.map.call(document.querySelectorAll('#netList li'),"
                  " function (e) { return e.getAttribute('data-id'); })") or []
    rows = [r for r in rows if r]
    app.js("document.getElementById('disconnectBtn').focus()")
    reached = []
    for _ in range(12):
        key(wid, "Tab")
        a = active(app)
        if a in rows and a not in reached:
            reached.append(a)
        if len(reached) == len(rows):
            break
    if en:
        check("Tab reaches every network row (%s) and shows the focus ring" % reached,
              len(rows) >= 2 and sorted(reached) == sorted(rows) and
              app.js("return getComputedStyle(document.activeElement).outlineStyle") == "solid",
              (rows, reached))
    while active(app) != OFFICE and active(app) in rows:
        key(wid, "shift+Tab")
    key(wid, "Return")
    switched = wait_for(lambda: app.js("var e = document.querySelector('#netList li.current');"
                                       " return e && e.getAttribute('data-id')") == OFFICE and
                        w.daemon_reply(5).get("netid") == OFFICE, 15, 0.25)
    if en:
        check("Enter on the focused network row switches to it", active(app) == OFFICE and switched,
              (active(app), text(app, "switchResult")))

    # Settings: a refused option says why; Tab stays inside; Escape closes.
    app.d.find_element(By.ID, "prefsBtn").click()
    wait_for(lambda: shown(app, "options"), 5)
    if wait_for(lambda: shown(app, "rowSt"), 5):
        if not app.js("return document.getElementById('optSt').checked"):
            app.d.find_element(By.ID, "optSt").click()
            wait_for(lambda: app.js("return document.getElementById('optSt').checked"), 5)
        app.d.find_element(By.ID, "optSt").click()
        said = wait_for(lambda: text(app, "optionResult"), 5)
        if en:
            check("Split routing off without an exit node: the daemon's reason in words",
                  said == EN["st"], said)
    shot(fx, lang, "settings", app)
    update_row(fx, lang, app, T)
    if en:
        inside = []
        for _ in range(14):
            key(wid, "Tab")
            inside.append(app.js("return document.getElementById('options').contains(document.activeElement)"))
        check("with Settings open Tab stays in it (%d presses)" % len(inside), all(inside), inside)
        key(wid, "Escape")
        check("Escape closes Settings", wait_for(lambda: not shown(app, "options"), 3))
        key(wid, "F1")
        wait_for(lambda: shown(app, "about"), 3)
        key(wid, "Escape")
        check("Escape closes About", wait_for(lambda: not shown(app, "about"), 3))
        # Whatever Escape did, the rows below need the main view.
        app.js("['options', 'about'].forEach(function (id) { document.getElementById(id).hidden = true; })")
    else:
        key(wid, "Escape")

    # The user's Disconnect, then one click connects again.
    app.d.find_element(By.ID, "disconnectBtn").click()
    off = wait_for(lambda: text(app, "state") == T["s4"] and text(app, "reason") == T["r1"], 15, 0.2)
    if en:
        check("after Disconnect the page says \"%s\"" % EN["user"], off and text(app, "reason") == EN["user"],
              (text(app, "state"), text(app, "reason")))
        check("... no password field for the saved account",
              not shown(app, "pwRow") and not shown(app, "password") and shown(app, "savedPwRow"))
        check("... and no stale message", text(app, "switchResult") == "" and text(app, "optionResult") == "",
              (text(app, "switchResult"), text(app, "optionResult")))
        t0 = time.time()
        app.d.find_element(By.ID, "logonBtn").click()
        again = state_is(app, T["s3"], 40)
        check("one click on Connect connects again (%.1f s)" % (time.time() - t0), again, text(app, "state"))
        if again:
            app.d.find_element(By.ID, "disconnectBtn").click()
            wait_for(lambda: text(app, "state") == T["s4"], 15, 0.2)
        # Forget: the field is cleared and stays clear while the page polls.
        filled = app.js("return document.getElementById('account').value")
        app.d.find_element(By.ID, "forgetBtn").click()
        wait_for(lambda: shown(app, "forgetAsk"), 3)
        app.d.find_element(By.ID, "forgetYes").click()
        gone = wait_for(lambda: filled not in (w.daemon_reply(2).get("users") and
                                               [u.get("account") for u in w.daemon_reply(2)["users"]] or []), 5)
        back = wait_for(lambda: app.js("return document.getElementById('account').value"), 3)
        check("after Forget the account field stays empty (was \"%s\")" % filled, filled and gone and not back, back)

    # The daemon stopped: what to type to start it.
    w.stop_daemon(daemon)
    gone = wait_for(lambda: text(app, "state") == T["noService"], 15, 0.2)
    shot(fx, lang, "daemon-stopped", app)
    if en:
        check("daemon stopped: the page names the command that starts it",
              gone and text(app, "reason") == EN["service"], (text(app, "state"), text(app, "reason")))
    app.kill()
    return w.start_daemon()


class UpdateService:
    """The test update service on this namespace's loopback, trusted by the
    daemon (a copy of ostreld whose resources hold the service's
    certificate) and listed in its update domains; `answer` sets what the
    next check is told: a JSON reply, or "CLOSE" (no answer)."""

    def __init__(self, fx):
        d = os.path.join(fx.t, "update")
        os.makedirs(os.path.join(d, "bin"))
        os.makedirs(os.path.join(d, "share", "ostrel"))
        os.makedirs(os.path.join(d, "files"))
        cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
        sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=update test",
           "-addext", "subjectAltName=IP:127.0.0.1", check=True)
        shutil.copy(cert, os.path.join(d, "share", "ostrel", "wosign_ostrel.cer"))
        shutil.copy2(w.OSTRELD, os.path.join(d, "bin", "ostreld"))
        w.OSTRELD = os.path.join(d, "bin", "ostreld")
        with open("/etc/Ostrel/update.domains", "w") as f:
            f.write('{"domains":["127.0.0.1"]}')
        self.reply = os.path.join(d, "reply")
        self.answer('{"enabled":false}')
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(w.SRC, "tests", "peers", "updateService.py"),
                                      "127.0.0.1", cert, key, self.reply, os.path.join(d, "files"),
                                      os.path.join(d, "log")], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        if not self.proc.stdout.readline().startswith("ready"):
            raise RuntimeError("the update service did not start")

    def answer(self, reply):
        with open(self.reply, "w") as f:
            f.write(reply)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)


def update_row(fx, lang, app, T):
    """Check for updates says which way the check ended: up to date (a
    service answered, nothing newer) or the server not reached."""
    for reply, want in (('{"enabled":false}', "updateUpToDate"), ("CLOSE", "updateUnreachable")):
        fx.updates.answer(reply)
        app.d.find_element(By.ID, "checkUpdateBtn").click()
        said = wait_for(lambda: text(app, "optionResult") not in ("", T["updateChecking"]) and
                        text(app, "optionResult"), 25, 0.2)
        shot(fx, lang, "update-" + want, app)
        check("%s: Check for updates, the service answering %s: \"%s\"" % (lang, reply, T[want]),
              said == T[want], said)


def group_person(fx):
    os.makedirs("/etc/Ostrel", exist_ok=True)
    with open("/etc/Ostrel/tarv.opt", "w") as f:
        f.write('{"log":{"enable":true,"level":5}}')
    password = os.environ["AS_PASSWORD"]
    fx.updates = UpdateService(fx)
    daemon = w.start_daemon()
    first_frame_row(fx)
    daemon = walk(fx, "en", password, daemon)
    hidden_row(fx)
    resize_row(fx)
    scale_row(fx, password)
    # Chinese: the same states from a fresh profile.
    w.stop_daemon(daemon)
    if os.path.exists("/etc/Ostrel/ostrel.cfg"):
        os.unlink("/etc/Ostrel/ostrel.cfg")
    daemon = w.start_daemon()
    daemon = walk(fx, "zh", password, daemon)
    os.environ["LANGUAGE"] = "en_US"
    w.stop_daemon(daemon)
    fx.updates.stop()


def hidden_row(fx):
    """A hidden window polls nothing; shown again, it polls at once."""
    app = App(fx)
    wid = wait_for(app.window, 10)
    # Every poll rewrites the state line: its mutations count the polls.
    app.js("window.__polls = 0; new MutationObserver(function () { window.__polls++; })"
           ".observe(document.getElementById('state'), {childList: true, characterData: true, subtree: true});")
    check("visible: the page polls", wait_for(lambda: app.js("return window.__polls") >= 2, 5))
    sh("xdotool", "windowunmap", "--sync", wid)
    hidden = wait_for(lambda: app.js("return document.visibilityState") == "hidden", 10)
    n = app.js("return window.__polls")
    time.sleep(3)  # an interval in which a visible page polls three times
    quiet = app.js("return window.__polls") == n
    sh("xdotool", "windowmap", "--sync", wid)
    back = wait_for(lambda: app.js("return window.__polls") > n, 5)
    check("hidden: no poll in 3 s; shown again: polling resumes", hidden and quiet and back, (hidden, quiet, back))
    app.kill()


TRAY_GREEN = (0x2a, 0x9d, 0x3a)


def tray_windows():
    return set(sh("xdotool", "search", "--onlyvisible", "--class", "OstrelTray").stdout.split())


def tray_row(fx, lang, connected):
    """The tray beside a connected tunnel: its icon says so in colour, its
    menu (Open, Disconnect, Quit) is in the user's language."""
    tray = host = None
    try:
        host = subprocess.Popen([os.environ.get("OSTREL_TRAYHOST") or "trayHost"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        if not host.stdout.readline().startswith("READY"):
            raise RuntimeError("trayHost did not start")
        tray = subprocess.Popen([os.path.join(fx.bin, "OstrelTray")], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        hid = wait_for(lambda: (sh("xdotool", "search", "--onlyvisible", "--name", "^Tray host$").stdout.split()
                                or [None])[0], 10)
        geo = w.geometry(hid) if hid else None
        centre = (geo[0] + 24, geo[1] + 24) if geo else None
        green = centre and wait_for(lambda: near(pixel(*centre), TRAY_GREEN), 10, 0.2)
        before = tray_windows()
        menu = None
        if centre:
            sh("xdotool", "mousemove", str(centre[0]), str(centre[1]), "click", "3")
            menu = wait_for(lambda: tray_windows() - before, 5)
        fx.screenshot("person-%s-tray-menu" % lang)
        sh("xdotool", "key", "Escape")
        if centre:
            # The tooltip names the state: the pointer rests on the icon.
            wait_for(lambda: not (tray_windows() - before), 3)
            sh("xdotool", "mousemove", str(centre[0] + 2), str(centre[1] + 2))
            if wait_for(lambda: tray_windows() - before, 5):
                fx.screenshot("person-%s-tray-tooltip" % lang)
        check("%s: the tray icon shows connected (%s) and its menu opens" % (lang, pixel(*centre) if centre else None),
              connected and green and menu, (geo, menu))
    except (OSError, RuntimeError) as e:
        fail("%s: the tray row could not run: %s" % (lang, e))
    finally:
        for p in (tray, host):
            if p:
                p.terminate()
                p.wait(5)


def first_frame_row(fx):
    """The window is there at once, in the page's colours, before its page
    is ready; prints the two start-up figures."""
    err = os.path.join(fx.t, "first-frame.err")
    env = dict(os.environ, G_MESSAGES_DEBUG="Ostrel")
    t0 = time.monotonic()
    # --automation: no single-instance handover, nothing else without a driver.
    # (GLib writes information messages to stdout.)
    proc = subprocess.Popen([os.path.join(fx.bin, "Ostrel"), "--automation"], stdout=open(err, "w"),
                            stderr=subprocess.STDOUT, env=env)
    try:
        wid = wait_for(lambda: window_id(), 20, 0.02)
        seen = time.monotonic() - t0
        geo = w.geometry(wid) if wid else None
        caption = pixel(geo[0] + 4, geo[1] + 30) if geo else None
        fx.screenshot("person-first-frame")
        line = wait_for(lambda: re.search(r"first frame after (\d+) ms, page ready after (\d+) ms", open(err).read()),
                        20, 0.05)
        if line:
            print("start-up: window seen %.0f ms after launch; first painted frame %s ms, page ready %s ms "
                  "after the process began" % (seen * 1000, line.group(1), line.group(2)), flush=True)
            # What the start-up waited on, step by step (the application's debug lines).
            print("start-up steps: " + ", ".join("%s %s" % m for m in re.findall(
                r"start-up: ([a-z ]+) after (\d+ ms)", open(err).read())), flush=True)
        check("the window shows at once in the page's colours (caption %s), the page replaces it later" % (caption,),
              wid and near(caption, CAPTION_BLUE) and line and int(line.group(1)) <= int(line.group(2)),
              (wid, caption, open(err).read()[-300:]))
    finally:
        proc.terminate()
        proc.wait(10)


def window_id():
    ids = sh("xdotool", "search", "--onlyvisible", "--name", "^Ostrel$").stdout.split()
    return ids[0] if ids else None


def resize_row(fx):
    """The page follows the window: after a resize it fills it, corners
    included, nothing left unpainted."""
    app = App(fx)
    wid = wait_for(app.window, 10)
    wait_for(lambda: text(app, "state"), 10)
    sh("xdotool", "windowsize", "--sync", wid, "600", "660")
    sized = wait_for(lambda: app.js("return [window.innerWidth, window.innerHeight]") == [600, 660], 5)
    painted(app)
    geo = w.geometry(wid)
    frame = app.js("var b = document.getElementById('frame').getBoundingClientRect();"
                   "return [b.right, b.bottom, window.innerWidth, window.innerHeight]")
    corners = [pixel(geo[0] + 599, geo[1] + 659), pixel(geo[0] + 599, geo[1] + 300), pixel(geo[0], geo[1] + 659)]
    fx.screenshot("person-resized")
    check("after a resize to 600x660 the page fills the window, corners painted (%s)" % (corners,),
          sized and frame[0] == frame[2] and frame[1] == frame[3] and all(near(c, FRAME_GREY) for c in corners),
          (frame, corners))
    app.kill()


def scale_row(fx, password):
    """At GDK_SCALE=2 on 1280x800 (a 640x400 logical screen) the window fits
    the screen and the page scrolls: connected, Devices is reached."""
    os.environ["GDK_SCALE"] = "2"
    try:
        app = App(fx)
        wid = wait_for(app.window, 10)
        geo = wait_for(lambda: w.geometry(wid), 10)
        check("GDK_SCALE=2 on 1280x800: the window lies inside the screen (%s)" % (geo,),
              geo and geo[0] >= 0 and geo[1] >= 0 and geo[0] + geo[2] <= 1280 and geo[1] + geo[3] <= 800, geo)
        wait_for(lambda: shown(app, "logon"), 10)
        logon_typed(app, "alice@test", password)
        conn = state_is(app, "Connected", 40)
        app.js("document.getElementById('tabDevices').click();"
               "document.getElementById('devList').scrollIntoView({block: 'end'})")
        seen = wait_for(lambda: app.js("""
            var m = document.querySelector('main'), rows = document.querySelectorAll('#devList li');
            var last = rows.length ? rows[rows.length - 1].getBoundingClientRect() : null;
            return m.scrollTop > 0 && !!last && last.top >= 36 && last.bottom <= window.innerHeight + 1;"""), 5)
        painted(app)
        fx.screenshot("person-scale2-devices")
        check("... connected, the page scrolls: the Devices list comes into view", conn and seen,
              app.js("var m = document.querySelector('main'); return [m.scrollTop, m.scrollHeight, m.clientHeight]"))
        if conn:
            app.d.find_element(By.ID, "disconnectBtn").click()
            wait_for(lambda: text(app, "state") == "Disconnected", 15, 0.2)
        app.kill()
    finally:
        os.environ.pop("GDK_SCALE", None)


def cpu_ticks(pid):
    """utime + stime of pid and its descendants (the web processes)."""
    total = 0
    todo = [pid]
    while todo:
        p = todo.pop()
        try:
            f = open("/proc/%d/stat" % p).read().rsplit(")", 1)[1].split()
            total += int(f[11]) + int(f[12])
            kids = open("/proc/%d/task/%d/children" % (p, p)).read().split()
            todo.extend(int(k) for k in kids)
        except (OSError, IndexError, ValueError):
            pass
    return total


def memory(pid):
    """(name, pid, RSS KiB, PSS KiB) of pid and its descendants."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            name = open("/proc/%d/comm" % p).read().strip()
            roll = open("/proc/%d/smaps_rollup" % p).read()
            kb = {k: int(v) for k, v in re.findall(r"^(Rss|Pss):\s+(\d+) kB", roll, re.M)}
            out.append((name, p, kb.get("Rss", 0), kb.get("Pss", 0)))
            todo.extend(int(k) for k in open("/proc/%d/task/%d/children" % (p, p)).read().split())
        except (OSError, ValueError):
            pass
    return out


def print_memory(what, pid):
    rows = memory(pid)
    for name, p, rss, pss in rows:
        print("memory %s: %-20s pid %-7d RSS %7.1f MiB  PSS %7.1f MiB" % (what, name, p, rss / 1024, pss / 1024))
    print("memory %s: total RSS %.1f MiB, PSS %.1f MiB" % (what, sum(r[2] for r in rows) / 1024,
                                                           sum(r[3] for r in rows) / 1024), flush=True)


def group_idle(fx):
    """Figures only: the application's memory connected and idle (RSS and
    PSS a process), then its CPU over 60 s with its window hidden
    (unmapped), against ostreld."""
    seconds = int(os.environ.get("IDLE_SECONDS", "60"))
    daemon = w.start_daemon()
    app = App(fx)
    wid = wait_for(app.window, 10)
    wait_for(lambda: shown(app, "logon"), 10)
    logon_typed(app, "alice@test", os.environ["AS_PASSWORD"])
    if state_is(app, "Connected", 40):
        # Settled: the lists and the graph have been drawn a few times.
        wait_for(lambda: app.js("return document.getElementById('speedRx').getAttribute('points').split(' ').length")
                 >= 5, 15, 0.5)
        print_memory("connected, window shown", app.pid)
    sh("xdotool", "windowunmap", "--sync", wid)
    hidden = wait_for(lambda: app.js("return document.visibilityState") == "hidden", 10)
    t0, c0 = time.monotonic(), cpu_ticks(app.pid)
    time.sleep(seconds)
    t1, c1 = time.monotonic(), cpu_ticks(app.pid)
    hz = os.sysconf("SC_CLK_TCK")
    print("idle, window hidden (%s) for %.0f s: %.2f %% of a core" %
          (hidden, t1 - t0, 100.0 * (c1 - c0) / hz / (t1 - t0)), flush=True)
    print_memory("connected, window hidden %.0f s" % (t1 - t0), app.pid)
    app.kill()
    w.stop_daemon(daemon)


MEMBER_UID, OPERATORS = 65533, 64999


def run_as(fx, member):
    """The application from here on run by a user of its own (not root), a
    member of the operator group "ostrel" or not; the group is made in this
    mount namespace only."""
    if not os.path.exists("/tmp/group.ostrel"):
        with open("/etc/group") as f:
            lines = [l for l in f if not l.startswith("ostrel:")]
        with open("/tmp/group.ostrel", "w") as f:
            f.write("".join(lines) + "ostrel:x:%d:\n" % OPERATORS)
        sh("mount", "--bind", "/tmp/group.ostrel", "/etc/group")
        # The user reaches the program, its home and the display.
        os.chmod(fx.t, 0o755)
        sh("chown", "-R", "%d:%d" % (MEMBER_UID, MEMBER_UID), fx.home)
        xa = os.path.join(fx.t, "Xauthority")
        shutil.copy(os.environ["XAUTHORITY"], xa)
        os.chmod(xa, 0o644)
        os.environ["XAUTHORITY"] = xa
    groups = "--groups=%d" % OPERATORS if member else "--clear-groups"
    os.environ["OSTREL_RUN_AS"] = "setpriv --reuid=%d --regid=%d %s --" % (MEMBER_UID, MEMBER_UID, groups)


def group_member(fx):
    """The application of a desktop user in the group: connects, shows the
    devices, disconnects; of a user outside it: the refusal in words."""
    password = os.environ["AS_PASSWORD"]
    daemon = w.start_daemon()
    run_as(fx, True)
    app = App(fx)
    check("the application runs as uid %d" % MEMBER_UID,
          os.stat("/proc/%d" % app.pid).st_uid == MEMBER_UID, app.pid)
    wait_for(lambda: shown(app, "logon"), 20)
    logon_typed(app, "alice@test", password)
    conn = state_is(app, "Connected", 40)
    check("as a member of the group: the log-on connects", conn, (text(app, "state"), text(app, "reason")))
    # The list is drawn when its tab is shown.
    app.js("document.getElementById('tabDevices').click()")
    names = wait_for(lambda: app.js("return Array.prototype.map.call(document.querySelectorAll('#devList .name'),"
                                    " function (e) { return e.textContent; })"), 20, 0.2)
    check("... the devices are shown (%s)" % names, bool(names), names)
    shot(fx, "en", "member-connected", app)
    app.d.find_element(By.ID, "disconnectBtn").click()
    check("... and Disconnect disconnects", state_is(app, "Disconnected", 20), text(app, "state"))
    app.close()
    w.stop_daemon(daemon)

    # The daemon of a unit that names another group: the page names that one.
    os.environ["OSTREL_OPERATOR_GROUP"] = "vpnstaff"
    try:
        daemon = w.start_daemon()
    finally:
        del os.environ["OSTREL_OPERATOR_GROUP"]
    run_as(fx, False)
    app = App(fx)
    refused = wait_for(lambda: text(app, "state") == "Not allowed for this user", 20, 0.2)
    reason = text(app, "reason")
    check("outside the group: the page says so in words", refused, (text(app, "state"), reason))
    check("... and how to join the group the daemon uses",
          'usermod -aG vpnstaff' in (reason or "") and '"vpnstaff"' in reason and "ostrel\"" not in reason, reason)
    check("... with no log-on form", not shown(app, "logon"))
    shot(fx, "en", "not-in-group", app)
    app.close()
    w.stop_daemon(daemon)


def main():
    group = sys.argv[1]
    fx = Fixture()
    try:
        {"person": group_person, "idle": group_idle, "member": group_member}[group](fx)
    except Exception as e:  # noqa: BLE001 - a crash of the driver is a failure with its trace
        import traceback
        traceback.print_exc()
        w.fail("%s group ended early: %s" % (group, e))
    finally:
        fx.cleanup()
        import shutil
        err = os.path.join(fx.run_dir, "err")
        if w.FAILS and os.path.exists(err):
            print("--- application stderr (tail)")
            print("".join(open(err).readlines()[-30:]))
        shutil.rmtree(fx.t, ignore_errors=True)
    print("%d failed" % len(w.FAILS))
    return 1 if w.FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
