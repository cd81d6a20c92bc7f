// The gateway interface's establish over a real UDP socket, against the test
// gateway in another namespace (run by tests/e2e/gwLink.sh). The central
// state is filled as the AS log-on leaves it (gateway address and port,
// "devdomain", the account with its password and security level), then the
// daemon's gatewayInterface runs establish, stop and wait_stop. It prints
// what establish left in the central state:
//   progress P vip A/M gw G result R elapsed S rss_kb K
//
// Usage: e2e_gwLink --gw ADDR --port P --domain D --password PW [--hashed]
//        [--level 1|2|3] [--cancel-after-ms N] [--taken-sa] [--log-level L]
#include <arpa/inet.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "control/controlGatewayContext.h"
#include "control/dataCenter.h"
#include "controlParts.h"
#include "driverArgs.h"
#include "foundation/logger.h"
#include "foundation/saTable.h"
#include "logSinks.h"
#include "singleton.h"
#include "tunnel/gatewayInterface.h"

using testutil::arg;
using testutil::flag;
using testutil::stderrSink;

int main(int argc, char **argv)
{
    static stderrSink sink;
    // The log file goes where the caller says; the lines also go to stderr.
    logger &log = testutil::driver_log(argc, argv, "gwlink", "5");
    log.set_sink(&sink);

    // What the AS log-on leaves in the central state.
    dataCenter &dc = dataCenter::instance();
    gatewayEndpoint endpoint;
    if (!ip_from_string(endpoint.address, arg(argc, argv, "--gw", "")))
        return 2;
    endpoint.port = htons(static_cast<uint16_t>(std::atoi(arg(argc, argv, "--port", "4500"))));
    dc.set_gateway_endpoint(endpoint);
    dc.set_own_device_name(arg(argc, argv, "--domain", ""));
    dc.set_user("user@example.org", arg(argc, argv, "--password", ""), flag(argc, argv, "--hashed"), "dev-1");
    dc.set_account_algo_level(static_cast<uint32_t>(std::atoi(arg(argc, argv, "--level", "2"))));
    if (flag(argc, argv, "--taken-sa")) {
        // Another SA already holds the gateway's address and port.
        saInfo other;
        other.sa_type = SA_TYPE_TX | SA_TYPE_RX;
        ip_from_string(other.vip, "10.8.3.99");
        other.link_addr = endpoint.address;
        other.link_port = endpoint.port;
        dc.sas().add_sa(other);
    }

    // The daemon's object, as its entry makes it.
    static gatewayInterface gateway;
    static controlGatewayContext context(dataCenter::instance(), controlCenter::instance());
    gateway.set_context(&context);

    std::thread canceller;
    if (const char *ms = arg(argc, argv, "--cancel-after-ms")) {
        const int wait_ms = std::atoi(ms);
        canceller = std::thread([&dc, wait_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
            dc.set_cancel(true);
        });
    }

    const auto t0 = std::chrono::steady_clock::now();
    const gatewayResult result = gateway.establish();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The control plane's stop sequence.
    gateway.tun_read_return_help();
    gateway.stop();
    gateway.wait_stop();
    if (canceller.joinable())
        canceller.join();

    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("progress %u vip %s/%s gw %s result %d elapsed %.1f rss_kb %ld\n", dc.get_auth_step(),
                ip_to_string(dc.get_vip()).c_str(), ip_to_string(dc.get_mask()).c_str(),
                ip_to_string(dc.get_virtual_gateway()).c_str(), code_of(result), secs, ru.ru_maxrss);
    return 0;
}
