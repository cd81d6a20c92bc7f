// The tunnel data path against the test gateway, without the AS: the
// central state is filled as the AS log-on and session leave it (gateway
// endpoint, account, the gateway's device routes in the eroute table), then
// the daemon's gatewayInterface runs establish, its data path runs on a real
// tunnel device until SIGTERM (or --seconds), and the control plane's stop
// sequence ends it. Run by tests/e2e/tunnel.sh inside the client namespace.
//
// Usage: e2e_tunnel --gw ADDR --port P --domain D --password PW [--level 1|2|3]
//        [--seconds N] [--log-dir DIR] [--log-level L] [--exit VIP]... [--smartnode]
//        [--mtu N] [--no-eroute] [--peer VIP]... [--eroute-default] [--reconnect SECONDS]
//        [--tun-fail-after SECONDS]
// Prints "established <result>" once establish returned ("broken reason R"
// when the gateway-broken event came; with --reconnect it establishes again
// until it succeeds or SECONDS have passed), then at the end
//   stopped rx_bytes R tx_bytes T rx_packets P tx_packets Q delay D elapsed S
#include <arpa/inet.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "communicationTun.h"
#include "control/controlCenter.h"
#include "control/controlGatewayContext.h"
#include "control/dataCenter.h"
#include "driverArgs.h"
#include "foundation/logger.h"
#include "foundation/trafficCounters.h"
#include "foundation/vnetworks.h"
#include "logSinks.h"
#include "pevents.h"
#include "singleton.h"
#include "tunnel/CDLKConteroller.h"
#include "tunnel/gatewayInterface.h"
#include "tunnel/tunnelTables.h"

namespace {

using testutil::arg;
using testutil::args;
using testutil::flag;
using testutil::int_arg;
using testutil::stderrSink;

// A tunnel device that starts failing when told to (its readiness wait
// reports an error), as a device that went away does.
class failingTun : public communicationTun {
public:
    std::atomic<bool> failing{false};
    commResult wait_readable(bool for_read, waitTimeout timeout, int descriptor,
                             const stopFlag *stop) override
    {
        if (failing.load())
            return commResult::error;
        return communicationTun::wait_readable(for_read, timeout, descriptor, stop);
    }
    commResult wait_beside(communicationBase *beside, tunWake &woke) override
    {
        if (failing.load()) {
            woke = {};
            return commResult::error;
        }
        return communicationTun::wait_beside(beside, woke);
    }
};

// The daemon's context with what the OS worker and the control center would
// answer: the device is ready once this driver has addressed it.
class driverContext : public controlGatewayContext {
public:
    driverContext() : controlGatewayContext(dataCenter::instance(), controlCenter::instance()) {}

    std::atomic<bool> tun_ready{false};
    // The exits and the smart-node switch this driver is given, in place of
    // the AS session's.
    tunnelTables tables;
    CDLKConteroller controller;

    bool is_tun_ip_ready() override { return tun_ready.load(); }
    void notify_tun_ready() override { std::fprintf(stderr, "driver: tun device ready\n"); }
    CDLKConteroller *dlk() override { return &controller; }
    tunnelTables &tunnel_tables() override { return tables; }
};

} // namespace

int main(int argc, char **argv)
{
    // SIGTERM and SIGINT are taken by sigwait below, in every thread.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    static stderrSink sink;
    logger &log = testutil::driver_log(argc, argv, "tunnel", "5");
    if (flag(argc, argv, "--log-stderr"))
        log.set_sink(&sink);

    dataCenter &dc = dataCenter::instance();
    gatewayEndpoint endpoint;
    if (!ip_from_string(endpoint.address, arg(argc, argv, "--gw", "")))
        return 2;
    endpoint.port = htons(static_cast<uint16_t>(int_arg(argc, argv, "--port", 4500)));
    endpoint.tuntimeout = 60;
    dc.set_gateway_endpoint(endpoint);
    dc.set_own_device_name(arg(argc, argv, "--domain", ""));
    dc.set_user("user@example.org", arg(argc, argv, "--password", ""), false, "dev-1");
    dc.set_account_algo_level(static_cast<uint32_t>(int_arg(argc, argv, "--level", 2)));
    // The tunnel's own hardware address (the daemon draws one at start-up).
    ownAddressing addressing = dc.get_own();
    const uint8_t mac[6] = {0x02, 0x6f, 0x73, 0x74, 0x00, 0x11};
    std::memcpy(addressing.tun_mac, mac, sizeof mac);
    dc.set_own(addressing);
    // What the AS session enters for the gateway's device (type 100, vip
    // 10.8.3.1, subnet 192.168.50.0/24).
    if (!flag(argc, argv, "--no-eroute")) {
        ipAddress none{};
        vnetworks::add(dc.eroute(), ip_address_from_text("10.8.3.1"), ip_address_from_text("255.255.255.255"),
                       none, 1);
        vnetworks::add(dc.eroute(), ip_address_from_text("192.168.50.0"),
                       ip_address_from_text("255.255.255.0"), ip_address_from_text("10.8.3.1"), 2);
    }
    for (const std::string &p : args(argc, argv, "--peer")) {
        ipAddress none{};
        vnetworks::add(dc.eroute(), ip_address_from_text(p), ip_address_from_text("255.255.255.255"), none,
                       1);
    }
    if (flag(argc, argv, "--eroute-default"))
        vnetworks::add(dc.eroute(), ip_address_from_text("0.0.0.0"), ip_address_from_text("0.0.0.0"),
                       ip_address_from_text("10.8.3.1"), 2);

    static gatewayInterface gateway;
    static failingTun tun;
    const int fail_after = int_arg(argc, argv, "--tun-fail-after", 0);
    static driverContext context;
    tunnelTableInput tables;
    for (const std::string &e : args(argc, argv, "--exit"))
        tables.exits.push_back(ip_address_from_text(e));
    tables.smartnode = flag(argc, argv, "--smartnode");
    tables.dlt = dc.get_dlt();
    context.tables.publish(tables);
    gateway.set_context(&context);
    gateway.set_tun(&tun);

    pevent *broken = CreateEvent(false, false);
    gateway.set_broken_event(broken);
    const int seconds = int_arg(argc, argv, "--seconds", 0);
    const int reconnect = int_arg(argc, argv, "--reconnect", 0);
    const auto t0 = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    int rc = 0;
    bool ended = false;
    bool addressed = false;
    while (!ended) {
        const gatewayResult result = gateway.establish();
        std::printf("established %d at %.1f\n", code_of(result), elapsed());
        std::fflush(stdout);
        if (result != gatewayResult::ok) {
            if (reconnect > 0 && elapsed() < reconnect) {
                gateway.stop();
                gateway.wait_stop();
                dc.sas().clear();
                continue;
            }
            break;
        }
        if (gateway.open_tun() != 0) {
            std::printf("tun open failed\n");
            rc = 1;
            break;
        }
        if (!addressed) {
            const std::string name = tun.get_tun_name();
            const std::string mtu = arg(argc, argv, "--mtu", "1400");
            const std::string own = ip_to_string(dc.get_vip()), peer = ip_to_string(dc.get_virtual_gateway());
            const std::string cmd = "ip addr add " + own + " peer " + peer + " dev " + name +
                                    " && ip link set " + name + " up mtu " + mtu +
                                    " && ip route add 192.168.50.0/24 via " + peer + " dev " + name +
                                    " && ip route add 10.8.3.0/24 dev " + name;
            if (std::system(cmd.c_str()) != 0)
                std::printf("address setup failed\n");
            std::printf("tun %s vip %s gw %s\n", name.c_str(), own.c_str(), peer.c_str());
            std::fflush(stdout);
            addressed = true;
        }
        context.tun_ready = true;
        // Until a signal, the time limit, or the gateway-broken event.
        for (;;) {
            timespec ts{0, 200 * 1000 * 1000};
            if (sigtimedwait(&set, nullptr, &ts) > 0) {
                ended = true;
                break;
            }
            if (fail_after > 0 && elapsed() >= fail_after && !tun.failing.exchange(true)) {
                tun.end_waits(); // the reader's wait in progress sees it too
                std::printf("tun failing at %.1f\n", elapsed());
                std::fflush(stdout);
            }
            if (seconds > 0 && elapsed() >= seconds) {
                ended = true;
                break;
            }
            if (WaitForEvent(broken, 0) == 0) {
                std::printf("broken reason %u at %.1f\n", dc.get_disconnect_reason(), elapsed());
                std::fflush(stdout);
                break;
            }
        }
        if (!ended) {
            context.tun_ready = false;
            gateway.tun_read_return_help();
            gateway.stop();
            gateway.wait_stop();
            if (!(reconnect > 0 && elapsed() < reconnect))
                ended = true;
            dc.set_disconnect_reason(0);
            // The next log-on starts without the old link's SA (the
            // control plane's reset does the same).
            dc.sas().clear();
            // A new device: the old one closed with its worker.
            addressed = false;
        }
    }
    // The control plane's stop sequence.
    const auto s0 = std::chrono::steady_clock::now();
    gateway.tun_read_return_help();
    gateway.stop();
    gateway.wait_stop();
    const double stop_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
    const linkCounters c = dc.gateway_flow().snapshot();
    const double secs = elapsed();
    std::printf(
        "stopped rx_bytes %llu tx_bytes %llu rx_packets %llu tx_packets %llu rx_failed %llu tx_failed %llu "
        "delay %d stop_s %.2f elapsed %.1f\n",
        (unsigned long long)c.rx_bytes, (unsigned long long)c.tx_bytes, (unsigned long long)c.rx_packets,
        (unsigned long long)c.tx_packets, (unsigned long long)c.rx_failed_packets,
        (unsigned long long)c.tx_failed_packets, c.delay, stop_secs, secs);
    DestroyEvent(broken);
    return rc;
}
