#include "foundation/msgPool.h"

#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POOL_POISON(p, n) ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

unsigned char *next_of(const unsigned char *node)
{
    unsigned char *next;
    memcpy(&next, node, sizeof next);
    return next;
}

void set_next(unsigned char *node, unsigned char *next) { memcpy(node, &next, sizeof next); }

} // namespace

msgPool::msgPool(size_t chunk_size, uint64_t max_chunks)
    : max_chunks_(max_chunks), chunk_size_(chunk_size < CHUNK_LINK + BLOCK_SIZE ? CHUNK_LINK + BLOCK_SIZE : chunk_size)
{
}

msgPool::~msgPool()
{
    std::lock_guard<std::mutex> g(mutex_);
    clear_locked();
}

bool msgPool::grow_locked()
{
    if (chunk_count_ >= max_chunks_)
        return false;
    auto *chunk = static_cast<unsigned char *>(malloc(chunk_size_));
    if (!chunk)
        return false;
    set_next(chunk, chunks_);
    chunks_ = chunk;
    ++chunk_count_;
    current_ = chunk + CHUNK_LINK;
    end_ = chunk + chunk_size_ - BLOCK_SIZE + 1;
    POOL_POISON(current_, chunk_size_ - CHUNK_LINK);
    return true;
}

void *msgPool::alloc_locked()
{
    if (free_list_) {
        unsigned char *block = free_list_;
        POOL_UNPOISON(block, BLOCK_SIZE);
        free_list_ = next_of(block);
        return block;
    }
    if (current_ >= end_ && !grow_locked())
        return nullptr;
    unsigned char *block = current_;
    current_ += BLOCK_SIZE;
    POOL_UNPOISON(block, BLOCK_SIZE);
    return block;
}

void *msgPool::alloc()
{
    std::lock_guard<std::mutex> g(mutex_);
    return alloc_locked();
}

bool msgPool::owns_locked(const void *block) const
{
    auto *b = static_cast<const unsigned char *>(block);
    for (const unsigned char *c = chunks_; c; c = next_of(c)) {
        if (b >= c + CHUNK_LINK && b + BLOCK_SIZE <= c + chunk_size_)
            return (size_t(b - c) - CHUNK_LINK) % BLOCK_SIZE == 0;
    }
    return false;
}

bool msgPool::release(void *block)
{
    if (!block)
        return false;
    void (*hook)(void *);
    void *context;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (chunk_count_ == 0)
            return false;
#ifndef NDEBUG
        if (!owns_locked(block))
            return false;
#endif
        auto *b = static_cast<unsigned char *>(block);
        set_next(b, free_list_);
        free_list_ = b;
        POOL_POISON(b + sizeof(void *), BLOCK_SIZE - sizeof(void *));
        hook = hook_;
        context = hook_context_;
    }
    if (hook)
        hook(context);
    return true;
}

void msgPool::set_release_hook(void (*hook)(void *), void *context)
{
    std::lock_guard<std::mutex> g(mutex_);
    hook_ = hook;
    hook_context_ = context;
}

void msgPool::clear_locked()
{
    unsigned char *c = chunks_;
    while (c) {
        unsigned char *next = next_of(c);
        POOL_UNPOISON(c, chunk_size_);
        free(c);
        c = next;
    }
    chunks_ = current_ = end_ = free_list_ = nullptr;
    chunk_count_ = 0;
}

void msgPool::clear()
{
    std::lock_guard<std::mutex> g(mutex_);
    clear_locked();
}

uint64_t msgPool::chunk_count() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return chunk_count_;
}
