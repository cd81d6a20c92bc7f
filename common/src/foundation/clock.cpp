/*
 * Real and simulated time behind one interface: the system clock turns a deadline into a remaining
 * span and blocks for it, while the test clock keeps its time in an atomic and polls in short
 * real-time steps. Its waiters and settle meet through marks_ and looked_. A settle raises the
 * mark, and each waiter publishes the mark at which its last fruitless look began, so settle can
 * tell when they have caught up.
 */
#include "foundation/clock.h"

#include <chrono>
#include <ctime>
#include <thread>

#include "pevents.h"

namespace {
uint64_t clock_ms(clockid_t id)
{
    struct timespec ts {};
    clock_gettime(id, &ts);
    // Partial milliseconds are dropped: 2 s and 5999999 ns give 2005.
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}
} // namespace

uint64_t systemClock::now()
{
    return clock_ms(CLOCK_MONOTONIC);
}

uint64_t systemClock::boot_now()
{
    return clock_ms(CLOCK_BOOTTIME);
}

int systemClock::wait_any_until(pevent **events, int count, uint64_t deadline, int &index)
{
    uint64_t t = now();
    index = -1;
    // A deadline already passed becomes 0, one poll of the events; the bare unsigned subtraction
    // would wrap to a huge wait.
    const uint64_t ms = deadline == NO_DEADLINE ? WAIT_INFINITE : deadline > t ? deadline - t : 0;
    return WaitForMultipleEvents(events, count, false, ms, index);
}

void systemClock::sleep_until(uint64_t deadline)
{
    uint64_t t = now();
    if (deadline > t)
        std::this_thread::sleep_for(std::chrono::milliseconds(deadline - t));
}

daemonClock &system_clock()
{
    static systemClock clock;
    return clock;
}

namespace {
// How long a test-clock wait looks at its events in real time before it
// checks the clock again.
constexpr uint64_t TEST_POLL_MS = 1;
} // namespace

int testClock::wait_any_until(pevent **events, int count, uint64_t deadline, int &index)
{
    // The settle mark this waiter's last complete look began at: 0 until it
    // has looked once.
    uint64_t looked = 0;
    {
        std::lock_guard<std::mutex> g(mutex_);
        looked_.push_back(&looked);
    }
    waiting_.fetch_add(1);
    moved_.notify_all();
    int result = WAIT_TIMEOUT;
    index = -1;
    for (;;) {
        // Read before the events and the time: read afterwards, it could credit this look to a
        // settle that began halfway through it.
        const uint64_t mark = marks_.load();
        if (count > 0 && WaitForMultipleEvents(events, count, false, TEST_POLL_MS, index) == 0) {
            result = 0;
            break;
        }
        if (count <= 0) {
            std::unique_lock<std::mutex> g(mutex_);
            moved_.wait_for(g, std::chrono::milliseconds(TEST_POLL_MS));
        }
        if (now_.load() >= deadline)
            break;
        if (auto_.load() && deadline != NO_DEADLINE) {
            uint64_t t = now_.load();
            // A failed exchange reloads t, so the loop stops once another thread has moved the
            // clock to this deadline or beyond, and time never runs backwards.
            while (t < deadline && !now_.compare_exchange_weak(t, deadline)) {
            }
            moved_.notify_all();
            continue; // the next look ends the wait
        }
        // Neither an event nor the deadline since `mark`: a settle begun
        // before this look may count this waiter as waiting on.
        if (looked < mark) {
            std::lock_guard<std::mutex> g(mutex_);
            looked = mark;
            moved_.notify_all();
        }
    }
    {
        std::lock_guard<std::mutex> g(mutex_);
        // The list points at this stack variable, so the entry must go before the function
        // returns.
        std::erase(looked_, &looked);
        waiting_.fetch_sub(1);
    }
    moved_.notify_all();
    return result;
}

void testClock::sleep_until(uint64_t deadline)
{
    int index = -1;
    wait_any_until(nullptr, 0, deadline, index);
}

void testClock::advance(uint64_t milliseconds)
{
    now_.fetch_add(milliseconds);
    moved_.notify_all();
}

bool testClock::wait_for_waiters(int n, uint64_t real_ms)
{
    std::unique_lock<std::mutex> g(mutex_);
    return moved_.wait_for(g, std::chrono::milliseconds(real_ms), [&] { return waiting_.load() >= n; });
}

bool testClock::settle(int n, uint64_t real_ms)
{
    std::unique_lock<std::mutex> g(mutex_);
    // The first settle raises the mark from 1 to 2; a waiter that noted 1 counts only after a
    // further look that starts at 2.
    const uint64_t mark = marks_.fetch_add(1) + 1;
    return moved_.wait_for(g, std::chrono::milliseconds(real_ms), [&] {
        if (looked_.size() < size_t(n))
            return false;
        for (const uint64_t *looked : looked_)
            if (*looked < mark)
                return false;
        return true;
    });
}
