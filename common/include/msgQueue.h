#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <type_traits>

// A queue with three priority levels (3 is served first) carrying work from
// thread to thread. For pointer entries the queue holds the pointers only and
// never frees what they point to: a refused push leaves ownership with the
// caller, and a bound (which drops the oldest entry) is allowed only for value
// entries, so that no block is ever dropped unreturned.
template <class T>
class msgQueue {
public:
    msgQueue() = default;
    ~msgQueue() { clear(); }
    msgQueue(const msgQueue &) = delete;
    msgQueue &operator=(const msgQueue &) = delete;

    // Appends `entry` to the deque of `priority` (1, 2 or 3); `was_empty` tells
    // whether that deque was empty. False (and nothing queued) for any other
    // priority.
    bool push(T entry, bool &was_empty, int priority)
    {
        std::lock_guard<std::mutex> g(mutex_);
        std::deque<T> *q = level(priority);
        if (!q)
            return false;
        was_empty = q->empty();
        if (bound_ != 0 && q->size() >= bound_)
            q->pop_front();
        q->push_back(std::move(entry));
        return true;
    }

    bool push(T entry, int priority)
    {
        bool was_empty = false;
        return push(std::move(entry), was_empty, priority);
    }

    // Takes the front entry of the highest non-empty priority.
    bool pop(T &out)
    {
        std::lock_guard<std::mutex> g(mutex_);
        for (int p = 3; p >= 1; --p) {
            std::deque<T> &q = queues_[p - 1];
            if (!q.empty()) {
                out = std::move(q.front());
                q.pop_front();
                return true;
            }
        }
        return false;
    }

    // Pointer queues: the front entry, or null when all are empty.
    T pop() requires std::is_pointer_v<T>
    {
        T out = nullptr;
        return pop(out) ? out : nullptr;
    }

    void clear()
    {
        std::lock_guard<std::mutex> g(mutex_);
        for (auto &q : queues_)
            q.clear();
    }

    // Bound a priority's deque holds (0: unbounded); the oldest entry goes first.
    void set_bound(uint32_t bound) requires(!std::is_pointer_v<T>)
    {
        std::lock_guard<std::mutex> g(mutex_);
        bound_ = bound;
    }

    size_t size() const
    {
        std::lock_guard<std::mutex> g(mutex_);
        return queues_[0].size() + queues_[1].size() + queues_[2].size();
    }

    bool empty() const { return size() == 0; }

private:
    std::deque<T> *level(int priority)
    {
        return priority >= 1 && priority <= 3 ? &queues_[priority - 1] : nullptr;
    }

    mutable std::mutex mutex_;
    std::deque<T> queues_[3]; // priority 1, 2, 3; guarded by mutex_
    uint32_t bound_ = 0;      // guarded by mutex_
};
