// The page of the Ostrel window. Everything it knows comes from the `view`
// bridge, polled once a second; every text from the daemon is put into the
// page with textContent, never as markup.
(function () {
    'use strict';

    var TEXTS = {
        en: {
            settings: 'Settings', close: 'Close', account: 'Account', password: 'Password', logon: 'Log on',
            forget: 'Forget account', signUp: 'Sign up', forgotPass: 'Forgot password', cancel: 'Cancel',
            address: 'Address', copy: 'Copy address', network: 'Network', since: 'Connected',
            latency: 'Latency', disconnect: 'Disconnect', networks: 'Networks', devices: 'Devices',
            filter: 'Filter', kindDevices: 'Devices', kindSmartnodes: 'Smartnodes', kindGateways: 'Gateways',
            autoLogon: 'Log on automatically', trayIcon: 'Tray icon', directLinks: 'Direct links',
            splitRouting: 'Split routing', cipherLevel: 'Cipher level', checkUpdate: 'Check for updates',
            controlPanel: 'Control panel', done: 'Done', version: 'Version', home: 'Home page',
            useAsExit: 'Use as exit', exitInUse: 'Exit in use', total: 'Total',
            noService: 'Service not running', noServiceHint: 'Start the Ostrel service, then wait a moment.',
            s0: 'Starting', s1: 'Starting', s2: 'Connecting', s3: 'Connected', s4: 'Disconnected',
            s5: 'Building the tunnel', s6: 'Waiting for registration', s7: 'Registering', s8: 'Disconnecting',
            s9: 'Waiting to reconnect', reason: 'Reason', switchOk: 'Network switched.',
            switchFailed: 'Network switch failed (%d).', switching: 'Switching network…',
            upToDate: 'Update check started.', updateFailed: 'Update check failed.', logonFailed: 'Log on failed.',
            saveFailed: 'The setting was not saved.', needAccount: 'Enter account and password.',
            copied: 'Address copied.', uptimeFmt: '%h h %m min'
        },
        zh: {
            settings: '设置', close: '关闭', account: '账号', password: '密码', logon: '登录',
            forget: '删除账号', signUp: '注册', forgotPass: '忘记密码', cancel: '取消',
            address: '地址', copy: '复制地址', network: '网络', since: '已连接',
            latency: '延迟', disconnect: '断开', networks: '网络', devices: '设备',
            filter: '筛选', kindDevices: '设备', kindSmartnodes: '智能节点', kindGateways: '网关',
            autoLogon: '自动登录', trayIcon: '托盘图标', directLinks: '直连',
            splitRouting: '分流', cipherLevel: '加密级别', checkUpdate: '检查更新',
            controlPanel: '控制面板', done: '完成', version: '版本', home: '主页',
            useAsExit: '用作出口', exitInUse: '出口使用中', total: '总数',
            noService: '服务未运行', noServiceHint: '请启动 Ostrel 服务，然后稍候。',
            s0: '启动中', s1: '启动中', s2: '连接中', s3: '已连接', s4: '已断开',
            s5: '正在建立隧道', s6: '等待注册', s7: '注册中', s8: '正在断开',
            s9: '等待重连', reason: '原因', switchOk: '网络已切换。',
            switchFailed: '网络切换失败（%d）。', switching: '正在切换网络…',
            upToDate: '已开始检查更新。', updateFailed: '检查更新失败。', logonFailed: '登录失败。',
            saveFailed: '设置未保存。', needAccount: '请输入账号和密码。',
            copied: '地址已复制。', uptimeFmt: '%h 小时 %m 分'
        }
    };
    var T = TEXTS.en;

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
    function fmt(s, n) { return s.replace('%d', String(n)); }

    function applyTexts() {
        var nodes = document.querySelectorAll('[data-t]');
        for (var i = 0; i < nodes.length; i++) {
            var key = nodes[i].getAttribute('data-t'), attr = nodes[i].getAttribute('data-attr');
            if (!(key in T)) continue;
            if (attr) nodes[i].setAttribute(attr, T[key]);
            else nodes[i].textContent = T[key];
        }
    }

    var state = { status: -1, connection: null, base: null, timestamp: 0, pendingSwitch: false };

    // ---------------------------------------------------------------- status

    function renderStatus(st) {
        var dot = $('dot');
        if (!st || st.serviceConnection !== true) {
            state.connection = false;
            setText('state', T.noService);
            setText('reason', T.noServiceHint);
            dot.className = 'off';
            show('logon', false); show('connecting', false); show('connected', false);
            return;
        }
        var s = st.currentStatus | 0;
        state.connection = true;
        state.status = s;
        state.timestamp = st.timestamp >>> 0;
        setText('state', T['s' + s] || String(s));
        setText('reason', (s === 4 || s === 9) && st.disconnectReason ? T.reason + ': ' + st.disconnectReason : '');
        dot.className = s === 3 ? 'on' : (s === 4 || s === 9 || s === 6) ? 'off' : 'busy';
        show('logon', s === 0 || s === 1 || s === 4 || s === 6 || s === 9);
        show('connecting', s === 2 || s === 5 || s === 7 || s === 8);
        show('connected', s === 3);
        if (s === 3) {
            setText('rx', st.rx); setText('tx', st.tx);
            setText('latency', (st.latency >>> 0) + ' ms');
            setText('since', uptime());
        }
    }

    function uptime() {
        if (!state.timestamp) return '';
        var sec = Math.max(0, Math.floor(Date.now() / 1000) - state.timestamp);
        return T.uptimeFmt.replace('%h', String(Math.floor(sec / 3600)))
                          .replace('%m', String(Math.floor(sec / 60) % 60));
    }

    function refreshBase() {
        var b = query('getBaseInfo');
        if (!b) return;
        state.base = b;
        var list = $('users');
        while (list.firstChild) list.removeChild(list.firstChild);
        (Array.isArray(b.users) ? b.users : []).forEach(function (u) {
            var o = document.createElement('option');
            o.value = u && u.account != null ? String(u.account) : '';
            list.appendChild(o);
        });
        if (!$('account').value && b.account) $('account').value = String(b.account);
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
            setText('switchResult', st.waitResult === 0 ? T.switchOk : fmt(T.switchFailed, st.waitResult));
            state.pendingSwitch = false;
            refreshBase();
            refreshNetworks();
        } else if (st.waitCmd === 11) {
            setText('optionResult', st.waitResult === 0 ? T.upToDate : T.updateFailed);
        }
        if (st.currentStatus === 3) refreshSpeed();
    }

    // ---------------------------------------------------------------- lists

    function clear(el) { while (el.firstChild) el.removeChild(el.firstChild); }
    function span(cls, text) {
        var s = document.createElement('span');
        s.className = cls;
        s.textContent = text == null ? '' : String(text);
        return s;
    }

    function refreshNetworks() {
        var r = query('getNetworks', $('netFilter').value);
        var ul = $('netList');
        clear(ul);
        if (!r) return;
        (Array.isArray(r.data) ? r.data : []).forEach(function (n) {
            var li = document.createElement('li');
            if (n.current === true) li.className = 'current';
            li.appendChild(span('name', n.name));
            li.appendChild(span('muted small', n.owner));
            li.addEventListener('click', function () {
                if (n.current === true) return;
                setText('switchResult', T.switching);
                state.pendingSwitch = true;
                if (!call('switchNetwork', n.id == null ? '' : String(n.id)))
                    setText('switchResult', fmt(T.switchFailed, 1));
            });
            ul.appendChild(li);
        });
    }

    function kindMask() {
        return ($('kindDevices').checked ? 1 : 0) | ($('kindSmartnodes').checked ? 2 : 0) |
               ($('kindGateways').checked ? 4 : 0);
    }

    function refreshDevices() {
        var r = query('getDevices', $('devFilter').value, kindMask());
        var ul = $('devList');
        clear(ul);
        if (!r) return;
        setText('devTotal', T.total + ': ' + (r.total >>> 0));
        var sn = state.base && state.base.snid ? String(state.base.snid).split(',') : [];
        function item(d, exitCapable) {
            var li = document.createElement('li');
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
            ul.appendChild(li);
        }
        (Array.isArray(r.devices) ? r.devices : []).forEach(function (d) { item(d, false); });
        (Array.isArray(r.smartnodes) ? r.smartnodes : []).forEach(function (d) { item(d, true); });
        (Array.isArray(r.gateways) ? r.gateways : []).forEach(function (d) { item(d, true); });
    }

    function refreshSpeed() {
        var h = query('getSpeedHistory');
        function line(id, values, max) {
            var pts = [];
            if (Array.isArray(values) && values.length) {
                var step = values.length > 1 ? 300 / (values.length - 1) : 0;
                for (var i = 0; i < values.length; i++)
                    pts.push((i * step).toFixed(1) + ',' + (40 - 38 * (Number(values[i]) || 0) / (max || 1)).toFixed(1));
            }
            $(id).setAttribute('points', pts.join(' '));
        }
        if (!h) return;
        var max = Math.max(Number(h.rx_max) || 0, Number(h.tx_max) || 0, 1);
        line('speedRx', h.rx, max);
        line('speedTx', h.tx, max);
    }

    // ---------------------------------------------------------------- actions

    function bind() {
        $('closeBtn').addEventListener('click', function () { call('close'); });
        $('prefsBtn').addEventListener('click', function () { window.showPreferences(); });
        $('logonBtn').addEventListener('click', function () {
            var a = $('account').value, p = $('password').value;
            if (!a || !p) { setText('logonResult', T.needAccount); return; }
            setText('logonResult', '');
            if (!call('buildTunnel', a, p)) setText('logonResult', T.logonFailed);
            $('password').value = '';
            refresh();
        });
        $('password').addEventListener('keydown', function (e) { if (e.key === 'Enter') $('logonBtn').click(); });
        $('forgetBtn').addEventListener('click', function () {
            if ($('account').value && call('delAccount', $('account').value)) { $('account').value = ''; refreshBase(); }
        });
        $('cancelBtn').addEventListener('click', function () { call('cancelLogon'); refresh(); });
        $('disconnectBtn').addEventListener('click', function () { call('disconnect'); refresh(); });
        $('copyBtn').addEventListener('click', function () {
            call('sendToClipboard', $('vip').textContent);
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
            var ok = call('saveOption', JSON.stringify({ sws: $('optSws').checked, tray: $('optTray').checked }));
            setText('optionResult', ok ? '' : T.saveFailed);
            refreshBase();
        }
        $('optSws').addEventListener('change', saveOption);
        $('optTray').addEventListener('change', saveOption);
        $('optDlt').addEventListener('change', function () {
            if (!call('switchDLT', $('optDlt').checked)) setText('optionResult', T.saveFailed);
            refreshBase();
        });
        $('optSt').addEventListener('change', function () {
            if (!call('switchST', $('optSt').checked)) setText('optionResult', T.saveFailed);
            refreshBase();
        });
        $('optAlgo').addEventListener('change', function () {
            if (!call('setAlgoLevel', parseInt($('optAlgo').value, 10))) setText('optionResult', T.saveFailed);
            refreshBase();
        });
        $('checkUpdateBtn').addEventListener('click', function () {
            if (!call('checkUpdate')) setText('optionResult', T.updateFailed);
        });
        $('optionsDone').addEventListener('click', function () { show('options', false); });
        $('aboutDone').addEventListener('click', function () { show('about', false); });
    }

    function tab(networks) {
        $('tabNetworks').className = networks ? 'tab on' : 'tab';
        $('tabDevices').className = networks ? 'tab' : 'tab on';
        show('networks', networks);
        show('devices', !networks);
        if (networks) refreshNetworks(); else refreshDevices();
    }

    // ---------------------------------------------------------------- the page's contract

    var started = false;
    window.onLoadFinished = function (name) {
        if (started) return;
        started = true;
        var env = query('getEnvInfo');
        T = env && (env.language === 2 || env.language === 3) ? TEXTS.zh : TEXTS.en;
        document.documentElement.lang = T === TEXTS.zh ? (env.language === 3 ? 'zh-TW' : 'zh-CN') : 'en';
        applyTexts();
        setText('aboutVersion', env ? env.version : '');
        setText('aboutSystem', env && env.system ? env.system.name : '');
        refresh();
        refreshBase();
        refreshNetworks();
        refreshDevices();
        setInterval(refresh, 1000);
        call('show');
        return name;
    };
    window.showAbout = function () { show('options', false); show('about', true); };
    window.showPreferences = function () { show('about', false); refreshBase(); show('options', true); };

    document.addEventListener('DOMContentLoaded', function () {
        applyTexts();
        bind();
        renderStatus(query('getStatus'));
    });
})();
