/*
 * Checks two pieces of traffic accounting: running totals that threads add to while they work, and
 * a ring of timed samples that turns the growth of such totals into rates. The totals are read as
 * one snapshot after the threads have ended. The ring compares each sample with the last one it
 * stored, so the samples must be fed in order.
 */
#include "foundation/trafficCounters.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(flowCounters, addsFromTwoThreadsAreExact)
{
    flowCounters c;
    constexpr int N = 200000;
    std::thread rx([&] {
        for (int i = 0; i < N; ++i) {
            c.add_rx(100);
            // Every tenth round fails as well: 20000 failures of 7 bytes make 140000.
            if (i % 10 == 0)
                c.add_rx_failed(7);
        }
    });
    std::thread tx([&] {
        for (int i = 0; i < N; ++i) {
            c.add_tx(60);
            if (i % 4 == 0)
                c.add_tx_failed(3);
        }
    });
    // Both joins come before the snapshot, since exact totals can only be expected once the adding
    // is over.
    rx.join();
    tx.join();
    c.set_delay(-5);
    c.set_bases(11, 22);
    linkCounters s = c.snapshot();
    EXPECT_EQ(s.rx_bytes, 100u * N);
    EXPECT_EQ(s.rx_packets, uint64_t(N));
    EXPECT_EQ(s.rx_failed_bytes, 7u * (N / 10));
    EXPECT_EQ(s.rx_failed_packets, uint64_t(N / 10));
    EXPECT_EQ(s.tx_bytes, 60u * N);
    EXPECT_EQ(s.tx_packets, uint64_t(N));
    EXPECT_EQ(s.tx_failed_packets, uint64_t(N / 4));
    EXPECT_EQ(s.rx_base, 11u);
    EXPECT_EQ(s.tx_base, 22u);
    EXPECT_EQ(s.delay, -5);
    // The argument becomes the new delay; totals and bases go to zero.
    c.clear(1);
    s = c.snapshot();
    EXPECT_EQ(s.rx_bytes + s.tx_bytes + s.rx_base + s.tx_packets, 0u);
    EXPECT_EQ(s.delay, 1);
}

TEST(speedRing, ratesFromCounterGrowth)
{
    // (time ms, rx, tx) -> (rx rate, tx rate), one ring fed in order.
    struct {
        uint64_t now;
        uint64_t rx, tx;
        bool stored;
        uint32_t rx_rate, tx_rate;
    } steps[] = {
        {10000, 500, 500, true, 0, 0},                             // the first sample: 0
        {10000, 900, 900, false, 0, 0},                            // the same instant: nothing
        {13000, 3000500, 500, true, 1000000, 0},                   // 3 MB in 3 s; tx unchanged
        {16000, 1000, 2000, true, 0, 500},                         // rx went backwards: 0, not a wrap
        {15000, 5000, 5000, true, 0, 0},                           // the clock went backwards: 0
        {15500, 5000 + 9000000000ull, 5000, true, 0xFFFFFFFFu, 0}, // saturated
    };
    speedRing ring;
    size_t stored = 0;
    for (const auto &s : steps) {
        // The refused second sample must not become the base: (3000500 - 500) bytes over 3 s is
        // exactly 1000000, while a base of 900 would give less. The last step grows by 9000000000
        // in half a second, beyond 32 bits, so the rate stops at the maximum.
        EXPECT_EQ(ring.add_sample(s.now, s.rx, s.tx, 7), s.stored) << s.now;
        if (!s.stored)
            continue;
        ++stored;
        EXPECT_EQ(ring.current_rx_rate(), s.rx_rate) << s.now;
        EXPECT_EQ(ring.current_tx_rate(), s.tx_rate) << s.now;
    }
    EXPECT_EQ(ring.size(), stored);
    ring.clear();
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_TRUE(ring.history().empty());
}

TEST(speedRing, keepsTheNewest99OldestFirst)
{
    speedRing ring;
    for (uint32_t i = 0; i < 150; ++i)
        ASSERT_TRUE(ring.add_sample(1000 + i * 3000ull, 0, 0, i));
    std::vector<speedSample> h = ring.history();
    ASSERT_EQ(h.size(), 99u);
    // Sample i carries i as its delay. Of 150 samples 99 stay, so the oldest left is 150 - 99 =
    // 51.
    for (size_t i = 0; i < h.size(); ++i)
        EXPECT_EQ(h[i].delay, uint32_t(51 + i));
}
