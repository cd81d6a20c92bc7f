/*
 * Stores IP prefixes with their records: a linked list owns the records, and one trie per address
 * family points into it. Changes update trie and list together under the mutex, then give a
 * read-mostly table a new version number. A lookup walks the live tries under the mutex or, in a
 * read-mostly table, a copy that the calling thread caches. That copy is rebuilt only when a
 * lookup finds it stale, so several changes in a row cost one rebuild.
 */
#include "foundation/ipPrefixTable.h"

#include <new>
#include <vector>

namespace {

// The tries walk keys from the first address byte's top bit: an IPv4 address
// becomes a host-order 32-bit value, an IPv6 address stays 16 bytes.
uint32_t v4_key(const ipAddress& a)
{
    return uint32_t(a.addr[0]) << 24 | uint32_t(a.addr[1]) << 16 | uint32_t(a.addr[2]) << 8 | a.addr[3];
}

// Versions of read-mostly tables, drawn from one counter: never 0, never
// given twice.
std::atomic<uint64_t> g_versions{0};

uint64_t next_version()
{
    // fetch_add returns the old value, so the first version is 1 and 0 keeps meaning "none yet".
    return g_versions.fetch_add(1, std::memory_order_relaxed) + 1;
}

} // namespace

struct ipPrefixTable::snapshot {
    std::vector<erouteEntry> entries; // sized once: the tries point into it
    radixTree v4;
    radixTree v6;
};

namespace {

// The copies a thread used last, one per table it reads (a few at most).
struct cachedSnapshot {
    // Only compared, never dereferenced, so a slot may outlast its table.
    const void* table = nullptr;
    uint64_t version = 0;
    // Shares ownership, so the copy lives on here after the table has replaced it.
    std::shared_ptr<const void> copy;
};
constexpr size_t CACHED_TABLES = 4;
thread_local cachedSnapshot t_cached[CACHED_TABLES];
thread_local size_t t_next_slot = 0;

} // namespace

ipPrefixTable::ipPrefixTable(readMode mode) : _mode(mode)
{
    _tree_v4.init();
    _tree_v6.init();
    if (_mode == READ_MOSTLY)
        _version.store(next_version(), std::memory_order_relaxed);
}

// Call with the lock held, after the entries have changed; the release store pairs with the
// acquire load in _current_snapshot().
void ipPrefixTable::_changed_locked()
{
    if (_mode == READ_MOSTLY)
        _version.store(next_version(), std::memory_order_release);
}

const ipPrefixTable::snapshot* ipPrefixTable::_current_snapshot() const
{
    const uint64_t version = _version.load(std::memory_order_acquire);
    for (cachedSnapshot& c : t_cached)
        if (c.table == this && c.version == version)
            return static_cast<const snapshot*>(c.copy.get());
    std::shared_ptr<const snapshot> copy;
    uint64_t made_at = 0;
    {
        std::lock_guard<std::mutex> g(_lock);
        // Read again under the lock, where no change can run, so the number matches exactly the
        // entries being copied.
        made_at = _version.load(std::memory_order_relaxed);
        if (!_snapshot || _snapshot_version != made_at) {
            auto fresh = std::make_shared<snapshot>();
            fresh->v4.init();
            fresh->v6.init();
            fresh->entries.reserve(_entries.size());
            for (const entryNode& n : _entries) {
                fresh->entries.push_back(n.entry);
                erouteEntry* e = &fresh->entries.back();
                if (e->net.family == IP_FAMILY_V4)
                    fresh->v4.insert_v4(v4_key(e->net), int32_t(v4_key(e->mask)), e);
                else
                    fresh->v6.insert_v6(e->net.addr, e->mask.addr, e);
            }
            _snapshot = std::move(fresh);
            _snapshot_version = made_at;
        }
        copy = _snapshot;
    }
    cachedSnapshot* slot = nullptr;
    // A stale slot of this table is reused, so one table never fills two slots.
    for (cachedSnapshot& c : t_cached)
        if (c.table == this)
            slot = &c;
    if (slot == nullptr) {
        slot = &t_cached[t_next_slot];
        // Round robin: after slot 3 comes slot 0, so a fifth table displaces the first.
        t_next_slot = (t_next_slot + 1) % CACHED_TABLES;
    }
    slot->table = this;
    slot->version = made_at;
    slot->copy = copy;
    return copy.get();
}

ipPrefixTable::~ipPrefixTable()
{
    std::lock_guard<std::mutex> g(_lock);
    _clear_locked();
}

bool ipPrefixTable::insert(const ipAddress& net, const ipAddress& mask, const ipAddress& payload,
                           uint32_t flag)
{
    if (!ip_is_valid(net))
        return false;
    // The record is made before the lock is taken; a record that is not
    // stored goes with `made` once the lock is released.
    entryList made;
    try {
        made.emplace_back();
    } catch (const std::bad_alloc&) {
        return false;
    }
    entryList::iterator it = made.begin();
    it->self = it;
    it->entry = erouteEntry{net, mask, flag, payload};

    std::lock_guard<std::mutex> g(_lock);
    bool stored = net.family == IP_FAMILY_V4 ? _tree_v4.insert_v4(v4_key(net), int32_t(v4_key(mask)), &*it)
                                             : _tree_v6.insert_v6(net.addr, mask.addr, &*it);
    if (stored) {
        // Splicing relinks the node without allocating or moving it, so the pointer the trie now
        // holds stays good.
        _entries.splice(_entries.end(), made, it); // `self` stays valid
        _changed_locked();
    }
    return stored;
}

bool ipPrefixTable::lookup(const ipAddress& addr, ipAddress* net, ipAddress* mask, uint32_t* flag,
                           ipAddress* payload) const
{
    if (!ip_is_valid(addr))
        return false;
    const erouteEntry* found = nullptr;
    // Stays unlocked for a read-mostly table; otherwise it is held until the record has been
    // copied out.
    std::unique_lock<std::mutex> g(_lock, std::defer_lock);
    if (_mode == READ_MOSTLY) {
        const snapshot* copy = _current_snapshot(); // this thread's, until its next lookup
        void* v =
            addr.family == IP_FAMILY_V4 ? copy->v4.lookup_v4(v4_key(addr)) : copy->v6.lookup_v6(addr.addr);
        found = static_cast<const erouteEntry*>(v);
    } else {
        g.lock();
        void* v =
            addr.family == IP_FAMILY_V4 ? _tree_v4.lookup_v4(v4_key(addr)) : _tree_v6.lookup_v6(addr.addr);
        // Live tries hold entryNode pointers, while the copy's tries hold erouteEntry pointers,
        // hence the different casts.
        if (v)
            found = &static_cast<const entryNode*>(v)->entry;
    }
    if (!found)
        return false;
    const erouteEntry& e = *found;
    if (net)
        *net = e.net;
    if (mask)
        *mask = e.mask;
    if (flag)
        *flag = e.flag;
    if (payload)
        *payload = e.payload;
    return true;
}

bool ipPrefixTable::remove(const ipAddress& net, const ipAddress& mask)
{
    if (!ip_is_valid(net))
        return false;
    std::lock_guard<std::mutex> g(_lock);
    void* out = nullptr;
    bool removed = net.family == IP_FAMILY_V4 ? _tree_v4.remove_v4(v4_key(net), int32_t(v4_key(mask)), &out)
                                              : _tree_v6.remove_v6(net.addr, mask.addr, &out);
    // The trie hands back the node it pointed to, and `self` erases it without a search of the
    // list.
    if (out)
        _entries.erase(static_cast<entryNode*>(out)->self);
    if (removed)
        _changed_locked();
    return removed;
}

void ipPrefixTable::_clear_locked()
{
    // The tries go first, so they never point at freed records.
    _tree_v4.clear();
    _tree_v6.clear();
    _entries.clear();
}

void ipPrefixTable::clear()
{
    std::lock_guard<std::mutex> g(_lock);
    _clear_locked();
    _changed_locked();
}

size_t ipPrefixTable::size() const
{
    std::lock_guard<std::mutex> g(_lock);
    return _entries.size();
}
