// Drives the OS interface inside a test namespace: one command a line on
// standard input, one answer line ("ok ..." or "err ...") on standard output,
// the daemon's log on standard error. The scenario scripts check the
// namespace's routes and files from outside.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "LogChannel.h"
#include "communicationTun.h"
#include "foundation/logger.h"
#include "local_defs.h"
#include "logSinks.h"
#include "osInterface.h"
#include "pevents.h"
#include "plainOsContext.h"
#include "services/updateManagerBase.h"
#include "tunnel/gatewayInterface.h"

namespace {

using testutil::stderrSink;

// Knows when the worker has left its loop, whichever way.
class driverOs : public osInterface {
public:
    using osInterface::_set_dns;
    // Written by the worker thread and polled by the command loop in wait_end and status, hence
    // atomic. It stays true after the worker is cleaned up, until the next start resets it.
    std::atomic<bool> ended{false};
    // Route messages the worker has acted on: those that only changed a
    // count once judged, the others once their batch reached the table.
    std::atomic<uint64_t> handled{0};
    // The flag goes up only after the base loop has returned, but the thread may still be
    // finishing then, so wait_end calls wait_stoped before it clears anything.
    void _worker() override
    {
        osInterface::_worker();
        ended = true;
    }
    // Counts only records whose apply is 0. The others are left to _route_batch, so that no route
    // message is counted twice; a null record is not counted at all.
    void _complete_route_info(uint32_t type, routeInfo *record) override
    {
        osInterface::_complete_route_info(type, record);
        if (record != nullptr && record->apply == 0)
            ++handled;
    }
    // The count moves after the base call returns, so a "sync" that sees it can rely on the batch
    // having been worked through.
    void _route_batch(const routeInfo *records, size_t count) override
    {
        osInterface::_route_batch(records, count);
        handled += count;
    }
};

ipAddress addr(const std::string &text)
{
    ipAddress a{};
    ip_from_string(a, text);
    return a;
}

std::vector<ipAddress> addr_list(const std::string &text)
{
    std::vector<ipAddress> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ','))
        if (!item.empty())
            out.push_back(addr(item));
    return out;
}

// Returns 0 for an unknown kind, and the route command hands that value to post_route_msg
// unchecked.
uint32_t route_type(const std::string &kind)
{
    if (kind == "vnet")
        return OS_MSG_VNET_ROUTE;
    if (kind == "proxy")
        return OS_MSG_PROXY_ROUTE;
    if (kind == "protect")
        return OS_MSG_PROTECT_ROUTE;
    return 0;
}

// The flush of std::endl matters: a script on the other end of a pipe waits for this answer before
// it sends the next command.
void reply(const std::string &line)
{
    std::cout << line << std::endl;
}

// The reason and the AS-broken signal as the daemon keeps them: the first
// recorded reason stays.
struct workerContext : plainOsContext {
    // 0 stands for no reason recorded yet, the only value network_changed replaces.
    std::atomic<uint32_t> reason{0};
    std::atomic<bool> broken{false};
    communicationTunBase *device = nullptr;
    std::string tun_name() override { return device != nullptr ? device->get_tun_name() : std::string(); }
    bool tun_open() override { return device != nullptr && device->is_open(); }
    // The exchange succeeds only from 0: a reason of 5 stays 5, while 0 becomes 3. The broken
    // signal is raised in both cases.
    void network_changed() override
    {
        uint32_t none = 0;
        reason.compare_exchange_strong(none, 3);
        broken = true;
    }
};

} // namespace

int main()
{
    static stderrSink sink;
    static local_defs defs;
    static workerContext dc;
    defs.config_dir = OSTREL_CONFIG_DIR;
    dc.defs = &defs;
    logger &log = logger_instance();
    log.set_location(defs.get_log_dir().c_str(), defs.get_log_name().c_str());
    // Log lines leave through the sink on standard error only; standard output must carry nothing
    // but answers.
    log.set_file_output(false);
    log.set_sink(&sink);
    log.set_module_mask(0xFFFFFFFFu);
    log.set_threshold(LL_O);

    static communicationTun tun;
    static driverOs os;
    // The device and the context are joined to the OS object before the first command is read, so
    // a started worker never meets a half-filled context.
    dc.device = &tun;
    os.set_context(&dc);
    dc.own_vip = addr("10.8.3.17");
    dc.vgateway = addr("10.8.3.1");
    dc.family = IP_FAMILY_V4;
    dc.exit = false;

    // Tells whether a worker still needs stopping when the loop ends; start sets it, stop and a
    // successful wait_end clear it.
    bool started = false;
    uint64_t posted = 0;
    reply("pid " + std::to_string(::getpid()));
    std::string line;
    while (std::getline(std::cin, line)) {
        std::stringstream in(line);
        std::string cmd;
        in >> cmd;
        // Blank lines and # lines get no answer, so a script must not wait for one after them.
        if (cmd.empty() || cmd[0] == '#')
            continue;
        if (cmd == "as") {
            std::string a;
            in >> a;
            ipAddress as = addr(a);
            (as.family == IP_FAMILY_V6 ? dc.as_v6 : dc.as_v4) = as;
            reply("ok");
        } else if (cmd == "as_host") {
            std::string h;
            in >> h;
            defs.set_as_host(h);
            reply("ok");
        } else if (cmd == "as_family") {
            // With no argument the extraction fails before it parses and the preset IPv4 stays; a
            // word that is no number stores 0 instead.
            uint32_t family = IP_FAMILY_V4;
            in >> family;
            dc.family = family;
            reply("ok");
        } else if (cmd == "gateway") {
            std::string a;
            in >> a;
            dc.gateway = addr(a);
            reply("ok");
        } else if (cmd == "upstream_dns") {
            std::string list;
            in >> list;
            dc.dns = addr_list(list);
            reply("ok");
        } else if (cmd == "open_tun") {
            reply(tun.open() == 0 ? "ok " + tun.get_tun_name() : "err open");
        } else if (cmd == "network_active") {
            int check_as = 0;
            in >> check_as;
            bool ok = os.network_active(check_as != 0);
            reply(std::string(ok ? "ok" : "err") + " local=" + dc.local_dns() + " usable=" + dc.usable_list);
        } else if (cmd == "local_ip") {
            std::string remote;
            in >> remote;
            reply("ok " + ip_to_string(os.get_local_ip(remote, true)));
        } else if (cmd == "start") {
            // Reset before start, not after: the new worker runs at once and may already have
            // counted or ended by the time start returns.
            os.ended = false;
            os.handled = 0;
            posted = 0;
            started = os.start();
            reply(started ? "ok" : "err start");
        } else if (cmd == "stop") {
            // The order is ask, wait, clear: the state may be cleared only when no worker uses it
            // any more.
            os.stop();
            os.wait_stoped();
            os.clear();
            started = false;
            reply("ok");
        } else if (cmd == "wait_end") {
            // Waits up to the given seconds for the worker to end by itself.
            int seconds = 0;
            in >> seconds;
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
            while (!os.ended && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // A worker that ended by itself still has to be waited for and cleared before another
            // start. One that runs on is left alone, so that a later "stop" can end it.
            if (os.ended) {
                os.wait_stoped();
                os.clear();
                started = false;
            }
            reply(os.ended ? "ok ended" : "err running");
        } else if (cmd == "route") {
            // A missing fifth word keeps "notify". Any other word there passes false, and the
            // separate notify command can then wake the worker after several posts.
            std::string kind, action, dest, mask, notify = "notify";
            in >> kind >> action >> dest >> mask >> notify;
            bool ok = os.post_route_msg(route_type(kind), addr(dest), addr(mask), action == "del",
                                        notify == "notify");
            // A refused message never reaches handled, so counting it would make "sync" wait out
            // its ten seconds.
            posted += ok ? 1 : 0;
            reply(ok ? "ok" : "err post");
        } else if (cmd == "sync") {
            // Waits until the worker has acted on every route message posted.
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // With three posts, one that only changed a count and two written as a batch, handled
            // reaches 1 + 2 = 3 and the wait ends.
            while (os.handled.load() < posted && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            reply(os.handled.load() >= posted ? "ok" : "err pending");
        } else if (cmd == "notify") {
            os.os_msg_notify();
            reply("ok");
        } else if (cmd == "exit") {
            std::string mode;
            in >> mode;
            // The mode is stored before the message is posted, so the worker finds the new value
            // when it acts on it.
            dc.exit = mode == "on";
            reply(os.post_os_msg(OS_MSG_SWITCH_DEFAULT_ROUTE, nullptr, 0, true) ? "ok" : "err post");
        } else if (cmd == "setdns") {
            std::string list;
            in >> list;
            // Runs on the command thread, not through the worker's queue, so the answer is the
            // result of the call itself.
            reply(os._set_dns(list) ? "ok" : "err setdns");
        } else if (cmd == "reason") {
            // Without an argument this stores 0, which lets the next network change record its
            // reason again.
            uint32_t r = 0;
            in >> r;
            dc.reason = r;
            dc.broken = false;
            reply("ok");
        } else if (cmd == "broken") {
            // Reads and clears in one step, so a signal raised at the same moment is not lost.
            reply(dc.broken.exchange(false) ? "ok set" : "ok clear");
        } else if (cmd == "getreason") {
            reply("ok " + std::to_string(dc.reason.load()));
        } else if (cmd == "ping") {
            std::string a;
            uint32_t ms = 1000;
            in >> a >> ms;
            reply("ok " + std::to_string(os.ping(addr(a), waitTimeout{ms, 1})));
        } else if (cmd == "trace_icmp") {
            std::string a;
            in >> a;
            reply("ok " + std::to_string(os.trace_hop_by_icmp(addr(a), waitTimeout{200, 1})));
        } else if (cmd == "trace_tcp") {
            std::string a, mine;
            in >> a >> mine;
            // The port is handed over in network byte order.
            reply("ok " + std::to_string(os.trace_hop_by_tcp(addr(a), addr(mine), htons(39554), 10)));
        } else if (cmd == "trace_udp") {
            std::string a, mine;
            in >> a >> mine;
            reply("ok " + std::to_string(os.trace_hop_by_udp(addr(a), addr(mine), htons(39554), 10)));
        } else if (cmd == "sleep") {
            int ms = 0;
            in >> ms;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            reply("ok");
        } else if (cmd == "status") {
            reply(os.ended ? "ok ended" : "ok running");
        } else if (cmd == "quit") {
            reply("ok");
            // Leaves the loop rather than the program, so that the clean-up below still runs.
            break;
        } else {
            reply("err unknown " + cmd);
        }
    }
    // Also reached when the input ends without "quit" or "stop".
    if (started) {
        os.stop();
        os.wait_stoped();
        os.clear();
    }
    return 0;
}
