#pragma once
// Reference counting shared by the table records (devices, SAs). A record
// carries its own mutex, a count of holders beyond the first and an owned
// flag set when a table allocated it. The table holds the first reference;
// every handle adds one. The last release of an owned record frees it; a
// record that is not owned (a local copy) is never freed by a release.

#include <cstdint>
#include <mutex>
#include <utility>

template <class T>
void counted_add_ref(T* rec)
{
    std::lock_guard<std::mutex> g(rec->mtx);
    ++rec->ref_count;
}

template <class T>
void counted_release(T* rec)
{
    std::unique_lock<std::mutex> g(rec->mtx);
    if (rec->ref_count) {
        --rec->ref_count;
        return;
    }
    if (!rec->owned)
        return;
    rec->owned = 0;
    g.unlock();
    delete rec;
}

// A counted handle: holds one reference to a record or nothing. Copies take a
// reference of their own; destroying or releasing the handle lets it go.
template <class T>
class countedRef {
public:
    countedRef() = default;
    explicit countedRef(T* rec) { assign(rec); }
    countedRef(const countedRef& o) { assign(o._rec); }
    countedRef(countedRef&& o) noexcept : _rec(std::exchange(o._rec, nullptr)) {}
    ~countedRef() { release(); }

    countedRef& operator=(const countedRef& o)
    {
        assign(o._rec);
        return *this;
    }
    countedRef& operator=(countedRef&& o) noexcept
    {
        if (this != &o) {
            release();
            _rec = std::exchange(o._rec, nullptr);
        }
        return *this;
    }

    // Lets the held record go (unless it is `rec`) and takes a reference to
    // `rec`. Assigning the record already held changes nothing.
    void assign(T* rec)
    {
        if (rec == _rec)
            return;
        release();
        if (rec) {
            counted_add_ref(rec);
            _rec = rec;
        }
    }

    void release()
    {
        if (T* rec = std::exchange(_rec, nullptr))
            counted_release(rec);
    }

    T* get() const { return _rec; }
    T* operator->() const { return _rec; }
    T& operator*() const { return *_rec; }
    explicit operator bool() const { return _rec != nullptr; }

private:
    T* _rec = nullptr;
};
