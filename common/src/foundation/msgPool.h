#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

// A pool of fixed 2048-byte message blocks carved from large chunks, so that
// the packet paths allocate nothing per message once warm. Returned blocks are
// reused before new ones are carved (last returned first); a chunk is
// allocated only when both run out and is freed only by clear(). The chunk
// count is bounded, so a stalled consumer makes alloc fail instead of
// exhausting memory.
class msgPool {
public:
    static constexpr size_t BLOCK_SIZE = 2048;
    static constexpr size_t CHUNK_LINK = 8; // each chunk starts with its list link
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
    // Returns a block (under the lock) and then runs the release hook (the
    // owner's wake-up). False, and nothing done, when the pool holds no chunk
    // or, in debug builds, when the block is not one of this pool's.
    bool release(void *block);
    // Called after every release, outside the lock.
    void set_release_hook(void (*hook)(void *), void *context);

    // Frees every chunk. Holders of blocks must be gone (joined) first.
    void clear();

    uint64_t chunk_count() const;
    size_t blocks_per_chunk() const { return (chunk_size_ - CHUNK_LINK - BLOCK_SIZE) / BLOCK_SIZE + 1; }
    uint64_t max_chunks() const { return max_chunks_; }

private:
    bool grow_locked();
    bool owns_locked(const void *block) const;
    void clear_locked();

    mutable std::mutex mutex_;
    unsigned char *chunks_ = nullptr;    // chunk list, linked through each chunk's first 8 bytes
    unsigned char *current_ = nullptr;   // next block to carve
    unsigned char *end_ = nullptr;       // carving stops when current_ reaches it
    unsigned char *free_list_ = nullptr; // returned blocks, linked through their first 8 bytes
    const uint64_t max_chunks_;
    uint64_t chunk_count_ = 0;
    const size_t chunk_size_;
    void (*hook_)(void *) = nullptr;
    void *hook_context_ = nullptr;
};
