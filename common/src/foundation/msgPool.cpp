/*
 * Hands out fixed-size blocks and takes them back, identifying each by a number that counts
 * through the chunks in order. alloc() first pops the free stack, and only when that is empty
 * takes the mutex to carve the next unused block, growing by a chunk if needed. release() turns
 * the address back into a number, pushes it and runs the hook. The paths without a lock rely on
 * chunk_count_ being raised only after a chunk's table entries are written.
 */
#include "foundation/msgPool.h"

#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// In AddressSanitizer builds, blocks that are not handed out are marked inaccessible, so a use
// after release is reported at the access.
#define POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POOL_POISON(p, n) ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr uint64_t LOW32 = 0xFFFFFFFFu;

// Count 3 and top 7 give 0x0000000300000007. A count that passes 32 bits wraps to 0, as the shift
// drops the carry without touching top.
uint64_t head_of(uint64_t count, uint32_t top)
{
    return count << 32 | top;
}

bool power_of_two(size_t n)
{
    return n != 0 && (n & (n - 1)) == 0;
}

} // namespace

// per_chunk_ and aligned_ are computed from chunk_size_, so it must stay declared before them. A
// size of 0x80000 gives (524288 - 8 - 2048) / 2048 + 1 = 255 blocks; sizes under 2056 are raised
// to hold one. Memory is first allocated when a block is carved.
msgPool::msgPool(size_t chunk_size, uint64_t max_chunks)
    : max_chunks_(max_chunks),
      chunk_size_(chunk_size < CHUNK_LINK + BLOCK_SIZE ? CHUNK_LINK + BLOCK_SIZE : chunk_size),
      per_chunk_((chunk_size_ - CHUNK_LINK - BLOCK_SIZE) / BLOCK_SIZE + 1),
      aligned_(power_of_two(chunk_size_))
{}

msgPool::~msgPool()
{
    std::lock_guard<std::mutex> g(mutex_);
    clear_locked();
}

// With 255 blocks a chunk, index 300 is slot 45 of chunk 1. The index must belong to a chunk that
// is already in the table.
unsigned char *msgPool::_block_at(uint32_t index) const
{
    unsigned char *chunk = chunks_[index / per_chunk_].load(std::memory_order_acquire);
    return chunk + CHUNK_LINK + size_t(index % per_chunk_) * BLOCK_SIZE;
}

int64_t msgPool::_index_of(const void *block) const
{
    const auto b = reinterpret_cast<uintptr_t>(block);
    const uint64_t count = chunk_count();
    auto index_in = [&](uint64_t number, uintptr_t chunk) -> int64_t {
        // Rejects the leading chunk number and a tail too short for a block. Testing the lower
        // bound first keeps the subtraction below from wrapping.
        if (b < chunk + CHUNK_LINK || b + BLOCK_SIZE > chunk + chunk_size_)
            return -1;
        const size_t offset = size_t(b - chunk - CHUNK_LINK);
        if (offset % BLOCK_SIZE != 0)
            return -1;
        return int64_t(number * per_chunk_ + offset / BLOCK_SIZE);
    };
    if (aligned_) {
        // The chunk starts at the block's address rounded down to the chunk
        // size. Its number comes from the pool's own table, never from the
        // chunk's first bytes: for a block that is not the pool's, that
        // address may be unmapped or another allocation's poisoned memory.
        const uintptr_t chunk = b & ~uintptr_t(chunk_size_ - 1);
        const int64_t number = _chunk_number(chunk, count);
        return number < 0 ? -1 : index_in(uint64_t(number), chunk);
    }
    for (uint64_t n = 0; n < count; ++n) {
        const auto chunk = reinterpret_cast<uintptr_t>(chunks_[n].load(std::memory_order_acquire));
        if (b >= chunk && b < chunk + chunk_size_)
            return index_in(n, chunk);
    }
    return -1;
}

size_t msgPool::_slot_start(uintptr_t chunk) const
{
    // Chunk addresses are multiples of the chunk size, so dividing removes low bits that are
    // always zero; the multiplication then spreads neighbouring chunks over the table.
    const uint64_t key = uint64_t(chunk / chunk_size_);
    return size_t((key * 0x9E3779B97F4A7C15ull) >> 32) & slot_mask_;
}

int64_t msgPool::_chunk_number(uintptr_t chunk, uint64_t count) const
{
    if (count == 0 || !chunk_slots_)
        return -1;
    for (size_t i = _slot_start(chunk), probes = 0; probes <= slot_mask_;
         i = (i + 1) & slot_mask_, ++probes) {
        const uint32_t n = chunk_slots_[i].load(std::memory_order_acquire);
        if (n == 0)
            return -1;
        // A slot is filled before its chunk is counted, so a number at or beyond count is passed
        // over.
        if (n - 1 < count &&
            reinterpret_cast<uintptr_t>(chunks_[n - 1].load(std::memory_order_acquire)) == chunk)
            return int64_t(n - 1);
    }
    return -1;
}

bool msgPool::grow_locked()
{
    const uint64_t count = chunk_count_.load(std::memory_order_relaxed);
    // Block numbers are stored plus one in 32 bits, which limits the product; the default 40
    // chunks of 255 make 10200 blocks.
    if (count >= max_chunks_ || max_chunks_ * per_chunk_ >= LOW32)
        return false;
    // The tables are made once at full size and survive clear(), so readers without the lock never
    // see them move. If one allocation fails all are dropped, and a later call tries again.
    if (!chunks_) {
        chunks_.reset(new (std::nothrow) std::atomic<unsigned char *>[max_chunks_]());
        links_.reset(new (std::nothrow) std::atomic<uint32_t>[max_chunks_ * per_chunk_]());
        if (aligned_) {
            // 40 chunks give 128 slots. The table is at most half full, so probing finds an empty
            // slot.
            size_t slots = 2;
            while (slots < 2 * max_chunks_)
                slots *= 2;
            chunk_slots_.reset(new (std::nothrow) std::atomic<uint32_t>[slots]());
            slot_mask_ = slots - 1;
        }
        if (!chunks_ || !links_ || (aligned_ && !chunk_slots_)) {
            chunks_.reset();
            links_.reset();
            chunk_slots_.reset();
            return false;
        }
    }
    void *mem = aligned_ ? aligned_alloc(chunk_size_, chunk_size_) : malloc(chunk_size_);
    if (!mem)
        return false;
    auto *chunk = static_cast<unsigned char *>(mem);
    std::memcpy(chunk, &count, sizeof count);
    POOL_POISON(chunk + CHUNK_LINK, chunk_size_ - CHUNK_LINK);
    chunks_[count].store(chunk, std::memory_order_release);
    if (aligned_) {
        size_t i = _slot_start(reinterpret_cast<uintptr_t>(chunk));
        while (chunk_slots_[i].load(std::memory_order_relaxed) != 0)
            i = (i + 1) & slot_mask_;
        chunk_slots_[i].store(uint32_t(count + 1), std::memory_order_release);
    }
    // Raised last: whoever reads the new count with acquire also sees the chunk's address and
    // slot.
    chunk_count_.store(count + 1, std::memory_order_release);
    return true;
}

void *msgPool::_pop_free()
{
    uint64_t head = free_head_.load(std::memory_order_acquire);
    for (;;) {
        const uint32_t top = uint32_t(head & LOW32);
        if (top == NONE)
            return nullptr;
        // A stale read of the link is harmless: the change count makes the
        // exchange below fail when the top was taken meanwhile.
        const uint32_t next = links_[top - 1].load(std::memory_order_relaxed);
        // With count 5, top 3 and links_[2] = 9, the new head is count 6, top 9. On failure head
        // is reloaded and the loop starts over with the new top.
        if (free_head_.compare_exchange_weak(head, head_of((head >> 32) + 1, next), std::memory_order_acquire,
                                             std::memory_order_acquire)) {
            unsigned char *block = _block_at(top - 1);
            POOL_UNPOISON(block, BLOCK_SIZE);
            return block;
        }
    }
}

void *msgPool::_carve_locked()
{
    const uint64_t count = chunk_count_.load(std::memory_order_relaxed);
    // If growing fails, carved_ is unchanged, so a later call can try the same block number again.
    if (carved_ >= count * per_chunk_ && !grow_locked())
        return nullptr;
    unsigned char *block = _block_at(uint32_t(carved_++));
    POOL_UNPOISON(block, BLOCK_SIZE);
    return block;
}

// For callers already holding mutex(): alloc() would lock it a second time, which std::mutex does
// not allow.
void *msgPool::alloc_locked()
{
    if (void *block = _pop_free())
        return block;
    return _carve_locked();
}

void *msgPool::alloc()
{
    if (void *block = _pop_free())
        return block;
    std::lock_guard<std::mutex> g(mutex_);
    // Another taker may have returned blocks while this one waited.
    if (void *block = _pop_free())
        return block;
    return _carve_locked();
}

bool msgPool::release(void *block)
{
    if (!block || chunk_count() == 0)
        return false;
    const int64_t index = _index_of(block);
    if (index < 0)
        return false; // not a block of this pool: the free stack must never take it
    auto *b = static_cast<unsigned char *>(block);
    // Must come before the push: once the exchange succeeds, another thread may own the block and
    // have unpoisoned it.
    POOL_POISON(b, BLOCK_SIZE);
    uint64_t head = free_head_.load(std::memory_order_relaxed);
    do {
        links_[index].store(uint32_t(head & LOW32), std::memory_order_relaxed);
    } while (!free_head_.compare_exchange_weak(head, head_of((head >> 32) + 1, uint32_t(index + 1)),
                                               std::memory_order_release, std::memory_order_relaxed));
    // Runs after the push, so a waiter woken by the hook can find the block on the stack.
    void (*hook)(void *) = hook_.load(std::memory_order_acquire);
    if (hook)
        hook(hook_context_.load(std::memory_order_relaxed));
    return true;
}

void msgPool::set_release_hook(void (*hook)(void *), void *context)
{
    // The context is stored before the hook, so a release() that sees the new hook also sees its
    // context.
    hook_context_.store(context, std::memory_order_relaxed);
    hook_.store(hook, std::memory_order_release);
}

void msgPool::clear_locked()
{
    const uint64_t count = chunk_count_.load(std::memory_order_relaxed);
    for (uint64_t n = 0; n < count; ++n) {
        unsigned char *chunk = chunks_[n].exchange(nullptr, std::memory_order_relaxed);
        POOL_UNPOISON(chunk, chunk_size_);
        free(chunk);
    }
    chunk_count_.store(0, std::memory_order_release);
    if (chunk_slots_)
        for (size_t i = 0; i <= slot_mask_; ++i)
            chunk_slots_[i].store(0, std::memory_order_relaxed);
    carved_ = 0;
    // Without this a pop would return a number whose chunk is gone. The links can stay, since
    // release() writes a block's link before pushing it. The change count restarts too, so no
    // taker may be in the middle of an exchange.
    free_head_.store(0, std::memory_order_release);
}

void msgPool::clear()
{
    std::lock_guard<std::mutex> g(mutex_);
    clear_locked();
}
