// The gateway link's steps over a real UDP socket, against the test gateway
// in another namespace (run by tests/e2e/gwLink.sh). It does what the log-on
// does up to the data path: HELO, I1/R1, I2/R2, I3/R3 (making the gateway SA
// in an SA table), the configuration fetch and the build request, then the
// logout. It prints one line:
//   progress P result R vip A/M gw G
//
// Usage: e2e_gwLink --gw ADDR --port P --domain D --password PW [--hashed]
//        [--level 1|2|3 | --suite ALGO,HMAC] [--cancel-after-ms N] [--taken-sa]
#include <arpa/inet.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/logger.h"
#include "foundation/saTable.h"
#include "os/communication.h"
#include "singleton.h"
#include "tunnel/cipherSuite.h"
#include "tunnel/gwConfig.h"
#include "tunnel/gwHandshake.h"
#include "tunnel/gwLinkIo.h"
#include "tunnel/gwPacket.h"

namespace {

class stderrSink : public logOutPutBase {
public:
    void output(const std::string &line) override
    {
        std::fputs(line.c_str(), stderr);
        if (line.empty() || line.back() != '\n')
            std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    bool enabled(int, int, const char *, const char *) override { return true; }
};

const char *arg(int argc, char **argv, const char *name, const char *def = nullptr)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return argv[i + 1];
    return def;
}

bool flag(int argc, char **argv, const char *name)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return true;
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    static stderrSink sink;
    logger &log = singleton<logger>::instance();
    // The log file goes where the caller says; the lines also go to stderr.
    log.set_location(arg(argc, argv, "--log-dir", "/tmp"), "gwlink");
    log.set_sink(&sink);
    log.set_module_mask(0xFFFFFFFFu);
    log.set_threshold(std::atoi(arg(argc, argv, "--log-level", "5")));

    gwLinkInput in;
    in.devdomain = arg(argc, argv, "--domain", "");
    in.password = arg(argc, argv, "--password", "");
    in.hashed = flag(argc, argv, "--hashed");
    const int level = std::atoi(arg(argc, argv, "--level", "2"));
    in.algo_type = level == 1 ? 10 : level == 2 ? 20 : 50;
    in.hmac_type = level == 1 ? 10 : level == 2 ? 20 : 30;
    if (const char *suite = arg(argc, argv, "--suite"))
        std::sscanf(suite, "%u,%u", &in.algo_type, &in.hmac_type);
    if (!ip_from_string(in.gw_addr, arg(argc, argv, "--gw", "")))
        return 2;
    in.gw_port = htons(static_cast<uint16_t>(std::atoi(arg(argc, argv, "--port", "4500"))));

    communicationGateway sock;
    if (!sock.create(in.gw_addr.family)) {
        std::printf("progress 0 result 2\n");
        return 0;
    }
    saTable table;
    if (flag(argc, argv, "--taken-sa")) {
        // Another SA already holds the gateway's address and port.
        saInfo other;
        other.sa_type = SA_TYPE_TX | SA_TYPE_RX;
        ip_from_string(other.vip, "10.8.3.99");
        other.link_addr = in.gw_addr;
        other.link_port = in.gw_port;
        table.add_sa(other);
    }
    std::atomic<bool> cancel{false};
    gwLinkIo io(sock, table, in.gw_addr, in.gw_port, &cancel, nullptr);
    std::thread canceller;
    if (const char *ms = arg(argc, argv, "--cancel-after-ms")) {
        const int wait_ms = std::atoi(ms);
        canceller = std::thread([&cancel, wait_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
            cancel = true;
        });
    }

    const auto t0 = std::chrono::steady_clock::now();
    handshakeKeys keys;
    gwHandshake hs(io, in, keys);
    gwVipConfig cfg;
    int progress = 8;
    gatewayResult result = hs.process_hello();
    if (result == gatewayResult::ok) {
        progress = 9;
        result = hs.process_R1();
    }
    if (result == gatewayResult::ok) {
        progress = 10;
        result = hs.process_R2();
    }
    if (result == gatewayResult::ok) {
        progress = 11;
        result = hs.process_R3([&table](const gatewaySaParams &p) {
            saInfo sa;
            sa.sa_type = p.sa_type;
            sa.vip = p.vip;
            sa.link_addr = p.link_addr;
            sa.link_port = p.link_port;
            sa.send_addr = p.send_addr;
            sa.send_port = p.send_port;
            sa.is_gateway = p.is_gateway;
            sa_set_cipher(sa, p.secret, p.algo_type, p.hmac_type);
            return table.add_sa(sa);
        });
    }
    if (result == gatewayResult::ok) {
        progress = 12;
        result = gw_get_config(io, cfg);
        if (result == gatewayResult::ok)
            table.set_sa_vip(in.gw_addr, in.gw_port, cfg.gateway_vip);
    }
    if (result == gatewayResult::ok) {
        progress = 13;
        result = gw_build_tunnel(io);
        if (result == gatewayResult::ok) {
            io.built = true;
            progress = 14; // the data path would start here
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The logout, as the link's close sends it: encrypted once the SA exists.
    io.send_with(GW_CMD_LOGOUT, nullptr, 0, {0, 0});
    OLOG(LL_I, LM_GW, "close gateway interface.");
    sock.close();
    if (canceller.joinable())
        canceller.join();

    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("progress %d result %d vip %s/%s gw %s elapsed %.1f rss_kb %ld\n", progress, code_of(result),
                ip_to_string(cfg.vip).c_str(), ip_to_string(cfg.mask).c_str(),
                ip_to_string(cfg.gateway_vip).c_str(), secs, ru.ru_maxrss);
    return 0;
}
