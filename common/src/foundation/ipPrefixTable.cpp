#include "foundation/ipPrefixTable.h"

#include <new>

namespace {

// The tries walk keys from the first address byte's top bit: an IPv4 address
// becomes a host-order 32-bit value, an IPv6 address stays 16 bytes.
uint32_t v4_key(const ipAddress& a)
{
    return uint32_t(a.addr[0]) << 24 | uint32_t(a.addr[1]) << 16 | uint32_t(a.addr[2]) << 8 | a.addr[3];
}

} // namespace

ipPrefixTable::ipPrefixTable()
{
    _tree_v4.init();
    _tree_v6.init();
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
    bool stored = net.family == IP_FAMILY_V4
                      ? _tree_v4.insert_v4(v4_key(net), int32_t(v4_key(mask)), &*it)
                      : _tree_v6.insert_v6(net.addr, mask.addr, &*it);
    if (stored)
        _entries.splice(_entries.end(), made, it); // `self` stays valid
    return stored;
}

bool ipPrefixTable::lookup(const ipAddress& addr, ipAddress* net, ipAddress* mask, uint32_t* flag,
                           ipAddress* payload) const
{
    if (!ip_is_valid(addr))
        return false;
    std::lock_guard<std::mutex> g(_lock);
    void* v = addr.family == IP_FAMILY_V4 ? _tree_v4.lookup_v4(v4_key(addr)) : _tree_v6.lookup_v6(addr.addr);
    if (!v)
        return false;
    const erouteEntry& e = static_cast<const entryNode*>(v)->entry;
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
    bool removed = net.family == IP_FAMILY_V4
                       ? _tree_v4.remove_v4(v4_key(net), int32_t(v4_key(mask)), &out)
                       : _tree_v6.remove_v6(net.addr, mask.addr, &out);
    if (out)
        _entries.erase(static_cast<entryNode*>(out)->self);
    return removed;
}

void ipPrefixTable::_clear_locked()
{
    _tree_v4.clear();
    _tree_v6.clear();
    _entries.clear();
}

void ipPrefixTable::clear()
{
    std::lock_guard<std::mutex> g(_lock);
    _clear_locked();
}

size_t ipPrefixTable::size() const
{
    std::lock_guard<std::mutex> g(_lock);
    return _entries.size();
}
