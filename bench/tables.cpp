// Lookup rates of the address tables: longest-prefix lookups in a prefix
// table of 10,000 IPv4 and 1,000 IPv6 prefixes, and SA lookups from 1 and 4
// threads in a table of 1,000 SAs.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <random>
#include <vector>

#include "foundation/ipPrefixTable.h"
#include "foundation/saTable.h"

namespace {

ipAddress random_v4(std::mt19937_64& rng)
{
    ipAddress a{};
    a.family = IP_FAMILY_V4;
    // The 32 random bits are stored high byte first: 0x0A010203 becomes 10.1.2.3.
    uint32_t x = uint32_t(rng());
    for (int i = 0; i < 4; ++i)
        a.addr[i] = uint8_t(x >> (24 - 8 * i));
    return a;
}

ipAddress random_v6(std::mt19937_64& rng)
{
    ipAddress a{};
    a.family = IP_FAMILY_V6;
    a.addr[0] = 0x20, a.addr[1] = 0x01; // all under 2001::/16
    for (int i = 2; i < 16; ++i)
        a.addr[i] = uint8_t(rng());
    return a;
}

ipAddress mask_of(uint32_t family, unsigned len)
{
    ipAddress m{};
    m.family = family;
    // Sets the leading len bits one at a time. For len 20, bits 16 to 19 add 0x80, 0x40, 0x20 and
    // 0x10 to the third byte, giving 255.255.240.0. len must not exceed the address width of the
    // family.
    for (unsigned i = 0; i < len; ++i)
        m.addr[i / 8] |= uint8_t(0x80u >> (i % 8));
    return m;
}

struct prefixFixture {
    ipPrefixTable table;
    std::vector<ipAddress> probes_v4, probes_v6;

    prefixFixture()
    {
        // The fixed seed gives the same prefixes and probes on every run, so results can be
        // compared.
        std::mt19937_64 rng(1);
        std::vector<ipAddress> nets_v4, nets_v6;
        // Looping on the table's size, not on a count of tries, means an insert that adds no entry
        // is simply tried again with a new address.
        while (table.size() < 10000) {
            ipAddress net = random_v4(rng);
            // rng() % 25 is 0 to 24, so lengths run from /8 to /32; the IPv6 loop below likewise
            // gives /32 to /128.
            unsigned len = 8 + unsigned(rng() % 25);
            if (table.insert(net, mask_of(IP_FAMILY_V4, len), net, 2))
                nets_v4.push_back(net);
        }
        while (table.size() < 11000) {
            ipAddress net = random_v6(rng);
            unsigned len = 32 + unsigned(rng() % 97);
            if (table.insert(net, mask_of(IP_FAMILY_V6, len), net, 2))
                nets_v6.push_back(net);
        }
        // Half the probes fall inside a stored prefix, half are random.
        for (int i = 0; i < 4096; ++i) {
            // Stored addresses keep their host bits and lie inside their own prefix, so even
            // probes are covered. Random IPv4 probes can hit as well, since prefixes may be as
            // short as /8, which can lift the hit ratio above one half.
            probes_v4.push_back(i % 2 ? random_v4(rng) : nets_v4[rng() % nets_v4.size()]);
            probes_v6.push_back(i % 2 ? random_v6(rng) : nets_v6[rng() % nets_v6.size()]);
        }
    }
};

prefixFixture& prefixes()
{
    // Built on first use and shared by both prefix benchmarks. The call comes before the timed
    // loop, so building is not measured.
    static prefixFixture f;
    return f;
}

void prefix_lookup(benchmark::State& state, bool six)
{
    auto& f = prefixes();
    const auto& probes = six ? f.probes_v6 : f.probes_v4;
    size_t i = 0, hits = 0;
    for (auto _ : state) {
        uint32_t flag = 0;
        // There are 4096 probes, a power of two, so the mask wraps the index without a division.
        hits += f.table.lookup(probes[i++ & 4095], nullptr, nullptr, &flag, nullptr);
        benchmark::DoNotOptimize(flag);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["hit_ratio"] = double(hits) / double(state.iterations());
}

void BM_prefix_lookup_v4(benchmark::State& state)
{
    prefix_lookup(state, false);
}
void BM_prefix_lookup_v6(benchmark::State& state)
{
    prefix_lookup(state, true);
}
BENCHMARK(BM_prefix_lookup_v4);
BENCHMARK(BM_prefix_lookup_v6);

constexpr int SAS = 1000;

ipAddress sa_vip(int i)
{
    ipAddress a{};
    a.family = IP_FAMILY_V4;
    // The index fills the low two bytes: 999 is 3 * 256 + 231, giving 10.1.3.231. sa_link() keeps
    // those bytes, so each SA has its own address in both forms.
    a.addr[0] = 10, a.addr[1] = 1, a.addr[2] = uint8_t(i >> 8), a.addr[3] = uint8_t(i);
    return a;
}

ipAddress sa_link(int i)
{
    ipAddress a = sa_vip(i);
    a.addr[0] = 198, a.addr[1] = 51;
    return a;
}

saTable& sas()
{
    // Initialisation of a local static is thread-safe, so the benchmark threads may all arrive
    // here first. The table is never deleted and lives until the process exits.
    static saTable* t = [] {
        auto* table = new saTable;
        for (int i = 0; i < SAS; ++i) {
            saInfo sa;
            sa.vip = sa_vip(i);
            sa.link_addr = sa_link(i);
            sa.link_port = htons(uint16_t(4500 + i));
            sa.sa_type = SA_TYPE_TX | SA_TYPE_RX;
            sa.is_gateway = i == 0;
            table->add_sa(sa);
        }
        return table;
    }();
    return *t;
}

void BM_sa_get_by_vip(benchmark::State& state)
{
    saTable& t = sas();
    // Seeding by thread index makes each thread walk its own sequence of keys.
    std::mt19937 rng(unsigned(state.thread_index()));
    std::vector<ipAddress> keys;
    for (int i = 0; i < 4096; ++i)
        keys.push_back(sa_vip(int(rng() % SAS)));
    size_t i = 0;
    for (auto _ : state) {
        // A new saRef per iteration puts its construction and destruction inside the measured
        // cost.
        saRef sa;
        benchmark::DoNotOptimize(t.get_sa_by_vip(keys[i++ & 4095], sa));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
// With several threads the rate is worked out from wall time, not CPU time.
BENCHMARK(BM_sa_get_by_vip)->Threads(1)->Threads(4)->UseRealTime();

void BM_sa_get_by_addr(benchmark::State& state)
{
    saTable& t = sas();
    std::mt19937 rng(unsigned(state.thread_index()) + 100);
    std::vector<std::pair<ipAddress, uint16_t>> keys;
    for (int i = 0; i < 4096; ++i) {
        int n = int(rng() % SAS);
        // Address and port must be built from the same n, exactly as in sas(), port in network
        // order, or the lookup would miss.
        keys.push_back({sa_link(n), htons(uint16_t(4500 + n))});
    }
    size_t i = 0;
    for (auto _ : state) {
        saRef sa;
        auto& k = keys[i++ & 4095];
        benchmark::DoNotOptimize(t.get_sa_by_addr(k.first, k.second, sa, SA_TYPE_RX));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_sa_get_by_addr)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
