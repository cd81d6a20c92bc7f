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

#include <atomic>
#include <cstdint>
#include <string>

class tunnelEvent {
public:
    // The name only labels log lines; an event is usable once opened.
    bool open(const char *name)
    {
        name_ = name;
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
            generation_.wait(seen, std::memory_order_seq_cst);
            sleepers_.fetch_sub(1, std::memory_order_seq_cst);
        }
    }

private:
    std::atomic<uint32_t> generation_{0};
    std::atomic<uint32_t> sleepers_{0};
    std::atomic<bool> open_{false};
    std::atomic<bool> closed_{false};
    std::string name_;
};
