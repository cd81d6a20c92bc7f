/*
 * Copies a link's live atomic counters to and from plain linkCounters values, and turns successive
 * byte totals into a history of rates. The flowCounters methods go field by field with relaxed
 * atomics and take no lock. speedRing keeps its slots, its previous totals and its current rates
 * under one mutex, and each stored sample becomes the baseline of the next.
 */
#include "foundation/trafficCounters.h"

#include <limits>

namespace {

constexpr auto RELAXED = std::memory_order_relaxed;

// Bytes per second from a counter's growth over `elapsed_ms`; a counter that
// went backwards (a reset between samples) gives 0, never a wrapped figure.
uint32_t rate_of(uint64_t now_count, uint64_t prev_count, uint64_t elapsed_ms)
{
    if (now_count <= prev_count || elapsed_ms == 0)
        return 0;
    const uint64_t grown = now_count - prev_count;
    // Dividing first keeps the product by 1000 from overflowing; the remainder restores the
    // precision. 2500 bytes in 400 ms give whole 6 and remainder 100, so 6000 + 250 = 6250 bytes
    // per second.
    const uint64_t whole = grown / elapsed_ms;
    const uint64_t limit = std::numeric_limits<uint32_t>::max();
    if (whole > limit / 1000)
        return uint32_t(limit); // beyond 4 GB/s: saturated, not wrapped
    const uint64_t rate = whole * 1000 + (grown % elapsed_ms) * 1000 / elapsed_ms;
    // The check is needed again because the remainder's share can lift a value that passed the
    // first test just over the limit.
    return rate > limit ? uint32_t(limit) : uint32_t(rate);
}

} // namespace

linkCounters flowCounters::snapshot() const
{
    linkCounters c;
    c.rx_bytes = rx_bytes_.load(RELAXED);
    c.rx_packets = rx_packets_.load(RELAXED);
    c.rx_failed_bytes = rx_failed_bytes_.load(RELAXED);
    c.rx_failed_packets = rx_failed_packets_.load(RELAXED);
    c.tx_bytes = tx_bytes_.load(RELAXED);
    c.tx_packets = tx_packets_.load(RELAXED);
    c.tx_failed_bytes = tx_failed_bytes_.load(RELAXED);
    c.tx_failed_packets = tx_failed_packets_.load(RELAXED);
    c.rx_base = rx_base_.load(RELAXED);
    c.tx_base = tx_base_.load(RELAXED);
    c.delay = delay_.load(RELAXED);
    c.heard_ms = heard_ms_.load(RELAXED);
    return c;
}

void flowCounters::store(const linkCounters &c)
{
    rx_bytes_.store(c.rx_bytes, RELAXED);
    rx_packets_.store(c.rx_packets, RELAXED);
    rx_failed_bytes_.store(c.rx_failed_bytes, RELAXED);
    rx_failed_packets_.store(c.rx_failed_packets, RELAXED);
    tx_bytes_.store(c.tx_bytes, RELAXED);
    tx_packets_.store(c.tx_packets, RELAXED);
    tx_failed_bytes_.store(c.tx_failed_bytes, RELAXED);
    tx_failed_packets_.store(c.tx_failed_packets, RELAXED);
    rx_base_.store(c.rx_base, RELAXED);
    tx_base_.store(c.tx_base, RELAXED);
    delay_.store(c.delay, RELAXED);
    heard_ms_.store(c.heard_ms, RELAXED);
}

// Also drops the totals of earlier runs and the time last heard; only the delay gets a chosen
// value.
void flowCounters::clear(int32_t delay)
{
    linkCounters zero;
    zero.delay = delay;
    store(zero);
}

bool speedRing::add_sample(uint64_t now_ms, uint64_t rx_bytes, uint64_t tx_bytes, uint32_t delay)
{
    std::lock_guard<std::mutex> g(mutex_);
    // A second sample in the same millisecond leaves the baseline alone, so the next one still
    // measures the full growth.
    if (prev_time_ != 0 && now_ms == prev_time_)
        return false;
    uint32_t rx_rate = 0, tx_rate = 0;
    if (prev_time_ != 0 && now_ms > prev_time_) {
        rx_rate = rate_of(rx_bytes, prev_rx_, now_ms - prev_time_);
        tx_rate = rate_of(tx_bytes, prev_tx_, now_ms - prev_time_);
    }
    // The baseline moves even when the rates were forced to 0, so after a counter reset or a clock
    // step the next sample is measured from the new values.
    prev_time_ = now_ms;
    prev_rx_ = rx_bytes;
    prev_tx_ = tx_bytes;
    cur_rx_rate_ = rx_rate;
    cur_tx_rate_ = tx_rate;
    slots_[tail_] = speedSample{rx_rate, tx_rate, delay};
    tail_ = (tail_ + 1) % SLOTS;
    // One slot stays unused, so that head equal to tail can only mean empty. With head 0 and tail
    // 99, a new sample takes tail to 0 and head to 1: the oldest is dropped and 99 remain.
    if (tail_ == head_)
        head_ = (head_ + 1) % SLOTS;
    return true;
}

std::vector<speedSample> speedRing::history() const
{
    std::vector<speedSample> out;
    std::lock_guard<std::mutex> g(mutex_);
    out.reserve(SLOTS);
    for (size_t i = head_; i != tail_; i = (i + 1) % SLOTS)
        out.push_back(slots_[i]);
    return out;
}

size_t speedRing::size() const
{
    std::lock_guard<std::mutex> g(mutex_);
    // Adding SLOTS first keeps the unsigned difference from wrapping: tail 0 and head 1 give 99.
    return (tail_ + SLOTS - head_) % SLOTS;
}

uint32_t speedRing::current_rx_rate() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return cur_rx_rate_;
}

uint32_t speedRing::current_tx_rate() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return cur_tx_rate_;
}

void speedRing::clear()
{
    std::lock_guard<std::mutex> g(mutex_);
    for (speedSample &s : slots_)
        s = speedSample{};
    head_ = tail_ = 0;
    // With prev_time_ at 0 the next sample counts as the first and gets rates of 0.
    prev_time_ = prev_rx_ = prev_tx_ = 0;
    cur_rx_rate_ = cur_tx_rate_ = 0;
}
