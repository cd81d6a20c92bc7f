#include "msgRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// A sequence of operations on a ring of capacity 3 and what each returns:
// filling, refusing when full, wrapping the slots round, batches that fit
// only in part.
TEST(msgRingTest, FullEmptyWrapAndBatches)
{
    msgRing<int> r(3);
    int v = 0;
    EXPECT_TRUE(r.empty());
    EXPECT_FALSE(r.pop(v));
    EXPECT_TRUE(r.push(1));
    EXPECT_TRUE(r.push(2));
    EXPECT_TRUE(r.push(3));
    EXPECT_FALSE(r.push(4)); // full: refused, nothing lost
    EXPECT_EQ(r.size(), 3u);
    ASSERT_TRUE(r.pop(v));
    EXPECT_EQ(v, 1);
    ASSERT_TRUE(r.pop(v));
    EXPECT_EQ(v, 2);
    // The next two go into the freed slots at the front: order stays FIFO.
    EXPECT_TRUE(r.push(5));
    EXPECT_TRUE(r.push(6));
    EXPECT_FALSE(r.push(7));
    int out[8] = {};
    ASSERT_EQ(r.pop_many(out, 8), 3u);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[1], 5);
    EXPECT_EQ(out[2], 6);
    EXPECT_TRUE(r.empty());

    // A batch larger than the room: the first entries go in, the count says
    // how many, the rest stay with the caller.
    const int batch[] = {10, 11, 12, 13, 14};
    EXPECT_TRUE(r.push(9));
    EXPECT_EQ(r.push_many(batch, 5), 2u);
    EXPECT_EQ(r.pop_many(out, 2), 2u);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(out[1], 10);
    EXPECT_EQ(r.push_many(batch + 2, 3), 2u); // wraps round the end
    EXPECT_EQ(r.pop_many(out, 8), 3u);
    EXPECT_EQ(out[0], 11);
    EXPECT_EQ(out[1], 12);
    EXPECT_EQ(out[2], 13);

    r.push(1);
    r.clear();
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(r.push_many(batch, 5), 3u);

    msgRing<int *> none(0); // no room at all
    int x = 0;
    EXPECT_FALSE(none.push(&x));
    EXPECT_EQ(none.pop(), nullptr);
}

// Producers and consumers at once through a ring much smaller than the
// traffic, so it is full and empty over and over: every entry comes out
// exactly once, and each producer's entries in the order it pushed them.
TEST(msgRingTest, ConcurrentProducersAndConsumers)
{
    constexpr int producers = 3;
    constexpr int per_producer = 40000;
    msgRing<int> r(16);
    std::atomic<int> producers_left{producers};
    std::vector<std::thread> threads;
    for (int t = 0; t < producers; ++t)
        threads.emplace_back([&, t] {
            int batch[4];
            for (int i = 0; i < per_producer;) {
                if (i % 3 == 0) {
                    // A batch of up to four, pushed in part when the ring is short of room.
                    int n = 0;
                    for (; n < 4 && i + n < per_producer; ++n)
                        batch[n] = t * per_producer + i + n;
                    i += int(r.push_many(batch, size_t(n)));
                } else if (r.push(t * per_producer + i)) {
                    ++i;
                }
            }
            producers_left.fetch_sub(1);
        });
    std::vector<std::vector<int>> seen(2);
    for (int c = 0; c < 2; ++c)
        threads.emplace_back([&, c] {
            int out[5];
            for (;;) {
                const bool last = producers_left.load() == 0;
                size_t n = c == 0 ? r.pop_many(out, 5) : (r.pop(out[0]) ? 1 : 0);
                for (size_t i = 0; i < n; ++i)
                    seen[size_t(c)].push_back(out[i]);
                if (n == 0 && last)
                    return;
            }
        });
    for (auto &t : threads)
        t.join();

    std::vector<int> count(size_t(producers) * per_producer, 0);
    for (const auto &s : seen) {
        std::vector<int> last(producers, -1);
        for (int v : s) {
            ++count[size_t(v)];
            const int p = v / per_producer;
            EXPECT_GT(v, last[size_t(p)]); // per producer, FIFO within each consumer's share
            last[size_t(p)] = v;
        }
    }
    for (size_t i = 0; i < count.size(); ++i)
        ASSERT_EQ(count[i], 1) << "entry " << i;
}

} // namespace
