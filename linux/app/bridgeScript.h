#pragma once
// The script the web view runs at the start of every document of a zip: page:
// it defines `view`, whose 26 methods are synchronous POSTs of their argument
// array (JSON) to zip:///__bridge__/<name>; the reply body is the method's
// answer. Frames of any other origin get no `view` (and the bridge refuses
// their requests).

constexpr const char *BRIDGE_SCRIPT = R"JS((function () {
    'use strict';
    if (window.view || location.protocol !== 'zip:')
        return;
    var slice = Array.prototype.slice;
    function call(name, args) {
        var x = new XMLHttpRequest();
        x.open('POST', 'zip:///__bridge__/' + name, false);
        x.setRequestHeader('Content-Type', 'application/json');
        x.send(JSON.stringify(slice.call(args)));
        if (x.status !== 200)
            throw new Error('view.' + name + ': ' + x.status);
        return x.responseText;
    }
    function text(name) { return function () { return call(name, arguments); }; }
    function yes(name) { return function () { return call(name, arguments) === 'true'; }; }
    function none(name) { return function () { call(name, arguments); }; }
    var view = {
        getStatus: text('getStatus'),
        getBaseInfo: text('getBaseInfo'),
        buildTunnel: yes('buildTunnel'),
        disconnect: yes('disconnect'),
        cancelLogon: yes('cancelLogon'),
        saveOption: yes('saveOption'),
        getNetworks: text('getNetworks'),
        getDevices: text('getDevices'),
        show: none('show'),
        getEnvInfo: text('getEnvInfo'),
        close: none('close'),
        switchNetwork: yes('switchNetwork'),
        selectSupernode: yes('selectSupernode'),
        delAccount: yes('delAccount'),
        setGlobalData: none('setGlobalData'),
        getGlobalData: function () { return JSON.parse(call('getGlobalData', arguments)); },
        sendToClipboard: none('sendToClipboard'),
        openURL: yes('openURL'),
        getConstantValue: text('getConstantValue'),
        getSpeedHistory: text('getSpeedHistory'),
        getEventHistory: text('getEventHistory'),
        checkUpdate: yes('checkUpdate'),
        switchDLT: yes('switchDLT'),
        switchST: yes('switchST'),
        log: none('log'),
        setAlgoLevel: yes('setAlgoLevel'),
        minimize: none('minimize')
    };
    Object.defineProperty(window, 'view', { value: Object.freeze(view), enumerable: true });
})();)JS";
