#pragma once
// Longest-prefix table of IP prefixes (network and mask, IPv4 and IPv6),
// each mapped to a small record. The two families live in separate tries, so
// a lookup never matches a prefix of the other family. Thread-safe: every
// operation takes the table's mutex.

#include <cstdint>
#include <list>
#include <mutex>

#include "foundation/ipAddress.h"
#include "foundation/radixTree.h"

struct erouteEntry {
    ipAddress net{};
    ipAddress mask{};
    uint32_t flag = 0;
    ipAddress payload{};
};

class ipPrefixTable {
public:
    ipPrefixTable();
    virtual ~ipPrefixTable();
    ipPrefixTable(const ipPrefixTable&) = delete;
    ipPrefixTable& operator=(const ipPrefixTable&) = delete;

    // True when the prefix was new and stored; false when it is present
    // already, the net is neither IPv4 nor IPv6, or memory ran out.
    bool insert(const ipAddress& net, const ipAddress& mask, const ipAddress& payload, uint32_t flag);
    // The longest matching prefix's record copied out (null outputs are
    // skipped); false when nothing matches or the address is neither IPv4
    // nor IPv6.
    bool lookup(const ipAddress& addr, ipAddress* net, ipAddress* mask, uint32_t* flag,
                ipAddress* payload) const;
    // True when the prefix was stored; its record is freed.
    bool remove(const ipAddress& net, const ipAddress& mask);
    // Frees every record and empties the tries; the table stays usable.
    void clear();
    // Number of stored prefixes.
    size_t size() const;

protected:
    struct entryNode;
    using entryList = std::list<entryNode>;
    struct entryNode {
        erouteEntry entry;
        entryList::iterator self;
    };

    void _clear_locked();

    mutable std::mutex _lock;
    radixTree _tree_v4;  // guarded by _lock
    radixTree _tree_v6;  // guarded by _lock
    entryList _entries;  // guarded by _lock; owns every stored record
};
