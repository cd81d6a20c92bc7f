/*
 * Stores network records under one mutex, in insertion order with a hash index that keeps ids
 * unique. The single calls lock for their own duration and hand out copies. A begin and next walk
 * parks the lock in the cursor instead, so the walking thread must not call the locking methods
 * until the walk ends: the mutex is not recursive.
 */
#include "control/networkList.h"

bool networkList::add(const networkInfo &network)
{
    std::lock_guard<std::mutex> g(mutex_);
    return list_.push_back(network).second;
}

void networkList::clear()
{
    std::lock_guard<std::mutex> g(mutex_);
    list_.clear();
}

void networkList::replace(const std::vector<networkInfo> &list)
{
    // Built before the lock is taken; a repeated id keeps its first record. The old records are
    // freed with this local, after the unlock.
    container fresh;
    for (const networkInfo &n : list)
        fresh.push_back(n);
    std::lock_guard<std::mutex> g(mutex_);
    list_.swap(fresh);
}

bool networkList::find(const std::string &id, networkInfo &out) const
{
    std::lock_guard<std::mutex> g(mutex_);
    const auto &by_id = list_.get<1>();
    auto it = by_id.find(id);
    if (it == by_id.end())
        return false;
    out = *it;
    return true;
}

size_t networkList::size() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return list_.size();
}

std::vector<networkInfo> networkList::snapshot() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return std::vector<networkInfo>(list_.begin(), list_.end());
}

size_t networkList::begin(cursor &c) const
{
    if (c.lock_.owns_lock())
        c.lock_.unlock(); // a cursor used again starts a fresh walk
    c.lock_ = std::unique_lock<std::mutex>(mutex_);
    c.at_ = list_.begin();
    c.end_ = list_.end();
    return list_.size();
}

bool networkList::next(cursor &c, networkInfo &out) const
{
    if (!c.lock_.owns_lock())
        return false;
    if (c.at_ == c.end_) {
        c.lock_.unlock();
        return false;
    }
    out = *c.at_;
    ++c.at_;
    return true;
}
