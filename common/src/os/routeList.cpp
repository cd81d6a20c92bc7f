/*
 * Keeps the routes in a list in order of first add, beside a hash index whose keys and values
 * point into that list. std::list never moves its elements, so those pointers hold until the
 * element itself is erased. A new element therefore enters the list before the index, and leaves
 * the index before the list. find returns a mutable element, of which only fields outside the key,
 * such as ref_count, may be changed.
 */
#include "os/routeList.h"

#include <cstring>

bool route_info_equal(const routeInfo& a, const routeInfo& b)
{
    return a.table == b.table && ipAddress::equal(a.gateway, b.gateway) &&
           ipAddress::equal(a.netmask, b.netmask) && ipAddress::equal(a.destination, b.destination);
}

namespace {

// The bytes an address compares by (ipAddress::equal): 4 for IPv4, 16 else.
uint64_t mix_address(uint64_t h, const ipAddress& a)
{
    // Hashing the 12 unused bytes of an IPv4 address could give equal routes different hashes, and
    // find would miss the stored one.
    const size_t n = a.family == IP_FAMILY_V4 ? IP_V4_ADDR_LEN : IP_V6_ADDR_LEN;
    h = (h ^ a.family) * 0x100000001b3ULL;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ a.addr[i]) * 0x100000001b3ULL;
    return h;
}

} // namespace

size_t routeTable::keyHash::operator()(const routeInfo* r) const
{
    uint64_t h = 0xcbf29ce484222325ULL ^ r->table;
    h = mix_address(h, r->destination);
    h = mix_address(h, r->netmask);
    h = mix_address(h, r->gateway);
    return size_t(h);
}

bool routeTable::keyEqual::operator()(const routeInfo* a, const routeInfo* b) const
{
    // The map holds its own copy of this functor and calls it as const, so the tally goes through
    // a pointer to the table's counter.
    ++*count;
    return route_info_equal(*a, *b);
}

routeInfo* routeTable::find(const routeInfo& record)
{
    auto it = index_.find(&record);
    return it == index_.end() ? nullptr : &*it->second;
}

void routeTable::append(const routeInfo& record)
{
    order_.push_back(record);
    auto last = std::prev(order_.end());
    // The key is the address of the stored copy, since `record` may not outlive the call.
    index_.emplace(&*last, last);
}

void routeTable::erase(const routeInfo& record)
{
    auto it = index_.find(&record);
    if (it == index_.end())
        return;
    auto element = it->second;
    index_.erase(it);
    order_.erase(element);
}

std::vector<routeInfo> routeTable::take_all()
{
    std::vector<routeInfo> out(order_.begin(), order_.end());
    clear();
    return out;
}

void routeTable::clear()
{
    index_.clear();
    order_.clear();
}

namespace routeList {

void log_judgement(const routeInfo& record, bool found, uint32_t count)
{
    // Count 1 means a first add or a drop from 2 to 1; repeated adds and outcomes with count 0,
    // such as the last remove, log at LL_O.
    int level = count == 1 ? LL_D : LL_O;
    if (!found && record.remove) {
        OLOG(LL_W, LM_ROUTE, "remove no record route %s/%d via %s", ip_to_string(record.destination).c_str(),
             int(prefix_from_netmask(record.netmask)), ip_to_string(record.gateway).c_str());
    }
    OLOG(level, LM_ROUTE, "%s route record : %s/%d via %s table %d, action = %s, ref_num = %d",
         record.remove ? "remove" : "add", ip_to_string(record.destination).c_str(),
         int(prefix_from_netmask(record.netmask)), ip_to_string(record.gateway).c_str(), int(record.table),
         record.apply ? "do" : "undo", int(count));
}

} // namespace routeList
