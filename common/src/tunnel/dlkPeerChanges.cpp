/*
 * Guards one queue with mutex_ in every method; take swaps the whole queue out, so the worker
 * handles the changes without holding the lock.
 */
#include "tunnel/dlkPeerChanges.h"

#include <new>

#include "tunnel/CDLKConteroller.h"

bool dlkPeerChanges::push(dlkPeerChange change)
{
    std::lock_guard<std::mutex> g(mutex_);
    // A broken_only removal keeps the peers, so changes queued before it still count.
    if (change.type == DMT_REMOVE_ALL_PEER && !change.broken_only)
        changes_.clear();
    try {
        changes_.push_back(std::move(change));
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

std::deque<dlkPeerChange> dlkPeerChanges::take()
{
    std::deque<dlkPeerChange> out;
    std::lock_guard<std::mutex> g(mutex_);
    out.swap(changes_);
    return out;
}

size_t dlkPeerChanges::size() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return changes_.size();
}

void dlkPeerChanges::clear()
{
    std::lock_guard<std::mutex> g(mutex_);
    changes_.clear();
}
