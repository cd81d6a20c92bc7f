// Geoip over a synthetic 300,000-record geoip.dat: the load time, and the
// rates of Geoip::lookup and Geoip::find_class_ranges, each beside bare
// ipPrefixTable lookups of the same addresses in a table of the same prefixes.
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "control/Geoip.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

constexpr int RECORDS = 300000;
constexpr int LOOKUPS = 1000000;
constexpr int GAPS = 200000;

} // namespace

int main()
{
    // A fixed seed gives the same records and probes on every run.
    std::mt19937 rng(300000);
    std::string db(GEOIP_HEADER_LEN, 'H');
    std::vector<std::pair<uint32_t, uint8_t>> prefixes; // network (network order), length
    for (int i = 0; i < RECORDS; ++i) {
        uint8_t len = static_cast<uint8_t>(16 + rng() % 9); // /16 to /24
        // Clears the host bits: length 20 shifts by 12 and gives the mask 0xFFFFF000. Lengths of
        // 16 to 24 keep the shift between 8 and 16, below the 32 that would be undefined.
        uint32_t host = rng() & (0xFFFFFFFFu << (32 - len));
        uint32_t net = htonl(host);
        // Of the 300,000 records 75,000 get region 2, leaving 225,000 for the region that is
        // loaded.
        uint32_t region = (i % 4 == 0) ? 2 : 1; // a quarter belongs to another region
        char rec[GEOIP_RECORD_LEN] = {};
        std::memcpy(rec, &net, 4);
        rec[16] = static_cast<char>(len);
        rec[17] = 0;
        rec[18] = 2;
        // The region is stored lowest byte first whatever the host's byte order: region 2 becomes
        // 2, 0, 0, 0 in bytes 19 to 22.
        for (int k = 0; k < 4; ++k)
            rec[19 + k] = static_cast<char>(region >> (8 * k));
        db.append(rec, sizeof rec);
        // Keeps the loaded region's prefixes for the bare table. Random networks can repeat, so
        // this list may be longer than the number of distinct prefixes.
        if (region == 1)
            prefixes.push_back({net, len});
    }
    char path[] = "/tmp/bench-geoip-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, db.data(), db.size()) != static_cast<ssize_t>(db.size())) {
        std::perror("geoip.dat");
        return 1;
    }
    close(fd);

    Geoip g;
    g.set_region(1);
    auto t0 = clock_type::now();
    bool ok = g.init(path, IP_FAMILY_V4);
    // Taken before the unlink, so only init is timed.
    double init_s = seconds_since(t0);
    unlink(path);
    std::printf("Geoip::init of %d records (%zu of the region, %zu prefixes stored): %.3f s%s\n", RECORDS,
                prefixes.size(), g.size(), init_s, ok ? "" : " (failed)");

    // Filled from the same prefixes, so the rates differ by what Geoip adds around a lookup and
    // not by the data.
    ipPrefixTable bare;
    for (auto &p : prefixes) {
        ipAddress n{};
        n.family = IP_FAMILY_V4;
        std::memcpy(n.addr, &p.first, 4);
        bare.insert(n, netmask_from_prefix(p.second, IP_FAMILY_V4), ipAddress{}, 1);
    }
    // The probes are made before any timer starts, which keeps the random generator out of the
    // rates.
    std::vector<ipAddress> probes(LOOKUPS);
    for (auto &a : probes) {
        a.family = IP_FAMILY_V4;
        uint32_t x = rng();
        std::memcpy(a.addr, &x, 4);
    }

    // Collects every result and is printed at the end, so the compiler cannot drop the lookups as
    // unused.
    uint64_t sink = 0;
    t0 = clock_type::now();
    for (auto &a : probes) {
        ipAddress n, m;
        uint32_t f;
        sink += bare.lookup(a, &n, &m, &f, nullptr);
    }
    double bare_s = seconds_since(t0);
    t0 = clock_type::now();
    for (auto &a : probes) {
        ipAddress n, m;
        sink += g.lookup(a, n, m);
    }
    double lookup_s = seconds_since(t0);
    std::vector<cidrBlock> list;
    t0 = clock_type::now();
    // Uses only the first 200,000 probes, and one list serves all calls.
    for (int i = 0; i < GAPS; ++i) {
        g.find_class_ranges(probes[i], list);
        sink += list.size();
    }
    double gap_s = seconds_since(t0);

    // Each rate uses its own count, so the ratios compare single calls: 1,000,000 bare lookups in
    // 0.5 s are 2,000,000 a second, 200,000 range searches in 0.5 s are 400,000, printed as 0.20.
    double bare_rate = LOOKUPS / bare_s, lookup_rate = LOOKUPS / lookup_s, gap_rate = GAPS / gap_s;
    std::printf("bare ipPrefixTable::lookup: %.0f /s\n", bare_rate);
    std::printf("Geoip::lookup: %.0f /s (%.2f x bare)\n", lookup_rate, lookup_rate / bare_rate);
    std::printf("Geoip::find_class_ranges: %.0f /s (%.2f x bare lookups)\n", gap_rate, gap_rate / bare_rate);
    std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sink));
    return 0;
}
