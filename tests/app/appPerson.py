#!/usr/bin/python3
"""The application as a person uses it: a real window (X input through
xdotool) against ostreld, the test AS and gateway (window.sh person sets up
the lab and an iperf3 server behind the gateway). Reads what the page says
after a wrong password, an unknown account, the user's Disconnect, a stopped
daemon and a refused option; connects again with one click; loads the tunnel
and checks that the traffic row stays inside the window; walks the network
rows and the open sheets with the keyboard; starts at twice the scale; and
takes the screenshots of the main states in English and Chinese.

    appPerson.py person   the checks (ctest app.person)
    appPerson.py idle     figure only: CPU of the hidden window over 60 s
"""
import json
import os
import shutil
import subprocess
import sys
import time

from selenium.webdriver.common.by import By

import appWindow as w
from appWindow import App, Fixture, check, sh, text, wait_for

IPERF_HOST = "10.8.3.1"
OFFICE = "net-2"

EN = {
    "wrong": "The account name or password is wrong. Check both, then click Connect.",
    "user": "You disconnected. Click Connect to connect again.",
    "first": "No account is saved yet. Enter your account and password, then click Connect.",
    "st": "Split routing stays on: no exit node is selected. Choose one under Devices (\"Use as exit\") first.",
    "service": "The Ostrel service is not running. Start it with \"sudo systemctl start ostreld\"; "
               "this window connects by itself.",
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
    T = {"s2": "Connecting", "s3": "Connected", "s4": "Disconnected", "noService": "Service not running",
         "r6": EN["wrong"], "r1": EN["user"]} if en else app.js("return OSTREL_TEXTS.zhCN")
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
    shot(fx, lang, "wrong-password", app)

    # The right password: connecting, then connected.
    type_into(app, "password", password)
    app.d.find_element(By.ID, "logonBtn").click()
    if wait_for(lambda: shown(app, "connecting"), 10, 0.05):
        shot(fx, lang, "connecting", app)
    conn = state_is(app, T["s3"], 40) and wait_for(lambda: text(app, "vip"), 10)
    if en:
        check("the right password connects", conn, text(app, "state"))

    # Traffic through the tunnel at about 20 MB/s (iperf3 asked for 180 Mbit/s).
    iperf = subprocess.Popen(["iperf3", "-c", IPERF_HOST, "-R", "-t", "12", "-b", "180M", "-J"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    busy = wait_for(lambda: "MB" in (text(app, "rx") or "") or "GB" in (text(app, "rx") or ""), 15, 0.25)
    samples = []
    while iperf.poll() is None and len(samples) < 12:
        samples.append(no_overflow(app))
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
        check("Tab reaches every network row (%s)" % reached, len(rows) >= 2 and sorted(reached) == sorted(rows),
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

    # The daemon stopped: what to type to start it.
    w.stop_daemon(daemon)
    gone = wait_for(lambda: text(app, "state") == T["noService"], 15, 0.2)
    shot(fx, lang, "daemon-stopped", app)
    if en:
        check("daemon stopped: the page names the command that starts it",
              gone and text(app, "reason") == EN["service"], (text(app, "state"), text(app, "reason")))
    app.kill()
    return w.start_daemon()


def group_person(fx):
    os.makedirs("/etc/Ostrel", exist_ok=True)
    with open("/etc/Ostrel/tarv.opt", "w") as f:
        f.write('{"log":{"enable":true,"level":5}}')
    password = os.environ["AS_PASSWORD"]
    daemon = w.start_daemon()
    daemon = walk(fx, "en", password, daemon)
    hidden_row(fx)
    scale_row(fx)
    # Chinese: the same states from a fresh profile.
    w.stop_daemon(daemon)
    if os.path.exists("/etc/Ostrel/ostrel.cfg"):
        os.unlink("/etc/Ostrel/ostrel.cfg")
    daemon = w.start_daemon()
    daemon = walk(fx, "zh", password, daemon)
    os.environ["LANGUAGE"] = "en_US"
    w.stop_daemon(daemon)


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


def scale_row(fx):
    """At GDK_SCALE=2 on 1280x800 (a 640x400 logical screen) the window's top
    edge, and so its caption, is on the screen."""
    os.environ["GDK_SCALE"] = "2"
    try:
        app = App(fx)
        wid = wait_for(app.window, 10)
        geo = wait_for(lambda: (lambda g: g if g and g[3] >= 1000 else None)(w.geometry(wid)), 10)
        check("GDK_SCALE=2 on 1280x800: the top edge is on the screen", geo and geo[1] >= 0 and geo[0] >= 0,
              w.geometry(wid))
        painted(app)
        fx.screenshot("person-scale2")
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


def group_idle(fx):
    """Figure only: the application's CPU over 60 s with its window hidden
    (unmapped), against ostreld in state 4."""
    seconds = int(os.environ.get("IDLE_SECONDS", "60"))
    daemon = w.start_daemon()
    app = App(fx)
    wid = wait_for(app.window, 10)
    wait_for(lambda: text(app, "state"), 10)
    sh("xdotool", "windowunmap", "--sync", wid)
    hidden = wait_for(lambda: app.js("return document.visibilityState") == "hidden", 10)
    t0, c0 = time.monotonic(), cpu_ticks(app.pid)
    time.sleep(seconds)
    t1, c1 = time.monotonic(), cpu_ticks(app.pid)
    hz = os.sysconf("SC_CLK_TCK")
    print("idle, window hidden (%s) for %.0f s: %.2f %% of a core" %
          (hidden, t1 - t0, 100.0 * (c1 - c0) / hz / (t1 - t0)), flush=True)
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
    names = wait_for(lambda: app.js("return Array.prototype.map.call(document.querySelectorAll('#devList .name'),"
                                    " function (e) { return e.textContent; })"), 20, 0.2)
    check("... the devices are shown (%s)" % names, bool(names), names)
    shot(fx, "en", "member-connected", app)
    app.d.find_element(By.ID, "disconnectBtn").click()
    check("... and Disconnect disconnects", state_is(app, "Disconnected", 20), text(app, "state"))
    app.close()

    run_as(fx, False)
    app = App(fx)
    refused = wait_for(lambda: text(app, "state") == "Not allowed for this user", 20, 0.2)
    reason = text(app, "reason")
    check("outside the group: the page says so in words", refused, (text(app, "state"), reason))
    check("... and how to join the group", 'usermod -aG ostrel' in (reason or "") and "ostrel" in reason, reason)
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
