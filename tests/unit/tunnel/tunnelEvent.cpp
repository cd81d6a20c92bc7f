// The data path's wake-up: a waiter sleeps only while its predicate is
// false, every signal that makes it true wakes it, signals given while it is
// busy pile up nowhere (no spinning through stale counts afterwards), and a
// close ends every wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "msgQueue.h"
#include "tunnel/tunnelEvent.h"

namespace {

// Real-time wait (at most 5 s) until a waiter sleeps on the event.
bool until_asleep(const tunnelEvent &ev)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ev.asleep())
        if (std::chrono::steady_clock::now() > until)
            return false;
        else
            std::this_thread::yield();
    return true;
}

TEST(tunnelEvent, EveryItemIsSeenAndIdleWaitsDoNotSpin)
{
    tunnelEvent ev;
    ASSERT_TRUE(ev.open("handel1"));
    msgQueue<int> q;
    std::atomic<int> tests{0};
    constexpr int N = 20000;
    std::thread consumer([&] {
        int got = 0, item = 0;
        while (got < N) {
            if (q.pop(item)) {
                ++got;
                continue;
            }
            ASSERT_TRUE(ev.wait([&] {
                ++tests;
                return !q.empty();
            }));
        }
    });
    for (int i = 0; i < N; ++i) {
        q.push(i, 3);
        ev.signal();
        if (i % 1000 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    consumer.join();
    // Each predicate test follows an empty pop or a wake-up: never many per
    // item...
    EXPECT_LE(tests.load(), 3 * N);
    // ...and none while nothing is signalled: a waiter seen asleep tests its
    // predicate no more while it sleeps (a spinning one would show within
    // the pause).
    std::atomic<int> idle_tests{0};
    std::thread idle([&] { ev.wait([&] { return ++idle_tests < 0; }); });
    ASSERT_TRUE(until_asleep(ev));
    const int before = idle_tests.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(idle_tests.load(), before + 1)
        << "the one test between announcing itself and sleeping, no more";
    ev.close();
    idle.join();
}

TEST(tunnelEvent, CloseEndsWaitsAndLaterOnes)
{
    tunnelEvent ev;
    EXPECT_FALSE(ev.wait([] { return false; })) << "never opened";
    ASSERT_TRUE(ev.open("tx_event"));
    std::atomic<bool> ended{false};
    std::thread waiter([&] {
        EXPECT_FALSE(ev.wait([] { return false; }));
        ended = true;
    });
    // The close meets a wait under way (not one that begins after it).
    ASSERT_TRUE(until_asleep(ev));
    EXPECT_FALSE(ended.load());
    ev.close();
    waiter.join();
    EXPECT_TRUE(ended.load());
    EXPECT_FALSE(ev.wait([] { return false; }));
    ev.reset();
    ASSERT_TRUE(ev.open("tx_event"));
    EXPECT_TRUE(ev.wait([] { return true; }));
}

} // namespace
