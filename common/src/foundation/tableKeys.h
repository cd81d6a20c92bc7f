#pragma once
// Key hashing and equality of the tables keyed by address values.

#include <cstddef>
#include <cstdint>

#include <boost/container_hash/hash.hpp>

#include "foundation/ipAddress.h"

// h = h * 33 + byte (as a signed 8-bit value) over the address bytes: 4 for
// IPv4, 16 otherwise; 64-bit arithmetic with wrap-around.
struct vipHash {
    size_t operator()(const ipAddress& a) const
    {
        uint64_t h = 0;
        unsigned n = a.family == IP_FAMILY_V4 ? 4 : 16;
        for (unsigned i = 0; i < n; ++i)
            h = h * 33 + uint64_t(int64_t(int8_t(a.addr[i])));
        return size_t(h);
    }
};

// Equality of address values (ipAddress::equal).
struct vipEqual {
    bool operator()(const ipAddress& x, const ipAddress& y) const { return ipAddress::equal(x, y); }
};

// A link endpoint: address and port (network byte order).
struct linkKey {
    ipAddress addr;
    uint16_t port;
};

// Seed 0, then hash_combine of the address's vipHash and of the port.
struct linkKeyHash {
    size_t operator()(const linkKey& k) const
    {
        size_t seed = 0;
        boost::hash_combine(seed, vipHash()(k.addr));
        boost::hash_combine(seed, k.port);
        return seed;
    }
};

struct linkKeyEqual {
    bool operator()(const linkKey& x, const linkKey& y) const
    {
        return x.port == y.port && vipEqual()(x.addr, y.addr);
    }
};
