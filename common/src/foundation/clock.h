#pragma once
// The daemon's clock: one monotonic `now` in milliseconds and waits that end
// at a deadline on that clock. Components take the clock they are handed
// (never a global one), so a test hands them a `testClock` and walks minutes
// of timed behaviour in a fraction of a second.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

struct pevent;

// The deadline of a wait that only its events end.
constexpr uint64_t NO_DEADLINE = ~uint64_t(0);

class daemonClock {
public:
    virtual ~daemonClock() = default;
    // Monotonic milliseconds (an arbitrary origin; only differences count).
    virtual uint64_t now() = 0;
    // Milliseconds that also run while the machine is suspended (`now`
    // stands still then): differences tell a sleep of the machine.
    virtual uint64_t boot_now() { return now(); }
    // Waits for any of `count` events until `deadline` (on this clock).
    // 0 with `index` set when one was signalled (an auto-reset one is
    // consumed), WAIT_TIMEOUT (60) when the deadline passed first; with
    // NO_DEADLINE only an event ends it.
    virtual int wait_any_until(pevent **events, int count, uint64_t deadline, int &index) = 0;
    // Sleeps until `deadline`.
    virtual void sleep_until(uint64_t deadline) = 0;

    int wait_any_for(pevent **events, int count, uint64_t milliseconds, int &index)
    {
        return wait_any_until(events, count, now() + milliseconds, index);
    }
    void sleep_for(uint64_t milliseconds) { sleep_until(now() + milliseconds); }
};

// CLOCK_MONOTONIC, with the waits of the pevents events; CLOCK_BOOTTIME for
// the time across a suspend.
class systemClock : public daemonClock {
public:
    uint64_t now() override;
    uint64_t boot_now() override;
    int wait_any_until(pevent **events, int count, uint64_t deadline, int &index) override;
    void sleep_until(uint64_t deadline) override;
};

// The process's one system clock.
daemonClock &system_clock();

// A clock that moves only when told: `advance` by the test, or by itself in
// auto mode, where a wait that nothing else ends jumps the clock to its
// deadline. Waits still end at once when one of their events is set.
class testClock : public daemonClock {
public:
    explicit testClock(uint64_t start = 1000000) : now_(start) {}
    uint64_t now() override { return now_.load(); }
    // Follows `now`, plus what `jump_boot` added.
    uint64_t boot_now() override { return now_.load() + boot_ahead_.load(); }
    int wait_any_until(pevent **events, int count, uint64_t deadline, int &index) override;
    void sleep_until(uint64_t deadline) override;

    // Moves the clock forward and wakes every wait whose deadline passed.
    void advance(uint64_t milliseconds);
    // A suspended machine: only the boot time moves.
    void jump_boot(uint64_t milliseconds) { boot_ahead_.fetch_add(milliseconds); }
    // Auto mode: a waiting thread moves the clock to its own deadline.
    void set_auto(bool on) { auto_.store(on); }
    // Threads waiting on this clock right now.
    int waiting() const { return waiting_.load(); }
    // Blocks (real time, at most `real_ms`) until `n` threads wait here.
    bool wait_for_waiters(int n, uint64_t real_ms = 5000);
    // Blocks (real time, at most `real_ms`) until `n` threads wait here and
    // each has looked at the clock and at its events after this call began:
    // whatever an `advance` or an event set before the call made them do is
    // done, and they wait again. A test steps a worker with it (advance,
    // settle, look) instead of sleeping and hoping the worker kept up.
    bool settle(int n, uint64_t real_ms = 5000);

private:
    std::atomic<uint64_t> now_;
    std::atomic<uint64_t> boot_ahead_{0};
    std::atomic<bool> auto_{false};
    std::atomic<int> waiting_{0};
    // Moved on by each settle; a waiter notes the value its look began at.
    std::atomic<uint64_t> marks_{1};
    std::mutex mutex_;
    std::condition_variable moved_;
    std::vector<const uint64_t *> looked_; // mutex_: each waiter's last complete look
};
