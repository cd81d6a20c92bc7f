#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>

// A first-in first-out queue of fixed capacity, guarded by its own mutex,
// carrying work from thread to thread on a packet path. Its slots are made
// once, when the ring is built, so pushing and popping never allocate. A
// push into a full ring is refused and leaves the entry with the caller;
// the data path sizes its rings to hold every block its pools can ever
// give out, so there a push is never refused.
//
// Batches: push_many and pop_many move several entries under one lock.
template <class T>
class msgRing {
    static_assert(std::is_trivially_copyable_v<T>, "ring entries are plain values or pointers");

public:
    explicit msgRing(size_t capacity)
        : slots_(capacity != 0 ? std::make_unique<T[]>(capacity) : nullptr), capacity_(capacity)
    {}
    msgRing(const msgRing &) = delete;
    msgRing &operator=(const msgRing &) = delete;

    // Appends `entry`; false (and nothing queued) when the ring is full.
    bool push(T entry)
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (count_ == capacity_)
            return false;
        slots_[index(count_)] = entry;
        ++count_;
        return true;
    }

    // Appends the first entries of `entries` while there is room; returns
    // how many were queued (the rest stay with the caller).
    size_t push_many(const T *entries, size_t n)
    {
        std::lock_guard<std::mutex> g(mutex_);
        size_t queued = 0;
        for (; queued < n && count_ < capacity_; ++queued) {
            slots_[index(count_)] = entries[queued];
            ++count_;
        }
        return queued;
    }

    // Takes the oldest entry.
    bool pop(T &out)
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (count_ == 0)
            return false;
        out = slots_[head_];
        advance(1);
        return true;
    }

    // Pointer rings: the oldest entry, or null when empty.
    T pop() requires std::is_pointer_v<T>
    {
        T out = nullptr;
        return pop(out) ? out : nullptr;
    }

    // Takes up to `max` of the oldest entries, oldest first; returns how many.
    size_t pop_many(T *out, size_t max)
    {
        std::lock_guard<std::mutex> g(mutex_);
        const size_t n = count_ < max ? count_ : max;
        for (size_t i = 0; i < n; ++i)
            out[i] = slots_[index(i)];
        advance(n);
        return n;
    }

    void clear()
    {
        std::lock_guard<std::mutex> g(mutex_);
        head_ = 0;
        count_ = 0;
    }

    size_t size() const
    {
        std::lock_guard<std::mutex> g(mutex_);
        return count_;
    }
    bool empty() const { return size() == 0; }
    size_t capacity() const { return capacity_; }

private:
    // The slot `offset` entries behind the oldest; guarded by mutex_.
    size_t index(size_t offset) const
    {
        const size_t i = head_ + offset;
        return i < capacity_ ? i : i - capacity_;
    }
    void advance(size_t n)
    {
        head_ = index(n);
        count_ -= n;
        if (count_ == 0)
            head_ = 0;
    }

    mutable std::mutex mutex_;
    const std::unique_ptr<T[]> slots_;
    const size_t capacity_;
    size_t head_ = 0;  // guarded by mutex_
    size_t count_ = 0; // guarded by mutex_
};
