#include "foundation/ipPrefixTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "ipLiteral.h"

namespace {

bool same(const ipAddress& a, const ipAddress& b)
{
    return a.family == b.family && std::memcmp(a.addr, b.addr, 16) == 0;
}

// Every case runs on both kinds of table: a read-mostly table answers from
// its copies exactly as a locked one answers from its tries.
class ipPrefixTableModes : public ::testing::TestWithParam<ipPrefixTable::readMode> {};

} // namespace

INSTANTIATE_TEST_SUITE_P(readModes, ipPrefixTableModes,
                         ::testing::Values(ipPrefixTable::LOCKED_READS, ipPrefixTable::READ_MOSTLY));

TEST_P(ipPrefixTableModes, longestMatchCases)
{
    ipPrefixTable t(GetParam());
    ASSERT_TRUE(t.insert(ip_lit("10.1.0.0"), ip_lit("255.255.0.0"), ip_lit("10.1.0.1"), 2));
    ASSERT_TRUE(t.insert(ip_lit("10.1.2.3"), ip_lit("255.255.255.255"), ip_lit("10.1.2.3"), 1));
    ASSERT_TRUE(t.insert(ip_lit("2001:db8:1::"), ip_lit("ffff:ffff:ffff::"), ip_lit("10.1.0.9"), 2));
    EXPECT_FALSE(t.insert(ip_lit("10.1.0.0"), ip_lit("255.255.0.0"), ip_lit("10.1.0.7"), 5));
    EXPECT_FALSE(t.insert(ip_lit(""), ip_lit("255.0.0.0"), ip_lit("10.1.0.7"), 5));
    EXPECT_EQ(t.size(), 3u);

    struct {
        const char* addr;
        bool hit;
        const char* net;
        uint32_t flag;
        const char* payload;
    } cases[] = {
        {"10.1.2.3", true, "10.1.2.3", 1, "10.1.2.3"},
        {"10.1.2.4", true, "10.1.0.0", 2, "10.1.0.1"}, // the first insert stays
        {"10.2.0.1", false, "", 0, ""},
        {"2001:db8:1:5::1", true, "2001:db8:1::", 2, "10.1.0.9"},
        {"2001:db8:2::1", false, "", 0, ""},
        {"", false, "", 0, ""}, // family 0
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.addr);
        ipAddress net{}, mask{}, payload{};
        uint32_t flag = 0;
        ASSERT_EQ(t.lookup(ip_lit(c.addr), &net, &mask, &flag, &payload), c.hit);
        if (!c.hit)
            continue;
        EXPECT_TRUE(same(net, ip_lit(c.net)));
        EXPECT_EQ(flag, c.flag);
        EXPECT_TRUE(same(payload, ip_lit(c.payload)));
    }
    EXPECT_TRUE(t.lookup(ip_lit("10.1.9.9"), nullptr, nullptr, nullptr, nullptr));
}

// The families never match each other, whatever bits their keys share.
TEST_P(ipPrefixTableModes, familiesStayApart)
{
    struct {
        const char* net;
        const char* mask;
        const char* addr;
    } cases[] = {
        {"2001:db8::", "ffff:ffff::", "32.1.13.184"}, // 2001:0db8 == 32.1.13.184
        {"0.0.0.0", "0.0.0.0", "2001:db8::1"},        // IPv4 default route
        {"::", "::", "10.0.0.1"},                     // IPv6 default route
        {"10.0.0.0", "255.0.0.0", "a00::1"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.net);
        ipPrefixTable t(GetParam());
        ASSERT_TRUE(t.insert(ip_lit(c.net), ip_lit(c.mask), ip_lit("10.9.9.9"), 1));
        EXPECT_FALSE(t.lookup(ip_lit(c.addr), nullptr, nullptr, nullptr, nullptr));
        EXPECT_TRUE(t.lookup(ip_lit(c.net), nullptr, nullptr, nullptr, nullptr));
    }
}

TEST_P(ipPrefixTableModes, removeAndClearFreeTheirRecords)
{
    ipPrefixTable t(GetParam());
    ASSERT_TRUE(t.insert(ip_lit("10.0.0.0"), ip_lit("255.0.0.0"), ip_lit("10.0.0.1"), 2));
    ASSERT_TRUE(t.insert(ip_lit("10.1.0.0"), ip_lit("255.255.0.0"), ip_lit("10.1.0.1"), 2));
    // Same bits, other family: a different prefix.
    ASSERT_TRUE(t.insert(ip_lit("a00::"), ip_lit("ff00::"), ip_lit("10.0.0.1"), 2));

    EXPECT_TRUE(t.remove(ip_lit("10.0.0.0"), ip_lit("255.0.0.0"))); // inner node: record freed at once
    EXPECT_EQ(t.size(), 2u);
    EXPECT_FALSE(t.remove(ip_lit("10.0.0.0"), ip_lit("255.0.0.0")));
    EXPECT_FALSE(t.lookup(ip_lit("10.2.0.1"), nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(t.lookup(ip_lit("a00::5"), nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(t.remove(ip_lit(""), ip_lit("")));

    t.clear();
    EXPECT_EQ(t.size(), 0u);
    EXPECT_FALSE(t.lookup(ip_lit("10.1.0.1"), nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(t.insert(ip_lit("10.1.0.0"), ip_lit("255.255.0.0"), ip_lit("10.1.0.1"), 2));
}

// Mixed IPv4 and IPv6 operations against a brute-force matcher that only
// considers prefixes of the address's own family.
TEST_P(ipPrefixTableModes, randomMixedFamiliesAgreeWithBruteForce)
{
    std::mt19937_64 rng(4110);
    ipPrefixTable t(GetParam());
    using key = std::tuple<uint32_t, std::vector<uint8_t>, unsigned>; // family, masked bytes, length
    std::map<key, uint32_t> ref;

    // Both families draw their bits from the same few patterns, so IPv4 keys
    // share leading bits with IPv6 keys.
    uint8_t bases[4][16];
    for (auto& b : bases)
        for (auto& x : b)
            x = uint8_t(rng());
    auto random_addr = [&](bool six) {
        ipAddress a{};
        a.family = six ? IP_FAMILY_V6 : IP_FAMILY_V4;
        unsigned bits = six ? 128 : 32;
        std::memcpy(a.addr, bases[rng() % 4], bits / 8);
        for (unsigned i = unsigned(rng() % (bits + 1)); i < bits; ++i)
            if (rng() & 1)
                a.addr[i / 8] ^= uint8_t(0x80u >> (i % 8));
        return a;
    };
    auto mask_of = [](bool six, unsigned len) {
        ipAddress m{};
        m.family = six ? IP_FAMILY_V6 : IP_FAMILY_V4;
        for (unsigned i = 0; i < len; ++i)
            m.addr[i / 8] |= uint8_t(0x80u >> (i % 8));
        return m;
    };
    auto masked = [](const ipAddress& a, unsigned len) {
        std::vector<uint8_t> v(a.addr, a.addr + (a.family == IP_FAMILY_V4 ? 4 : 16));
        for (unsigned i = len; i < v.size() * 8; ++i)
            v[i / 8] &= uint8_t(~(0x80u >> (i % 8)));
        return v;
    };

    uint32_t next_flag = 1;
    for (int i = 0; i < 30000; ++i) {
        bool six = rng() & 1;
        unsigned len = unsigned(rng() % ((six ? 128 : 32) + 1));
        ipAddress net = random_addr(six);
        key k{net.family, masked(net, len), len};
        unsigned op = unsigned(rng() % 10);
        if (op < 4 && ref.size() > 300)
            op = 4;
        if (op < 4) {
            bool fresh = !ref.count(k);
            ASSERT_EQ(t.insert(net, mask_of(six, len), net, next_flag), fresh);
            if (fresh)
                ref[k] = next_flag;
            ++next_flag;
        } else if (op < 6) {
            if (!ref.empty() && rng() % 2) {
                auto it = std::next(ref.begin(), long(rng() % ref.size()));
                k = it->first;
                six = std::get<0>(k) == IP_FAMILY_V6;
                len = std::get<2>(k);
                std::memset(net.addr, 0, 16);
                net.family = std::get<0>(k);
                std::memcpy(net.addr, std::get<1>(k).data(), std::get<1>(k).size());
            }
            bool present = ref.erase(k) != 0;
            ASSERT_EQ(t.remove(net, mask_of(six, len)), present);
        } else {
            ipAddress a = random_addr(six);
            uint32_t want = 0;
            int best = -1;
            for (auto& [rk, flag] : ref)
                if (std::get<0>(rk) == a.family && int(std::get<2>(rk)) > best &&
                    masked(a, std::get<2>(rk)) == std::get<1>(rk))
                    want = flag, best = int(std::get<2>(rk));
            uint32_t flag = 0;
            ASSERT_EQ(t.lookup(a, nullptr, nullptr, &flag, nullptr), best >= 0) << i;
            ASSERT_EQ(flag, want) << i;
        }
        ASSERT_EQ(t.size(), ref.size());
    }
    for (auto& [rk, flag] : ref) {
        ipAddress net{};
        net.family = std::get<0>(rk);
        std::memcpy(net.addr, std::get<1>(rk).data(), std::get<1>(rk).size());
        ASSERT_TRUE(t.remove(net, mask_of(net.family == IP_FAMILY_V6, std::get<2>(rk))));
    }
    EXPECT_EQ(t.size(), 0u);
}

// Readers look up while a writer changes the table. A read-mostly table
// swaps its copy under them: an entry that stays is found in every lookup,
// the toggled host route is either absent (the subnet answers) or present,
// never anything else, and once the writer is done every reader sees its
// last change (no thread keeps a copy that is out of date).
TEST(ipPrefixTable, readMostlyCopiesSwapUnderReaders)
{
    ipPrefixTable t(ipPrefixTable::READ_MOSTLY);
    ASSERT_TRUE(t.insert(ip_lit("10.8.3.0"), ip_lit("255.255.255.0"), ip_lit("10.8.3.1"), 2));
    ASSERT_TRUE(t.insert(ip_lit("10.8.4.7"), ip_lit("255.255.255.255"), ip_lit("10.8.4.7"), 1));
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    auto reader = [&] {
        ipAddress payload{};
        uint32_t flag = 0;
        auto once = [&] {
            if (!t.lookup(ip_lit("10.8.4.7"), nullptr, nullptr, &flag, &payload) || flag != 1 ||
                !same(payload, ip_lit("10.8.4.7")))
                ++bad;
            if (!t.lookup(ip_lit("10.8.3.9"), nullptr, nullptr, &flag, &payload))
                ++bad;
            else if (!(flag == 2 && same(payload, ip_lit("10.8.3.1"))) &&
                     !(flag == 1 && same(payload, ip_lit("10.8.3.9"))))
                ++bad;
        };
        while (!done.load())
            once();
        once();
        // The writer's last change: the host route is there.
        if (!t.lookup(ip_lit("10.8.3.9"), nullptr, nullptr, &flag, nullptr) || flag != 1)
            ++bad;
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back(reader);
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(t.insert(ip_lit("10.8.3.9"), ip_lit("255.255.255.255"), ip_lit("10.8.3.9"), 1));
        ASSERT_TRUE(t.remove(ip_lit("10.8.3.9"), ip_lit("255.255.255.255")));
        if (i % 500 == 0)
            std::this_thread::yield();
    }
    ASSERT_TRUE(t.insert(ip_lit("10.8.3.9"), ip_lit("255.255.255.255"), ip_lit("10.8.3.9"), 1));
    done = true;
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(bad.load(), 0);
}

// Two read-mostly tables in one thread, the second made where the first was
// (same address): a thread's copy of one is never taken for the other.
TEST(ipPrefixTable, readMostlyCopiesBelongToTheirTable)
{
    alignas(ipPrefixTable) unsigned char room[sizeof(ipPrefixTable)];
    auto* a = new (room) ipPrefixTable(ipPrefixTable::READ_MOSTLY);
    ASSERT_TRUE(a->insert(ip_lit("10.0.0.0"), ip_lit("255.0.0.0"), ip_lit("10.0.0.1"), 2));
    EXPECT_TRUE(a->lookup(ip_lit("10.1.1.1"), nullptr, nullptr, nullptr, nullptr));
    a->~ipPrefixTable();
    auto* b = new (room) ipPrefixTable(ipPrefixTable::READ_MOSTLY);
    EXPECT_FALSE(b->lookup(ip_lit("10.1.1.1"), nullptr, nullptr, nullptr, nullptr));
    ipPrefixTable other(ipPrefixTable::READ_MOSTLY);
    ASSERT_TRUE(other.insert(ip_lit("10.0.0.0"), ip_lit("255.0.0.0"), ip_lit("10.0.0.1"), 2));
    EXPECT_TRUE(other.lookup(ip_lit("10.1.1.1"), nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(b->lookup(ip_lit("10.1.1.1"), nullptr, nullptr, nullptr, nullptr));
    b->~ipPrefixTable();
}
