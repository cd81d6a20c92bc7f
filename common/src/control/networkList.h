#pragma once
// The virtual networks of the account, as the AS lists them: insertion order
// for the walk and a hashed index on the network id.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include "services/stateRecords.h"

class networkList {
    using container = boost::multi_index_container<
        networkInfo,
        boost::multi_index::indexed_by<boost::multi_index::sequenced<>,
                                       boost::multi_index::hashed_unique<boost::multi_index::member<
                                           networkInfo, std::string, &networkInfo::id>>>>;

public:
    // A walk over the list in insertion order. It holds the list's mutex
    // from begin until next reports the end, or until the cursor goes out of
    // scope, whichever comes first: a walk left early never keeps the lock.
    class cursor {
    public:
        cursor() = default;
        cursor(const cursor &) = delete;
        cursor &operator=(const cursor &) = delete;
        bool active() const { return lock_.owns_lock(); }

    private:
        friend class networkList;
        std::unique_lock<std::mutex> lock_;
        container::const_iterator at_;
        container::const_iterator end_;
    };

    networkList() = default;
    networkList(const networkList &) = delete;
    networkList &operator=(const networkList &) = delete;

    // Appended; false (nothing added) when its id is present.
    bool add(const networkInfo &network);
    void clear();
    // Emptied and filled in the given order under one hold of the mutex, so a
    // reader never sees the list half replaced.
    void replace(const std::vector<networkInfo> &list);
    // A copy of the record with this id.
    bool find(const std::string &id, networkInfo &out) const;
    size_t size() const;
    // A copy of every record in order.
    std::vector<networkInfo> snapshot() const;

    // Takes the mutex (into the cursor) and returns the number of records.
    size_t begin(cursor &c) const;
    // A copy of the next record; false at the end, releasing the mutex.
    bool next(cursor &c, networkInfo &out) const;

private:
    mutable std::mutex mutex_;
    container list_; // mutex_
};
