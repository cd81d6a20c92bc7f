#pragma once
// The selected supernodes (the internet exits): each supernode's virtual
// address to its DNS servers, in a fixed address order. The data path and
// the DNS proxy pick an exit by its position in that order; the positions
// are kept beside the map, so a pick costs no walk from the first entry.

#include <cstddef>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <vector>

#include "foundation/ipAddress.h"

// The order of the map: equal values are not less; otherwise the smaller
// family (signed) first, then the smaller bytes 8 to 15 read as a
// little-endian 64-bit number, then the smaller bytes 0 to 7 read the same
// way. (It fixes the positions the exit choice hashes into.)
struct ipAddressLess {
    bool operator()(const ipAddress &a, const ipAddress &b) const;
};

class selectSnMap {
public:
    selectSnMap() = default;
    selectSnMap(const selectSnMap &) = delete;
    selectSnMap &operator=(const selectSnMap &) = delete;

    // Entered, or its DNS list replaced when present.
    void set(const ipAddress &vip, const std::vector<ipAddress> &dns);
    // True when it was present and is removed.
    bool erase(const ipAddress &vip);
    void clear();
    bool contains(const ipAddress &vip) const;
    size_t size() const;
    bool empty() const { return size() == 0; }
    // The address or the DNS list at a position of the order; false when the
    // position is not below the size.
    bool address_at(size_t position, ipAddress &out) const;
    bool dns_at(size_t position, std::vector<ipAddress> &out) const;

private:
    using container = std::map<ipAddress, std::vector<ipAddress>, ipAddressLess>;
    void _reindex(); // under mutex_ (exclusive)

    mutable std::shared_mutex mutex_;
    container map_;                                   // mutex_
    std::vector<container::const_iterator> by_place_; // mutex_: map_ in order
};
