// The desktop application's back end without its window, for tests: starts
// the worker as the application's entry does, prints the data centre as one
// JSON line every 250 ms (taking the change flags as the window's status query
// takes them), and runs commands read from stdin, one a line, printing each
// result as a JSON line:
//
//   <method> [args...]     a processor method: {"call":..,"ok":..}
//                          (buildTunnel ACC PW, switchNetwork ID, setAutologin 0|1,
//                           setAlgoLevel N, delAccount ACC, selectSupernode ID, ...)
//   raw <json>             serviceInterface_request: {"call":"raw","result":N,"reply":..}
//   init <json>            serviceInterface_init: {"call":"init","result":N}
//   events                 every queued event: {"call":"events","events":[..]}
//   uninit                 serviceInterface_uninit
//   dc                     the data-centre line now: {"call":"dc","dc":{..}}
//   sleep <ms>
//   stop                   what the window's close does: stop the worker, join, exit 0
//
// Options: --no-worker (the command layer only, driven from stdin),
// --quiet (no data-centre lines). SIGTERM and SIGINT act as "stop"; so does
// the end of stdin.

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/dataCenter.h"
#include "backend/processor.h"
#include "backend/serviceInterface.h"
#include "backend/serviceWorker.h"

using namespace app;

namespace {

std::mutex out_lock;
std::atomic<bool> quitting{false};
std::atomic<bool> busy{false}; // the stdin thread runs a command
bool with_worker = true;

void emit(FJson line)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    line["at"] = double(now.tv_sec) + double(now.tv_nsec) / 1e9; // when it was printed
    std::string text = line.toString();
    std::lock_guard<std::mutex> g(out_lock);
    fwrite(text.data(), 1, text.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

FJson parsed_or_text(const std::string &text)
{
    FJson v;
    FJsonReader reader;
    if (reader.parse(text, v))
        return v;
    return FJson(text);
}

FJson data_centre_line()
{
    dataCenter &dc = dataCenter::instance();
    FJson o(JT_OBJECT);
    o["t"] = "dc";
    o["connected"] = dc.connected();
    uint8_t cmd_flag = 0;
    o["statusChanged"] = uint32_t(dc.takeStatusChanged());
    o["networkChanged"] = uint32_t(dc.takeNetworkChanged());
    o["deviceChanged"] = uint32_t(dc.takeDeviceChanged());
    o["cmdResultReady"] = uint32_t(cmd_flag = dc.takeCmdResultReady());
    o["waitCmd"] = cmd_flag ? dc.waitCmd() : 0u;
    o["waitResult"] = cmd_flag ? dc.waitResult() : 0u;
    o["status"] = dc.status();
    o["reason"] = dc.disconnectReason();
    o["timestamp"] = dc.timestamp();
    o["latency"] = dc.latency();
    dataTexts t = dc.texts();
    o["account"] = t.account;
    o["domain"] = t.domain;
    o["vip"] = t.vip;
    o["netid"] = t.netid;
    o["snid"] = t.snid;
    o["selected"] = t.selected_sn;
    o["rx"] = t.rx;
    o["tx"] = t.tx;
    o["updateVersion"] = t.update_version;
    o["updatePending"] = dc.updatePending();
    FJson users(JT_ARRAY);
    for (const std::string &u : t.users)
        users.push_back(FJson(u));
    o["users"] = users;
    FJson nets(JT_ARRAY);
    for (const networkRecord &n : dc.networks()) {
        FJson r(JT_OBJECT);
        r["id"] = n.id;
        r["name"] = n.name;
        r["owner"] = n.owner;
        nets.push_back(r);
    }
    o["networks"] = nets;
    FJson devs(JT_ARRAY);
    for (const deviceRecord &d : dc.devices()) {
        FJson r(JT_OBJECT);
        r["kind"] = d.kind;
        r["id"] = d.id;
        r["name"] = d.name;
        r["vip"] = d.vip;
        r["feature"] = d.feature;
        r["owner"] = d.owner;
        r["domain"] = d.domain;
        r["ad_domain"] = d.ad_domain;
        r["ver"] = d.version;
        devs.push_back(r);
    }
    o["devices"] = devs;
    o["historySamples"] = dc.history().count();
    o["history"] = parsed_or_text(dc.getSpeedHistoryJson());
    o["language"] = dc.language();
    o["tray"] = dc.tray();
    o["dlt"] = dc.dlt();
    o["autologin"] = dc.autologin();
    o["algoLevel"] = dc.algoLevel();
    o["feature"] = dc.featureBits();
    o["controlPanel"] = dc.getConstant("URL_CONTROL_PANEL");
    return o;
}

// Ends the process as the window's close does: the worker stopped (which
// wakes any waiting request) and joined, then exit without running the
// destructors of objects other threads may still use.
[[noreturn]] void finish(int code, bool from_stdin)
{
    quitting = true;
    if (with_worker) {
        serviceWorker::instance().stop();
        serviceWorker::instance().join();
    } else {
        serviceInterface_uninit();
    }
    // A command the stop woke prints its result first.
    for (int i = 0; i < 150 && !from_stdin && busy; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    FJson o(JT_OBJECT);
    o["t"] = "stopped";
    emit(o);
    _exit(code);
}

bool flag_arg(const std::vector<std::string> &a, size_t i)
{
    return a.size() > i && a[i] != "0" && a[i] != "false";
}
std::string arg(const std::vector<std::string> &a, size_t i)
{
    return a.size() > i ? a[i] : std::string();
}

void run_line(const std::string &line)
{
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word.empty() || word[0] == '#')
        return;
    std::string rest;
    std::getline(in, rest);
    size_t lead = rest.find_first_not_of(' ');
    rest = lead == std::string::npos ? std::string() : rest.substr(lead);
    std::vector<std::string> a;
    {
        std::istringstream words(rest);
        std::string w;
        while (words >> w)
            a.push_back(w);
    }
    FJson o(JT_OBJECT);
    o["call"] = word;
    processor &p = processor::instance();
    static const std::map<std::string, std::function<bool(const std::vector<std::string> &)>> methods = {
        {"connect", [&](auto &) { return p.connect(); }},
        {"getStatus", [&](auto &) { return p.getStatus(); }},
        {"getInformation", [&](auto &) { return p.getInformation(); }},
        {"cancelLogon", [&](auto &) { return p.cancelLogon(); }},
        {"buildTunnel", [&](auto &v) { return p.buildTunnel(arg(v, 0), arg(v, 1)); }},
        {"getNetworks", [&](auto &) { return p.getNetworks(); }},
        {"getDevices", [&](auto &) { return p.getDevices(); }},
        {"switchNetwork", [&](auto &v) { return p.switchNetwork(arg(v, 0)); }},
        {"disconnect", [&](auto &) { return p.disconnect(); }},
        {"setAutologin", [&](auto &v) { return p.setAutologin(flag_arg(v, 0)); }},
        {"switchDLT", [&](auto &v) { return p.switchDLT(flag_arg(v, 0)); }},
        {"switchST", [&](auto &v) { return p.switchST(flag_arg(v, 0)); }},
        {"setAlgoLevel", [&](auto &v) { return p.setAlgoLevel(int32_t(atoi(arg(v, 0).c_str()))); }},
        {"ignoreUpdate", [&](auto &v) { return p.ignoreUpdate(flag_arg(v, 0)); }},
        {"getSpeedHistory", [&](auto &) { return p.getSpeedHistory(); }},
        {"checkUpdate", [&](auto &) { return p.checkUpdate(); }},
        {"selectSupernode", [&](auto &v) { return p.selectSupernode(arg(v, 0)); }},
        {"delAccount", [&](auto &v) { return p.delAccount(arg(v, 0)); }},
    };
    auto m = methods.find(word);
    if (m != methods.end()) {
        o["ok"] = m->second(a);
    } else if (word == "raw") {
        char *reply = nullptr;
        o["result"] = int32_t(serviceInterface_request(rest.c_str(), &reply));
        o["reply"] = reply ? parsed_or_text(reply) : FJson();
        serviceInterface_free(reply);
    } else if (word == "init") {
        o["result"] = int32_t(serviceInterface_init(rest.c_str()));
    } else if (word == "uninit") {
        serviceInterface_uninit();
    } else if (word == "events") {
        FJson list(JT_ARRAY);
        while (char *e = serviceInterface_get_event(0)) {
            list.push_back(parsed_or_text(e));
            serviceInterface_free(e);
        }
        o["events"] = list;
    } else if (word == "dc") {
        o["dc"] = data_centre_line();
    } else if (word == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(atoi(arg(a, 0).c_str())));
    } else if (word == "stop") {
        finish(0, true);
    } else {
        o["error"] = "unknown command";
    }
    emit(o);
}

} // namespace

int main(int argc, char **argv)
{
    bool quiet = false;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--no-worker"))
            with_worker = false;
        else if (!strcmp(argv[i], "--quiet"))
            quiet = true;
    }
    // Signals are taken by one thread that runs the close.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int sig = 0;
        sigwait(&set, &sig);
        finish(0, false);
    }).detach();

    dataCenter::instance();
    if (with_worker) {
        serviceWorker::instance().start();
        if (!quiet)
            std::thread([] {
                for (;;) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(250));
                    if (quitting)
                        return;
                    emit(data_centre_line());
                }
            }).detach();
    }
    FJson ready(JT_OBJECT);
    ready["t"] = "ready";
    ready["pid"] = int32_t(getpid());
    emit(ready);
    std::string line;
    while (std::getline(std::cin, line)) {
        busy = true;
        run_line(line);
        busy = false;
    }
    finish(0, true);
}
