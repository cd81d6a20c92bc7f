#pragma once
// The peer-link controller's intake of device changes (a peer added, one
// removed, all removed): the whole device list of a log-on or a switch
// arrives here at once, long before the worker takes work (it waits for the
// own public address and the gateway socket), so these changes are not held
// to the fixed packet pool. The queue grows with the list and is bounded by
// the network's size: a removal of all peers drops every change queued
// before it, which it would undo anyway.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "foundation/deviceTable.h"
#include "foundation/ipAddress.h"

struct dlkPeerChange {
    uint32_t type = 0;                    // DMT_ADD_PEER, DMT_REMOVE_PEER, DMT_REMOVE_ALL_PEER
    ipAddress vip{};                      // add and remove
    std::unique_ptr<deviceFields> device; // add
    bool broken_only = false;             // remove all
};

class dlkPeerChanges {
public:
    // Any thread. False only when memory is exhausted.
    bool push(dlkPeerChange change);
    // The worker: every change queued so far, oldest first.
    std::deque<dlkPeerChange> take();
    size_t size() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::deque<dlkPeerChange> changes_; // mutex_
};
