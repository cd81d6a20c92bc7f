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
    appPerson.py idle     figures only: memory connected (RSS and PSS a process,
                          and its MAPPINGS largest mappings, 12 unless set)
                          and CPU of the hidden window over 60 s
"""
import json
import os
import re
import shutil
import signal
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
    if en and conn:
        # Figures, not checks: proportional memory (PSS) of the
        # application's processes, connected.
        print_memory("application, connected", app.pid)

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
        check("... and, the tray being off, offers the tray icon (ticked)",
              shown(app, "closeTrayRow") and app.js("return document.getElementById('closeTray').checked"),
              text(app, "closeNote"))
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
        if lang == "en":
            print_memory("tray (notification-area icon), connected", tray.pid)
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
    """(name, pid, RSS KiB, PSS KiB, anonymous PSS KiB) of pid and its
    descendants."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            name = open("/proc/%d/comm" % p).read().strip()
            roll = open("/proc/%d/smaps_rollup" % p).read()
            kb = {k: int(v) for k, v in re.findall(r"^(Rss|Pss|Pss_Anon):\s+(\d+) kB", roll, re.M)}
            out.append((name, p, kb.get("Rss", 0), kb.get("Pss", 0), kb.get("Pss_Anon", 0)))
            # A child is listed under the thread that started it.
            for t in os.listdir("/proc/%d/task" % p):
                todo.extend(int(k) for k in open("/proc/%d/task/%s/children" % (p, t)).read().split())
        except (OSError, ValueError):
            pass
    return out


def print_memory(what, pid, mappings=0):
    """The memory figures; with mappings=N also each process's N largest
    mappings by PSS (a library's name, [heap], [anon] ...)."""
    rows = memory(pid)
    for name, p, rss, pss, anon in rows:
        print("memory %s: %-20s pid %-7d RSS %7.1f MiB  PSS %7.1f MiB (anonymous %.1f)" %
              (what, name, p, rss / 1024, pss / 1024, anon / 1024))
        for where, (m_pss, m_anon) in by_mapping(p)[:mappings]:
            print("    %7.1f MiB (anonymous %4.1f)  %s" % (m_pss / 1024, m_anon / 1024, where))
    print("memory %s: total RSS %.1f MiB, PSS %.1f MiB" % (what, sum(r[2] for r in rows) / 1024,
                                                           sum(r[3] for r in rows) / 1024), flush=True)


def by_mapping(pid):
    """[(file name or [heap]/[anon]/..., (PSS KiB, anonymous KiB))] of pid,
    largest PSS first; a library's mappings are added up."""
    sums, where = {}, None
    try:
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                head = re.match(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$", line)
                if head:
                    where = os.path.basename(head.group(1)) if head.group(1).startswith("/") else head.group(1) or "[anon]"
                    continue
                key = line.split(":", 1)[0]
                if key in ("Pss", "Anonymous"):
                    pss, anon = sums.get(where, (0, 0))
                    kb = int(line.split()[1])
                    sums[where] = (pss + kb, anon) if key == "Pss" else (pss, anon + kb)
    except (OSError, ValueError):
        return []
    return sorted(sums.items(), key=lambda kv: -kv[1][0])


def group_idle(fx):
    """Figures only: the application's memory connected and idle (RSS and
    PSS a process), then its CPU over 60 s with its window hidden
    (unmapped), against ostreld."""
    seconds = int(os.environ.get("IDLE_SECONDS", "60"))
    mappings = int(os.environ.get("MAPPINGS", "12"))
    daemon = w.start_daemon()
    app = App(fx)
    wid = wait_for(app.window, 10)
    wait_for(lambda: shown(app, "logon"), 10)
    logon_typed(app, "alice@test", os.environ["AS_PASSWORD"])
    if state_is(app, "Connected", 40):
        # Settled: the lists and the graph have been drawn a few times.
        wait_for(lambda: app.js("return document.getElementById('speedRx').getAttribute('points').split(' ').length")
                 >= 5, 15, 0.5)
        print_memory("connected, window shown", app.pid, mappings)
    sh("xdotool", "windowunmap", "--sync", wid)
    hidden = wait_for(lambda: app.js("return document.visibilityState") == "hidden", 10)
    t0, c0 = time.monotonic(), cpu_ticks(app.pid)
    time.sleep(seconds)
    t1, c1 = time.monotonic(), cpu_ticks(app.pid)
    hz = os.sysconf("SC_CLK_TCK")
    print("idle, window hidden (%s) for %.0f s: %.2f %% of a core" %
          (hidden, t1 - t0, 100.0 * (c1 - c0) / hz / (t1 - t0)), flush=True)
    print_memory("connected, window hidden %.0f s" % (t1 - t0), app.pid, mappings)
    app.kill()
    w.stop_daemon(daemon)


MEMBER_UID, OPERATORS = 65533, 64999


def field_ready(app, el):
    """The field takes typing: displayed and enabled, as a person sees it."""
    e = app.d.find_element(By.ID, el)
    return e.is_displayed() and e.is_enabled()


def daemon_ui_log(lines=12):
    """The daemon's last lines about its control-socket clients."""
    try:
        with open("/var/log/Ostrel/ostrel-%d-%d.log" % time.localtime()[:2], errors="replace") as f:
            return [l.rstrip() for l in f if "client" in l or "operator" in l][-lines:]
    except OSError as e:
        return [str(e)]


def operator_group(made):
    """The operator group "ostrel" in the group file or not (this mount
    namespace only: a file of its own bound over /etc/group)."""
    if not os.path.exists("/tmp/group.none"):
        with open("/etc/group") as f:
            lines = [l for l in f if not l.startswith("ostrel:")]
        for name, extra in (("none", ""), ("ostrel", "ostrel:x:%d:\n" % OPERATORS)):
            with open("/tmp/group.%s" % name, "w") as f:
                f.write("".join(lines) + extra)
    sh("mount", "--bind", "/tmp/group.%s" % ("ostrel" if made else "none"), "/etc/group")


def run_as(fx, member):
    """The application from here on run by a user of its own (not root),
    holding the operator group's id or not."""
    if not os.path.exists("/tmp/passwd.ostrel"):
        # A name for the user (the session bus of its tray looks it up).
        with open("/etc/passwd") as f:
            lines = [l for l in f if not l.startswith("ostreluser:")]
        with open("/tmp/passwd.ostrel", "w") as f:
            f.write("".join(lines) + "ostreluser:x:%d:%d::/nonexistent:/usr/sbin/nologin\n"
                    % (MEMBER_UID, MEMBER_UID))
        sh("mount", "--bind", "/tmp/passwd.ostrel", "/etc/passwd")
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
    # The window of a user holding the group's id before the daemon knows
    # the group (the group file names it a moment later): refused first,
    # then an operator's by itself, without a restart.
    operator_group(False)
    run_as(fx, True)
    app = App(fx)
    check("the application runs as uid %d" % MEMBER_UID,
          os.stat("/proc/%d" % app.pid).st_uid == MEMBER_UID, app.pid)
    refused = wait_for(lambda: (text(app, "state") or "").endswith(", managed by an operator"), 20, 0.2)
    check("the group not made yet: the window shows the machine's state read-only (\"%s\")" % text(app, "state"),
          refused, (text(app, "state"), text(app, "reason")))
    operator_group(True)
    form = wait_for(lambda: shown(app, "logon") and field_ready(app, "account"), 20, 0.2)
    if not check("the group made: the window logs on as an operator's, the log-on form shown and its account "
                 "field enabled", form, (text(app, "state"), text(app, "reason"), daemon_ui_log())):
        app.close()
        w.stop_daemon(daemon)
        return
    logon_typed(app, "alice@test", password)
    conn = state_is(app, "Connected", 40)
    check("as a member of the group: the log-on connects", conn, (text(app, "state"), text(app, "reason")))
    # The list is drawn when its tab is shown.
    app.js("document.getElementById('tabDevices').click()")
    names = wait_for(lambda: app.js("return Array.prototype.map.call(document.querySelectorAll('#devList .name'),"
                                    " function (e) { return e.textContent; })"), 20, 0.2)
    check("... the devices are shown (%s)" % names, bool(names), names)
    shot(fx, "en", "member-connected", app)
    app.close()

    # Outside the group, while the member's tunnel is up: the machine's
    # state read-only, in the window and the tray, with how to join.
    run_as(fx, False)
    app = App(fx)
    managed = wait_for(lambda: text(app, "state") == "Connected, managed by an operator", 20, 0.2)
    reason = text(app, "reason")
    check("outside the group: the window shows the machine's state, \"%s\"" % text(app, "state"), managed,
          (text(app, "state"), reason))
    check("... the refusal and how to join the group", 'usermod -aG ostrel' in (reason or "") and
          '"ostrel"' in reason, reason)
    check("... with no log-on form and no Disconnect", not shown(app, "logon") and not shown(app, "connected"))
    shot(fx, "en", "not-in-group", app)
    nonmember_tray_row(fx)
    app.close()

    run_as(fx, True)
    app = App(fx)
    wait_for(lambda: text(app, "state") == "Connected", 20, 0.2)
    app.d.find_element(By.ID, "disconnectBtn").click()
    check("as a member again: Disconnect disconnects", state_is(app, "Disconnected", 20), text(app, "state"))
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
    named = wait_for(lambda: 'usermod -aG vpnstaff' in (text(app, "reason") or ""), 20, 0.2)
    reason = text(app, "reason")
    check("... and how to join the group the daemon uses", named and '"vpnstaff"' in reason and
          'ostrel"' not in reason, reason)
    app.close()
    w.stop_daemon(daemon)


def nonmember_tray_row(fx):
    """The tray of a user outside the group (its own session bus and
    watcher): the machine's state, read-only, and how to join."""
    prefix = os.environ["OSTREL_RUN_AS"].split()
    bus = tray = None
    try:
        bus = SessionBus(fx, run_as=prefix)
        err = open(os.path.join(fx.t, "tray-nonmember.err"), "w")
        tray = subprocess.Popen(prefix + [os.path.join(fx.bin, "OstrelTray")], stdout=err, stderr=err,
                                env=dict(bus.env, LANGUAGE="en_US"))
        item = wait_for(lambda: bus.items() and bus.items()[0], 10, 0.2)
        title = item and wait_for(lambda: "managed" in tray_title(bus, item) and tray_title(bus, item), 15, 0.2)
        menu = bus.menu(item) if item else []
        if item:
            draw_menu(fx, bus, item, "person-en-not-in-group-tray-menu")
        toggles = [m for m in menu if m[1] in ("Connect", "Disconnect")]
        join = [m for m in menu if "usermod -aG ostrel" in m[1] and m[3]]
        check("outside the group: the tray says \"%s\", names how to join, offers no Connect or Disconnect"
              % title, title == "Ostrel: Connected, managed by an operator" and join and
              toggles and not any(m[2] for m in toggles),
              (title, menu, open(os.path.join(fx.t, "tray-nonmember.err")).read()[-2500:]))
    except (OSError, RuntimeError) as e:
        fail("the non-member's tray could not run: %s" % e)
    finally:
        stop_proc(tray)
        if bus:
            bus.stop()



# ---------------------------------------------------------------- the desktop group

class SessionBus:
    """A private D-Bus session bus (dbus-daemon) with, on request, the
    stand-in StatusNotifierWatcher (tests/support/app/sniWatcher.py)."""

    def __init__(self, fx, watcher=True, run_as=()):
        run_as = list(run_as)
        config = ["--session"]
        if run_as:
            # A user without a passwd entry cannot run dbus-daemon: this one
            # runs here and lets that user in.
            conf = os.path.join(fx.t, "bus-%d.conf" % len(run_as))
            with open(conf, "w") as f:
                f.write('<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>'
                        '<policy context="default"><allow user="*"/><allow send_destination="*" eavesdrop="true"/>'
                        '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>')
            config = ["--config-file=" + conf]
        self.proc = subprocess.Popen(["dbus-daemon"] + config + ["--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")
        self.env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        self.watcher = None
        self.registered = []
        if watcher:
            self.watcher = subprocess.Popen(
                ["/usr/bin/python3", os.path.join(w.SRC, "tests", "support", "app", "sniWatcher.py")],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=self.env)
            if not self.watcher.stdout.readline().startswith("READY"):
                raise RuntimeError("the stand-in watcher did not start")
            os.set_blocking(self.watcher.stdout.fileno(), False)
        import dbus
        self.dbus = dbus
        self.bus = dbus.bus.BusConnection(self.address)

    def items(self):
        """The items registered so far: [(service, path)]."""
        if self.watcher:
            for line in iter(self.watcher.stdout.readline, ""):
                if line.startswith("REGISTERED"):
                    self.registered.append(tuple(line.split()[1:3]))
        return self.registered

    def item_props(self, item):
        o = self.bus.get_object(item[0], item[1])
        return {str(k): str(v) for k, v in self.dbus.Interface(o, "org.freedesktop.DBus.Properties")
                .GetAll("org.kde.StatusNotifierItem").items()}

    def menu(self, item):
        """The item's menu as the host reads it: [(id, label, enabled, visible)]."""
        menu_path = self.item_props(item)["Menu"]
        m = self.dbus.Interface(self.bus.get_object(item[0], menu_path), "com.canonical.dbusmenu")
        out = []

        def walk(node):
            props = node[1]
            if node[0] != 0 and str(props.get("type", "")) != "separator":
                out.append((int(node[0]), str(props.get("label", "")), bool(props.get("enabled", True)),
                            bool(props.get("visible", True))))
            for c in node[2]:
                walk(c)
        walk(m.GetLayout(0, -1, [])[1])
        return out

    def click(self, item, item_id):
        menu_path = self.item_props(item)["Menu"]
        m = self.dbus.Interface(self.bus.get_object(item[0], menu_path), "com.canonical.dbusmenu")
        m.Event(item_id, "clicked", self.dbus.String("", variant_level=1), self.dbus.UInt32(0))

    def stop(self):
        for p in (self.watcher, self.proc):
            if p:
                p.terminate()
                p.wait(5)


def start_tray(fx, bus, language):
    env = dict(bus.env, LANGUAGE=language)
    return subprocess.Popen([os.path.join(fx.bin, "OstrelTray")], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env)


def stop_proc(p):
    if p and p.poll() is None:
        p.terminate()
        p.wait(5)


def tray_item(bus, tray, timeout=30):
    """The item the tray registered with the watcher (by its process), or None
    (a limit for the tray's start, which a loaded machine stretches; nothing
    in the product waits on it)."""
    def find():
        for item in bus.items():
            try:
                pid = bus.bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "GetConnectionUnixProcessID", "s", (item[0],))
            except Exception:  # noqa: BLE001 - an item of an earlier tray, gone
                continue
            if pid == tray.pid:
                return item
        return None
    return wait_for(find, timeout, 0.2)


def tray_title(bus, item):
    if not item:
        return ""
    try:
        return bus.item_props(item).get("Title", "")
    except Exception:  # noqa: BLE001 - the item is gone
        return ""


NO_ANSWER = {"en": ("No answer from the network for ", " s"), "zh": ("网络已有 ", " 秒无响应")}


def no_answer_seconds(lang, t):
    pre, post = NO_ANSWER[lang]
    m = re.search(re.escape(pre) + r"(\d+)" + re.escape(post), t or "")
    return int(m.group(1)) if m else None


class Blackhole:
    """Every packet on the namespace's links but loopback dropped (a dead
    Wi-Fi): the tunnel's gateway stops answering, the page's WebDriver and
    the control socket keep working."""
    TABLE = "appquiet"

    def __enter__(self):
        sh("nft", "-f", "-", input="table inet %s {\n"
           " chain in { type filter hook input priority -300; policy accept; iifname != \"lo\" drop; }\n"
           " chain out { type filter hook output priority -300; policy accept; oifname != \"lo\" drop; }\n"
           "}\n" % self.TABLE, check=True)
        self.t0 = time.monotonic()
        return self

    def __exit__(self, *exc):
        sh("nft", "delete", "table", "inet", self.TABLE)


def quiet_row(fx, bus, lang, password):
    """Connected, then every packet dropped: within 10 s the window and the
    tray say the network does not answer (amber); English also waits for
    the daemon to give the tunnel up: the reason stays beside Connecting."""
    en = lang == "en"
    os.environ["LANGUAGE"] = {"en": "en_US", "zh": "zh_CN"}[lang]
    app = App(fx)
    tray = start_tray(fx, bus, os.environ["LANGUAGE"])
    try:
        T = app.js("return OSTREL_TEXTS[arguments[0]]", "en" if en else "zhCN")
        wait_for(lambda: shown(app, "logon") or text(app, "state") == T["s3"], 15)
        if text(app, "state") != T["s3"]:
            logon_typed(app, "alice@test", password)
        conn = state_is(app, T["s3"], 40)
        item = tray_item(bus, tray)
        check("%s: connected (%s), the tray registered with the watcher (%s)" % (lang, text(app, "state"), item),
              conn and item, (text(app, "state"), bus.items()))
        if not conn:
            return
        check("%s: connected and answering: no amber" % lang,
              no_answer_seconds(lang, text(app, "state")) is None and
              app.js("return document.getElementById('dot').className") == "on", text(app, "state"))
        with Blackhole() as hole:
            in_window = wait_for(lambda: no_answer_seconds(lang, text(app, "state")) is not None, 20, 0.2)
            took = time.monotonic() - hole.t0
            in_tray = wait_for(lambda: no_answer_seconds(lang, tray_title(bus, item)) is not None, 2, 0.2)
            took_tray = time.monotonic() - hole.t0
            page, title = text(app, "state"), tray_title(bus, item)
            dot = app.js("return getComputedStyle(document.getElementById('dot')).backgroundColor")
            shot(fx, lang, "quiet-network", app)
            print("%s: quiet network shown after %.1f s: window \"%s\", tray \"%s\"" % (lang, took, page, title),
                  flush=True)
            check("%s: the network dropped: the window says \"%s\" in amber within 10 s (%.1f s; dot %s)"
                  % (lang, page, took, dot), in_window and took <= 10 and dot == "rgb(224, 123, 0)", (page, dot))
            check("%s: ... and the tray's title \"%s\" within 10 s (%.1f s)" % (lang, title, took_tray),
                  in_tray and took_tray <= 10, title)
            if en:
                # The daemon gives the gateway up (60 s without an answer):
                # while it connects again, the reason stays in view.
                again = wait_for(lambda: text(app, "state") == T["s2"], 120, 0.2)
                reason = text(app, "reason")
                shot(fx, lang, "reconnecting", app)
                check("the daemon reconnects: \"%s\" with the reason beside it (\"%s\")" % (T["s2"], reason),
                      again and reason == T["r3"], (text(app, "state"), reason))
        back = state_is(app, T["s3"], 90) and wait_for(
            lambda: tray_title(bus, item) == "Ostrel: " + T["s3"], 15, 0.2)
        check("%s: the network back: Connected again, window and tray" % lang, back,
              (text(app, "state"), tray_title(bus, item)))
        if en and item:
            tray_menu_rows(fx, bus, tray, item, app, T)
    finally:
        stop_proc(tray)
        app.kill()


def tray_menu_rows(fx, bus, tray, item, app, T):
    """The item's menu over D-Bus: Disconnect disconnects, Connect connects
    again with the saved account (no window needed). Prints the tray's
    memory beside the application's."""
    print_memory("tray (StatusNotifierItem), connected", tray.pid)
    print_memory("application, connected", app.pid)
    draw_menu(fx, bus, item, "person-en-sni-tray-menu")
    menu = bus.menu(item)
    labels = [m[1] for m in menu if m[3]]
    check("the item's menu: the state, Open, Disconnect, Quit (%s)" % labels,
          labels[:1] == ["Connected"] and "Open Ostrel" in labels and "Disconnect" in labels and "Quit" in labels,
          menu)
    for want, then in (("Disconnect", T["s4"]), ("Connect", T["s3"])):
        ids = [m[0] for m in bus.menu(item) if m[1] == want and m[2] and m[3]]
        if ids:
            bus.click(item, ids[0])
        done = state_is(app, then, 40)
        check("the item's menu: %s -> the window says \"%s\"" % (want, then), ids and done,
              (text(app, "state"), text(app, "reason"), bus.menu(item)))


def draw_menu(fx, bus, item, name):
    """The item's menu as a host draws it (a GTK window of its entries,
    read over D-Bus), for the screenshot."""
    rows = [(label, enabled) for _, label, enabled, visible in bus.menu(item) if visible]
    props = bus.item_props(item)
    script = (
        "import sys, json, gi\n"
        "gi.require_version('Gtk', '3.0')\n"
        "from gi.repository import Gtk, GLib\n"
        "rows, title, icon = json.loads(sys.argv[1])\n"
        "w = Gtk.Window(title='SNI menu'); box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)\n"
        "box.add(Gtk.Image.new_from_file(icon)); box.add(Gtk.Label(label=title))\n"
        "for label, enabled in rows:\n"
        "    b = Gtk.Button(label=label); b.set_sensitive(enabled); box.add(b)\n"
        "w.add(box); w.move(40, 40); w.show_all()\n"
        "GLib.timeout_add(300, lambda: print('SHOWN', flush=True))\n"
        "Gtk.main()\n")
    icon = os.path.join(props.get("IconThemePath", ""), props.get("IconName", "") + ".png")
    p = subprocess.Popen(["/usr/bin/python3", "-c", script, json.dumps([rows, props.get("Title", ""), icon])],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        if p.stdout.readline().startswith("SHOWN"):
            fx.screenshot(name)
    finally:
        stop_proc(p)


def a11y_row(fx, bus):
    """The accessibility tree a screen reader reads (AT-SPI): the caption's
    buttons have names, the state is in a status node."""
    saved = {k: os.environ.get(k) for k in ("DBUS_SESSION_BUS_ADDRESS", "NO_AT_BRIDGE")}
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = bus.address
    os.environ.pop("NO_AT_BRIDGE", None)
    os.environ["LANGUAGE"] = "en_US"
    app = None
    try:
        app = App(fx)
        wait_for(lambda: text(app, "state"), 10)
        state = text(app, "state")
        script = r"""
import gi, json, sys, time
gi.require_version('Atspi', '2.0')
from gi.repository import Atspi
want_state = sys.argv[1]
def walk(node, depth, out):
    if node is None or depth > 40:
        return
    try:
        role, name = node.get_role_name(), node.get_name() or ''
        text = ''
        ti = node.get_text_iface()
        if ti:
            text = ti.get_text(0, ti.get_character_count())
    except Exception:
        return
    out.append((depth, role, name, text))
    for i in range(node.get_child_count()):
        walk(node.get_child_at_index(i), depth + 1, out)
def look():
    out = []
    d = Atspi.get_desktop(0)
    for i in range(d.get_child_count()):
        walk(d.get_child_at_index(i), 0, out)
    return out
end = time.monotonic() + 20
while True:
    nodes = look()
    names = [n for _, r, n, _ in nodes if r in ('push button', 'button')]
    if all(x in names for x in ('About', 'Settings', 'Close')) or time.monotonic() > end:
        break
    time.sleep(0.5)
# The state's status node and the text beneath it.
status, depth_of = [], None
for depth, role, name, text in nodes:
    if depth_of is not None and depth <= depth_of:
        depth_of = None
    if role in ('status bar', 'status'):
        depth_of = depth
        status.append('')
    if depth_of is not None and status:
        status[-1] += ' ' + (text or name)
print(json.dumps({'buttons': names, 'status': status,
                  'nodes': [n for n in nodes if n[1] not in ('push button', 'button')][:80] if '-v' in sys.argv else []}))
"""
        r = subprocess.run(["/usr/bin/python3", "-c", script, state] + (["-v"] if os.environ.get("A11Y_VERBOSE") else []), capture_output=True, text=True, timeout=60,
                           env=dict(os.environ))
        try:
            tree = json.loads(r.stdout.strip().splitlines()[-1])
        except (ValueError, IndexError):
            tree = {"buttons": [], "status": [], "err": r.stderr[-400:]}
        check("AT-SPI: the caption's buttons are named About, Settings, Minimise, Close (%s)" % tree["buttons"][:6],
              all(x in tree["buttons"] for x in ("About", "Settings", "Minimise", "Close")), tree)
        check("AT-SPI: the state \"%s\" is in a status node" % state,
              any(state in s for s in tree["status"]), tree)
    finally:
        if app:
            app.kill()
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


LANGUAGE_TABLE = [
    # (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) -> page language
    (("zh_SG", None, None, None), "zh-CN"),
    (("zh_Hans", None, None, None), "zh-CN"),
    (("zh", None, None, None), "zh-CN"),
    (("zh_HK", None, None, None), "zh-TW"),
    (("zh_MO", None, None, None), "zh-TW"),
    (("zh_Hant", None, None, None), "zh-TW"),
    (("fr_FR:zh_TW", None, None, None), "zh-TW"),
    (("en_GB:zh_CN", None, None, None), "en"),
    ((None, "zh_TW.UTF-8", None, None), "zh-TW"),
    ((None, None, None, "zh_SG.UTF-8"), "zh-CN"),
    ((None, None, None, "de_DE.UTF-8"), "en"),
]


def language_row(fx):
    """The page's language from the desktop's list: each row of the table
    is one start of the application."""
    saved = {k: os.environ.get(k) for k in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG")}
    bad = []
    try:
        for (language, lc_all, lc_messages, lang), want in LANGUAGE_TABLE:
            for k, v in zip(("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"), (language, lc_all, lc_messages, lang)):
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
            app = App(fx)
            got = wait_for(lambda: app.js("return document.documentElement.lang"), 10)
            if got != want:
                bad.append((language, lc_all, lc_messages, lang, got, want))
            app.kill()
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
    check("the page's language by the desktop's list (%d rows)" % len(LANGUAGE_TABLE), not bad, bad)


def dark_row(fx):
    """Under a dark GTK theme the page is dark too."""
    os.environ["GTK_THEME"] = "Adwaita:dark"
    try:
        app = App(fx)
        wait_for(lambda: text(app, "state"), 10)
        bg = app.js("return getComputedStyle(document.getElementById('frame')).backgroundColor")
        m = re.match(r"rgba?\((\d+), (\d+), (\d+)", bg or "")
        dark = bool(m) and sum(int(v) for v in m.groups()) < 3 * 80
        shot(fx, "en", "dark-theme", app)
        check("a dark desktop theme: the page's background is dark (%s)" % bg, dark, bg)
        app.kill()
    finally:
        os.environ.pop("GTK_THEME", None)


def page_background(app):
    """The page's background as (r, g, b), or None."""
    bg = app.js("return getComputedStyle(document.getElementById('frame')).backgroundColor")
    m = re.match(r"rgba?\((\d+), (\d+), (\d+)", bg or "")
    return tuple(int(v) for v in m.groups()) if m else None


def theme_change_row(fx):
    """The desktop's theme changed while the window is open (an XSETTINGS
    manager's theme name, as a desktop's settings daemon sets it): the page
    follows, to light and back to dark."""
    conf = os.path.join(fx.t, "xsettings.conf")

    def theme(name):
        with open(conf, "w") as f:
            f.write('Net/ThemeName "%s"\n' % name)

    theme("Adwaita-dark")
    xs = subprocess.Popen(["xsettingsd", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    app = None
    try:
        app = App(fx)
        wait_for(lambda: text(app, "state"), 10)

        def dark():
            rgb = page_background(app)
            return rgb is not None and sum(rgb) < 3 * 80

        check("the desktop's theme named by its settings daemon: the page is dark", wait_for(dark, 10),
              page_background(app))
        theme("Adwaita")
        xs.send_signal(signal.SIGHUP)
        check("the desktop's theme turned light while the window is open: the page follows",
              wait_for(lambda: not dark(), 10), page_background(app))
        theme("Adwaita-dark")
        xs.send_signal(signal.SIGHUP)
        check("and dark again", wait_for(dark, 10), page_background(app))
    finally:
        if app:
            app.kill()
        xs.terminate()
        xs.wait()


def group_desktop(fx):
    """The application on the desktop: a quiet network shown as such (window
    and StatusNotifierItem tray, English and Chinese), the tray's menu over
    D-Bus, the accessibility tree, the language table, the dark theme."""
    os.makedirs("/etc/Ostrel", exist_ok=True)
    with open("/etc/Ostrel/tarv.opt", "w") as f:
        f.write('{"log":{"enable":true,"level":5}}')
    password = os.environ["AS_PASSWORD"]
    daemon = w.start_daemon()
    bus = SessionBus(fx)
    try:
        only = os.environ.get("DESKTOP_ROWS", "language,dark,quiet,a11y").split(",")
        if "language" in only:
            language_row(fx)
        if "dark" in only:
            dark_row(fx)
            theme_change_row(fx)
        if "quiet" in only:
            quiet_row(fx, bus, "zh", password)
            quiet_row(fx, bus, "en", password)
        if "a11y" in only:
            a11y_row(fx, bus)
    finally:
        bus.stop()
        os.environ["LANGUAGE"] = "en_US"
        w.stop_daemon(daemon)


def main():
    group = sys.argv[1]
    fx = Fixture()
    try:
        {"person": group_person, "idle": group_idle, "member": group_member,
         "desktop": group_desktop}[group](fx)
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
