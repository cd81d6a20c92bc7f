/*
 * Checks a binary tree that maps address prefixes to pointers, with one level per prefix bit, and
 * answers a lookup with the value of the longest matching prefix. The helpers turn text and prefix
 * lengths into the forms the tree takes: host-order integers for IPv4, byte arrays in network
 * order for IPv6. Fixed cases pin node counts, pruning, the root's special role and the walk
 * order. The last test then runs random operations on the tree and on a plain map side by side and
 * compares every answer.
 */
#include "foundation/radixTree.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace {

uint32_t v4(const char* text)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return ntohl(a.s_addr);
}

std::array<uint8_t, 16> v6(const char* text)
{
    std::array<uint8_t, 16> a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
    return a;
}

// Sets the first len bits, highest bit of each byte first: a length of 10 gives ff c0 and then
// zeros. len must not exceed 128, or the write leaves the array.
std::array<uint8_t, 16> v6_mask(unsigned len)
{
    std::array<uint8_t, 16> m{};
    for (unsigned i = 0; i < len; ++i)
        m[i / 8] |= uint8_t(0x80u >> (i % 8));
    return m;
}

// Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. A length of 8
// gives 0xff000000, passed on as a signed number.
int32_t v4_mask(unsigned len)
{
    return len ? int32_t(uint32_t(0xffffffffu << (32 - len))) : 0;
}

// Makes a recognisable pointer out of a small number; it is only compared, never dereferenced.
// val(0) is null, which is how the case tables write "no match".
void* val(uintptr_t n)
{
    return reinterpret_cast<void*>(n);
}

} // namespace

TEST(radixTree, v4NestedPrefixesAndPruning)
{
    radixTree t;
    ASSERT_TRUE(t.init());
    ASSERT_TRUE(t.insert_v4(v4("10.0.0.0"), v4_mask(8), val(8)));
    // One node for each of the 8 prefix bits; the root is not counted. The /16 below shares these
    // levels and adds only 8 more.
    EXPECT_EQ(t.count(), 8u);
    ASSERT_TRUE(t.insert_v4(v4("10.1.0.0"), v4_mask(16), val(16)));
    EXPECT_EQ(t.count(), 16u);

    // 10 is 00001010 in binary. 11 (00001011) leaves the path at the eighth bit and 9 (00001001)
    // at the seventh, both before reaching the value of the /8, so they find nothing.
    struct {
        const char* addr;
        uintptr_t want;
    } cases[] = {
        {"10.1.2.3", 16}, {"10.2.0.1", 8}, {"11.0.0.1", 0}, {"10.1.255.255", 16}, {"9.255.255.255", 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(t.lookup_v4(v4(c.addr)), val(c.want)) << c.addr;

    // Removing the inner /8 hands its value out but keeps the path to the /16.
    void* out = nullptr;
    EXPECT_TRUE(t.remove_v4(v4("10.0.0.0"), v4_mask(8), &out));
    EXPECT_EQ(out, val(8));
    EXPECT_EQ(t.count(), 16u);
    out = nullptr;
    EXPECT_FALSE(t.remove_v4(v4("10.0.0.0"), v4_mask(8), &out));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(t.lookup_v4(v4("10.2.0.1")), nullptr);

    ASSERT_TRUE(t.insert_v4(v4("10.0.0.0"), v4_mask(8), val(8)));
    EXPECT_TRUE(t.remove_v4(v4("10.1.0.0"), v4_mask(16), &out));
    EXPECT_EQ(out, val(16));
    EXPECT_EQ(t.count(), 8u); // levels 9 to 16 freed
    EXPECT_EQ(t.lookup_v4(v4("10.1.2.3")), val(8));

    EXPECT_TRUE(t.remove_v4(v4("10.0.0.0"), v4_mask(8), &out));
    EXPECT_EQ(t.count(), 0u);
}

TEST(radixTree, insertNeverReplacesAndMaskGapStopsPrefix)
{
    radixTree t;
    ASSERT_TRUE(t.init());
    EXPECT_TRUE(t.insert_v4(v4("192.168.0.0"), v4_mask(16), val(1)));
    EXPECT_FALSE(t.insert_v4(v4("192.168.0.0"), v4_mask(16), val(2)));
    EXPECT_EQ(t.lookup_v4(v4("192.168.7.7")), val(1));

    // 255.0.255.0 acts as /8: the bits after the first zero are ignored.
    EXPECT_TRUE(t.insert_v4(v4("172.0.0.0"), int32_t(v4("255.0.255.0")), val(3)));
    EXPECT_EQ(t.lookup_v4(v4("172.200.1.1")), val(3));
    // Refused because the mask with the gap already stored 3 under this same /8.
    EXPECT_FALSE(t.insert_v4(v4("172.0.0.0"), v4_mask(8), val(4)));

    // A null value is "no value" and is never stored.
    EXPECT_FALSE(t.insert_v4(v4("1.0.0.0"), v4_mask(8), nullptr));
}

TEST(radixTree, defaultRouteLivesInTheRoot)
{
    radixTree t;
    ASSERT_TRUE(t.init());
    void* out = nullptr;
    // Nothing stored: removing /0 removes nothing.
    EXPECT_FALSE(t.remove_v4(0, 0, &out));
    EXPECT_EQ(out, nullptr);

    ASSERT_TRUE(t.insert_v4(0, 0, val(1)));
    // The value of a /0 sits in the root itself, so no node is added to the count.
    EXPECT_EQ(t.count(), 0u);
    EXPECT_EQ(t.lookup_v4(v4("8.8.8.8")), val(1));
    EXPECT_EQ(t.lookup_v4(v4("255.255.255.255")), val(1));
    EXPECT_TRUE(t.remove_v4(0, 0, &out));
    EXPECT_EQ(out, val(1));
    EXPECT_EQ(t.lookup_v4(v4("8.8.8.8")), nullptr);
    EXPECT_TRUE(t.insert_v4(v4("1.2.3.4"), v4_mask(32), val(2))); // root still there
}

TEST(radixTree, v6LongestMatch)
{
    radixTree t;
    ASSERT_TRUE(t.init());
    auto any = v6("::");
    auto net = v6("2001:db8::");
    auto host = v6("2001:db8::1");
    ASSERT_TRUE(t.insert_v6(any.data(), v6_mask(0).data(), val(1)));
    ASSERT_TRUE(t.insert_v6(net.data(), v6_mask(32).data(), val(2)));
    ASSERT_TRUE(t.insert_v6(host.data(), v6_mask(128).data(), val(3)));
    // The three prefixes nest on a single path, so the longest one alone decides the count.
    EXPECT_EQ(t.count(), 128u);

    // ::2 parts from the stored host within the last two bits and falls back to the /32. 2001:db9
    // differs in bit 32, the last bit of that prefix, so only the /0 is left for it.
    struct {
        const char* addr;
        uintptr_t want;
    } cases[] = {
        {"2001:db8::1", 3},
        {"2001:db8::2", 2},
        {"2001:db9::1", 1},
        {"::1", 1},
    };
    for (auto& c : cases)
        EXPECT_EQ(t.lookup_v6(v6(c.addr).data()), val(c.want)) << c.addr;
}

TEST(radixTree, clearKeepsTheTreeUsableAndWalkIsPostOrder)
{
    radixTree t;
    ASSERT_TRUE(t.init());
    ASSERT_TRUE(t.insert_v4(0, 0, val(1)));
    ASSERT_TRUE(t.insert_v4(0x80000000u, v4_mask(1), val(2)));
    ASSERT_TRUE(t.insert_v4(0x00000000u, v4_mask(1), val(3)));

    std::vector<uintptr_t> seen;
    // The lambda captures nothing, which lets it pass as a plain function pointer; the vector
    // travels through the void argument instead.
    t.walk(
        [](radixNode* n, void* arg) {
            static_cast<std::vector<uintptr_t>*>(arg)->push_back(reinterpret_cast<uintptr_t>(n->value));
        },
        &seen);
    // The bit-1 child was inserted before the bit-0 child, so this order comes from the tree's
    // shape and not from the order of insertion.
    EXPECT_EQ(seen, (std::vector<uintptr_t>{3, 2, 1})); // bit-0 child, bit-1 child, root

    t.clear();
    EXPECT_EQ(t.count(), 0u);
    EXPECT_EQ(t.lookup_v4(0x80000001u), nullptr);
    EXPECT_TRUE(t.insert_v4(0x80000000u, v4_mask(1), val(4)));
    EXPECT_EQ(t.lookup_v4(0x80000001u), val(4));
}

TEST(radixTree, withoutRootEverythingFails)
{
    // init() is left out on purpose, so there is no root to start from. The mask -1 below has all
    // bits set, a /32.
    radixTree t;
    void* out = nullptr;
    auto a = v6("::1");
    EXPECT_FALSE(t.insert_v4(1, -1, val(1)));
    EXPECT_FALSE(t.insert_v6(a.data(), v6_mask(128).data(), val(1)));
    EXPECT_FALSE(t.remove_v4(1, -1, &out));
    EXPECT_EQ(t.lookup_v4(1), nullptr);
    EXPECT_EQ(t.lookup_v6(a.data()), nullptr);
    t.clear();
    EXPECT_EQ(t.count(), 0u);
}

// Random insert/remove/lookup against a linear longest-prefix scan. Prefixes
// are drawn around a few bases so that they nest and overlap.
TEST(radixTree, randomOperationsAgreeWithBruteForce)
{
    // The fixed seed makes each run repeat the same operations, so a failing step can be
    // reproduced.
    std::mt19937_64 rng(20261212);
    radixTree t4, t6;
    ASSERT_TRUE(t4.init());
    ASSERT_TRUE(t6.init());

    using key6 = std::array<uint8_t, 16>;
    // The reference tables: masked prefix and length as the key, the stored number as the value.
    // Masking first gives each prefix exactly one key.
    std::map<std::pair<uint32_t, unsigned>, uintptr_t> ref4;
    std::map<std::pair<key6, unsigned>, uintptr_t> ref6;
    uint32_t bases4[6];
    key6 bases6[6];
    for (auto& b : bases4)
        b = uint32_t(rng());
    for (auto& b : bases6)
        for (auto& x : b)
            x = uint8_t(rng());

    // Keeps the top bits of a base and fills the rest with noise: keep = 8 leaves the first octet
    // and randomises 24 bits. Keeping nothing needs its own case, as a shift by 32 is undefined.
    auto near4 = [&] {
        uint32_t a = bases4[rng() % 6];
        unsigned keep = rng() % 33;
        uint32_t noise = uint32_t(rng());
        uint32_t hi = keep ? uint32_t(0xffffffffu << (32 - keep)) : 0;
        return (a & hi) | (noise & ~hi);
    };
    // The same idea bit by bit: from bit keep onward, each bit of the base is flipped with an even
    // chance.
    auto near6 = [&] {
        key6 a = bases6[rng() % 6];
        unsigned keep = rng() % 129;
        for (unsigned i = keep; i < 128; ++i)
            if (rng() & 1)
                a[i / 8] ^= uint8_t(0x80u >> (i % 8));
        return a;
    };
    auto masked4 = [](uint32_t a, unsigned len) {
        return len ? a & uint32_t(0xffffffffu << (32 - len)) : 0u;
    };
    auto masked6 = [](key6 a, unsigned len) {
        for (unsigned i = len; i < 128; ++i)
            a[i / 8] &= uint8_t(~(0x80u >> (i % 8)));
        return a;
    };
    // Three draws in four give a length from 8 to 32 and the rest from 0 to 32, so short prefixes
    // such as /0 turn up but stay rare. The IPv6 version does the same with 16 to 128 and 0 to
    // 128.
    auto len4 = [&] { return unsigned(rng() % 4 ? 8 + rng() % 25 : rng() % 33); };
    auto len6 = [&] { return unsigned(rng() % 4 ? 16 + rng() % 113 : rng() % 129); };

    // best_len starts at -1 so that a stored /0 can win over "nothing found". Ties cannot occur:
    // two matches of equal length would be the same key. With no match the result is 0, which
    // val() turns into null.
    auto best4 = [&](uint32_t a) {
        uintptr_t best = 0;
        int best_len = -1;
        for (auto& [k, v] : ref4)
            if (masked4(a, k.second) == k.first && int(k.second) > best_len)
                best = v, best_len = int(k.second);
        return best;
    };
    auto best6 = [&](const key6& a) {
        uintptr_t best = 0;
        int best_len = -1;
        for (auto& [k, v] : ref6)
            if (masked6(a, k.second) == k.first && int(k.second) > best_len)
                best = v, best_len = int(k.second);
        return best;
    };

    // Starts at 1 because 0 would become a null pointer, which the tree refuses to store. Numbers
    // are not reused, so a lookup that returns the wrong prefix's value shows up.
    uintptr_t next_value = 1;
    const int ops = 100000;
    for (int i = 0; i < ops; ++i) {
        bool six = rng() & 1;
        // 0-3 insert, 4-5 remove, 6-9 lookup; a large table shifts the mix to
        // removals so that it hovers around a few hundred prefixes.
        unsigned op = rng() % 10;
        if (op < 4 && (six ? ref6.size() : ref4.size()) > 400)
            op = 4 + op % 2;
        if (!six) {
            unsigned len = len4();
            uint32_t net = masked4(near4(), len);
            if (op < 4) {
                uintptr_t v = next_value++;
                bool fresh = !ref4.count({net, len});
                // Random bits are added below the mask, while the table is keyed by the bare
                // network: the tree must ignore those bits both when storing and when spotting a
                // duplicate.
                ASSERT_EQ(t4.insert_v4(net | (near4() & ~masked4(0xffffffffu, len)), v4_mask(len), val(v)),
                          fresh);
                if (fresh)
                    ref4[{net, len}] = v;
            } else if (op < 6) {
                // A freshly drawn prefix may well not be stored, which tests the refusal; taking
                // an existing key half of the time makes sure that real removals happen too.
                if (!ref4.empty() && rng() % 2) { // remove a stored prefix
                    auto it = std::next(ref4.begin(), long(rng() % ref4.size()));
                    net = it->first.first;
                    len = it->first.second;
                }
                void* out = nullptr;
                // Looked up before the tree is changed, so the table says both whether the removal
                // must succeed and which value it must hand out.
                auto it = ref4.find({net, len});
                ASSERT_EQ(t4.remove_v4(net, v4_mask(len), &out), it != ref4.end());
                if (it != ref4.end()) {
                    ASSERT_EQ(out, val(it->second));
                    ref4.erase(it);
                }
            } else {
                uint32_t a = near4();
                ASSERT_EQ(t4.lookup_v4(a), val(best4(a))) << i;
            }
        } else {
            unsigned len = len6();
            key6 net = masked6(near6(), len);
            if (op < 4) {
                uintptr_t v = next_value++;
                bool fresh = !ref6.count({net, len});
                ASSERT_EQ(t6.insert_v6(net.data(), v6_mask(len).data(), val(v)), fresh);
                if (fresh)
                    ref6[{net, len}] = v;
            } else if (op < 6) {
                if (!ref6.empty() && rng() % 2) {
                    auto it = std::next(ref6.begin(), long(rng() % ref6.size()));
                    net = it->first.first;
                    len = it->first.second;
                }
                void* out = nullptr;
                auto it = ref6.find({net, len});
                ASSERT_EQ(t6.remove_v6(net.data(), v6_mask(len).data(), &out), it != ref6.end());
                if (it != ref6.end()) {
                    ASSERT_EQ(out, val(it->second));
                    ref6.erase(it);
                }
            } else {
                key6 a = near6();
                ASSERT_EQ(t6.lookup_v6(a.data()), val(best6(a))) << i;
            }
        }
    }
    // Without leftovers the removal loops below would check nothing.
    EXPECT_GT(ref4.size() + ref6.size(), 0u);

    // Remove everything left: every node is pruned again.
    for (auto& [k, v] : ref4) {
        void* out = nullptr;
        ASSERT_TRUE(t4.remove_v4(k.first, v4_mask(k.second), &out));
        ASSERT_EQ(out, val(v));
    }
    for (auto& [k, v] : ref6) {
        void* out = nullptr;
        ASSERT_TRUE(t6.remove_v6(k.first.data(), v6_mask(k.second).data(), &out));
        ASSERT_EQ(out, val(v));
    }
    // With every prefix gone no node may remain; one that pruning had missed would still be
    // counted here.
    EXPECT_EQ(t4.count(), 0u);
    EXPECT_EQ(t6.count(), 0u);
}
