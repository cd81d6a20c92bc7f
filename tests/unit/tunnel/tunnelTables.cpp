// The tables the tunnel reads per packet: the direct-link attempt rule on
// the tunnel's clock, the attempt times across publishes, and what a reader
// holds while the writer replaces the set.
#include "tunnel/tunnelTables.h"

#include <gtest/gtest.h>

#include <thread>

#include "ipLiteral.h"

namespace {

tunnelTableInput with_peers(std::vector<ipAddress> peers)
{
    tunnelTableInput in;
    in.dlt = true;
    in.peers = std::move(peers);
    return in;
}

} // namespace

TEST(tunnelTables, AttemptRule)
{
    tunnelTables t;
    const ipAddress bob = ip_lit("10.8.0.5"), carol = ip_lit("10.8.0.7"), stranger = ip_lit("10.8.0.9");
    t.publish(with_peers({bob, carol}));
    const uint64_t t0 = 5000000;
    // Each row: a frame to `vip` at t0 + `at` ms, and whether it may start
    // an attempt.
    struct {
        const ipAddress *vip;
        uint64_t at;
        bool due;
    } rows[] = {
        {&bob, 0, true},       // never tried
        {&bob, 0, false},      // the same instant
        {&bob, 9999, false},   // 10 s not yet passed
        {&carol, 9999, true},  // each device on its own
        {&bob, 10000, true},   // 10 s after the last
        {&bob, 15000, false},  // counted from the last attempt, not the first
        {&stranger, 0, false}, // not a known device (or its direct links disabled)
        {&stranger, 60000, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(ip_to_string(*r.vip) + " at +" + std::to_string(r.at));
        EXPECT_EQ(tunnelTables::attempt_due(t.read(), *r.vip, t0 + r.at), r.due);
    }
}

TEST(tunnelTables, AttemptTimesCarryOverAndDisabledDevicesDrop)
{
    tunnelTables t;
    const ipAddress bob = ip_lit("10.8.0.5"), carol = ip_lit("10.8.0.7");
    t.publish(with_peers({bob, carol}));
    ASSERT_TRUE(tunnelTables::attempt_due(t.read(), bob, 1000));
    // A push that names bob again (with another exit list): his last attempt
    // stands, so a push every 5 s cannot start an attempt every 5 s.
    tunnelTableInput next = with_peers({carol, bob});
    next.exits = {ip_lit("10.8.0.20")};
    t.publish(next);
    EXPECT_EQ(t.read().exits.size(), 1u);
    EXPECT_FALSE(tunnelTables::attempt_due(t.read(), bob, 6000));
    EXPECT_TRUE(tunnelTables::attempt_due(t.read(), bob, 11000));
    // Bob's direct links disabled: no attempt; back later, he starts afresh.
    t.publish(with_peers({carol}));
    EXPECT_FALSE(tunnelTables::attempt_due(t.read(), bob, 60000));
    t.publish(with_peers({carol, bob}));
    EXPECT_TRUE(tunnelTables::attempt_due(t.read(), bob, 60001));
    // The account's switch off: the set says so.
    tunnelTableInput off = with_peers({carol, bob});
    off.dlt = false;
    t.publish(off);
    EXPECT_FALSE(t.read().dlt);
}

TEST(tunnelTables, AReaderKeepsItsSetUntilItReadsAgain)
{
    tunnelTables t;
    tunnelTableInput one;
    one.exits = {ip_lit("10.8.0.20")};
    t.publish(one);
    const tunnelTableSet &held = t.read();
    ASSERT_EQ(held.exits.size(), 1u);
    // Another thread replaces the set twice; the one this thread holds is
    // neither changed nor freed under it.
    std::thread writer([&] {
        tunnelTableInput two;
        two.exits = {ip_lit("10.8.0.20"), ip_lit("10.8.0.21")};
        t.publish(two);
        t.publish(tunnelTableInput{});
    });
    writer.join();
    EXPECT_EQ(held.exits.size(), 1u);
    EXPECT_EQ(ip_to_string(held.exits[0]), "10.8.0.20");
    // The next read sees the last set published.
    EXPECT_TRUE(t.read().exits.empty());
    // Two threads racing for one attempt: only one starts it.
    t.publish(with_peers({ip_lit("10.8.0.5")}));
    int started = 0;
    std::thread other(
        [&] { started += tunnelTables::attempt_due(t.read(), ip_lit("10.8.0.5"), 1000) ? 1 : 0; });
    other.join();
    started += tunnelTables::attempt_due(t.read(), ip_lit("10.8.0.5"), 1000) ? 1 : 0;
    EXPECT_EQ(started, 1);
}
