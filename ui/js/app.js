// The page of the Ostrel window. Everything it knows comes from the `view`
// bridge, polled once a second while the window is visible; every text from
// the daemon is put into the page with textContent, never as markup. The
// texts themselves are in texts.js.
(function () {
    'use strict';

    var T = OSTREL_TEXTS.en;

    // The dark theme: the application sets data-theme on the root from the
    // desktop's settings before the page is drawn (and again when they
    // change). Loaded without it, the page follows prefers-color-scheme.
    (function () {
        var root = document.documentElement;
        if (root.hasAttribute('data-theme') || !window.matchMedia)
            return;
        var scheme = window.matchMedia('(prefers-color-scheme: dark)');
        function follow() { root.setAttribute('data-theme', scheme.matches ? 'dark' : 'light'); }
        follow();
        scheme.addEventListener('change', follow);
    })();

    // The bridge's JSON comes from a writer that emits \a and \v escapes and
    // raw control characters, which JSON.parse refuses: retry with those
    // written as \u escapes. Anything still unreadable is null.
    function parseJson(text) {
        if (typeof text !== 'string' || text === '')
            return null;
        try { return JSON.parse(text); } catch (e) { /* mend below */ }
        var out = '', inString = false;
        for (var i = 0; i < text.length; i++) {
            var c = text.charAt(i);
            if (inString) {
                if (c === '\\') {
                    var n = text.charAt(i + 1);
                    i++;
                    if (n === 'a') out += '\\u0007';
                    else if (n === 'v') out += '\\u000b';
                    else if (n === '\'' || n === '?') out += n;
                    else out += c + n;
                    continue;
                }
                if (c === '"') inString = false;
                else if (c < ' ') { out += '\\u' + ('000' + c.charCodeAt(0).toString(16)).slice(-4); continue; }
            } else if (c === '"') {
                inString = true;
            }
            out += c;
        }
        try { return JSON.parse(out); } catch (e) { return null; }
    }

    function call(name) {
        if (!window.view || typeof window.view[name] !== 'function') return null;
        try { return window.view[name].apply(window.view, Array.prototype.slice.call(arguments, 1)); }
        catch (e) { return null; }
    }
    function query(name) { return parseJson(call.apply(null, arguments)); }

    function $(id) { return document.getElementById(id); }
    function setText(id, text) { var e = $(id); if (e) e.textContent = text == null ? '' : String(text); }
    function show(id, on) { var e = $(id); if (e) e.hidden = !on; }
    function fmt(s, v) { return s.replace(/%[ds]/, String(v)); }

    function applyTexts() {
        var nodes = document.querySelectorAll('[data-t]');
        for (var i = 0; i < nodes.length; i++) {
            var key = nodes[i].getAttribute('data-t'), attr = nodes[i].getAttribute('data-attr');
            if (!(key in T)) continue;
            if (attr) nodes[i].setAttribute(attr, T[key]);
            else nodes[i].textContent = T[key];
        }
        // A button drawn as a symbol is named in words for a screen reader.
        var named = document.querySelectorAll('[data-label]');
        for (var j = 0; j < named.length; j++) {
            var label = T[named[j].getAttribute('data-label')];
            if (label) named[j].setAttribute('aria-label', label);
        }
    }

    // Why the last connection ended, in words; '' when nothing is to be said.
    function reasonText(reason) {
        reason = reason >>> 0;
        if (!reason) return '';
        return T['r' + reason] || fmt(T.rUnknown, reason);
    }
    // Why an action was refused, from a daemon or client result code.
    function codeText(code) {
        return T['c' + (code >>> 0)] || fmt(T.cUnknown, code >>> 0);
    }
    // The disconnect reasons by which the server refused the account or its
    // password: the password field comes back for them.
    var REFUSED = [5, 6, 20];

    // Seconds without an answer from the gateway after which a connected
    // tunnel is shown as quiet (keepalives go every 3 s; a healthy link
    // answers within that).
    var QUIET_AFTER_S = 5;

    var state = { status: -1, reason: 0, seen: '', connection: null, base: null, timestamp: 0, panel: '',
                  reconnectReason: 0,
                  pendingSwitch: false, otherAccount: false, updateTimer: 0, keepNote: '',
                  accountTouched: false, lastRefusal: '', refusals: 0, speed: { rx: [], tx: [] } };

    // ---------------------------------------------------------------- action messages

    // A message answers one action: the next action or a change of state
    // clears it. A note kept until connected (the cipher change) survives
    // the states that the tunnel's rebuild passes through.
    var MESSAGES = ['logonResult', 'switchResult', 'optionResult', 'copyResult'];
    function say(id, text, keepUntilConnected) {
        setText(id, text);
        state.keepNote = keepUntilConnected ? id : (state.keepNote === id ? '' : state.keepNote);
    }
    function clearMessages(onStateChange) {
        MESSAGES.forEach(function (id) {
            if (onStateChange && id === state.keepNote && state.status !== 3) return;
            setText(id, '');
        });
        if (!onStateChange || state.status === 3) state.keepNote = '';
        if (state.updateTimer) { clearTimeout(state.updateTimer); state.updateTimer = 0; }
        show('forgetAsk', false);
    }

    // ---------------------------------------------------------------- status

    function renderStatus(st) {
        var dot = $('dot');
        var seen = !st || st.serviceConnection !== true ? 'none' : 's' + (st.currentStatus | 0) + '/' +
            (st.disconnectReason >>> 0);
        // A status event that ends where the last one did (a second refusal
        // faster than a poll) is news all the same.
        if (seen !== state.seen || (st && st.statusChanged === true)) {
            var first = state.seen === '';
            if (seen !== state.seen && !first) clearMessages(true);
            state.seen = seen;
            noteReason(st);
        }
        if (!st || st.serviceConnection !== true) {
            state.connection = false;
            state.status = -1;
            state.panel = '';
            // A daemon that refuses this user is running: say why and how to
            // mend it, not that it is missing. It still tells anyone the
            // machine's state, shown read-only.
            var refused = !!(st && st.notOperator), watched = refused && typeof st.machineStatus === 'number';
            // The group the daemon named (an older daemon names none).
            var group = (st && typeof st.operatorGroup === 'string' && st.operatorGroup) || 'ostrel';
            if (watched) {
                var ms = st.machineStatus | 0;
                setText('state', fmt(T.managed, stateText(ms, st)));
                dot.className = dotClass(ms, st);
            } else {
                setText('state', refused ? T.notOperator : T.noService);
                dot.className = 'off';
            }
            setText('reason', (watched ? T.managedHint : refused ? T.notOperatorHint : T.noServiceHint)
                .split('{group}').join(group));
            show('reasonCount', false);
            show('logon', false); show('connecting', false); show('connected', false);
            return;
        }
        var s = st.currentStatus | 0;
        var connecting = s === 2 || s === 5 || s === 7 || s === 8;
        state.connection = true;
        state.status = s;
        state.reason = (s === 4 || s === 9) ? st.disconnectReason >>> 0 : 0;
        state.timestamp = st.timestamp >>> 0;
        // Why the tunnel is being built again stays in view while it is:
        // the reason of the wait before it, until connected or stopped.
        if (s === 9) state.reconnectReason = state.reason;
        else if (!connecting) state.reconnectReason = 0;
        setText('state', stateText(s, st));
        setText('reason', s === 6 ? T.r4 : quiet(s, st) ? T.noAnswerHint :
            connecting ? reasonText(state.reconnectReason) : reasonText(state.reason));
        // A count of refusals belongs to the refusal, not to the next try.
        show('reasonCount', !connecting);
        dot.className = dotClass(s, st);
        show('logon', s === 0 || s === 1 || s === 4 || s === 6 || s === 9);
        show('connecting', connecting);
        show('connected', s === 3);
        focusPanel(s === 3 ? 'connected' : connecting ? 'connecting' : 'logon');
        if (s !== 3) state.speed = { rx: [], tx: [] };
        if (s === 3) {
            state.otherAccount = false;
            setText('rx', st.rx); setText('tx', st.tx);
            addSpeed(st);
            setText('latency', (st.latency >>> 0) + ' ms');
            setText('since', uptime());
        }
        renderLogon();
    }

    // A connected tunnel from which the gateway has not answered for a few
    // seconds: the window says so rather than "Connected".
    function quiet(s, st) {
        return s === 3 && (st.noAnswer >>> 0) >= QUIET_AFTER_S;
    }
    function stateText(s, st) {
        return quiet(s, st) ? fmt(T.noAnswer, st.noAnswer >>> 0) : (T['s' + s] || String(s));
    }
    function dotClass(s, st) {
        return quiet(s, st) ? 'quiet' : s === 3 ? 'on' : (s === 4 || s === 9 || s === 6) ? 'off' : 'busy';
    }

    // The keyboard starts where the view asks for input: the first empty
    // field of the log-on or Connect, and Disconnect once connected. Only
    // when the view changes, and never out of an open sheet.
    function focusPanel(panel) {
        if (panel === state.panel) return;
        state.panel = panel;
        if (openSheetId()) return;
        var target = null;
        if (panel === 'connected') target = $('disconnectBtn');
        else if (panel === 'logon') {
            renderLogon();
            target = !$('account').value.trim() ? $('account') :
                needPassword() && !$('password').value ? $('password') : $('logonBtn');
        } else if (panel === 'connecting') target = $('cancelBtn');
        if (target && target.offsetParent !== null) target.focus({ preventScroll: true });
    }

    // A disconnect reason that comes again right after the last one (a second
    // wrong password) would read as if nothing happened: it flashes, and says
    // how many times in a row it came.
    function noteReason(st) {
        var s = st && st.serviceConnection === true ? st.currentStatus | 0 : -1;
        var r = (s === 4 || s === 9) ? st.disconnectReason >>> 0 : 0;
        if (s === 2 || s === 5 || s === 7 || s === 8) return; // on the way: the count goes on
        if (!r) { state.lastRefusal = ''; state.refusals = 0; setText('reasonCount', ''); return; }
        var key = s + '/' + r;
        state.refusals = key === state.lastRefusal ? state.refusals + 1 : 1;
        state.lastRefusal = key;
        setText('reasonCount', state.refusals > 1 ? fmt(T.again, state.refusals) : '');
        var e = $('reason');
        e.classList.remove('fresh');
        void e.offsetWidth; // restarts the animation
        e.classList.add('fresh');
    }

    function uptime() {
        if (!state.timestamp) return '';
        var sec = Math.max(0, Math.floor(Date.now() / 1000) - state.timestamp);
        return T.uptimeFmt.replace('%h', String(Math.floor(sec / 3600)))
                          .replace('%m', String(Math.floor(sec / 60) % 60));
    }

    function savedAccounts() {
        var b = state.base;
        return b && Array.isArray(b.users) ? b.users.map(function (u) {
            return u && u.account != null ? String(u.account) : '';
        }) : [];
    }

    // The password is asked for only when the account has none saved, the
    // server refused it, or the user chose to type another.
    function needPassword() {
        var a = $('account').value.trim();
        return !a || savedAccounts().indexOf(a) < 0 || state.otherAccount || REFUSED.indexOf(state.reason) >= 0;
    }

    function renderLogon() {
        var need = needPassword();
        show('pwRow', need);
        show('savedPwRow', !need);
        show('forgetBtn', savedAccounts().indexOf($('account').value.trim()) >= 0);
    }

    // The saved accounts that begin with what is typed, below the field (in
    // the flow, so nothing is covered); closed once the name is complete.
    function renderSuggestions(open) {
        var ul = $('users'), typed = $('account').value.trim().toLowerCase();
        var list = savedAccounts().filter(function (a) {
            return a && a.toLowerCase().indexOf(typed) === 0 && a.toLowerCase() !== typed;
        });
        var complete = savedAccounts().indexOf($('account').value.trim()) >= 0;
        clear(ul);
        list.forEach(function (a) {
            var li = document.createElement('li');
            li.textContent = a;
            li.tabIndex = -1;
            function pick(e) { e.preventDefault(); $('account').value = a; renderSuggestions(false); renderLogon(); $('logonBtn').focus(); }
            li.addEventListener('mousedown', pick);
            li.addEventListener('keydown', function (e) {
                if (e.key === 'Enter') pick(e);
                else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); renderSuggestions(false); $('account').focus(); }
                else if (e.key === 'ArrowDown' && li.nextSibling) { e.preventDefault(); li.nextSibling.focus(); }
                else if (e.key === 'ArrowUp') { e.preventDefault(); (li.previousSibling || $('account')).focus(); }
            });
            ul.appendChild(li);
        });
        show('users', open && !complete && list.length > 0);
    }

    function refreshBase() {
        var b = query('getBaseInfo');
        if (!b) return;
        state.base = b;
        var saved = savedAccounts();
        // The saved account fills an empty field until the user has typed
        // in it or forgotten an account: then the field is theirs.
        if (!state.accountTouched) {
            if (!$('account').value && b.account) $('account').value = String(b.account);
            if (!$('account').value && saved.length === 1) $('account').value = saved[0];
        }
        setText('curAccount', b.account);
        setText('vip', b.vip);
        setText('netname', b.netname);
        $('optSws').checked = b.sws === true;
        $('optTray').checked = b.tray === true;
        var level = b.vipLevel >>> 0;
        show('rowDlt', (level & 1) !== 0); $('optDlt').checked = b.dlt === true;
        show('rowSt', (level & 2) !== 0); $('optSt').checked = b.st === true;
        show('rowAlgo', (level & 4) !== 0);
        if (b.algoLevel >= 1 && b.algoLevel <= 3) $('optAlgo').value = String(b.algoLevel);
        renderLogon();
    }

    function refresh() {
        var st = query('getStatus');
        renderStatus(st);
        if (!st || st.serviceConnection !== true) return;
        // The network's name in the base information comes from the list:
        // a list that arrives after the status change renames it.
        if (st.statusChanged || st.networkChanged || !state.base) refreshBase();
        if (st.networkChanged) refreshNetworks();
        if (st.deviceChanged) refreshDevices();
        if (st.waitCmd === 7) {
            state.pendingSwitch = false;
            refreshBase();
            refreshNetworks();
            say('switchResult', st.waitResult !== 0 ? (T['c' + st.waitResult] || T.switchFailed) :
                st.switchElsewhere === true ? fmt(T.switchElsewhere, state.base ? state.base.netname || '' : '') :
                T.switchOk);
        } else if (st.waitCmd === 11) {
            if (state.updateTimer) { clearTimeout(state.updateTimer); state.updateTimer = 0; }
            // The check's outcome as the daemon tells it: found, none found
            // (an older daemon, cause untold), up to date, no service answered.
            say('optionResult', [T.updateFound, T.updateNone, T.updateUpToDate, T.updateUnreachable][st.waitResult] ||
                T.updateNone);
        }
    }

    // ---------------------------------------------------------------- lists

    function clear(el) { while (el.firstChild) el.removeChild(el.firstChild); }
    function span(cls, text) {
        var s = document.createElement('span');
        s.className = cls;
        s.textContent = text == null ? '' : String(text);
        return s;
    }

    function switchTo(n) {
        if (n.current === true) return;
        clearMessages(false);
        say('switchResult', T.switching);
        state.pendingSwitch = true;
        if (!call('switchNetwork', n.id == null ? '' : String(n.id))) say('switchResult', T.switchFailed);
    }

    function refreshNetworks() {
        var r = query('getNetworks', $('netFilter').value);
        var ul = $('netList');
        // The row with the keyboard focus keeps it when the list is rebuilt.
        var focused = ul.contains(document.activeElement) ? document.activeElement.getAttribute('data-id') : null;
        clear(ul);
        if (!r) return;
        (Array.isArray(r.data) ? r.data : []).forEach(function (n) {
            var li = document.createElement('li');
            var id = n.id == null ? '' : String(n.id);
            if (n.current === true) li.className = 'current';
            li.tabIndex = 0;
            li.setAttribute('role', 'button');
            li.setAttribute('data-id', id);
            li.appendChild(span('name', n.name));
            li.appendChild(span('muted small', n.owner));
            li.addEventListener('click', function () { switchTo(n); });
            li.addEventListener('keydown', function (e) {
                if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); switchTo(n); }
            });
            ul.appendChild(li);
            if (focused === id) li.focus();
        });
    }

    function kindMask() {
        return ($('kindDevices').checked ? 1 : 0) | ($('kindSmartnodes').checked ? 2 : 0) |
               ($('kindGateways').checked ? 4 : 0);
    }

    // The device list draws only the rows in view (a network can hold tens
    // of thousands): rows of one height in a list that scrolls, the rows
    // above and below the view stood in for by empty blocks. Only the
    // rows drawn are read from the application, so a change to one device
    // costs a view's worth of rows, not the whole list. A list that changes
    // while its tab is hidden is read when the tab is shown.
    var DEV_ROW = 30, DEV_VIEW = 12, DEV_SPARE = 6;
    var devDrawn = '', devSetUp = false;

    function devItem(d, exitCapable, sn) {
        var li = document.createElement('li');
        li.style.height = DEV_ROW + 'px';
        li.style.boxSizing = 'border-box';
        li.style.overflow = 'hidden';
        li.style.flexWrap = 'nowrap';
        li.appendChild(span('name', d.name));
        li.appendChild(span('', d.vip));
        if (d.ver != null) li.appendChild(span('muted small', d.ver));
        if (exitCapable && ((d.feature >>> 0) & 2)) {
            var id = d.id == null ? '' : String(d.id);
            if (sn.indexOf(id) >= 0) {
                li.appendChild(span('muted small', T.exitInUse));
            } else {
                var b = document.createElement('button');
                b.className = 'link';
                b.textContent = T.useAsExit;
                b.addEventListener('click', function () { call('selectSupernode', id); refreshBase(); refreshDevices(); });
                li.appendChild(b);
            }
        }
        return li;
    }

    // The rows above or below the view: an empty block of their height
    // inside the list (the list's own padding would make the list itself as
    // tall as every row, and the page would scroll instead of the list).
    function devSpacer(height) {
        var li = document.createElement('li');
        li.className = 'spacer';
        li.setAttribute('aria-hidden', 'true');
        li.style.height = height + 'px';
        li.style.padding = '0';
        li.style.border = '0';
        return li;
    }

    function drawDeviceWindow(force) {
        var ul = $('devList'), count = DEV_VIEW + 2 * DEV_SPARE;
        var first = Math.max(0, Math.floor(ul.scrollTop / DEV_ROW) - DEV_SPARE);
        if (!force && String(first) === devDrawn) return;
        var filter = $('devFilter').value, mask = kindMask();
        var r = query('getDevices', filter, mask, first, count);
        // Scrolled past the end of a list that became shorter (a filter
        // typed): its last rows.
        if (r && first > 0 && first >= (r.matched >>> 0)) {
            first = Math.max(0, (r.matched >>> 0) - count);
            r = query('getDevices', filter, mask, first, count);
        }
        devDrawn = String(first);
        var rows = [];
        if (r) {
            setText('devTotal', T.total + ': ' + (r.total >>> 0));
            (Array.isArray(r.devices) ? r.devices : []).forEach(function (d) { rows.push({ d: d, exit: false }); });
            (Array.isArray(r.smartnodes) ? r.smartnodes : []).forEach(function (d) { rows.push({ d: d, exit: true }); });
            (Array.isArray(r.gateways) ? r.gateways : []).forEach(function (d) { rows.push({ d: d, exit: true }); });
        }
        var matched = r ? r.matched >>> 0 : 0;
        var sn = state.base && state.base.snid ? String(state.base.snid).split(',') : [];
        clear(ul);
        ul.appendChild(devSpacer(first * DEV_ROW));
        rows.forEach(function (x) { ul.appendChild(devItem(x.d, x.exit, sn)); });
        ul.appendChild(devSpacer(Math.max(0, matched - first - rows.length) * DEV_ROW));
    }

    function refreshDevices() {
        if ($('devices').hidden) { state.devicesStale = true; return; }
        state.devicesStale = false;
        var ul = $('devList');
        if (!devSetUp) {
            devSetUp = true;
            ul.style.overflowY = 'auto';
            ul.style.maxHeight = (DEV_VIEW * DEV_ROW) + 'px';
            ul.style.boxSizing = 'content-box';
            ul.addEventListener('scroll', function () { drawDeviceWindow(false); });
        }
        drawDeviceWindow(true);
    }

    function fmtRate(n) {
        var units = ['B', 'KB', 'MB', 'GB'], i = 0;
        n = Number(n) || 0;
        while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
        return (n >= 100 || i === 0 ? Math.round(n) : n.toFixed(1)) + ' ' + units[i];
    }

    // The graph draws the same samples the speed row shows, one a poll
    // (a second), both lines on one scale whose top is labelled: the peak
    // is never below a speed the row showed. Opened while connected, it
    // starts from the application's recent history.
    var SPEED_SAMPLES = 60;
    function addSpeed(st) {
        var sp = state.speed;
        if (!sp.rx.length) {
            var h = query('getSpeedHistory');
            if (h && Array.isArray(h.rx) && Array.isArray(h.tx) && h.rx.length === h.tx.length) {
                sp.rx = h.rx.slice(-SPEED_SAMPLES + 1).map(Number);
                sp.tx = h.tx.slice(-SPEED_SAMPLES + 1).map(Number);
            }
        }
        sp.rx.push(Number(st.rxRate) || 0);
        sp.tx.push(Number(st.txRate) || 0);
        while (sp.rx.length > SPEED_SAMPLES) { sp.rx.shift(); sp.tx.shift(); }
        drawSpeed();
    }
    // 1, 2 or 5 times a power of ten in the unit the label is written in
    // (B, KB, MB, GB as fmtRate writes them): a scale a person reads.
    function niceTop(n) {
        var unit = 1;
        while (n >= 1024 * unit && unit < Math.pow(1024, 3)) unit *= 1024;
        var v = n / unit, p = 1;
        while (p * 10 <= v) p *= 10;
        return unit * (v <= p ? p : v <= 2 * p ? 2 * p : v <= 5 * p ? 5 * p : 10 * p);
    }
    function drawSpeed() {
        var sp = state.speed, peakRx = Math.max.apply(null, [0].concat(sp.rx)),
            peakTx = Math.max.apply(null, [0].concat(sp.tx)), top = niceTop(Math.max(peakRx, peakTx, 1024));
        function line(id, values) {
            var pts = [], step = 300 / (SPEED_SAMPLES - 1), x0 = 300 - (values.length - 1) * step;
            for (var i = 0; i < values.length; i++)
                pts.push((x0 + i * step).toFixed(1) + ',' + (55 - 53 * values[i] / top).toFixed(1));
            $(id).setAttribute('points', pts.join(' '));
        }
        line('speedRx', sp.rx);
        line('speedTx', sp.tx);
        $('speed').setAttribute('data-top', String(top));
        setText('scaleTop', fmtRate(top) + '/s');
        setText('peakRx', fmt(T.speedPeak, fmtRate(peakRx)));
        setText('peakTx', fmt(T.speedPeak, fmtRate(peakTx)));
    }

    // ---------------------------------------------------------------- sheets and keys

    function openSheet(id) {
        SHEETS.forEach(function (other) { if (other !== id && !$(other).hidden) closeSheet(other); });
        if ($(id).hidden) state.returnFocus = document.activeElement;
        clearMessages(false);
        show(id, true);
        // What lies behind an open sheet takes neither focus nor clicks.
        $('caption').inert = true;
        document.querySelector('main').inert = true;
        var first = focusables($(id))[0];
        if (first) first.focus();
    }
    function closeSheet(id) {
        if ($(id).hidden) return;
        show(id, false);
        $('caption').inert = false;
        document.querySelector('main').inert = false;
        var back = state.returnFocus;
        state.returnFocus = null;
        if (back && back.focus && document.body.contains(back)) back.focus();
    }
    var SHEETS = ['options', 'about', 'closeNote'];
    function openSheetId() {
        return SHEETS.filter(function (id) { return !$(id).hidden; })[0] || '';
    }
    function focusables(root) {
        var all = root.querySelectorAll('button, a[href], input, select, [tabindex="0"]');
        return Array.prototype.filter.call(all, function (e) {
            return !e.disabled && e.offsetParent !== null;
        });
    }
    function onKey(e) {
        var sheet = openSheetId();
        if (e.key === 'Escape' && sheet) { e.preventDefault(); closeSheet(sheet); return; }
        if (e.key === 'Tab' && sheet) {
            // Tab and Shift+Tab go round the open sheet's controls.
            var list = focusables($(sheet));
            if (!list.length) return;
            var i = list.indexOf(document.activeElement);
            var next = e.shiftKey ? (i <= 0 ? list.length - 1 : i - 1) : (i < 0 || i === list.length - 1 ? 0 : i + 1);
            e.preventDefault();
            list[next].focus();
        }
    }

    // ---------------------------------------------------------------- actions

    function logon() {
        clearMessages(false);
        renderSuggestions(false);
        var a = $('account').value.trim(), p = $('password').value, need = needPassword();
        if (!a) { say('logonResult', T.needAccount); $('account').focus(); return; }
        state.reconnectReason = 0;
        if (need && !p) { say('logonResult', T.needPassword); $('password').focus(); return; }
        // An empty password logs on with the one the service keeps.
        if (!call('buildTunnel', a, need ? p : '')) say('logonResult', T.logonFailed);
        $('password').value = '';
        refresh();
    }

    // Whether any device of the network can be an exit node (a smartnode or
    // gateway offering it): the refusal then points at its button.
    function exitOffered() {
        var r = query('getDevices', '', 6);
        return !!r && [r.smartnodes, r.gateways].some(function (list) {
            return Array.isArray(list) && list.some(function (d) { return ((d.feature >>> 0) & 2) !== 0; });
        });
    }
    function optionRefused() {
        var b = query('getBaseInfo');
        var code = b ? b.optionCode >>> 0 : 0;
        if (code === 30 && !exitOffered()) { say('optionResult', T.c30none); return; }
        say('optionResult', code ? codeText(code) : T.saveFailed);
    }

    function bind() {
        document.addEventListener('keydown', onKey);
        $('closeBtn').addEventListener('click', window.requestClose);
        $('minBtn').addEventListener('click', function () { call('minimize'); });
        $('closeKeep').addEventListener('click', function () {
            keepCloseNoteOff();
            // The tray icon keeps the tunnel in sight once the window is gone.
            if (!trayOn() && $('closeTray').checked)
                call('saveOption', JSON.stringify({ sws: $('optSws').checked, tray: true }));
            call('close');
        });
        $('closeDisconnect').addEventListener('click', function () {
            keepCloseNoteOff();
            call('disconnect');
            call('close');
        });
        $('prefsBtn').addEventListener('click', function () { window.showPreferences(); });
        $('aboutBtn').addEventListener('click', function () { window.showAbout(); });
        $('logonBtn').addEventListener('click', logon);
        $('password').addEventListener('keydown', function (e) { if (e.key === 'Enter') logon(); });
        $('account').addEventListener('keydown', function (e) {
            if (e.key === 'Enter') {
                e.preventDefault();
                renderSuggestions(false);
                renderLogon();
                if (needPassword() && !$('password').value && $('account').value.trim()) $('password').focus();
                else logon();
            } else if (e.key === 'ArrowDown' && !$('users').hidden && $('users').firstChild) {
                e.preventDefault();
                $('users').firstChild.focus();
            } else if (e.key === 'Escape' && !$('users').hidden) {
                e.preventDefault();
                e.stopPropagation();
                renderSuggestions(false);
            }
        });
        $('account').addEventListener('input', function () {
            state.accountTouched = true;
            setText('logonResult', ''); show('forgetAsk', false); renderSuggestions(true); renderLogon();
        });
        $('account').addEventListener('focus', function () { renderSuggestions(true); });
        $('account').addEventListener('blur', function () {
            setTimeout(function () { if (!$('users').contains(document.activeElement)) renderSuggestions(false); }, 0);
        });
        $('password').addEventListener('input', function () { setText('logonResult', ''); });
        $('otherBtn').addEventListener('click', function () {
            state.otherAccount = true; renderLogon(); $('password').focus();
        });
        $('forgetBtn').addEventListener('click', function () {
            var a = $('account').value.trim();
            if (!a) return;
            clearMessages(false);
            setText('forgetAskText', fmt(T.forgetAsk, a));
            show('forgetAsk', true);
            $('forgetNo').focus();
        });
        $('forgetNo').addEventListener('click', function () { show('forgetAsk', false); $('forgetBtn').focus(); });
        $('forgetYes').addEventListener('click', function () {
            var a = $('account').value.trim();
            show('forgetAsk', false);
            if (!call('delAccount', a)) { say('logonResult', codeText(1)); return; }
            $('account').value = '';
            $('password').value = '';
            state.accountTouched = true;
            refreshBase();
            say('logonResult', fmt(T.forgotten, a));
            $('account').focus();
        });
        $('cancelBtn').addEventListener('click', function () { clearMessages(false); call('cancelLogon'); refresh(); });
        $('disconnectBtn').addEventListener('click', function () { clearMessages(false); call('disconnect'); refresh(); });
        $('copyBtn').addEventListener('click', function () {
            clearMessages(false);
            call('sendToClipboard', $('vip').textContent);
            say('copyResult', T.copied);
        });
        function openConstant(key) {
            return function (e) { e.preventDefault(); var url = call('getConstantValue', key); if (url) call('openURL', url); };
        }
        $('signUp').addEventListener('click', openConstant('URL_SIGN_UP'));
        $('forgotPass').addEventListener('click', openConstant('URL_FORGOT_PASS'));
        $('panelLink').addEventListener('click', openConstant('URL_CONTROL_PANEL'));
        $('homeLink').addEventListener('click', openConstant('URL_HOME'));
        $('tabNetworks').addEventListener('click', function () { tab(true); });
        $('tabDevices').addEventListener('click', function () { tab(false); });
        $('netFilter').addEventListener('input', refreshNetworks);
        $('devFilter').addEventListener('input', refreshDevices);
        ['kindDevices', 'kindSmartnodes', 'kindGateways'].forEach(function (id) {
            $(id).addEventListener('change', refreshDevices);
        });
        function saveOption() {
            clearMessages(false);
            var ok = call('saveOption', JSON.stringify({ sws: $('optSws').checked, tray: $('optTray').checked }));
            if (ok) say('optionResult', T.saved); else optionRefused();
            refreshBase();
        }
        $('optSws').addEventListener('change', saveOption);
        $('optTray').addEventListener('change', saveOption);
        $('optDlt').addEventListener('change', function () {
            clearMessages(false);
            if (call('switchDLT', $('optDlt').checked)) say('optionResult', T.saved); else optionRefused();
            refreshBase();
        });
        $('optSt').addEventListener('change', function () {
            clearMessages(false);
            if (call('switchST', $('optSt').checked)) say('optionResult', T.saved); else optionRefused();
            refreshBase();
        });
        $('optAlgo').addEventListener('change', function () {
            clearMessages(false);
            if (call('setAlgoLevel', parseInt($('optAlgo').value, 10))) say('optionResult', T.cipherRebuild, true);
            else optionRefused();
            refreshBase();
        });
        $('checkUpdateBtn').addEventListener('click', function () {
            clearMessages(false);
            if (state.status !== 3) { say('optionResult', T.updateNeedsConnection); return; }
            if (!call('checkUpdate')) { say('optionResult', codeText(1)); return; }
            say('optionResult', T.updateChecking);
            // The answer comes as an event; when the update server is
            // unreachable it may never come.
            state.updateTimer = setTimeout(function () {
                state.updateTimer = 0;
                say('optionResult', T.updateNoAnswer);
            }, 30000);
        });
        $('optionsDone').addEventListener('click', function () { closeSheet('options'); });
        $('aboutDone').addEventListener('click', function () { closeSheet('about'); });
    }

    function tab(networks) {
        $('tabNetworks').className = networks ? 'tab on' : 'tab';
        $('tabDevices').className = networks ? 'tab' : 'tab on';
        show('networks', networks);
        show('devices', !networks);
        if (networks) refreshNetworks(); else refreshDevices();
    }

    // ---------------------------------------------------------------- the page's contract

    // Polled once a second while the window is seen; a hidden window costs nothing.
    var timer = 0;
    function poll() {
        var visible = document.visibilityState !== 'hidden';
        if (visible && !timer) { refresh(); timer = setInterval(refresh, 1000); }
        else if (!visible && timer) { clearInterval(timer); timer = 0; }
    }

    var started = false;
    window.onLoadFinished = function (name) {
        if (started) return;
        started = true;
        var env = query('getEnvInfo');
        var lang = env ? env.language : 1;
        T = lang === 3 ? OSTREL_TEXTS.zhTW : lang === 2 ? OSTREL_TEXTS.zhCN : OSTREL_TEXTS.en;
        document.documentElement.lang = lang === 3 ? 'zh-TW' : lang === 2 ? 'zh-CN' : 'en';
        applyTexts();
        setText('aboutVersion', env ? env.version : '');
        setText('aboutSystem', env && env.system ? env.system.name : '');
        refreshBase();
        refreshNetworks();
        refreshDevices();
        poll();
        document.addEventListener('visibilitychange', poll);
        call('show');
        return name;
    };
    window.showAbout = function () { openSheet('about'); };
    // Closing while connected leaves the tunnel up: the first time (until
    // "Don't show again") a note says so and offers Disconnect.
    var CLOSE_NOTE_OFF = 'closeNoteOff';
    function closeNoteOff() {
        try { return localStorage.getItem(CLOSE_NOTE_OFF) === 'true'; } catch (e) { return false; }
    }
    function keepCloseNoteOff() {
        if (!$('closeNoteOff').checked) return;
        try { localStorage.setItem(CLOSE_NOTE_OFF, 'true'); } catch (e) { /* shown again next time */ }
    }
    function trayOn() { return !!(state.base && state.base.tray === true); }
    window.requestClose = function () {
        if (state.status === 3 && !$('closeNote').hidden) return;
        // Without the tray icon a closed window would leave the tunnel up
        // and nothing in sight: the note comes whatever was chosen before,
        // and offers the icon.
        if (state.status === 3 && (!closeNoteOff() || !trayOn())) {
            refreshBase();
            show('closeTrayRow', !trayOn());
            openSheet('closeNote');
            return;
        }
        call('close');
    };
    window.showPreferences = function () { refreshBase(); openSheet('options'); };

    document.addEventListener('DOMContentLoaded', function () {
        applyTexts();
        bind();
        renderStatus(query('getStatus'));
    });
})();
