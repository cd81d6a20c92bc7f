// Datagrams of a received batch opened (HMAC checked, decrypted) ahead of
// their turn, by the receiving thread and helper threads side by side; the
// receiving thread then handles what they carry in the order they arrived,
// so one TCP stream is never reordered on its way to the LAN side.
//
// A small batch (sparse traffic, a ping) is opened by the receiving thread
// alone: no other thread wakes for it. For a larger one the receiving
// thread publishes a round and takes chunks of it itself while the helpers
// take the others; it waits only for chunks already being opened.
#include "gateway.h"

#include <sched.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace gw {

namespace {

constexpr unsigned HELPERS = 2;
constexpr size_t SHARE_FROM = 8; // datagrams in a batch worth sharing
constexpr size_t CHUNK = 4;      // datagrams a thread takes at a time
constexpr int SPIN = 512;        // pauses a helper waits for the next round before it sleeps

// The round's claim word: the round (bits 32-63), its item count (16-31)
// and the next item not yet taken (0-15). A taker moves it with one
// compare-and-swap; a round's items are never touched after the round's
// count is reached, so a late taker of an old round finds nothing.
std::atomic<uint64_t> g_claim{0};
std::atomic<rxItem *> g_items{nullptr};
std::atomic<size_t> g_done{0}; // items of the round opened
std::atomic<uint32_t> g_round{0};
std::atomic<int> g_sleeping{0};
std::atomic<bool> g_stop{false};
std::vector<std::thread> g_helpers;
uint32_t g_rounds = 0; // the receiving thread's own count

static_assert(RX_ITEMS_MAX < (1U << 16));

// A spinning thread's pause between two looks at a shared word.
inline void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

void open_one(rxItem &it)
{
    it.opened = it.c ? unpack_sa_to(*it.c, it.in, it.len, true, it.plain) : -1;
}

// Takes chunks of the current round until none is left.
void take_chunks()
{
    uint64_t w = g_claim.load(std::memory_order_acquire);
    for (;;) {
        const size_t count = (w >> 16) & 0xFFFF, next = w & 0xFFFF;
        if (next >= count)
            return;
        const size_t take = std::min(CHUNK, count - next);
        if (!g_claim.compare_exchange_weak(w, w + take, std::memory_order_acq_rel, std::memory_order_acquire))
            continue;
        rxItem *items = g_items.load(std::memory_order_relaxed);
        for (size_t i = next; i < next + take; ++i)
            open_one(items[i]);
        g_done.fetch_add(take, std::memory_order_release);
        w = g_claim.load(std::memory_order_acquire);
    }
}

// A helper: takes chunks of each round; after one, a short look for the
// next round (back-to-back batches of a stream), then asleep until one.
void helper()
{
    uint32_t seen = 0;
    for (;;) {
        uint32_t r = g_round.load(std::memory_order_acquire);
        for (int i = 0; r == seen && i < SPIN; ++i) {
            relax();
            r = g_round.load(std::memory_order_acquire);
        }
        if (r == seen) {
            g_sleeping.fetch_add(1, std::memory_order_seq_cst);
            g_round.wait(seen, std::memory_order_seq_cst);
            g_sleeping.fetch_sub(1, std::memory_order_relaxed);
            continue;
        }
        seen = r;
        if (g_stop.load(std::memory_order_acquire))
            return;
        take_chunks();
    }
}

} // namespace

void open_ahead_start()
{
    for (unsigned i = 0; i < HELPERS; ++i)
        g_helpers.emplace_back(helper);
}

// Opens every item whose client is set; returns once all are opened.
void open_ahead(rxItem *items, size_t count)
{
    if (count < SHARE_FROM || g_helpers.empty()) {
        for (size_t i = 0; i < count; ++i)
            open_one(items[i]);
        return;
    }
    g_items.store(items, std::memory_order_relaxed);
    g_done.store(0, std::memory_order_relaxed);
    const uint32_t round = ++g_rounds;
    g_claim.store(uint64_t(round) << 32 | uint64_t(count) << 16, std::memory_order_release);
    // A helper counts itself asleep before it sleeps, and the round is
    // stored before the count is read: a helper either sees the new
    // round or is woken.
    g_round.store(round, std::memory_order_seq_cst);
    if (g_sleeping.load(std::memory_order_seq_cst) > 0)
        g_round.notify_all();
    take_chunks();
    // The chunks the helpers are still opening: short, unless a helper
    // lost its core, when this thread yields it one.
    for (int spins = 0; g_done.load(std::memory_order_acquire) != count; ++spins) {
        if (spins < 256)
            relax();
        else
            sched_yield();
    }
}

void open_ahead_stop()
{
    g_stop.store(true, std::memory_order_release);
    g_round.store(++g_rounds, std::memory_order_seq_cst);
    g_round.notify_all();
    for (std::thread &t : g_helpers)
        t.join();
    g_helpers.clear();
}
} // namespace gw
