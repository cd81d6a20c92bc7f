#pragma once
// A route as the OS worker keeps it: the payload of the route messages and the
// element of the three reference-counted route lists.
#include <cstddef>
#include <cstdint>

#include "foundation/ipAddress.h"

// Routing tables the records belong to. On this platform every route goes to
// the main table; the id only tells the lists apart.
enum routeTableId : uint8_t {
    ROUTE_TABLE_PROTECT = 154,
    ROUTE_TABLE_VNET = 156,
    ROUTE_TABLE_PROXY = 158,
    ROUTE_TABLE_MAIN = 254,
};

struct routeInfo {
    ipAddress gateway; // filled by the worker, never by the poster
    ipAddress destination;
    ipAddress netmask;
    uint8_t table;      // routeTableId
    uint32_t ref_count; // outstanding adds of an equal route (list elements)
    uint8_t remove;     // 0 add, 1 remove
    uint8_t apply;      // 1: this request changes the routing table
};
static_assert(sizeof(routeInfo) == 72, "route records are posted as 72 bytes");

// Gateway, destination, netmask and table equal; counts and flags do not count.
bool route_info_equal(const routeInfo& a, const routeInfo& b);
