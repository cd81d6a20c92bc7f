/*
 * Tests a table that finds device records by address and by id, hands out counted handles to them
 * and is used from several threads. Small helpers build the records and read the table back in
 * iteration order, so that a case can compare its contents with a plain list. An iterator keeps
 * the table locked for as long as it lives, while the fields of a record are guarded by that
 * record's own mutex. The last test puts both rules under load, with readers checking the handles
 * they kept while the main thread inserts, erases and clears.
 */
#include "foundation/deviceTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ipLiteral.h"

namespace {

deviceInfo make_dev(const char* vip, const char* id, const char* name = "")
{
    deviceInfo d;
    d.vip = ip_lit(vip);
    d.id = id;
    d.name = name;
    return d;
}

// The iterator dies when the function returns, so the caller can change the table again straight
// afterwards.
std::vector<std::string> ids(deviceTable& t)
{
    std::vector<std::string> out;
    auto it = t.begin();
    deviceRef d;
    while (it.next(d))
        out.push_back(d->id);
    return out;
}

// Runs fn on a detached thread and gives it five seconds, so that a lock left held shows up as
// false instead of hanging the whole test run.
bool returns_in_time(std::function<void()> fn)
{
    // The promise is shared with the thread, so it still exists if fn finishes only after the wait
    // here has given up.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    std::thread([fn, done] {
        fn();
        done->set_value();
    }).detach();
    return fut.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

} // namespace

TEST(deviceTable, recordDefaultsAndLockedCopy)
{
    deviceInfo d;
    EXPECT_EQ(d.ad_weight, 100u);
    EXPECT_EQ(d.ad_port, 389u);
    EXPECT_EQ(d.algo_level, 2u);
    EXPECT_EQ(d.ref_count, 0u);
    EXPECT_EQ(d.owned, 0);

    deviceInfo src = make_dev("10.1.0.2", "a", "alpha");
    src.subnets.push_back({ip_lit("192.168.8.0"), ip_lit("255.255.255.0"), "lan"});
    src.pub_port = 0x1234;
    src.ref_count = 3;
    src.owned = 1;
    deviceInfo dst;
    dst.ref_count = 1;
    // Assignment copies the data, the subnet list included, but not ref_count and owned: these
    // describe the target object itself, and handles to it would be miscounted if they were
    // overwritten.
    dst = src;
    EXPECT_EQ(dst.name, "alpha");
    ASSERT_EQ(dst.subnets.size(), 1u);
    EXPECT_EQ(dst.subnets[0].domain, "lan");
    EXPECT_EQ(dst.pub_port, 0x1234);
    EXPECT_EQ(dst.ref_count, 1u); // the target's count and flag stay
    EXPECT_EQ(dst.owned, 0);
    src.ref_count = 0;
    src.owned = 0;
}

TEST(deviceTable, cases)
{
    struct testCase {
        const char* name;
        // Each case gets a fresh table from the loop below, so the cases do not depend on their
        // order.
        std::function<void(deviceTable&)> run;
    };
    const testCase cases[] = {
        {"a taken vip or id is refused and the first record stays",
         [](deviceTable& t) {
             ASSERT_TRUE(t.insert(make_dev("10.1.0.2", "a", "first")));
             // The second record clashes only in its vip and the third only in its id, so each key
             // is shown to refuse on its own.
             EXPECT_FALSE(t.insert(make_dev("10.1.0.2", "b", "second")));
             EXPECT_FALSE(t.insert(make_dev("10.1.0.3", "a", "third")));
             EXPECT_EQ(t.size(), 1u);
             deviceRef d;
             ASSERT_TRUE(t.find_by_vip(ip_lit("10.1.0.2"), d));
             EXPECT_EQ(d->name, "first");
             // The id of a refused record must not stay behind in the id lookup, or it would lead
             // to a device that was never stored.
             EXPECT_FALSE(t.find_by_id("b", d));
             EXPECT_EQ(d->name, "first"); // a failed find leaves the handle
         }},
        {"the empty id is a key like any other",
         [](deviceTable& t) {
             ASSERT_TRUE(t.insert(make_dev("10.1.0.2", "")));
             EXPECT_FALSE(t.insert(make_dev("10.1.0.3", "")));
             deviceRef d;
             EXPECT_TRUE(t.find_by_id("", d));
         }},
        {"IPv4 and IPv6 addresses with the same first bytes are different keys",
         [](deviceTable& t) {
             ASSERT_TRUE(t.insert(make_dev("10.1.0.2", "v4")));
             ASSERT_TRUE(t.insert(make_dev("a01:2::", "v6")));
             EXPECT_TRUE(t.contains(ip_lit("a01:2::")));
             EXPECT_FALSE(t.contains(ip_lit("a01:2::1")));
             deviceRef d;
             ASSERT_TRUE(t.find_by_vip(ip_lit("a01:2::"), d));
             EXPECT_EQ(d->id, "v6");
         }},
        {"iteration follows insertion order; a re-inserted device comes last",
         [](deviceTable& t) {
             for (auto [vip, id] : {std::pair{"10.1.0.2", "a"}, {"10.1.0.3", "b"}, {"10.1.0.4", "c"}})
                 ASSERT_TRUE(t.insert(make_dev(vip, id)));
             EXPECT_EQ(ids(t), (std::vector<std::string>{"a", "b", "c"}));
             t.erase(ip_lit("10.1.0.2"));
             t.erase(ip_lit("10.9.9.9")); // absent: nothing happens
             ASSERT_TRUE(t.insert(make_dev("10.1.0.2", "a")));
             EXPECT_EQ(ids(t), (std::vector<std::string>{"b", "c", "a"}));
         }},
        {"handles kept across erase and clear still read their record",
         [](deviceTable& t) {
             ASSERT_TRUE(t.insert(make_dev("10.1.0.2", "a", "alpha")));
             ASSERT_TRUE(t.insert(make_dev("10.1.0.3", "b", "beta")));
             deviceRef a, b, b2;
             ASSERT_TRUE(t.find_by_vip(ip_lit("10.1.0.2"), a));
             ASSERT_TRUE(t.find_by_id("b", b));
             // A copied handle holds the record in its own right: b is released below, and b2 must
             // still read the name.
             b2 = b;
             t.erase(ip_lit("10.1.0.2"));
             EXPECT_FALSE(t.contains(ip_lit("10.1.0.2")));
             t.clear();
             EXPECT_EQ(t.size(), 0u);
             EXPECT_EQ(a->name, "alpha");
             b.release();
             EXPECT_EQ(b2->name, "beta");
             // The vip and id are free again although handle a still holds the old record that
             // used them.
             EXPECT_TRUE(t.insert(make_dev("10.1.0.2", "a", "again")));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        deviceTable t;
        c.run(t);
    }
}

TEST(deviceTable, iterationThatEndsEarlyOrThrowsUnlocks)
{
    deviceTable t;
    ASSERT_TRUE(t.insert(make_dev("10.1.0.2", "a")));
    ASSERT_TRUE(t.insert(make_dev("10.1.0.3", "b")));

    for (int i = 0; i < 3; ++i) { // break, return from a lambda, throw
        try {
            // The lambda bounds the life of the iterator, so each of the three ways out has
            // destroyed it before the check below.
            [&] {
                auto it = t.begin();
                EXPECT_EQ(it.size(), 2u);
                deviceRef d;
                while (it.next(d)) {
                    if (i == 0)
                        break;
                    if (i == 1)
                        return;
                    throw std::runtime_error("conversion failed");
                }
            }();
        } catch (const std::runtime_error&) {
            EXPECT_EQ(i, 2);
        }
        // The calls run on another thread, because a lock still held by this one would block them
        // there and the time limit would report it.
        EXPECT_TRUE(returns_in_time([&] {
            deviceRef d;
            EXPECT_TRUE(t.find_by_id("b", d));
            EXPECT_TRUE(t.insert(make_dev("10.1.0.4", "c")));
            // Taking the device out again keeps the table at the two records that the next round
            // expects.
            t.erase(ip_lit("10.1.0.4"));
        })) << i;
    }
}

// Readers find records and keep handles while a writer erases, clears and
// inserts them again; kept handles must still read their own record.
TEST(deviceTable, readersKeepHandlesWhileWriterChurns)
{
    // With only 64 devices, readers and writer keep meeting on the same records.
    constexpr int N = 64;
    auto vip_of = [](int i) {
        ipAddress a{};
        a.family = IP_FAMILY_V4;
        a.addr[0] = 10, a.addr[1] = 2, a.addr[2] = uint8_t(i >> 8), a.addr[3] = uint8_t(i);
        return a;
    };
    auto make = [&](int i) {
        deviceInfo d;
        d.vip = vip_of(i);
        d.id = "dev-" + std::to_string(i);
        d.name = std::string(40, char('a' + i % 26)); // long enough to live on the heap
        return d;
    };
    // Locks the record's mutex, which is not recursive, so the caller must not hold it.
    auto check = [&](const deviceRef& d) {
        std::lock_guard<std::mutex> g(d->mtx);
        int i = d->vip.addr[2] << 8 | d->vip.addr[3];
        return d->id == "dev-" + std::to_string(i) && d->name == std::string(40, char('a' + i % 26));
    };

    deviceTable t;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&, r] {
            std::mt19937 rng(r);
            // The kept handles form a ring of eight: the ninth hit overwrites slot 0 and so drops
            // the oldest handle while the writer is running.
            std::vector<deviceRef> kept(8);
            size_t slot = 0;
            while (!done.load()) {
                int i = int(rng() % N);
                deviceRef d;
                bool hit =
                    rng() % 2 ? t.find_by_vip(vip_of(i), d) : t.find_by_id("dev-" + std::to_string(i), d);
                if (rng() % 16 == 0) {
                    // About one round in sixteen walks the whole table. The braces end the
                    // iterator, and with it the table lock, before the reader goes on.
                    auto it = t.begin();
                    deviceRef x;
                    while (it.next(x))
                        if (!check(x))
                            ++bad;
                }
                // The inner scope gives the mutex back before check takes it again on the same
                // record.
                if (hit) {
                    std::lock_guard<std::mutex> g(d->mtx);
                    d->dlt_attempt_time = uint64_t(r); // written under the record's mutex
                }
                if (hit && !check(d))
                    ++bad;
                if (hit)
                    kept[slot++ % kept.size()] = d;
                for (auto& k : kept)
                    if (k && !check(k))
                        ++bad;
            }
        });

    std::mt19937 rng(7);
    for (int n = 0; n < 20000; ++n) {
        int i = int(rng() % N);
        // Half of the draws insert, a third erase, and one in 384 clears the table, so it keeps
        // filling up between clears. An insert of a device already present is simply refused.
        switch (rng() % 6) {
        case 0:
        case 1:
        case 2:
            t.insert(make(i));
            break;
        case 3:
        case 4:
            t.erase(vip_of(i));
            break;
        default:
            if (rng() % 64 == 0)
                t.clear();
            else
                (void)t.size();
        }
    }
    // The readers run until the writer has finished. They only count mismatches, and the count is
    // judged once after all of them have been joined.
    done = true;
    for (auto& th : readers)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}
