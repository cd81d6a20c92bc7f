#pragma once
// Reference counting shared by the table records (devices, SAs). A record
// carries its own mutex, a count of holders beyond the first and an owned
// flag set when a table allocated it. The table holds the first reference;
// every handle adds one. The last release of an owned record frees it; a
// record that is not owned (a local copy) is never freed by a release.
// Below them: the pieces the tables share (copy, insert, find, clear, walk).

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

// A table record: its fields (Fields) plus the bookkeeping that stays with
// each object. Copying one copies every field of Fields, under the source's
// mutex, and gives the copy a fresh mutex, a count of zero and no owned flag;
// a field added to Fields is so copied without further ado.
//
// The count is an atomic of its own, not under the mutex: handles are taken
// and dropped for every packet of the tunnel, by several threads at once,
// while the fields they guard rarely change.
template <class Fields>
struct countedRecord : Fields {
    countedRecord() = default;
    countedRecord(const countedRecord& o) : countedRecord(o, std::unique_lock<std::mutex>(o.mtx)) {}
    countedRecord& operator=(const countedRecord& o)
    {
        if (this != &o) {
            std::scoped_lock g(mtx, o.mtx);
            Fields::operator=(o);
        }
        return *this;
    }

    mutable std::mutex mtx;             // guards the fields
    std::atomic<uint32_t> ref_count{0}; // holders beyond the first
    uint8_t owned = 0;                  // allocated by the table; set before the record is shared

private:
    // The lock on the source lasts until the fields are copied.
    countedRecord(const countedRecord& o, std::unique_lock<std::mutex>&&) : Fields(o) {}
};

// A new holder always comes from an existing one (the table or a handle),
// so the count cannot be at its last holder's release meanwhile: relaxed is
// enough.
template <class T>
void counted_add_ref(T* rec)
{
    rec->ref_count.fetch_add(1, std::memory_order_relaxed);
}

// A count above zero drops by one; at zero this was the last holder, and an
// owned record is freed. Each drop releases, and the last holder acquires,
// so every other holder's use of the record comes before the free.
template <class T>
void counted_release(T* rec)
{
    uint32_t n = rec->ref_count.load(std::memory_order_acquire);
    while (n != 0) {
        if (rec->ref_count.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel,
                                                 std::memory_order_acquire))
            return;
    }
    if (!rec->owned)
        return;
    rec->owned = 0;
    delete rec;
}

// A counted handle: holds one reference to a record or nothing. Copies take a
// reference of their own; destroying or releasing the handle lets it go.
template <class T>
class countedRef {
public:
    countedRef() = default;
    explicit countedRef(T* rec) { assign(rec); }
    countedRef(const countedRef& o) { assign(o.rec_); }
    countedRef(countedRef&& o) noexcept : rec_(std::exchange(o.rec_, nullptr)) {}
    ~countedRef() { release(); }

    countedRef& operator=(const countedRef& o)
    {
        assign(o.rec_);
        return *this;
    }
    countedRef& operator=(countedRef&& o) noexcept
    {
        if (this != &o) {
            release();
            rec_ = std::exchange(o.rec_, nullptr);
        }
        return *this;
    }

    // Lets the held record go (unless it is `rec`) and takes a reference to
    // `rec`. Assigning the record already held changes nothing.
    void assign(T* rec)
    {
        if (rec == rec_)
            return;
        release();
        if (rec) {
            counted_add_ref(rec);
            rec_ = rec;
        }
    }

    void release()
    {
        if (T* rec = std::exchange(rec_, nullptr))
            counted_release(rec);
    }

    T* get() const { return rec_; }
    T* operator->() const { return rec_; }
    T& operator*() const { return *rec_; }
    explicit operator bool() const { return rec_ != nullptr; }

private:
    T* rec_ = nullptr;
};

// --- helpers of the tables that keep such records in a multi-index container

// A table-owned copy of the record; null when memory runs out.
template <class T>
T* counted_new_copy(const T& src)
{
    T* rec = new (std::nothrow) T;
    if (!rec)
        return nullptr;
    try {
        *rec = src;
    } catch (const std::bad_alloc&) {
        delete rec;
        return nullptr;
    }
    rec->owned = 1;
    return rec;
}

// Appends the record; false when one of its keys is taken or memory runs out
// (the record is then not in the container).
template <class Container, class T>
bool counted_push_back(Container& recs, T* rec)
{
    try {
        return recs.push_back(rec).second;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The record of `key` in the index into `ref`; false, with `ref` untouched,
// when there is none.
template <class Index, class Key, class T>
bool counted_find(const Index& idx, const Key& key, countedRef<T>& ref)
{
    auto it = idx.find(key);
    if (it == idx.end())
        return false;
    ref.assign(*it);
    return true;
}

// Empties the container and lets the table's reference to each record go.
template <class Container>
void counted_release_all(Container& recs)
{
    std::vector<typename Container::value_type> held(recs.begin(), recs.end());
    recs.clear();
    for (auto* rec : held)
        counted_release(rec);
}

// The thread, if any, that is walking a table. A thread inside a walk that
// calls back into the table would wait for the lock it holds itself, so the
// table's operations check that the caller is not that thread.
class walkingThread {
public:
    void enter() { id_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
    void leave() { id_.store(std::thread::id(), std::memory_order_relaxed); }
    void check_not_self() const { assert(id_.load(std::memory_order_relaxed) != std::this_thread::get_id()); }

private:
    std::atomic<std::thread::id> id_{};
};

// A walk over the records of a table's container (in the order of its first
// index). It holds the table's write lock from its start until next returns
// false or the object goes away (a loop that breaks early or throws unlocks
// the table too). While it runs, the walking thread calls no other operation
// of the table. Only the table (Owner) starts one.
template <class Owner, class Container, class T>
class countedWalk {
public:
    countedWalk(countedWalk&& o) noexcept
        : recs_(o.recs_), walker_(o.walker_), lock_(std::move(o.lock_)), cur_(o.cur_), size_(o.size_)
    {}
    countedWalk& operator=(countedWalk&&) = delete;
    ~countedWalk() { _end(); }

    size_t size() const { return size_; } // record count when the walk began

    // The next record into `ref`; false at the end (the lock is released).
    bool next(countedRef<T>& ref)
    {
        if (!lock_.owns_lock())
            return false;
        if (cur_ == recs_->end()) {
            _end();
            return false;
        }
        ref.assign(*cur_);
        ++cur_;
        return true;
    }

private:
    friend Owner;
    countedWalk(std::shared_mutex& lock, Container& recs, walkingThread& walker)
        : recs_(&recs), walker_(&walker), lock_(lock), cur_(recs.begin()), size_(recs.size())
    {
        walker.enter();
    }

    void _end()
    {
        if (lock_.owns_lock()) {
            walker_->leave();
            lock_.unlock();
        }
    }

    Container* recs_;
    walkingThread* walker_;
    std::unique_lock<std::shared_mutex> lock_;
    typename Container::iterator cur_;
    size_t size_ = 0;
};
