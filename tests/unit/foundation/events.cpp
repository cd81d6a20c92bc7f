/*
 * Runs semaphore events, condition events and a thread wrapper with real threads and short sleeps,
 * and judges them by return values, counters and elapsed time. The semaphore tests open a
 * per-process name and usually take the initial count of 1 first, because until then one wait
 * succeeds without a signal. The condition tests rest on the opposite rule, that a signal with
 * nobody waiting is dropped. Threads capture locals by reference, so they are joined or waited for
 * before those locals go out of scope. Time limits are loose, to tell a wake-up from a time-out on
 * a busy machine.
 */
#include "foundation/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <semaphore.h>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;

long elapsed_ms(clk::time_point since)
{
    // The cast truncates, so 149.9 ms reads as 149; the lower bounds in the tests leave room for
    // that.
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - since).count());
}

std::string unique_name(const char *what)
{
    // The process id keeps two runs on one machine from sharing a semaphore, and each test adds
    // its own word.
    return "/ostrel-test-" + std::to_string(getpid()) + "-" + what;
}

TEST(semEventTest, LeftoverNameIsReplacedWithCountOne)
{
    std::string name = unique_name("leftover");
    sem_t *old = sem_open(name.c_str(), O_CREAT, 0644, 0); // count 0: would block
    ASSERT_NE(old, SEM_FAILED);
    // Closing drops only this handle. The name stays in the system with count 0, which is the
    // left-over that open() has to replace.
    sem_close(old);

    sem_event ev;
    ASSERT_TRUE(ev.open(name.c_str()));
    EXPECT_TRUE(ev.open(name.c_str())); // already open
    auto t0 = clk::now();
    // Had open() attached to the left-over, its count of 0 would block this wait for good.
    EXPECT_TRUE(ev.wait()); // initial count 1
    EXPECT_LT(elapsed_ms(t0), 1000);
    ev.close();
    // Without O_CREAT, sem_open fails when the name does not exist, so the failure shows the name
    // is gone.
    EXPECT_EQ(sem_open(name.c_str(), 0), SEM_FAILED); // unlinked on close
}

TEST(semEventTest, SignalBeforeWaitIsKeptAndTimeoutIgnored)
{
    sem_event ev;
    ASSERT_TRUE(ev.open(unique_name("keep").c_str()));
    // Takes the initial count, so the waits below can succeed only through a signal.
    ASSERT_TRUE(ev.wait());
    EXPECT_TRUE(ev.signal());
    EXPECT_EQ(ev.timed_wait(0), 0);

    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ev.signal();
    });
    auto t0 = clk::now();
    EXPECT_EQ(ev.timed_wait(0), 0); // waits for the signal despite time-out 0
    // The signaller may have slept for a while before t0 was taken, so the bound is 100 and not
    // the full 150.
    EXPECT_GE(elapsed_ms(t0), 100);
    signaller.join();
}

TEST(semEventTest, WaitMsEndsAtTheSignalOrTheTime)
{
    sem_event ev;
    ASSERT_TRUE(ev.open(unique_name("ms").c_str()));
    EXPECT_EQ(ev.wait_ms(0), 0); // initial count 1
    auto t0 = clk::now();
    EXPECT_EQ(ev.wait_ms(150), WAIT_TIMEOUT);
    EXPECT_GE(elapsed_ms(t0), 140);

    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ev.signal();
    });
    t0 = clk::now();
    EXPECT_EQ(ev.wait_ms(5000), 0);
    // The signal comes after about 100 ms; staying under 4000 tells a wake-up by signal from
    // running out the 5000.
    EXPECT_LT(elapsed_ms(t0), 4000);
    signaller.join();
}

TEST(semEventTest, NotOpen)
{
    sem_event ev;
    EXPECT_FALSE(ev.signal());
    EXPECT_FALSE(ev.wait());
    EXPECT_EQ(ev.timed_wait(3), -1);
    EXPECT_EQ(ev.wait_ms(3), -1);
    ev.close();
}

TEST(semEventTest, CloseReleasesBlockedWaiters)
{
    sem_event ev;
    ASSERT_TRUE(ev.open(unique_name("close").c_str()));
    // With the count at 0, both threads below block until close() lets them go.
    ASSERT_TRUE(ev.wait());
    std::atomic<int> returned{0};
    std::thread a([&] {
        ev.wait();
        ++returned;
    });
    std::thread b([&] {
        ev.wait();
        ++returned;
    });
    // Gives both threads time to reach wait(). One that is slower finds the event closed, and its
    // wait returns as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(returned, 0);
    ev.close();
    a.join();
    b.join();
    EXPECT_EQ(returned, 2);
    EXPECT_FALSE(ev.wait());
}

TEST(condEventTest, SignalWakesWaiterNotLaterOnes)
{
    cond_event ev;
    EXPECT_FALSE(ev.wait());
    // Differs from the semaphore event, whose timed_wait gives -1 when not open.
    EXPECT_EQ(ev.timed_wait(5), 0); // not open
    ASSERT_TRUE(ev.open(nullptr));

    std::atomic<bool> woke{false};
    std::thread w([&] {
        EXPECT_TRUE(ev.wait());
        woke = true;
    });
    // The waiter may not have reached the condition yet: signal until it wakes.
    auto t0 = clk::now();
    // One signal sent before the waiter blocks would be lost, so it is repeated every 5 ms for up
    // to 5 seconds.
    while (!woke && elapsed_ms(t0) < 5000) {
        ev.signal();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(woke);
    // On failure the waiter is still blocked; without this close the join would hang instead of
    // reporting.
    if (!woke)
        ev.close();
    w.join();
    // A signal with nobody waiting is lost.
    ev.signal();
    EXPECT_EQ(ev.timed_wait(1), WAIT_TIMEOUT);
}

TEST(condEventTest, DeadlineIsWholeSeconds)
{
    cond_event ev;
    ASSERT_TRUE(ev.open(nullptr));
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    auto t0 = clk::now();
    EXPECT_EQ(ev.timed_wait(1), WAIT_TIMEOUT);
    long ms = elapsed_ms(t0);
    // The wait ends on a second boundary of the monotonic clock: a start at 12.300 s gives 1000 -
    // 300 = 700 ms, not 1000.
    long expect = 1000 - now.tv_nsec / 1000000; // to the next whole second
    EXPECT_GE(ms, expect - 20);
    EXPECT_LE(ms, expect + 200);
}

TEST(condEventTest, CloseWakesEveryWaiter)
{
    cond_event ev;
    ASSERT_TRUE(ev.open(nullptr));
    std::atomic<int> returned{0};
    std::thread a([&] {
        // Thirty seconds is far beyond the limit checked below, so an early return must come from
        // close().
        ev.timed_wait(30);
        ++returned;
    });
    std::thread b([&] {
        ev.wait();
        ++returned;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto t0 = clk::now();
    ev.close();
    a.join();
    b.join();
    EXPECT_EQ(returned, 2);
    EXPECT_LT(elapsed_ms(t0), 2000);
}

void *count_entry(void *arg)
{
    ++*static_cast<std::atomic<int> *>(arg);
    return nullptr;
}

void *sleep_entry(void *arg)
{
    // Longer than the 200 ms allowed below, so a destructor that joined a detached thread would be
    // noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ++*static_cast<std::atomic<int> *>(arg);
    return nullptr;
}

TEST(threadWrapperTest, JoinableDetachedAndRestart)
{
    std::atomic<int> n{0};
    {
        thread_wrapper t;
        ASSERT_TRUE(t.start(count_entry, &n));
        EXPECT_FALSE(t.start(count_entry, &n)); // the first handle would be lost
        t.join();
        EXPECT_EQ(n, 1);
        EXPECT_TRUE(t.start(count_entry, &n)); // joined: may start again
    }                                          // destructor joins
    EXPECT_EQ(n, 2);

    std::atomic<int> slow{0};
    auto t0 = clk::now();
    {
        thread_wrapper d;
        ASSERT_TRUE(d.start(sleep_entry, &slow, false));
    } // detached: the destructor returns at once
    EXPECT_LT(elapsed_ms(t0), 200);
    // The detached thread still writes to slow, which lives on this stack frame, so the test may
    // not return before that write.
    while (slow.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A thread that calls join() on the very wrapper that started it. Its done flag is set only once
// that inner join has returned.
struct selfJoin {
    thread_wrapper t;
    std::atomic<bool> done{false};
    static void *entry(void *arg)
    {
        auto *s = static_cast<selfJoin *>(arg);
        s->t.join(); // must not deadlock
        s->done = true;
        return nullptr;
    }
};

TEST(threadWrapperTest, JoinFromOwnThreadIsRefused)
{
    selfJoin s;
    ASSERT_TRUE(s.t.start(selfJoin::entry, &s));
    // The refused inner join must leave the thread joinable from here; s is on the stack and has
    // to outlive the thread.
    s.t.join();
    EXPECT_TRUE(s.done);
}

} // namespace

namespace {

// Every signal of a semaphore event is kept: as many waits return as signals
// were given, across threads, and a close in the end releases the waiters.
TEST(semEventTest, StressSignalsAreCounted)
{
    sem_event ev;
    ASSERT_TRUE(ev.open(unique_name("stress").c_str()));
    // Left in place, this count would wake one waiter more: 15001 instead of 3 * 5000 = 15000.
    ASSERT_TRUE(ev.wait()); // the initial count
    constexpr int signallers = 3, per_signaller = 5000, waiters = 3;
    std::atomic<int> woken{0};
    std::atomic<bool> closing{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < waiters; ++w)
        threads.emplace_back([&] {
            // wait() comes first in the condition, so a waiter released after closing is set
            // leaves without being counted.
            while (ev.wait() && !closing)
                ++woken;
        });
    std::vector<std::thread> senders;
    for (int s = 0; s < signallers; ++s)
        senders.emplace_back([&] {
            for (int i = 0; i < per_signaller; ++i)
                ev.signal();
        });
    for (auto &t : senders)
        t.join();
    auto t0 = clk::now();
    // Polls with a limit, so a lost signal shows as a wrong count and not as an endless loop.
    while (woken.load() < signallers * per_signaller && elapsed_ms(t0) < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(woken.load(), signallers * per_signaller);
    // Set before close(), so that a wait released by the close cannot add to woken.
    closing = true;
    ev.close();
    for (auto &t : threads)
        t.join();
}

// Signals and time-outs racing with a close never crash or hang a waiter.
TEST(condEventTest, StressSignalWaitClose)
{
    for (int round = 0; round < 20; ++round) {
        cond_event ev;
        ASSERT_TRUE(ev.open(nullptr));
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int w = 0; w < 3; ++w)
            threads.emplace_back([&] {
                while (!stop)
                    ev.timed_wait(1);
            });
        std::thread sender([&] {
            while (!stop)
                ev.signal();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Must precede close(): a waiter woken while stop was still false would go round its loop
        // again.
        stop = true;
        ev.close(); // wakes every waiter; they see stop and leave
        // The sender may be inside signal() while close() runs, which is the race wanted here; all
        // threads are joined before ev is destroyed at the end of the round.
        sender.join();
        for (auto &t : threads)
            t.join();
    }
}

} // namespace
