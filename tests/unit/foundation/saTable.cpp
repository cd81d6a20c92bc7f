/*
 * Checks a table of counted SA records that are found by vip, by link address and port, or by
 * walking them in order. Most behaviour is covered by small cases that each fill a new table,
 * change it and then look through the indexes to see that they still agree. Lookups hand out saRef
 * handles, and the tests follow these past removal and clearing to pin down when a record may be
 * freed. Further tests cover copying and wiping of records, release of the table lock when a walk
 * is cut short, and readers running against a writer.
 */
#include "foundation/saTable.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ipLiteral.h"

namespace {

// Ports are kept in network byte order in the records, so both the inputs and the expected values
// go through this conversion.
uint16_t port(uint16_t host)
{
    return htons(host);
}

// Sets only what the table cases need. The key bytes and the counters keep whatever the saInfo
// constructor gives them, and key_len is fixed at 32.
saInfo make_sa(const char* vip, const char* link, uint16_t link_port, uint8_t type, bool gateway = false)
{
    saInfo sa;
    sa.vip = ip_lit(vip);
    sa.link_addr = ip_lit(link);
    sa.link_port = port(link_port);
    sa.sa_type = type;
    sa.is_gateway = gateway ? 1 : 0;
    sa.key_len = 32;
    return sa;
}

bool same(const ipAddress& a, const ipAddress& b)
{
    return vipEqual()(a, b);
}

// Walks the whole table and returns the vips as text, so a case can compare the iteration order
// with a plain list. Cases use it to see whether an update moved a record to the end.
std::vector<std::string> order(saTable& t)
{
    std::vector<std::string> vips;
    auto it = t.begin_iterate();
    saRef sa;
    while (it.next(sa)) {
        char text[64] = {};
        // A family other than IPv4 is printed as IPv6. The longest IPv6 text takes 46 bytes with
        // its terminator, so 64 is enough.
        inet_ntop(sa->vip.family == IP_FAMILY_V4 ? AF_INET : AF_INET6, sa->vip.addr, text, sizeof text);
        vips.push_back(text);
    }
    return vips;
}

// Runs fn on another thread and reports whether it came back in time: a table
// left locked shows up as a failure instead of a hung test.
bool returns_in_time(std::function<void()> fn)
{
    // The promise is shared because the thread is detached and may outlive this call: after a
    // timeout the lambda's copy keeps it alive for a late set_value.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    std::thread([fn, done] {
        fn();
        done->set_value();
    }).detach();
    // On a timeout this returns false and leaves the thread behind. A future taken from a promise
    // does not wait in its destructor, whereas one from std::async would and so would hang the
    // test after all.
    return fut.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

const char* GW = "10.0.0.1";
const char* PEER = "10.0.0.2";
const char* OTHER = "10.0.0.3";

} // namespace

TEST(saTable, typeNames)
{
    // 1 and 2 are single bits and 3 is both together; 0 and 4 are the nearest values outside that
    // range.
    EXPECT_STREQ(sa_type_name(1), "TX");
    EXPECT_STREQ(sa_type_name(2), "RX");
    EXPECT_STREQ(sa_type_name(3), "TRX");
    EXPECT_STREQ(sa_type_name(0), "unknow");
    EXPECT_STREQ(sa_type_name(4), "unknow");
}

// Each case starts from an empty table.
TEST(saTable, cases)
{
    // A failed ASSERT inside run leaves only that lambda, so the remaining cases still run.
    struct testCase {
        const char* name;
        std::function<void(saTable&)> run;
    };
    const testCase cases[] = {
        {"a second SA on the gateway's link pair is refused; the gateway stays",
         [](saTable& t) {
             ASSERT_TRUE(t.add_sa(make_sa(GW, "192.0.2.1", 4500, SA_TYPE_TX | SA_TYPE_RX, true)));
             EXPECT_FALSE(t.add_sa(make_sa(PEER, "192.0.2.1", 4500, SA_TYPE_TX)));
             EXPECT_EQ(t.size(), 1u);
             saRef sa;
             // 9 is neither of the two possible answers, so reading 0 afterwards proves that the
             // lookup wrote it.
             uint8_t direct = 9;
             // PEER was refused above and has no record, so the lookup falls back to the gateway
             // and reports an indirect route.
             ASSERT_TRUE(t.get_send_sa(ip_lit(PEER), sa, &direct, SA_TYPE_TX));
             EXPECT_EQ(direct, 0);
             EXPECT_TRUE(same(sa->vip, ip_lit(GW)));
         }},
        {"a duplicate vip is refused",
         [](saTable& t) {
             // The link addresses differ, so the vip is the only thing that can clash.
             ASSERT_TRUE(t.add_sa(make_sa(PEER, "192.0.2.2", 1, SA_TYPE_TX)));
             EXPECT_FALSE(t.add_sa(make_sa(PEER, "192.0.2.3", 1, SA_TYPE_TX)));
             EXPECT_EQ(t.size(), 1u);
         }},
        {"two SAs cannot share the all-zero link pair",
         [](saTable& t) {
             // The vips differ, so the refusal can only come from the link pair.
             ASSERT_TRUE(t.add_sa(make_sa(PEER, "", 0, SA_TYPE_TX)));
             EXPECT_FALSE(t.add_sa(make_sa(OTHER, "", 0, SA_TYPE_TX)));
         }},
        {"removing the gateway SA leaves no fallback; a failed lookup leaves the handle",
         [](saTable& t) {
             ASSERT_TRUE(t.add_sa(make_sa(GW, "192.0.2.1", 4500, SA_TYPE_TX | SA_TYPE_RX, true)));
             // PEER is RX only, so it cannot serve a TX request itself. Once the gateway is
             // removed, no candidate is left.
             ASSERT_TRUE(t.add_sa(make_sa(PEER, "192.0.2.2", 4500, SA_TYPE_RX)));
             t.remove_sa(ip_lit(GW));
             saRef held;
             ASSERT_TRUE(t.get_sa_by_vip(ip_lit(PEER), held));
             // sa starts as a second handle on PEER. A failed lookup that cleared or replaced it
             // would show up as a pointer different from held.
             saRef sa = held;
             uint8_t direct = 9;
             // The output flag is set to 0 even though the lookup fails; only the handle stays
             // untouched.
             EXPECT_FALSE(t.get_send_sa(ip_lit(PEER), sa, &direct, SA_TYPE_TX));
             EXPECT_EQ(direct, 0);
             EXPECT_EQ(sa.get(), held.get());
             EXPECT_FALSE(t.get_sa_by_vip(ip_lit(GW), sa));
             EXPECT_EQ(sa.get(), held.get());
         }},
        {"an RX-only peer sends through the gateway (direct 0), a TX peer directly (direct 1)",
         [](saTable& t) {
             ASSERT_TRUE(t.add_sa(make_sa(GW, "192.0.2.1", 4500, SA_TYPE_TX | SA_TYPE_RX, true)));
             ASSERT_TRUE(t.add_sa(make_sa(PEER, "192.0.2.2", 4500, SA_TYPE_RX)));
             ASSERT_TRUE(t.add_sa(make_sa(OTHER, "192.0.2.3", 4500, SA_TYPE_TX)));
             saRef sa;
             uint8_t direct = 9;
             // PEER exists but lacks the TX bit, so finding the vip is not enough and the
             // gateway's record is returned. OTHER has the bit and is returned itself.
             ASSERT_TRUE(t.get_send_sa(ip_lit(PEER), sa, &direct, SA_TYPE_TX));
             EXPECT_EQ(direct, 0);
             EXPECT_TRUE(same(sa->vip, ip_lit(GW)));
             ASSERT_TRUE(t.get_send_sa(ip_lit(OTHER), sa, &direct, SA_TYPE_TX));
             EXPECT_EQ(direct, 1);
             EXPECT_TRUE(same(sa->vip, ip_lit(OTHER)));
         }},
        {"lookup by link pair honours the type mask",
         [](saTable& t) {
             ASSERT_TRUE(t.add_sa(make_sa(PEER, "192.0.2.2", 4500, SA_TYPE_RX)));
             saRef sa;
             // One common bit is enough for a match: the RX record misses with a TX mask but is
             // found with RX and TX together. The right address with port 4501 misses too, as the
             // port is part of the key.
             EXPECT_FALSE(t.get_sa_by_addr(ip_lit("192.0.2.2"), port(4500), sa, SA_TYPE_TX));
             EXPECT_TRUE(t.get_sa_by_addr(ip_lit("192.0.2.2"), port(4500), sa, SA_TYPE_RX | SA_TYPE_TX));
             EXPECT_FALSE(t.get_sa_by_addr(ip_lit("192.0.2.2"), port(4501), sa, SA_TYPE_RX));
         }},
        {"an RX update with a new port re-indexes the SA and moves it last",
         [](saTable& t) {
             ASSERT_TRUE(t.add_sa(make_sa(PEER, "192.0.2.2", 4500, SA_TYPE_TX)));
             ASSERT_TRUE(t.add_sa(make_sa(OTHER, "192.0.2.3", 4500, SA_TYPE_TX)));
             {
                 // Non-zero counts are planted so that their reset can be seen. The inner scope
                 // gives up the record's lock and the handle before the table is asked to change
                 // the same record.
                 saRef sa;
                 ASSERT_TRUE(t.get_sa_by_vip(ip_lit(PEER), sa));
                 std::lock_guard<std::mutex> g(sa->mtx);
                 sa->rx_packets = 7;
                 sa->rx_idle_checks = 3;
             }
             // Link type 2 is the receive side: it adds the RX bit to the TX already there, moves
             // the index entry from port 4500 to 4600 and zeroes the receive counts.
             ASSERT_TRUE(t.update_sa_link(ip_lit(PEER), 2, ip_lit("192.0.2.2"), port(4600)));
             saRef sa;
             // The mask covers both types, so this miss can only mean that the old pair has left
             // the index.
             EXPECT_FALSE(t.get_sa_by_addr(ip_lit("192.0.2.2"), port(4500), sa, 3));
             ASSERT_TRUE(t.get_sa_by_addr(ip_lit("192.0.2.2"), port(4600), sa, SA_TYPE_RX));
             EXPECT_EQ(sa->sa_type, SA_TYPE_TX | SA_TYPE_RX);
             EXPECT_EQ(sa->rx_packets, 0u);
             EXPECT_EQ(sa->rx_idle_checks, 0u);
             EXPECT_EQ(order(t), (std::vector<std::string>{OTHER, PEER}));
         }},
        {"re-indexing onto a pair or a vip owned by another SA is refused",
         [](saTable& t) {
             ASSERT_TRUE(t.add_sa(make_sa(PEER, "192.0.2.2", 4500, SA_TYPE_RX)));
             ASSERT_TRUE(t.add_sa(make_sa(OTHER, "192.0.2.3", 4500, SA_TYPE_RX)));
             // Both calls aim at something PEER owns: first its link pair, then its vip. A refusal
             // must come before an index is touched, or OTHER would be lost from one of them; the
             // lookups and the order below confirm that nothing moved.
             EXPECT_FALSE(t.update_sa_link(ip_lit(OTHER), 2, ip_lit("192.0.2.2"), port(4500)));
             EXPECT_FALSE(t.set_sa_vip(ip_lit("192.0.2.3"), port(4500), ip_lit(PEER)));
             EXPECT_EQ(t.size(), 2u);
             saRef sa;
             ASSERT_TRUE(t.get_sa_by_addr(ip_lit("192.0.2.2"), port(4500), sa, SA_TYPE_RX));
             EXPECT_TRUE(same(sa->vip, ip_lit(PEER)));
             ASSERT_TRUE(t.get_sa_by_addr(ip_lit("192.0.2.3"), port(4500), sa, SA_TYPE_RX));
             EXPECT_TRUE(same(sa->vip, ip_lit(OTHER)));
             ASSERT_TRUE(t.get_sa_by_vip(ip_lit(OTHER), sa));
             EXPECT_EQ(order(t), (std::vector<std::string>{PEER, OTHER}));
         }},
        {"set_sa_vip re-keys the SA of a link pair and moves it last",
         [](saTable& t) {
             ASSERT_TRUE(t.add_sa(make_sa(PEER, "192.0.2.2", 4500, SA_TYPE_RX)));
             ASSERT_TRUE(t.add_sa(make_sa(OTHER, "192.0.2.3", 4500, SA_TYPE_RX)));
             // The link pair selects the record and the last argument is its new vip. The next
             // call names a pair that no record has, so it returns false.
             ASSERT_TRUE(t.set_sa_vip(ip_lit("192.0.2.2"), port(4500), ip_lit("10.0.0.9")));
             EXPECT_FALSE(t.set_sa_vip(ip_lit("192.0.2.9"), port(4500), ip_lit("10.0.0.8")));
             saRef sa;
             EXPECT_FALSE(t.get_sa_by_vip(ip_lit(PEER), sa));
             ASSERT_TRUE(t.get_sa_by_vip(ip_lit("10.0.0.9"), sa));
             EXPECT_EQ(order(t), (std::vector<std::string>{OTHER, "10.0.0.9"}));
         }},
        {"TX update stores the send address and restarts the keepalive counters",
         [](saTable& t) {
             ASSERT_TRUE(t.add_sa(make_sa(PEER, "192.0.2.2", 4500, SA_TYPE_RX)));
             // With false the call counts one keepalive sent, whatever the number, so two calls
             // give 2. With true it stores the answered number cut to 16 bits: 0x10007 becomes 7.
             EXPECT_TRUE(t.update_keepalive_seq(ip_lit(PEER), 0, false));
             EXPECT_TRUE(t.update_keepalive_seq(ip_lit(PEER), 0, false));
             EXPECT_TRUE(t.update_keepalive_seq(ip_lit(PEER), 0x10007, true));
             EXPECT_FALSE(t.update_keepalive_seq(ip_lit(OTHER), 1, true));
             saRef sa;
             ASSERT_TRUE(t.get_sa_by_vip(ip_lit(PEER), sa));
             EXPECT_EQ(sa->ka_seq_sent, 2);
             EXPECT_EQ(sa->ka_seq_answered, 7);
             // Link type 1 is the send side. The handle taken earlier refers to the table's own
             // record, so the new address and the zeroed counters are visible through it without
             // another lookup.
             ASSERT_TRUE(t.update_sa_link(ip_lit(PEER), 1, ip_lit("198.51.100.7"), port(9000)));
             EXPECT_EQ(sa->sa_type, SA_TYPE_TX | SA_TYPE_RX);
             EXPECT_TRUE(same(sa->send_addr, ip_lit("198.51.100.7")));
             EXPECT_EQ(sa->send_port, port(9000));
             EXPECT_EQ(sa->ka_seq_sent, 0);
             EXPECT_EQ(sa->ka_seq_answered, 0);
         }},
        {"unknown link types and unknown vips change nothing",
         [](saTable& t) {
             ASSERT_TRUE(t.add_sa(make_sa(PEER, "192.0.2.2", 4500, SA_TYPE_RX)));
             // 3 is a valid type mask for a record but not a link type: only 1 and 2 are accepted.
             // The third call has a good type but a vip that is not in the table.
             EXPECT_FALSE(t.update_sa_link(ip_lit(PEER), 3, ip_lit("192.0.2.9"), port(1)));
             EXPECT_FALSE(t.update_sa_link(ip_lit(PEER), 0, ip_lit("192.0.2.9"), port(1)));
             EXPECT_FALSE(t.update_sa_link(ip_lit(OTHER), 1, ip_lit("192.0.2.9"), port(1)));
             uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
             EXPECT_FALSE(t.set_peer_mac(ip_lit(OTHER), mac));
             ASSERT_TRUE(t.set_peer_mac(ip_lit(PEER), mac));
             saRef sa;
             ASSERT_TRUE(t.get_sa_by_vip(ip_lit(PEER), sa));
             EXPECT_EQ(sa->sa_type, SA_TYPE_RX);
             EXPECT_EQ(sa->peer_mac[5], 6);
         }},
        {"IPv4 and IPv6 vips with the same first bytes are different keys",
         [](saTable& t) {
             ASSERT_TRUE(t.add_sa(make_sa("10.0.0.2", "192.0.2.2", 1, SA_TYPE_TX)));
             ASSERT_TRUE(t.add_sa(make_sa("a00:2::", "192.0.2.2", 2, SA_TYPE_TX)));
             saRef sa;
             ASSERT_TRUE(t.get_sa_by_vip(ip_lit("a00:2::"), sa));
             EXPECT_EQ(sa->link_port, port(2));
         }},
        {"handles kept across remove and clear still read their SA",
         [](saTable& t) {
             ASSERT_TRUE(t.add_sa(make_sa(GW, "192.0.2.1", 4500, SA_TYPE_TX, true)));
             ASSERT_TRUE(t.add_sa(make_sa(PEER, "192.0.2.2", 4500, SA_TYPE_TX)));
             saRef gw, peer, copy;
             ASSERT_TRUE(t.get_sa_by_vip(ip_lit(GW), gw));
             ASSERT_TRUE(t.get_sa_by_vip(ip_lit(PEER), peer));
             // PEER's record now has two handles, peer and copy. It leaves the table through
             // remove_sa, the gateway's through clear, so both ways out are covered.
             sa_ptr_copy(copy, peer);
             t.remove_sa(ip_lit(PEER));
             t.clear();
             EXPECT_EQ(t.size(), 0u);
             EXPECT_TRUE(same(gw->vip, ip_lit(GW)));
             EXPECT_TRUE(same(peer->vip, ip_lit(PEER)));
             sa_ptr_release(peer);
             EXPECT_FALSE(peer);
             // A count of 0 does not mean that nobody holds the record: after it has left the
             // table, 0 is what the last remaining handle sees.
             EXPECT_EQ(copy->ref_count, 0u); // the last holder; its release frees it
             EXPECT_TRUE(same(copy->vip, ip_lit(PEER)));
             saRef none;
             EXPECT_FALSE(t.get_send_sa(ip_lit(PEER), none, nullptr, SA_TYPE_TX)); // gateway gone too
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new table per case keeps records and order from leaking into the next one; the trace
        // adds the case name to failures.
        saTable t;
        c.run(t);
    }
}

TEST(saTable, countedHandlesOnLocalRecords)
{
    // A record the table did not make is never freed by a release.
    saInfo local = make_sa(PEER, "192.0.2.2", 1, SA_TYPE_TX);
    {
        saRef a;
        // The assignment counts one holder and the copy into b a second. Both handles go at the
        // end of the block, which brings the count back to 0.
        sa_ptr_assign(a, &local);
        saRef b = a;
        EXPECT_EQ(local.ref_count, 2u);
        sa_ptr_assign(b, &local); // the same record: nothing changes
        EXPECT_EQ(local.ref_count, 2u);
        sa_release(nullptr);
    }
    EXPECT_EQ(local.ref_count, 0u);
    sa_release(&local); // count 0, not owned: stays
    EXPECT_TRUE(same(local.vip, ip_lit(PEER)));

    // A copy takes the fields but not the count or the owned flag.
    local.ref_count = 5;
    local.owned = 1;
    // 5 and 1 were planted so that copying them would show. A new record has no handles yet and
    // was not made by the table, so it must start with both at zero.
    saInfo copy(local);
    EXPECT_EQ(copy.ref_count, 0u);
    EXPECT_EQ(copy.owned, 0);
    EXPECT_TRUE(same(copy.vip, local.vip));
    local.ref_count = 0;
    local.owned = 0;
}

TEST(saTable, copiesAreWholeAndKeysAreWipedOnFree)
{
    saInfo local = make_sa(PEER, "192.0.2.2", 1, SA_TYPE_TX);
    // Both fill bytes are non-zero, so the same patterns prove the copy here and the wipe further
    // down.
    std::memset(local.key, 0xAB, sizeof local.key);
    std::memset(local.iv, 0xCD, sizeof local.iv);
    local.peer_mac[5] = 7;
    local.key_len = 32;
    local.rx_idle_checks = 3;
    {
        std::lock_guard<std::mutex> held(local.mtx); // a copy does not take the copy's lock
        saInfo other;
        std::thread([&] { other.key_len = 1; }).join();
    }
    saInfo copy(local);
    saInfo assigned;
    // A std::mutex member cannot be copied, so copy construction and assignment both have to be
    // written by hand. Each is checked, since a field can be missed in just one.
    assigned = local;
    for (const saInfo* c : {&copy, &assigned}) {
        EXPECT_EQ(std::memcmp(c->key, local.key, sizeof local.key), 0);
        EXPECT_EQ(std::memcmp(c->iv, local.iv, sizeof local.iv), 0);
        EXPECT_EQ(c->peer_mac[5], 7);
        EXPECT_EQ(c->key_len, 32u);
        EXPECT_EQ(c->rx_idle_checks, 3);
    }

    // The storage of a freed record holds no key material.
    alignas(saInfo) unsigned char storage[sizeof(saInfo)];
    // Building the record in a local buffer lets the test read the bytes after destruction, which
    // it could not do with freed heap memory.
    auto* rec = new (storage) saInfo(local);
    // The offsets are taken while the record is alive, because rec must not be used once the
    // destructor has run.
    const size_t key_at = size_t(rec->key - storage), iv_at = size_t(rec->iv - storage);
    rec->~saInfo();
    for (size_t i = 0; i < sizeof local.key; ++i)
        ASSERT_EQ(storage[key_at + i], 0) << "key byte " << i;
    for (size_t i = 0; i < sizeof local.iv; ++i)
        ASSERT_EQ(storage[iv_at + i], 0) << "iv byte " << i;
}

TEST(saTable, iterationThatEndsEarlyOrThrowsUnlocks)
{
    saTable t;
    for (const char* v : {"10.0.0.2", "10.0.0.3", "10.0.0.4"})
        ASSERT_TRUE(t.add_sa(make_sa(v, v, 1, SA_TYPE_TX)));

    {
        // Only one of three records is read, so the walk never reaches its end and the destructor
        // of it has to release the lock.
        auto it = t.begin_iterate();
        EXPECT_EQ(it.size(), 3u);
        saRef sa;
        ASSERT_TRUE(it.next(sa)); // then leave the loop early
    }
    // The lookup runs on another thread because locking a std::mutex again on the thread that
    // holds it is undefined, and a stuck lookup must not stop the test.
    EXPECT_TRUE(returns_in_time([&] {
        saRef sa;
        EXPECT_TRUE(t.get_sa_by_vip(ip_lit("10.0.0.3"), sa));
    }));

    EXPECT_THROW(
        {
            auto it = t.begin_iterate();
            saRef sa;
            while (it.next(sa))
                if (same(sa->vip, ip_lit("10.0.0.3")))
                    throw std::runtime_error("conversion failed");
        },
        std::runtime_error);
    // The exception has unwound the iterator by now. A lookup and a removal must both get through,
    // and the size drops from 3 to 2.
    EXPECT_TRUE(returns_in_time([&] {
        saRef sa;
        EXPECT_TRUE(t.get_sa_by_vip(ip_lit("10.0.0.4"), sa));
        t.remove_sa(ip_lit("10.0.0.4"));
    }));
    EXPECT_EQ(t.size(), 2u);

    // next after the end stays false and unlocks only once.
    auto it = t.begin_iterate();
    saRef sa;
    while (it.next(sa)) {
    }
    EXPECT_FALSE(it.next(sa));
}

// Readers find SAs and keep handles while a writer removes, clears and adds
// them again. Every kept handle must still read its own record; ThreadSanitizer
// and LeakSanitizer builds check the rest.
TEST(saTable, readersKeepHandlesWhileWriterChurns)
{
    // Few vips make the threads meet on the same records often.
    constexpr int VIPS = 64;
    auto vip_of = [](int i) {
        ipAddress a{};
        a.family = IP_FAMILY_V4;
        a.addr[0] = 10, a.addr[1] = 1, a.addr[2] = uint8_t(i >> 8), a.addr[3] = uint8_t(i);
        return a;
    };
    auto make = [&](int i) {
        saInfo sa;
        sa.vip = vip_of(i);
        sa.link_addr = vip_of(i);
        // The link address is the vip with 192 as its first byte, and the port is 4000 + i, so
        // readers can rebuild the pair from i alone.
        sa.link_addr.addr[0] = 192;
        sa.link_port = port(uint16_t(4000 + i));
        sa.sa_type = SA_TYPE_TX | SA_TYPE_RX;
        sa.is_gateway = i == 0;
        // The key is a pattern derived from i, modulo 256: for i = 3 it runs from 21 to 52. A
        // record that was mixed up or reused no longer fits its own vip.
        for (int k = 0; k < 32; ++k)
            sa.key[k] = uint8_t(i * 7 + k);
        return sa;
    };
    // Takes i from the record's own vip, not from the caller, because get_send_sa may answer with
    // the gateway instead of the vip asked for.
    auto check = [&](const saRef& sa) {
        std::lock_guard<std::mutex> g(sa->mtx);
        int i = sa->vip.addr[2] << 8 | sa->vip.addr[3];
        for (int k = 0; k < 32; ++k)
            if (sa->key[k] != uint8_t(i * 7 + k))
                return false;
        return true;
    };

    saTable t;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<long> found{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&, r] {
            // Each reader owns a generator with its own seed, as a shared one would itself be a
            // data race.
            std::mt19937 rng(r);
            // Works as a ring: the ninth hit replaces the first handle. Old handles thus outlive
            // removals for a while, and their release happens on a reader thread.
            std::vector<saRef> kept(8);
            size_t slot = 0;
            while (!done.load()) {
                int i = int(rng() % VIPS);
                saRef sa;
                bool hit = false;
                switch (rng() % 4) {
                case 0:
                    hit = t.get_sa_by_vip(vip_of(i), sa);
                    break;
                case 1: {
                    ipAddress link = vip_of(i);
                    link.addr[0] = 192;
                    hit = t.get_sa_by_addr(link, port(uint16_t(4000 + i)), sa, SA_TYPE_RX);
                    break;
                }
                case 2: {
                    uint8_t direct = 0;
                    hit = t.get_send_sa(vip_of(i), sa, &direct, SA_TYPE_TX);
                    break;
                }
                default: {
                    // The walk is finished before the first check, so record locks are not taken
                    // while it is under way. hit stays false because the records are checked right
                    // here.
                    auto it = t.begin_iterate();
                    std::vector<saRef> snap;
                    while (it.next(sa))
                        snap.push_back(sa);
                    for (auto& s : snap)
                        if (!check(s))
                            ++bad;
                    break;
                }
                }
                if (hit) {
                    ++found;
                    if (!check(sa))
                        ++bad;
                    kept[slot++ % kept.size()] = sa;
                }
                for (auto& k : kept)
                    if (k && !check(k))
                        ++bad;
            }
        });

    std::mt19937 rng(99);
    for (int n = 0; n < 20000; ++n) {
        int i = int(rng() % VIPS);
        // Of 8 draws, 3 add, 2 remove, 1 updates a keepalive and 1 a send address. The last clears
        // the table once in 64, about 39 times in 20000 rounds.
        switch (rng() % 8) {
        case 0:
        case 1:
        case 2:
            // The result is ignored: an add is refused whenever the vip is still in the table,
            // which is normal here.
            t.add_sa(make(i));
            break;
        case 3:
        case 4:
            t.remove_sa(vip_of(i));
            break;
        case 5:
            t.update_keepalive_seq(vip_of(i), uint32_t(n), n & 1);
            break;
        case 6:
            // Type 1 changes only the send side, so the link pair that readers search for stays
            // valid.
            t.update_sa_link(vip_of(i), 1, vip_of(i), port(1));
            break;
        default:
            if (rng() % 64 == 0)
                t.clear();
            break;
        }
    }
    // On a loaded machine the readers may not have been scheduled yet: keep
    // records in the table until they have found some, then stop them.
    for (int n = 0; n < 500 && found.load() == 0; ++n) {
        t.add_sa(make(n % VIPS));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    done = true;
    for (auto& th : readers)
        th.join();
    EXPECT_EQ(bad.load(), 0);
    // Without a hit the zero in bad would prove nothing.
    EXPECT_GT(found.load(), 0);
}
