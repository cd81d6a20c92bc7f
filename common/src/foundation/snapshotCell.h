#pragma once
// A read-mostly value that its writer replaces whole and that readers on the
// packet path read without a lock. The writer publishes a new immutable
// copy (a shared pointer) under the cell's mutex and gives it a new version
// number. Each thread keeps the copy it read last with that version; a read
// whose version is unchanged loads one atomic and takes no lock, and only
// the first read after a publish takes the mutex to fetch the new copy.
//
// The reference a read returns stays valid until the same thread's next
// read of a cell of the same type (the thread's copy is then replaced); a
// copy a thread holds stays alive until then, however often the writer has
// published since.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

// A version unique across all cells, so a thread's copy of one cell is
// never taken for another's.
uint64_t snapshot_next_version();

template <class T>
class snapshotCell {
public:
    snapshotCell() : snapshotCell(std::make_shared<const T>()) {}
    explicit snapshotCell(std::shared_ptr<const T> first)
        : current_(std::move(first)), version_(snapshot_next_version())
    {}
    snapshotCell(const snapshotCell&) = delete;
    snapshotCell& operator=(const snapshotCell&) = delete;

    // The writer: `next` replaces the current copy.
    void publish(std::shared_ptr<const T> next)
    {
        std::lock_guard<std::mutex> g(mutex_);
        current_ = std::move(next);
        version_.store(snapshot_next_version(), std::memory_order_release);
    }

    // The current copy, under the mutex (the writer's side, to build the
    // next one from it).
    std::shared_ptr<const T> current() const
    {
        std::lock_guard<std::mutex> g(mutex_);
        return current_;
    }

    // The reader: the calling thread's copy, fetched again only when a newer
    // one was published since its last read.
    const T& read() const
    {
        thread_local threadCopy mine;
        const uint64_t v = version_.load(std::memory_order_acquire);
        if (v != mine.version || !mine.held) {
            std::lock_guard<std::mutex> g(mutex_);
            mine.held = current_;
            mine.version = version_.load(std::memory_order_relaxed);
        }
        return *mine.held;
    }

private:
    struct threadCopy {
        uint64_t version = 0;
        std::shared_ptr<const T> held;
    };

    mutable std::mutex mutex_;
    std::shared_ptr<const T> current_; // guarded by mutex_
    std::atomic<uint64_t> version_;
};
