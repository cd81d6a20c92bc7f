#pragma once
// Longest-prefix table of IP prefixes (network and mask, IPv4 and IPv6),
// each mapped to a small record. The two families live in separate tries, so
// a lookup never matches a prefix of the other family. Thread-safe: every
// change takes the table's mutex, and so does a lookup, unless the table is
// read-mostly.
//
// A read-mostly table (the tunnel's routes, looked up for every packet)
// serves lookups from an immutable copy of its tries. A change only marks
// the copy stale (a new version number); the first lookup that sees the new
// version makes a fresh copy under the mutex. Each thread keeps the copy it
// used last with its version, so a lookup whose version is unchanged reads
// one atomic and takes no lock.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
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
    enum readMode {
        LOCKED_READS,
        READ_MOSTLY
    };

    explicit ipPrefixTable(readMode mode = LOCKED_READS);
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

    // The immutable copy of a read-mostly table.
    struct snapshot;
    // The current copy, made anew under the lock when it is stale; it stays
    // alive in the calling thread's cache until that thread's next call.
    const snapshot* _current_snapshot() const;
    void _changed_locked();

    const readMode _mode;
    mutable std::mutex _lock;
    // Read-mostly tables: the version of the entries (unique across tables,
    // so a thread's cached copy is never taken for another table's), and the
    // copy made of them with the version it was made at.
    std::atomic<uint64_t> _version{0};
    mutable std::shared_ptr<const snapshot> _snapshot; // guarded by _lock
    mutable uint64_t _snapshot_version = 0;            // guarded by _lock
    radixTree _tree_v4;                                // guarded by _lock
    radixTree _tree_v6;                                // guarded by _lock
    entryList _entries;                                // guarded by _lock; owns every stored record
};
