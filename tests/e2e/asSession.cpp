// The AS session of the daemon's serverInterface against the test AS (run in
// a namespace by tests/e2e/asSession.sh): the whole log-on, then the reader
// and handler threads, with scripted actions at given times. The central
// state is filled as the daemon's start leaves it (account, password, the AS
// as control server); the components the pushes reach are stand-ins that
// print what they were handed. Every line on stdout starts with the seconds
// since the log-on returned:
//   T logon R
//   T broken reason R                  each AS-broken event, the reason then
//   T event TEXT                       each queued application event
//   T updateinfo JSON | set_type N | upnp
//   T switch ID -> CODE
//   T lookup NAME -> ADDRESS           (lookup_domain)
//   T rlookup NAME -> TEXT             (lookup_domain_name)
//   T virtual ADDRESS -> 0|1           (is_virtual_address)
//   T device ID -> VIP | none          (the device table)
//   T srv NAME -> ADDRESS HOST PORT | none
//   T select IDS -> 0|1                (select_sn)
//   T devaddr N -> VIP | none          (get_device_address)
//   T snid -> IDS                      (the account's "last_snid")
//   T eroute ADDRESS -> 0|1            (a host route in the eroute table)
//   T stopped reason R                 after stop and wait_stop
//   T end reason R
//
// Usage: e2e_asSession --as ADDR --port P --account A --password PW
//        [--network ID] [--snid IDS] [--own-vip ADDR] [--load-profile]
//        [--log-dir D] [--log-level L]
//        [--at SECONDS:ACTION[:ARGUMENT]]... [--end SECONDS]
// Actions: switch:ID lookup:NAME rlookup:NAME srv:NAME virtual:ADDR device:ID
//          select:IDS devaddr:N snid eroute:ADDR ownvip:ADDR stop
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/controlLogChannelContext.h"
#include "control/controlUpdateContext.h"
#include "control/dataCenter.h"
#include "control/serverInterface.h"
#include "controlParts.h"
#include "driverArgs.h"
#include "foundation/logger.h"
#include "local_defs.h"
#include "logSinks.h"
#include "os/osInterfaceBase.h"
#include "pevents.h"
#include "services/eventsCenter.h"
#include "services/logChannelBase.h"
#include "services/updateManagerBase.h"
#include "singleton.h"
#include "tunnel/CDLKConteroller.h"
#include "tunnel/gatewayInterface.h"

namespace {

using testutil::arg;
using testutil::flag;
using testutil::stderrSink;

std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
std::mutex out_mutex;

void say(const char *format, const std::string &a = std::string(), const std::string &b = std::string())
{
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::lock_guard<std::mutex> g(out_mutex);
    std::printf("%.1f ", t);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::printf(format, a.c_str(), b.c_str());
#pragma GCC diagnostic pop
    std::printf("\n");
    std::fflush(stdout);
}

struct printingUpdater : updateManagerBase {
    void setUpdateInfo(const FJson &description, const std::string &) override
    {
        say("updateinfo %s", description.toString());
    }
};

struct printingOs : osInterfaceBase {
    void set_type(uint32_t type) override { say("set_type %s", std::to_string(type)); }
    bool is_net_conflict_of_local_link(const ipAddress &, const ipAddress &) override { return false; }
    bool is_local_ip(const ipAddress &) override { return false; }
};

struct printingGateway : gatewayInterface {
    void create_upnp() override { say("upnp"); }
};

struct quietLogChannel : LogChannelBase {
    bool send_system_info() override { return false; }
};

struct action {
    double at = 0;
    std::string what, argument;
};

} // namespace

int main(int argc, char **argv)
{
    static stderrSink sink;
    logger &log = testutil::driver_log(argc, argv, "assession", "5");
    log.set_sink(&sink);

    static local_defs defs;
    defs.config_dir = OSTREL_CONFIG_DIR;
    defs.tmp_dir = "/tmp";
    dataCenter &dc = dataCenter::instance();
    // The profile goes where the daemon keeps it (a private mount in the
    // scenario); the log stays where the caller says.
    dc.set_local_defs(&defs);
    log.set_location(arg(argc, argv, "--log-dir", "/tmp"), "assession");
    dc.set_partner_id("K7QW2MTR9PZL4XV8NB3D");
    dc.set_app_id("R4TJ8WQ2LMX6ZP9KD3VA");
    static printingOs os;
    dc.set_os_interface(&os);
    if (flag(argc, argv, "--load-profile"))
        dc.load();
    const std::string account = arg(argc, argv, "--account", "alice@test");
    const std::string password = arg(argc, argv, "--password", "pw");
    dc.set_login_account(account);
    dc.set_password(password, false);
    if (!flag(argc, argv, "--load-profile")) {
        dc.set_user(account, password, false, "");
        dc.set_account_network_id(arg(argc, argv, "--network", ""));
        dc.set_account_snid(arg(argc, argv, "--snid", ""));
    }
    // The own address a previous connection left.
    if (const char *vip = arg(argc, argv, "--own-vip")) {
        ipAddress v{};
        if (ip_from_string(v, vip))
            dc.set_vip(v);
    }
    ipAddress as_address{};
    if (!ip_from_string(as_address, arg(argc, argv, "--as", "")))
        return 2;
    dc.set_control_server(as_address, htons(uint16_t(std::atoi(arg(argc, argv, "--port", "8100")))));
    dc.set_as_family(IP_FAMILY_V4);
    dc.set_status(CS_CONNECTING);

    std::vector<action> actions;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--at") != 0)
            continue;
        std::string spec = argv[i + 1];
        action a;
        size_t c1 = spec.find(':');
        a.at = std::atof(spec.substr(0, c1).c_str());
        std::string rest = c1 == std::string::npos ? "" : spec.substr(c1 + 1);
        size_t c2 = rest.find(':');
        a.what = rest.substr(0, c2);
        a.argument = c2 == std::string::npos ? "" : rest.substr(c2 + 1);
        actions.push_back(a);
    }
    const double end_at = std::atof(arg(argc, argv, "--end", "10"));

    static printingUpdater updater;
    static printingGateway gateway;
    static quietLogChannel log_channel;
    static controlUpdateContext update_context(dataCenter::instance(), controlCenter::instance(),
                                               eventsCenter::instance());
    static controlLogChannelContext log_channel_context(dataCenter::instance(), controlCenter::instance(),
                                                        eventsCenter::instance());
    updater.set_context(&update_context);
    log_channel.set_context(&log_channel_context);
    static CDLKConteroller dlk;
    static processSession server;
    pevent *broken = CreateEvent(false, false);
    server.set_broken_event(broken);
    server.set_peers(asSessionPeers{&gateway, &dlk, &updater, &log_channel});

    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done.load()) {
            if (WaitForEvent(broken, 100) == 0)
                say("broken reason %s", std::to_string(dc.get_disconnect_reason()));
            std::string text;
            while (eventsCenter::instance().wait_event(text, 0))
                say("event %s", text);
        }
    });

    const int result = server.logon();
    t0 = std::chrono::steady_clock::now();
    say("logon %s", std::to_string(result));
    bool stopped = false;
    for (const action &a : actions) {
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(int64_t(a.at * 1000)));
        if (a.what == "switch") {
            say("switch %s -> %s", a.argument, std::to_string(server.switch_network(a.argument)));
        } else if (a.what == "lookup") {
            say("lookup %s -> %s", a.argument, ip_to_string(dc.lookup_domain(a.argument)));
        } else if (a.what == "rlookup") {
            say("rlookup %s -> %s", a.argument, dc.lookup_domain_name(a.argument));
        } else if (a.what == "srv") {
            ipAddress address{};
            std::string host;
            uint32_t priority = 0, weight = 0, port = 0;
            const bool found = dc.lookup_srv(a.argument, address, host, priority, weight, port);
            say("srv %s -> %s", a.argument,
                found ? ip_to_string(address) + " " + host + " " + std::to_string(port)
                      : std::string("none"));
        } else if (a.what == "select") {
            say("select %s -> %s", a.argument, dc.select_sn(a.argument) ? "1" : "0");
        } else if (a.what == "devaddr") {
            ipAddress address{};
            const bool found = dc.get_device_address(size_t(std::atoi(a.argument.c_str())), address);
            say("devaddr %s -> %s", a.argument, found ? ip_to_string(address) : std::string("none"));
        } else if (a.what == "snid") {
            say("snid%s -> %s", std::string(), dc.get_account_snid());
        } else if (a.what == "eroute") {
            ipAddress v{};
            ip_from_string(v, a.argument);
            ipAddress net{}, mask{};
            const bool host = dc.eroute().lookup(v, &net, &mask, nullptr, nullptr) &&
                              ip_to_string(mask) == "255.255.255.255";
            say("eroute %s -> %s", a.argument, host ? "1" : "0");
        } else if (a.what == "ownvip") {
            // As the gateway configuration hands over a new own address.
            ipAddress v{};
            ip_from_string(v, a.argument);
            dc.set_vip(v);
            dc.add_own_domain();
            say("ownvip %s", a.argument);
        } else if (a.what == "virtual") {
            ipAddress v{};
            ip_from_string(v, a.argument);
            say("virtual %s -> %s", a.argument, dc.is_virtual_address(v) ? "1" : "0");
        } else if (a.what == "device") {
            deviceRef d;
            const bool found = dc.devices().find_by_id(a.argument, d);
            say("device %s -> %s", a.argument, found ? ip_to_string(d->vip) : std::string("none"));
        } else if (a.what == "stop") {
            server.stop();
            server.wait_stop();
            stopped = true;
            say("stopped reason %s", std::to_string(dc.get_disconnect_reason()));
        }
    }
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(int64_t(end_at * 1000)));
    if (!stopped) {
        server.stop();
        server.wait_stop();
    }
    // Events the stop itself may have caused are seen before the end line.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    done.store(true);
    watcher.join();
    say("end reason %s", std::to_string(dc.get_disconnect_reason()));
    DestroyEvent(broken);
    return 0;
}
