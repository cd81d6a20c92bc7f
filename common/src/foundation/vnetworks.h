#pragma once
// Virtual networks and tunnel routes over the prefix table: the eroute table
// (host routes of peer vips, flag 1; subnets routed by a device, flag 2 with
// the device's vip as payload) and the table of gateways' virtual networks
// (flag 1). The entries are `erouteEntry` records of ipPrefixTable.

#include <cstdint>

#include "foundation/ipAddress.h"
#include "foundation/ipPrefixTable.h"

class vnetworks {
public:
    // Net and mask must both be IPv4 or both IPv6, else false. An IPv4 net
    // with an empty payload (family 0) gets the subnet's first host
    // ((net AND mask) + 1), or the net itself for a /32; IPv6 payloads are
    // stored as given. False when the prefix is present already.
    static bool add(ipPrefixTable &table, const ipAddress &net, const ipAddress &mask,
                    const ipAddress &payload, uint32_t flag);
    // False unless both are IPv4 or both IPv6, or when the prefix is absent.
    static bool remove(ipPrefixTable &table, const ipAddress &net, const ipAddress &mask);
    // The longest match's payload and flag (null outputs skipped); false for
    // an address that is neither IPv4 nor IPv6 or that no entry covers.
    static bool lookup(const ipPrefixTable &table, const ipAddress &address, ipAddress *payload,
                       uint32_t *flag);
};
