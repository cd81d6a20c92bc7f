#pragma once
// The wake-up of a data-path worker: a consumer tests its own predicate
// (queue not empty, block free) and sleeps only while it is false; a
// producer makes the predicate true and then signals. No count builds up, so
// a worker never spins through stale signals, and a signal costs no system
// call while nobody sleeps.
//
// Ordering: the sleeper announces itself, reads the generation, tests the
// predicate and sleeps only if the generation is unchanged; the producer
// changes the state, bumps the generation and wakes when a sleeper is
// announced. Either the producer sees the sleeper or the sleeper sees the
// new state.
//
// Before it announces itself a waiter watches the generation for a few
// microseconds (on machines with cores to spare): work that arrives packet
// after packet then finds it awake, and neither side pays for a sleep and
// a wake-up. The spin is kept only while it pays: after a spin that saw
// nothing the waiter sleeps at once at its next waits, and it spins again
// once a sleep has ended within the spin time (work is coming packet after
// packet again). So an idle or sparse link (a ping) costs no spinning on
// each of its wake-ups, and a busy one sleeps rarely.

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

class tunnelEvent {
public:
    // The name only labels log lines; an event is usable once opened.
    bool open(const char *name)
    {
        name_ = name;
        spin_ = spinning_pays();
        spin_pays_ = true;
        closed_.store(false);
        open_.store(true);
        return true;
    }
    bool is_open() const { return open_.load(std::memory_order_acquire) && !closed_.load(); }
    const std::string &name() const { return name_; }

    void signal()
    {
        generation_.fetch_add(1, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) != 0)
            generation_.notify_all();
    }

    // Whether a waiter has gone to sleep (or is about to, its predicate
    // tested once more first): it is not at work and not spinning. A
    // producer that finds it so, with nothing queued, may finish its work
    // itself rather than pay for the wake-up.
    bool asleep() const { return sleepers_.load(std::memory_order_seq_cst) != 0; }

    // Wakes every sleeper for good: later waits return false at once.
    void close()
    {
        closed_.store(true);
        signal();
    }
    void reset()
    {
        open_.store(false);
        closed_.store(false);
    }

    // Returns true once ready() holds, false when the event is closed or not
    // open. ready() is tested before every sleep.
    template <class Ready>
    bool wait(Ready ready)
    {
        for (;;) {
            if (!is_open())
                return false;
            if (spin_ && spin_pays_) {
                // Unannounced, so a signal meanwhile costs its producer no
                // system call.
                const uint32_t before = generation_.load(std::memory_order_seq_cst);
                if (ready())
                    return true;
                if (closed_.load())
                    return false;
                if (spin_until_changed(before))
                    continue;
                spin_pays_ = false;
            }
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            const uint32_t seen = generation_.load(std::memory_order_seq_cst);
            if (ready()) {
                sleepers_.fetch_sub(1, std::memory_order_seq_cst);
                return true;
            }
            if (closed_.load()) {
                sleepers_.fetch_sub(1, std::memory_order_seq_cst);
                return false;
            }
            const auto slept_from =
                spin_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
            generation_.wait(seen, std::memory_order_seq_cst);
            sleepers_.fetch_sub(1, std::memory_order_seq_cst);
            if (spin_)
                spin_pays_ = std::chrono::steady_clock::now() - slept_from < SPIN_TIME;
        }
    }

    // The spin before a sleep, where it is used.
    static constexpr auto SPIN_TIME = std::chrono::microseconds(40);

private:
    // Spinning only pays where the producer runs on another core meanwhile.
    static bool spinning_pays()
    {
        cpu_set_t set;
        return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 4;
    }

    bool spin_until_changed(uint32_t before) const
    {
        const auto until = std::chrono::steady_clock::now() + SPIN_TIME;
        for (;;) {
            for (int i = 0; i < 64; ++i) {
                if (generation_.load(std::memory_order_relaxed) != before)
                    return true;
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
            if (std::chrono::steady_clock::now() >= until)
                return false;
        }
    }

    std::atomic<uint32_t> generation_{0};
    std::atomic<uint32_t> sleepers_{0};
    std::atomic<bool> open_{false};
    std::atomic<bool> closed_{false};
    bool spin_ = false;     // set by open, before any waiter
    bool spin_pays_ = true; // the waiter's own (one waiter an event): whether the last sleep was short
    std::string name_;
};
