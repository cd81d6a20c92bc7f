// The daemon clock: the test clock moves only when told, and waits on it end
// when its time passes their deadline or when one of their events is set.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/clock.h"
#include "pevents.h"

namespace {

TEST(testClockTest, waitsEndAtTheirDeadlineOnTheTestClock)
{
    testClock clock;
    pevent *e = CreateEvent(false, false);
    const uint64_t start = clock.now();
    std::atomic<int> result{-1};
    std::atomic<uint64_t> woke_at{0};
    std::thread waiter([&] {
        int index = -1;
        result = clock.wait_any_until(&e, 1, start + 90000, index);
        woke_at = clock.now();
    });
    auto real = std::chrono::steady_clock::now();
    ASSERT_TRUE(clock.wait_for_waiters(1));
    // 89 seconds pass one by one: the wait goes on (each time the waiter
    // has looked at the new time before the test does).
    for (int s = 0; s < 89; ++s) {
        clock.advance(1000);
        ASSERT_TRUE(clock.settle(1)) << "the waiter left after " << s + 1 << " s";
        ASSERT_EQ(result.load(), -1) << "woke after " << s + 1 << " s";
    }
    clock.advance(1000);
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_TIMEOUT);
    EXPECT_EQ(woke_at.load() - start, 90000u);
    EXPECT_LT(std::chrono::steady_clock::now() - real, std::chrono::seconds(1));

    // An event ends a wait at once, whatever the clock says.
    std::thread signalled([&] {
        int index = -1;
        result = clock.wait_any_for(&e, 1, 3600000, index);
    });
    ASSERT_TRUE(clock.wait_for_waiters(1));
    SetEvent(e);
    signalled.join();
    EXPECT_EQ(result.load(), 0);
    DestroyEvent(e);
}

TEST(testClockTest, settleWaitsUntilEveryWaiterHasTakenInWhatCame)
{
    // Two workers, each taking an item from its own queue when its event is
    // set, or stepping a counter at each second of the clock: after `settle`
    // returns, what was set and advanced before it has been taken in, on a
    // machine of any speed.
    testClock clock;
    struct worker {
        pevent *wake = CreateEvent(false, false);
        std::atomic<int> items{0}, ticks{0}, queued{0};
        std::atomic<bool> stop{false};
        std::thread thread;
    } w[2];
    for (worker &k : w)
        k.thread = std::thread([&clock, &k] {
            uint64_t next = clock.now() + 1000;
            while (!k.stop.load()) {
                int index = -1;
                if (clock.wait_any_until(&k.wake, 1, next, index) == 0) {
                    // Slow on purpose: a look that ends before this is done
                    // would let `settle` return too early.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    k.items = k.queued.load();
                } else {
                    ++k.ticks;
                    next += 1000;
                }
            }
        });
    ASSERT_TRUE(clock.settle(2));
    for (int round = 1; round <= 5; ++round) {
        for (worker &k : w) {
            ++k.queued;
            SetEvent(k.wake);
        }
        clock.advance(1000);
        ASSERT_TRUE(clock.settle(2));
        for (const worker &k : w) {
            EXPECT_EQ(k.items.load(), round);
            EXPECT_EQ(k.ticks.load(), round);
        }
    }
    // A waiter that never comes back: settle says so after its time.
    for (worker &k : w) {
        k.stop = true;
        SetEvent(k.wake);
        k.thread.join();
        DestroyEvent(k.wake);
    }
    EXPECT_FALSE(clock.settle(1, 50));
}

TEST(testClockTest, autoModeJumpsToTheDeadline)
{
    testClock clock;
    clock.set_auto(true);
    const uint64_t start = clock.now();
    auto real = std::chrono::steady_clock::now();
    clock.sleep_for(300000);
    EXPECT_EQ(clock.now() - start, 300000u);
    EXPECT_LT(std::chrono::steady_clock::now() - real, std::chrono::milliseconds(500));
}

TEST(systemClockTest, waitsAndSleepsOnTheMonotonicClock)
{
    daemonClock &clock = system_clock();
    uint64_t t0 = clock.now();
    clock.sleep_for(30);
    EXPECT_GE(clock.now() - t0, 30u);
    int index = -1;
    pevent *e = CreateEvent(true, true);
    EXPECT_EQ(clock.wait_any_for(&e, 1, 1000, index), 0);
    EXPECT_EQ(index, 0);
    ResetEvent(e);
    t0 = clock.now();
    EXPECT_EQ(clock.wait_any_for(&e, 1, 50, index), WAIT_TIMEOUT);
    EXPECT_GE(clock.now() - t0, 45u);
    DestroyEvent(e);
}

} // namespace
