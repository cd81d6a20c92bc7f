/*
 * Keeps an ordered map from address to DNS list and beside it a vector of iterators, one for each
 * entry in map order. Writers take the mutex exclusively and rebuild or clear the vector when the
 * set of keys changes; readers share the lock and index the vector. Positions shift when a key
 * enters or leaves, so address_at and dns_at called one after the other can speak of different
 * entries.
 */
#include "control/selectSnMap.h"

#include <mutex>

namespace {

// Byte 0 is the lowest: bytes 2, 1 and six zeros give 0x0102, or 258, on any host.
uint64_t le64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

} // namespace

bool ipAddressLess::operator()(const ipAddress &a, const ipAddress &b) const
{
    if (ipAddress::equal(a, b))
        return false;
    const int32_t fa = static_cast<int32_t>(a.family), fb = static_cast<int32_t>(b.family);
    if (fa != fb)
        return fa < fb;
    const uint64_t ha = le64(a.addr + 8), hb = le64(b.addr + 8);
    if (ha != hb)
        return ha < hb;
    return le64(a.addr) < le64(b.addr);
}

void selectSnMap::_reindex()
{
    by_place_.clear();
    by_place_.reserve(map_.size());
    for (auto it = map_.cbegin(); it != map_.cend(); ++it)
        by_place_.push_back(it);
}

void selectSnMap::set(const ipAddress &vip, const std::vector<ipAddress> &dns)
{
    std::unique_lock<std::shared_mutex> g(mutex_);
    auto [it, added] = map_.emplace(vip, dns);
    // Map iterators survive this assignment, so the vector already leads to the new list.
    if (!added) {
        it->second = dns;
        return; // the positions stay
    }
    _reindex();
}

bool selectSnMap::erase(const ipAddress &vip)
{
    std::unique_lock<std::shared_mutex> g(mutex_);
    if (map_.erase(vip) == 0)
        return false;
    _reindex();
    return true;
}

void selectSnMap::clear()
{
    std::unique_lock<std::shared_mutex> g(mutex_);
    map_.clear();
    by_place_.clear();
}

bool selectSnMap::contains(const ipAddress &vip) const
{
    std::shared_lock<std::shared_mutex> g(mutex_);
    return map_.count(vip) != 0;
}

size_t selectSnMap::size() const
{
    std::shared_lock<std::shared_mutex> g(mutex_);
    return map_.size();
}

bool selectSnMap::address_at(size_t position, ipAddress &out) const
{
    std::shared_lock<std::shared_mutex> g(mutex_);
    if (position >= by_place_.size())
        return false;
    out = by_place_[position]->first;
    return true;
}

bool selectSnMap::dns_at(size_t position, std::vector<ipAddress> &out) const
{
    std::shared_lock<std::shared_mutex> g(mutex_);
    if (position >= by_place_.size())
        return false;
    out = by_place_[position]->second;
    return true;
}
