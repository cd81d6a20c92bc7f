#include "foundation/msgPool.h"
#include "msgQueue.h"
#include "pevents.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(msgPoolTest, CarvingAndLimits)
{
    struct {
        size_t chunk_size;
        size_t per_chunk;
        size_t total;
    } cases[] = {
        {msgPool::TUNNEL_CHUNK_SIZE, 255, 10200},
        {msgPool::PEER_CHUNK_SIZE, 1, 40},
    };
    for (auto &c : cases) {
        msgPool pool(c.chunk_size);
        EXPECT_EQ(pool.blocks_per_chunk(), c.per_chunk);
        std::vector<unsigned char *> blocks;
        for (size_t i = 0; i < c.total; ++i) {
            auto *b = static_cast<unsigned char *>(pool.alloc());
            ASSERT_NE(b, nullptr) << i;
            memset(b, 0xA5, msgPool::BLOCK_SIZE); // the whole block is usable
            if (i % c.per_chunk != 0) {
                EXPECT_EQ(b, blocks.back() + msgPool::BLOCK_SIZE); // address order within a chunk
            }
            blocks.push_back(b);
        }
        EXPECT_EQ(pool.chunk_count(), 40u);
        EXPECT_EQ(pool.alloc(), nullptr) << c.chunk_size;
        EXPECT_EQ(std::set<unsigned char *>(blocks.begin(), blocks.end()).size(), blocks.size());

        // Last returned, first reused.
        ASSERT_TRUE(pool.release(blocks[5]));
        ASSERT_TRUE(pool.release(blocks[0]));
        EXPECT_EQ(pool.alloc(), blocks[0]);
        EXPECT_EQ(pool.alloc(), blocks[5]);
        EXPECT_EQ(pool.alloc(), nullptr);
    }
}

TEST(msgPoolTest, ReleaseAfterClearIsIgnored)
{
    msgPool pool;
    void *a = pool.alloc();
    ASSERT_NE(a, nullptr);
    pool.clear();
    EXPECT_EQ(pool.chunk_count(), 0u);
    EXPECT_FALSE(pool.release(a)); // a's chunk is gone
    EXPECT_FALSE(pool.release(nullptr));
    void *b = pool.alloc();
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(pool.chunk_count(), 1u);
}

// A block that is not one of the pool's is refused, and nothing of it or
// near it is read: the last case's chunk-rounded address (where a block of
// the pool has its chunk's number) is an unreadable page.
TEST(msgPoolTest, ForeignBlockRefused)
{
    constexpr size_t CHUNK = 8192;
    msgPool pool(CHUNK), other(CHUNK);
    void *mine = pool.alloc();
    void *theirs = other.alloc();
    ASSERT_TRUE(mine && theirs);
    // Four chunk lengths mapped, the first chunk-aligned page in them made
    // unreadable; the "block" lies one page above it, in readable memory.
    const size_t span = 4 * CHUNK;
    void *map = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto *aligned =
        reinterpret_cast<unsigned char *>((reinterpret_cast<uintptr_t>(map) + CHUNK - 1) & ~(CHUNK - 1));
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    ASSERT_EQ(mprotect(aligned, page, PROT_NONE), 0);
    std::vector<char> heap(3 * msgPool::BLOCK_SIZE);
    struct {
        const char *what;
        void *block;
    } cases[] = {
        {"another pool's block", theirs},
        {"inside a block, not its start", static_cast<char *>(mine) + 8},
        {"a heap buffer", heap.data() + msgPool::BLOCK_SIZE},
        {"its chunk address unreadable", aligned + page + msgPool::CHUNK_LINK},
    };
    for (auto &c : cases)
        EXPECT_FALSE(pool.release(c.block)) << c.what;
    EXPECT_TRUE(pool.release(mine));
    EXPECT_EQ(pool.alloc(), mine); // the free stack took nothing else
    munmap(map, span);
}

// Producers take blocks, fill them and queue them; the consumer checks and
// returns them, and the release hook wakes the producers. Nothing is lost,
// duplicated or corrupted, and the pool never grows past its bound.
TEST(msgPoolTest, StressProducersConsumer)
{
    msgPool pool(msgPool::TUNNEL_CHUNK_SIZE, 2);
    msgQueue<unsigned char *> queue;
    pevent *work = CreateEvent(false, false);
    pevent *room = CreateEvent(false, false);
    pool.set_release_hook([](void *ev) { SetEvent(static_cast<pevent *>(ev)); }, room);

    constexpr int producers = 3, per_producer = 20000;
    std::atomic<int> consumed{0};
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_producer; ++i) {
                unsigned char *b;
                for (;;) {
                    {
                        std::lock_guard<std::mutex> g(pool.mutex());
                        b = static_cast<unsigned char *>(pool.alloc_locked());
                    }
                    if (b)
                        break;
                    WaitForEvent(room, 5);
                }
                uint32_t tag = uint32_t(p * per_producer + i);
                for (size_t off = 0; off < msgPool::BLOCK_SIZE; off += 4)
                    memcpy(b + off, &tag, 4);
                bool was_empty = false;
                if (!queue.push(b, was_empty, 1 + (i % 3))) {
                    bad = true;
                    pool.release(b);
                } else if (was_empty) {
                    SetEvent(work);
                }
            }
        });
    std::thread consumer([&] {
        std::vector<bool> seen(size_t(producers) * per_producer);
        while (consumed.load() < producers * per_producer) {
            unsigned char *b = queue.pop();
            if (!b) {
                WaitForEvent(work, 5);
                continue;
            }
            uint32_t tag;
            memcpy(&tag, b, 4);
            for (size_t off = 4; off < msgPool::BLOCK_SIZE; off += 4)
                if (memcmp(b + off, &tag, 4) != 0)
                    bad = true;
            if (tag >= seen.size() || seen[tag])
                bad = true;
            else
                seen[tag] = true;
            pool.release(b);
            ++consumed;
        }
    });
    for (auto &t : threads)
        t.join();
    consumer.join();
    EXPECT_FALSE(bad);
    EXPECT_EQ(consumed.load(), producers * per_producer);
    EXPECT_LE(pool.chunk_count(), 2u);
    pool.set_release_hook(nullptr, nullptr);
    DestroyEvent(work);
    DestroyEvent(room);
}

// Threads take and return blocks at once, without any lock of their own,
// and half of what each takes is returned by its neighbour: the free stack
// is popped and pushed concurrently, with blocks coming back while stale
// takers still hold an old top (the ABA case). A block handed to two
// holders shows as a pattern overwritten under its holder; a lost block
// shows as a pool that cannot give all its blocks back at the end.
TEST(msgPoolTest, ConcurrentTakeAndReturnWithoutLocks)
{
    struct {
        size_t chunk_size;
        uint64_t max_chunks;
    } cases[] = {
        {msgPool::TUNNEL_CHUNK_SIZE, 1},                    // one aligned chunk: the top is reused constantly
        {msgPool::PEER_CHUNK_SIZE, 16},                     // one block a chunk
        {msgPool::CHUNK_LINK + 3 * msgPool::BLOCK_SIZE, 4}, // not a power of two: found by a search
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.chunk_size);
        msgPool pool(c.chunk_size, c.max_chunks);
        const size_t total = pool.blocks_per_chunk() * c.max_chunks;
        constexpr int threads_n = 4, rounds = 50000;
        std::mutex hand_mtx[threads_n]; // the test's own hand-over, not the pool's
        std::vector<unsigned char *> hand[threads_n];
        std::atomic<int> bad{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < threads_n; ++t)
            threads.emplace_back([&, t] {
                std::vector<unsigned char *> held;
                for (int r = 0; r < rounds; ++r) {
                    if (auto *b = static_cast<unsigned char *>(pool.alloc())) {
                        const uint64_t tag = uint64_t(t) << 32 | uint32_t(r);
                        memcpy(b, &tag, 8);
                        memcpy(b + msgPool::BLOCK_SIZE - 8, &tag, 8);
                        held.push_back(b);
                    }
                    if (held.size() >= 3 || (!held.empty() && r % 7 == 0)) {
                        unsigned char *b = held.front();
                        held.erase(held.begin());
                        uint64_t head, tail;
                        memcpy(&head, b, 8);
                        memcpy(&tail, b + msgPool::BLOCK_SIZE - 8, 8);
                        if (head != tail || head >> 32 != uint64_t(t))
                            ++bad;
                        if (r % 2) {
                            std::lock_guard<std::mutex> g(hand_mtx[(t + 1) % threads_n]);
                            hand[(t + 1) % threads_n].push_back(b);
                        } else if (!pool.release(b)) {
                            ++bad;
                        }
                    }
                    std::vector<unsigned char *> mine;
                    {
                        std::lock_guard<std::mutex> g(hand_mtx[t]);
                        mine.swap(hand[t]);
                    }
                    for (unsigned char *b : mine)
                        if (!pool.release(b))
                            ++bad;
                }
                for (unsigned char *b : held)
                    pool.release(b);
            });
        for (auto &th : threads)
            th.join();
        for (auto &h : hand)
            for (unsigned char *b : h)
                pool.release(b);
        EXPECT_EQ(bad.load(), 0);
        // Every block comes back once, and no more than the bound exist.
        std::set<void *> all;
        while (void *b = pool.alloc())
            all.insert(b);
        EXPECT_EQ(all.size(), total);
        EXPECT_EQ(pool.chunk_count(), c.max_chunks);
    }
}

} // namespace
