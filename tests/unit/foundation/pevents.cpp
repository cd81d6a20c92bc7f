/*
 * Checks auto-reset and manual-reset events through single waits, wait-any and wait-all, first on
 * one thread and then with setters and waiters racing. A successful wait consumes an auto-reset
 * event and leaves a manual-reset one set; a timed-out wait must consume nothing, then or later.
 * The tests take most of their events from a small holder, which must outlive the threads that use
 * them, so each test joins its threads before it returns.
 */
#include "pevents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;

// The cast truncates, so 59.9 ms reads as 59; callers that check a minimum wait allow a few
// milliseconds less than the time-out.
long elapsed_ms(clk::time_point since)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - since).count());
}

// Owns one event per flag, true for manual reset, all created unset. The vector's storage doubles
// as the array that the multi-event waits take.
struct events {
    std::vector<pevent *> e;
    events(std::initializer_list<bool> manual)
    {
        for (bool m : manual)
            e.push_back(CreateEvent(m, false));
    }
    ~events()
    {
        for (auto *x : e)
            DestroyEvent(x);
    }
    pevent *operator[](size_t i) { return e[i]; }
};

TEST(peventsTest, NoEvent)
{
    EXPECT_EQ(SetEvent(nullptr), -1);
    EXPECT_EQ(DestroyEvent(nullptr), -1);
}

TEST(peventsTest, AutoResetKeepsStateUntilConsumed)
{
    events ev{false};
    EXPECT_EQ(WaitForEvent(ev[0], 0), WAIT_TIMEOUT);
    SetEvent(ev[0]);
    SetEvent(ev[0]); // coalesces
    EXPECT_EQ(WaitForEvent(ev[0], 0), 0);
    EXPECT_EQ(WaitForEvent(ev[0], 0), WAIT_TIMEOUT);

    SetEvent(ev[0]);
    // A value no wait on one event could report, so the 0 below proves that the call wrote it.
    int index = 7;
    EXPECT_EQ(WaitForMultipleEvents(ev.e.data(), 1, false, 0, index), 0);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(WaitForEvent(ev[0], 0), WAIT_TIMEOUT);

    pevent *initially = CreateEvent(false, true);
    EXPECT_EQ(WaitForEvent(initially, 0), 0);
    DestroyEvent(initially);
}

TEST(peventsTest, ManualResetWakesEveryoneAndStaysSet)
{
    events ev{true};
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            // Odd threads use the single wait and even ones the multi-event wait, so one set has
            // to release both kinds of waiter.
            int rc = (i % 2) ? WaitForEvent(ev[0], 5000) : WaitForMultipleEvents(ev.e.data(), 1, false, 5000);
            if (rc == 0)
                ++woken;
        });
    // Gives the threads time to block first. One that arrives late still passes, since the event
    // stays set.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetEvent(ev[0]);
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(woken, 4);
    EXPECT_EQ(WaitForEvent(ev[0], 0), 0);
    EXPECT_EQ(WaitForEvent(ev[0], 0), 0);
    ResetEvent(ev[0]);
    EXPECT_EQ(WaitForEvent(ev[0], 0), WAIT_TIMEOUT);
}

// A poll never blocks: under contention for the event's lock it answers 0 or
// the time-out result, never anything else.
TEST(peventsTest, PollUnderContention)
{
    events ev{true};
    SetEvent(ev[0]);
    std::atomic<bool> stop{false};
    std::thread hammer([&] {
        while (!stop)
            ResetEvent(ev[0]), SetEvent(ev[0]);
    });
    int busy = 0, ok = 0;
    for (int i = 0; i < 20000; ++i) {
        int rc = WaitForEvent(ev[0], 0);
        (rc == 0 ? ok : busy)++;
        EXPECT_TRUE(rc == 0 || rc == WAIT_TIMEOUT);
    }
    stop = true;
    hammer.join();
    EXPECT_GT(ok, 0);
}

TEST(peventsTest, WaitAnyReportsFirstAndLeavesOthers)
{
    events ev{false, false};
    SetEvent(ev[0]);
    SetEvent(ev[1]);
    int index = -1;
    EXPECT_EQ(WaitForMultipleEvents(ev.e.data(), 2, false, 0, index), 0);
    // Both events are set: the lower index is reported and only that event is consumed, as the
    // next two waits show.
    EXPECT_EQ(index, 0);
    EXPECT_EQ(WaitForEvent(ev[0], 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForEvent(ev[1], 0), 0);
}

TEST(peventsTest, WaitAll)
{
    events ev{false, true};
    SetEvent(ev[0]);
    SetEvent(ev[1]);
    EXPECT_EQ(WaitForMultipleEvents(ev.e.data(), 2, true, 0), 0);
    EXPECT_EQ(WaitForEvent(ev[0], 0), WAIT_TIMEOUT); // auto-reset consumed
    EXPECT_EQ(WaitForEvent(ev[1], 0), 0);            // manual stays set

    // Event 1 is still set from above, so this wait-all hangs on event 0 alone and must sleep
    // until the setter runs.
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        SetEvent(ev[0]);
    });
    EXPECT_EQ(WaitForMultipleEvents(ev.e.data(), 2, true, 5000), 0);
    setter.join();
}

TEST(peventsTest, TimedOutMultiWaitNeverConsumesLaterSignal)
{
    events ev{false, false};
    int index = 5;
    auto t0 = clk::now();
    EXPECT_EQ(WaitForMultipleEvents(ev.e.data(), 2, false, 60, index), WAIT_TIMEOUT);
    EXPECT_GE(elapsed_ms(t0), 55);
    // A time-out overwrites the caller's 5 with -1, so an old index cannot be taken for a result.
    EXPECT_EQ(index, -1);
    // The expired registration must not take this signal.
    SetEvent(ev[1]);
    EXPECT_EQ(WaitForEvent(ev[1], 0), 0);
    SetEvent(ev[0]);
    index = -1;
    EXPECT_EQ(WaitForMultipleEvents(ev.e.data(), 2, false, 0, index), 0);
    EXPECT_EQ(index, 0);
}

TEST(peventsTest, SingleWaitTimesOutAndWakes)
{
    events ev{false};
    auto t0 = clk::now();
    EXPECT_EQ(WaitForEvent(ev[0], 40), WAIT_TIMEOUT);
    EXPECT_GE(elapsed_ms(t0), 35);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SetEvent(ev[0]);
    });
    EXPECT_EQ(WaitForEvent(ev[0], WAIT_INFINITE), 0);
    setter.join();
    // A huge finite time-out does not overflow into an expired deadline.
    SetEvent(ev[0]);
    EXPECT_EQ(WaitForEvent(ev[0], WAIT_INFINITE - 1), 0);
    std::thread setter2([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SetEvent(ev[0]);
    });
    // The wait above consumed the event, so this one really blocks on the huge time-out instead of
    // returning at once.
    EXPECT_EQ(WaitForEvent(ev[0], WAIT_INFINITE - 1), 0);
    setter2.join();
}

// Auto-reset events wake exactly one waiter per set, whether the waiters use
// single or multi-event waits, and registrations left by timed-out waits
// never swallow a set.
TEST(peventsTest, StressOneWakePerSet)
{
    events ev{false, true}; // work, stop
    constexpr int rounds = 3000;
    std::atomic<int> taken{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < 4; ++c)
        consumers.emplace_back([&, c] {
            for (;;) {
                int index = -1;
                int rc;
                // Consumer 0 alternates a 1 ms single wait with a poll of stop, consumer 1 uses 1
                // ms multi-event waits, and the other two wait without limit. Expiring and lasting
                // registrations therefore compete for the same sets.
                if (c == 0) {
                    rc = WaitForEvent(ev[0], 1);
                    index = rc == 0 ? 0 : -1;
                    // Returning before the count below loses no take: stop is set only after every
                    // set of work has been counted.
                    if (WaitForEvent(ev[1], 0) == 0)
                        return;
                } else {
                    rc = WaitForMultipleEvents(ev.e.data(), 2, false, c == 1 ? 1 : WAIT_INFINITE, index);
                    if (rc == 0 && index == 1)
                        return;
                }
                if (rc == 0 && index == 0)
                    ++taken;
            }
        });
    for (int i = 1; i <= rounds; ++i) {
        SetEvent(ev[0]);
        auto t0 = clk::now();
        // Each set must be counted before the next is made; two sets in a row would coalesce into
        // one and the total would fall short.
        while (taken.load() < i) {
            std::this_thread::yield();
            ASSERT_LT(elapsed_ms(t0), 5000) << "set " << i << " was lost";
        }
        // A count above i would mean that one set woke two waiters.
        ASSERT_EQ(taken.load(), i);
    }
    // Manual reset, so this single set ends all four consumers.
    SetEvent(ev[1]);
    for (auto &t : consumers)
        t.join();
    EXPECT_EQ(taken.load(), rounds);
    EXPECT_EQ(WaitForEvent(ev[0], 0), WAIT_TIMEOUT);
}

} // namespace
