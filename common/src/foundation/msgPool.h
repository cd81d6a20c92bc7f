#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

// A pool of fixed 2048-byte message blocks carved from large chunks, so that
// the packet paths allocate nothing per message once warm. Returned blocks are
// reused before new ones are carved (last returned first); a chunk is
// allocated only when both run out and is freed only by clear(). The chunk
// count is bounded, so a stalled consumer makes alloc fail instead of
// exhausting memory.
//
// Taking and returning a block takes no lock: the returned blocks form a
// stack of block numbers whose head carries a change count, so a taker that
// read a head which has since been taken and returned again fails its
// exchange instead of linking a block that is in use (the ABA case). The
// links live beside the blocks, not in them: a stale taker may read a link
// while the block's new owner writes to the block. Only carving a new block
// (and growing by a chunk) takes the pool's mutex.
class msgPool {
public:
    static constexpr size_t BLOCK_SIZE = 2048;
    static constexpr size_t CHUNK_LINK = 8;              // each chunk starts with its number in the pool
    static constexpr size_t TUNNEL_CHUNK_SIZE = 0x80000; // 255 blocks a chunk
    static constexpr size_t PEER_CHUNK_SIZE = 4096;      // 1 block a chunk
    static constexpr uint64_t DEFAULT_MAX_CHUNKS = 40;

    explicit msgPool(size_t chunk_size = TUNNEL_CHUNK_SIZE, uint64_t max_chunks = DEFAULT_MAX_CHUNKS);
    ~msgPool();
    msgPool(const msgPool &) = delete;
    msgPool &operator=(const msgPool &) = delete;

    // The pool's lock: callers of alloc_locked hold it.
    std::mutex &mutex() { return mutex_; }
    // A block, or null when the pool is exhausted. The caller holds mutex().
    void *alloc_locked();
    void *alloc();
    // Returns a block and then runs the release hook (the owner's wake-up).
    // False, and nothing done, when the pool holds no chunk or the block is
    // not one of this pool's.
    bool release(void *block);
    // Called after every release.
    void set_release_hook(void (*hook)(void *), void *context);

    // Frees every chunk. Holders of blocks must be gone (joined) first.
    void clear();

    uint64_t chunk_count() const { return chunk_count_.load(std::memory_order_acquire); }
    size_t blocks_per_chunk() const { return (chunk_size_ - CHUNK_LINK - BLOCK_SIZE) / BLOCK_SIZE + 1; }
    uint64_t max_chunks() const { return max_chunks_; }

private:
    // The free stack's head: the change count in the high 32 bits, the top
    // block's number + 1 in the low 32 (0: empty).
    static constexpr uint32_t NONE = 0;

    void *_pop_free();
    void *_carve_locked();
    bool grow_locked();
    // The block's number, or -1 when it is not a block of this pool.
    int64_t _index_of(const void *block) const;
    // An aligned pool's chunk number by the chunk's address, or -1; reads
    // nothing at that address, which need not be the pool's or mapped.
    int64_t _chunk_number(uintptr_t chunk, uint64_t count) const;
    size_t _slot_start(uintptr_t chunk) const;
    unsigned char *_block_at(uint32_t index) const;
    void clear_locked();

    mutable std::mutex mutex_; // carving, growing, clearing
    const uint64_t max_chunks_;
    const size_t chunk_size_;
    const size_t per_chunk_;
    const bool aligned_; // chunks aligned to their (power-of-two) size
    // Chunk addresses by number (max_chunks_ entries, made with the first
    // chunk); an entry is set before any block of its chunk is handed out.
    std::unique_ptr<std::atomic<unsigned char *>[]> chunks_;
    // Free-stack links by block number (number + 1 of the next, 0: none).
    std::unique_ptr<std::atomic<uint32_t>[]> links_;
    // Aligned pools: chunk number + 1 (0: empty) in an open-addressed table
    // keyed by the chunk's address, at least twice max_chunks_ slots (a
    // power of two); filled under mutex_ before the chunk is counted.
    std::unique_ptr<std::atomic<uint32_t>[]> chunk_slots_;
    size_t slot_mask_ = 0;
    std::atomic<uint64_t> chunk_count_{0};
    uint64_t carved_ = 0; // blocks carved so far; mutex_
    alignas(64) std::atomic<uint64_t> free_head_{0};
    std::atomic<void (*)(void *)> hook_{nullptr};
    std::atomic<void *> hook_context_{nullptr};
};
