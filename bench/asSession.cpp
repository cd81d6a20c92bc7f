// The AS session's bulk work on its handler thread: the device lists of one
// network switch with 2 000 devices (1 800 devices, 150 smart nodes with a
// subnet, 50 gateways) read and applied (device table, names, routes) with
// the log at level 5 (debug lines, each written and synced) against level 4
// (reference, same run), and their ratio. BENCH_RUNS sets the number of
// timed runs at level 4 (3 by default; the best one counts); level 5 runs
// once.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "control/dataCenter.h"
#include "control/serverInterface.h"
#include "foundation/logger.h"

namespace {

using clk = std::chrono::steady_clock;

struct benchServer : serverInterface {
    using serverInterface::_parse_devices;
};

std::string vip(int i) { return "10.8." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2); }

FJson switch_body(int count)
{
    std::string text = R"({"netid":"net-1","algo_level":2,"devices":[)";
    const int smartnodes = count * 3 / 40, gateways = count / 40, devices = count - smartnodes - gateways;
    int n = 0;
    for (int i = 0; i < devices; ++i, ++n)
        text += std::string(i ? "," : "") + R"({"id":"dev-)" + std::to_string(n) + R"(","name":"PC-)" +
                std::to_string(n) + R"(","domain":"pc-)" + std::to_string(n) + R"(","vip":")" + vip(n) +
                R"(","feature":0,"owner":"o","uid":"u","deviceClass":1,"ver":"1",)"
                R"("dlk":{"pubip":"198.51.100.1","pubport":5000,"privip":"192.168.1.2","privport":5000}})";
    text += R"(],"smartnodes":[)";
    for (int i = 0; i < smartnodes; ++i, ++n)
        text += std::string(i ? "," : "") + R"({"id":"sn-)" + std::to_string(n) + R"(","name":"SN","domain":"sn-)" +
                std::to_string(n) + R"(","vip":")" + vip(n) + R"(","feature":6,"dns":")" + vip(n) +
                R"(","subnet":[{"net":"172.)" + std::to_string(16 + i / 250) + "." + std::to_string(i % 250) +
                R"(.0","mask":"255.255.255.0"}]})";
    text += R"(],"gateways":[)";
    for (int i = 0; i < gateways; ++i, ++n)
        text += std::string(i ? "," : "") + R"({"id":"gw-)" + std::to_string(n) + R"(","name":"GW","domain":"gw-)" +
                std::to_string(n) + R"(","vip":")" + vip(n) + R"(","vnet":"10.8.0.0","vmask":"255.255.0.0","feature":0})";
    text += "]}";
    FJson body;
    FJsonReader reader;
    if (!reader.parse(text, body))
        std::fprintf(stderr, "bench body does not parse: %s\n", reader.error().c_str());
    return body;
}

double run_ms(benchServer &s, const FJson &body)
{
    const auto t0 = clk::now();
    s._parse_devices(body, "net-1");
    return std::chrono::duration<double, std::milli>(clk::now() - t0).count();
}

} // namespace

int main()
{
    const int runs = std::getenv("BENCH_RUNS") ? std::atoi(std::getenv("BENCH_RUNS")) : 3;
    char dir[] = "/tmp/bench_asSession.XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    logger &log = logger_instance();
    log.set_location(dir, "bench");
    log.set_module_mask(~0u);

    const FJson body = switch_body(2000);
    benchServer s;
    log.set_threshold(4);
    run_ms(s, body); // warm-up
    double level4 = 1e30;
    for (int i = 0; i < runs; ++i) {
        const double t = run_ms(s, body);
        level4 = t < level4 ? t : level4;
    }
    log.set_threshold(5);
    const double level5 = run_ms(s, body);
    log.set_threshold(0);
    std::printf("parse_devices of a 2000-device switch: level 4 %.1f ms (reference), level 5 %.1f ms, ratio %.1f\n",
                level4, level5, level5 / level4);
    std::printf("devices in the table: %zu\n", dataCenter::instance().devices().size());
    std::string cmd = std::string("rm -rf ") + dir;
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
