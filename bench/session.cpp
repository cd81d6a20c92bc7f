// Costs of the AS session's state on the paths that read it per query or per
// packet, each as a ratio against a reference taken in the same run:
//   - domain lookups from 4 threads while one thread applies 100 online and
//     offline device changes a second, against the same lookups with no
//     writer (the DNS proxy's view of a busy network);
//   - traffic counter adds from two threads (the receive and send workers)
//     on the lock-free counters, against a mutex-guarded pair of counters;
//   - the device lists of one network switch with 2 000 devices (1 800
//     devices, 150 smart nodes with a subnet, 50 gateways) read and applied
//     on the AS handler (device table, names, routes) with the log at level
//     5 (debug lines, each written and synced) against level 4; BENCH_RUNS
//     sets the timed runs at level 4 (3 by default, the best counts), level
//     5 runs once.
// BENCH_SECONDS sets the length of each timed run (1.5 s by default).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/Geoip.h"
#include "control/dataCenter.h"
#include "control/serverInterface.h"
#include "foundation/logger.h"
#include "foundation/trafficCounters.h"
#include "services/eventsCenter.h"

namespace {

using clk = std::chrono::steady_clock;

double run_seconds()
{
    const char *env = std::getenv("BENCH_SECONDS");
    const double s = env != nullptr ? std::atof(env) : 1.5;
    return s > 0.05 ? s : 1.5;
}

deviceInfo device_n(int n, bool flapping)
{
    deviceInfo d;
    d.device_type = DEVICE_TYPE_DEVICE;
    d.id = (flapping ? "flap-" : "dev-") + std::to_string(n);
    d.name = d.id;
    d.domain = (flapping ? "flap-pc-" : "pc-") + std::to_string(n);
    d.vip.family = IP_FAMILY_V4;
    d.vip.addr[0] = 10;
    d.vip.addr[1] = flapping ? 9 : 8;
    d.vip.addr[2] = uint8_t(n >> 8);
    d.vip.addr[3] = uint8_t(n);
    return d;
}

// ---- domain lookups under device changes ----

// Lookups a second from 4 threads; with `writer`, one more thread applies
// 100 device changes a second (online and offline by turns).
double lookups_per_second(bool writer, double seconds, uint64_t &changes)
{
    dataCenter &data = dataCenter::instance();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> total{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&, t] {
            uint64_t n = 0;
            uint32_t i = uint32_t(t) * 7919;
            while (!stop.load(std::memory_order_relaxed)) {
                const std::string name = "PC-" + std::to_string(i++ % 500);
                const ipAddress a = data.lookup_domain(name);
                n += a.family != 0;
            }
            total.fetch_add(n);
        });
    std::thread changer;
    changes = 0;
    if (writer)
        changer = std::thread([&] {
            auto next = clk::now();
            int k = 0;
            while (!stop.load()) {
                const deviceInfo d = device_n(k % 50, true);
                data.update_device(d, (k / 50) % 2 == 1, true);
                ++k;
                ++changes;
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
        });
    const auto t0 = clk::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &r : readers)
        r.join();
    if (changer.joinable())
        changer.join();
    return double(total.load()) / std::chrono::duration<double>(clk::now() - t0).count();
}

void domain_lookups(double seconds)
{
    dataCenter &data = dataCenter::instance();
    data.clear_domain_map();
    data.devices().clear();
    for (int n = 0; n < 500; ++n)
        data.update_device(device_n(n, false), false, false);
    uint64_t changes = 0;
    const double reference = lookups_per_second(false, seconds, changes);
    const double busy = lookups_per_second(true, seconds, changes);
    std::printf("domain lookups, 4 threads, no writer:       %12.0f /s\n", reference);
    std::printf("domain lookups, 4 threads, 100 changes/s:   %12.0f /s (%llu changes applied)\n", busy,
                static_cast<unsigned long long>(changes));
    std::printf("ratio with writer / without:                %12.2f\n", busy / reference);
}

// ---- traffic counter adds ----

// The design the lock-free counters replace: one mutex over the block.
struct guardedCounters {
    std::mutex m;
    uint64_t rx_bytes = 0, rx_packets = 0, tx_bytes = 0, tx_packets = 0;
};

template <class AddRx, class AddTx>
double ns_per_add(uint64_t per_thread, AddRx add_rx, AddTx add_tx)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    auto body = [&](auto add) {
        ready.fetch_add(1);
        while (!go.load()) {
        }
        for (uint64_t i = 0; i < per_thread; ++i)
            add(1400 + (i & 63));
    };
    std::thread rx(body, add_rx);
    std::thread tx(body, add_tx);
    while (ready.load() < 2) {
    }
    const auto t0 = clk::now();
    go = true;
    rx.join();
    tx.join();
    const double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(clk::now() - t0).count());
    return ns / double(2 * per_thread);
}

void counter_adds()
{
    const uint64_t n = 20000000;
    flowCounters flow;
    const double lock_free = ns_per_add(
        n, [&](uint64_t b) { flow.add_rx(b); }, [&](uint64_t b) { flow.add_tx(b); });
    guardedCounters guarded;
    const double locked = ns_per_add(
        n,
        [&](uint64_t b) {
            std::lock_guard<std::mutex> g(guarded.m);
            guarded.rx_bytes += b;
            ++guarded.rx_packets;
        },
        [&](uint64_t b) {
            std::lock_guard<std::mutex> g(guarded.m);
            guarded.tx_bytes += b;
            ++guarded.tx_packets;
        });
    const linkCounters s = flow.snapshot();
    if (s.rx_packets != n || s.tx_packets != n || guarded.rx_packets != n)
        std::printf("counter adds: counts do not match\n");
    std::printf("counter add, 2 threads, mutex-guarded pair:  %8.2f ns\n", locked);
    std::printf("counter add, 2 threads, lock-free counters:  %8.2f ns\n", lock_free);
    std::printf("ratio mutex / lock-free:                     %8.2f\n", locked / lock_free);
}

struct benchServer : serverInterface {
    benchServer()
        : serverInterface(dataCenter::instance(), eventsCenter::instance(), connectedCondition::instance(),
                          Geoip::instance())
    {}
    using serverInterface::_parse_devices;
};

std::string vip(int i)
{
    return "10.8." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2);
}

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
        text += std::string(i ? "," : "") + R"({"id":"sn-)" + std::to_string(n) +
                R"(","name":"SN","domain":"sn-)" + std::to_string(n) + R"(","vip":")" + vip(n) +
                R"(","feature":6,"dns":")" + vip(n) + R"(","subnet":[{"net":"172.)" +
                std::to_string(16 + i / 250) + "." + std::to_string(i % 250) +
                R"(.0","mask":"255.255.255.0"}]})";
    text += R"(],"gateways":[)";
    for (int i = 0; i < gateways; ++i, ++n)
        text += std::string(i ? "," : "") + R"({"id":"gw-)" + std::to_string(n) +
                R"(","name":"GW","domain":"gw-)" + std::to_string(n) + R"(","vip":")" + vip(n) +
                R"(","vnet":"10.8.0.0","vmask":"255.255.0.0","feature":0})";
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

void parse_devices_levels()
{
    const int runs = std::getenv("BENCH_RUNS") ? std::atoi(std::getenv("BENCH_RUNS")) : 3;
    char dir[] = "/tmp/bench_session.XXXXXX";
    if (!mkdtemp(dir))
        return;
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
    std::printf(
        "parse_devices of a 2000-device switch: level 4 %.1f ms (reference), level 5 %.1f ms, ratio %.1f\n",
        level4, level5, level5 / level4);
    const std::string cmd = std::string("rm -rf ") + dir;
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", dir);
}

} // namespace

int main()
{
    const double seconds = run_seconds();
    domain_lookups(seconds);
    counter_adds();
    parse_devices_levels();
    return 0;
}
