/*
 * Drives a queue that accepts priorities 1 to 3, pops the highest first and keeps arrival order
 * within a priority. Single-threaded tests pin that order, the was_empty answer, the bound and who
 * owns a refused pointer; the last runs three producers against one consumer.
 */
#include "msgQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(msgQueueTest, PriorityThenFifo)
{
    msgQueue<std::string> q;
    struct {
        const char *text;
        int priority;
        bool accepted;
    } pushes[] = {
        {"a1", 1, true}, {"b2", 2, true},    {"c1", 1, true},    {"d3", 3, true},
        {"e2", 2, true}, {"bad0", 0, false}, {"bad4", 4, false}, {"f3", 3, true},
    };
    for (auto &p : pushes) {
        bool was_empty = false;
        EXPECT_EQ(q.push(p.text, was_empty, p.priority), p.accepted) << p.text;
    }
    std::vector<std::string> order;
    for (std::string s; q.pop(s);)
        order.push_back(s);
    EXPECT_EQ(order, (std::vector<std::string>{"d3", "f3", "b2", "e2", "a1", "c1"}));
}

TEST(msgQueueTest, WasEmptyIsPerPriority)
{
    msgQueue<int> q;
    bool was_empty = false;
    q.push(1, was_empty, 1);
    EXPECT_TRUE(was_empty);
    q.push(2, was_empty, 1);
    EXPECT_FALSE(was_empty);
    // Priority 1 still holds two entries, yet the flag comes back true: it speaks only of the
    // priority pushed to.
    q.push(3, was_empty, 3);
    EXPECT_TRUE(was_empty);
}

TEST(msgQueueTest, BoundDropsOldest)
{
    msgQueue<int> q;
    q.set_bound(3);
    // With room for three, 4 pushes out 1 and 5 pushes out 2; 9 leaves last for its lower
    // priority.
    for (int i = 1; i <= 5; ++i)
        q.push(i, 2);
    q.push(9, 1); // other priorities have their own room
    std::vector<int> got;
    for (int v; q.pop(v);)
        got.push_back(v);
    EXPECT_EQ(got, (std::vector<int>{3, 4, 5, 9}));
}

TEST(msgQueueTest, PointerQueueRefusalKeepsOwnership)
{
    msgQueue<int *> q;
    EXPECT_EQ(q.pop(), nullptr);
    int *block = new int(7);
    EXPECT_FALSE(q.push(block, 5));
    EXPECT_EQ(q.pop(), nullptr);
    delete block; // still ours: the queue never took it
    int value = 1;
    EXPECT_TRUE(q.push(&value, 1));
    q.clear();
    EXPECT_TRUE(q.empty());
}

TEST(msgQueueTest, ProducersAndConsumer)
{
    msgQueue<int> q;
    constexpr int per_thread = 20000;
    std::atomic<bool> done{false};
    std::vector<std::thread> producers;
    for (int t = 0; t < 3; ++t)
        producers.emplace_back([&q, t] {
            for (int i = 0; i < per_thread; ++i)
                q.push(t * per_thread + i, t + 1);
        });
    long long sum = 0;
    int count = 0;
    std::vector<int> last(3, -1);
    std::thread consumer([&] {
        int v;
        // done must be read first: it is set after the producers are joined, so an empty queue
        // seen after it is final. Read the other way round, late entries could be missed.
        while (!done.load() || !q.empty()) {
            if (!q.pop(v))
                continue;
            int t = v / per_thread;
            EXPECT_GT(v, last[t]); // FIFO within each priority
            last[t] = v;
            sum += v;
            ++count;
        }
    });
    for (auto &p : producers)
        p.join();
    done = true;
    consumer.join();
    // 64-bit on purpose: n * (n - 1) is 3599940000 here, more than a 32-bit int holds.
    const long long n = 3LL * per_thread;
    EXPECT_EQ(count, n);
    EXPECT_EQ(sum, n * (n - 1) / 2);
}

} // namespace
