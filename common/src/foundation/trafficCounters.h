#pragma once
// Traffic of the tunnel links: the counters the data path adds to for every
// packet (one block for the gateway link, one for the peer links) and the
// speed history the speed worker samples from them.
//
// The counters are atomics, not a mutex: the receive and send workers add to
// them per packet, and a lock there would serialise the two paths. Readers
// (status replies, the speed worker, the flow file) take a snapshot, whose
// fields are each exact but not taken at one instant.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// A plain copy of one link's counters.
struct linkCounters {
    uint64_t rx_bytes = 0, rx_packets = 0, rx_failed_bytes = 0, rx_failed_packets = 0;
    uint64_t tx_bytes = 0, tx_packets = 0, tx_failed_bytes = 0, tx_failed_packets = 0;
    uint64_t rx_base = 0, tx_base = 0; // totals of earlier runs (the flow file)
    int32_t delay = 0;                 // gateway link only, ms
    // Gateway link only: the daemon clock's ms when the gateway last
    // answered a keepalive (the tunnel's start counts as one); 0 = no tunnel.
    uint64_t heard_ms = 0;
};

// The live counters of one link. The receive and send sides sit on separate
// cache lines, so the two workers do not contend for one line.
class flowCounters {
public:
    flowCounters() = default;
    flowCounters(const flowCounters &) = delete;
    flowCounters &operator=(const flowCounters &) = delete;

    // One packet (of `bytes` bytes) received, received but refused, sent,
    // failed to send.
    void add_rx(uint64_t bytes)
    {
        rx_bytes_.fetch_add(bytes, std::memory_order_relaxed);
        rx_packets_.fetch_add(1, std::memory_order_relaxed);
    }
    void add_rx_failed(uint64_t bytes)
    {
        rx_failed_bytes_.fetch_add(bytes, std::memory_order_relaxed);
        rx_failed_packets_.fetch_add(1, std::memory_order_relaxed);
    }
    void add_tx(uint64_t bytes)
    {
        tx_bytes_.fetch_add(bytes, std::memory_order_relaxed);
        tx_packets_.fetch_add(1, std::memory_order_relaxed);
    }
    void add_tx_failed(uint64_t bytes)
    {
        tx_failed_bytes_.fetch_add(bytes, std::memory_order_relaxed);
        tx_failed_packets_.fetch_add(1, std::memory_order_relaxed);
    }

    uint64_t rx_bytes() const { return rx_bytes_.load(std::memory_order_relaxed); }
    uint64_t tx_bytes() const { return tx_bytes_.load(std::memory_order_relaxed); }

    // The totals of earlier runs, as loaded from the flow file.
    void set_bases(uint64_t rx, uint64_t tx)
    {
        rx_base_.store(rx, std::memory_order_relaxed);
        tx_base_.store(tx, std::memory_order_relaxed);
    }
    uint64_t rx_base() const { return rx_base_.load(std::memory_order_relaxed); }
    uint64_t tx_base() const { return tx_base_.load(std::memory_order_relaxed); }

    // Gateway latency in ms (signed: the keepalive's measure).
    void set_delay(int32_t ms) { delay_.store(ms, std::memory_order_relaxed); }
    int32_t get_delay() const { return delay_.load(std::memory_order_relaxed); }
    // When the gateway last answered (daemon clock ms; 0 = no tunnel): the
    // status tells how long the network has been quiet from it.
    void set_heard(uint64_t ms) { heard_ms_.store(ms, std::memory_order_relaxed); }
    uint64_t heard() const { return heard_ms_.load(std::memory_order_relaxed); }

    linkCounters snapshot() const;
    // Every field from `c` (tests and a reload).
    void store(const linkCounters &c);
    // Everything zero, the delay `delay` (the gateway block restarts at 1).
    void clear(int32_t delay = 0);

private:
    alignas(64) std::atomic<uint64_t> rx_bytes_{0};
    std::atomic<uint64_t> rx_packets_{0};
    std::atomic<uint64_t> rx_failed_bytes_{0};
    std::atomic<uint64_t> rx_failed_packets_{0};
    alignas(64) std::atomic<uint64_t> tx_bytes_{0};
    std::atomic<uint64_t> tx_packets_{0};
    std::atomic<uint64_t> tx_failed_bytes_{0};
    std::atomic<uint64_t> tx_failed_packets_{0};
    alignas(64) std::atomic<uint64_t> rx_base_{0};
    std::atomic<uint64_t> tx_base_{0};
    std::atomic<int32_t> delay_{0};
    std::atomic<uint64_t> heard_ms_{0};
};

// One sample of the speed history: rates in bytes per second, latency in ms.
struct speedSample {
    uint32_t rx_rate = 0;
    uint32_t tx_rate = 0;
    uint32_t delay = 0;
};

// The speed history of a link: 100 slots holding at most the 99 newest
// samples (when the tail catches up with the head, the head moves on).
class speedRing {
public:
    static constexpr size_t SLOTS = 100;

    speedRing() = default;
    speedRing(const speedRing &) = delete;
    speedRing &operator=(const speedRing &) = delete;

    // One sample at `now_ms` (milliseconds since the epoch) from the link's
    // byte counters: the rates are the counters' growth per second since the
    // previous sample (0 for the first sample, and 0 when a counter went
    // backwards or the clock did). False, with nothing stored, when `now_ms`
    // equals the previous sample's time.
    bool add_sample(uint64_t now_ms, uint64_t rx_bytes, uint64_t tx_bytes, uint32_t delay);
    // The samples, oldest first.
    std::vector<speedSample> history() const;
    size_t size() const;
    // The rates of the newest sample.
    uint32_t current_rx_rate() const;
    uint32_t current_tx_rate() const;
    // All fields zero.
    void clear();

private:
    mutable std::mutex mutex_;
    speedSample slots_[SLOTS]; // mutex_
    size_t head_ = 0;          // mutex_: the oldest sample
    size_t tail_ = 0;          // mutex_: the next slot to write
    uint64_t prev_time_ = 0;   // mutex_: 0 = no sample yet
    uint64_t prev_rx_ = 0;     // mutex_
    uint64_t prev_tx_ = 0;     // mutex_
    uint32_t cur_rx_rate_ = 0; // mutex_
    uint32_t cur_tx_rate_ = 0; // mutex_
};
