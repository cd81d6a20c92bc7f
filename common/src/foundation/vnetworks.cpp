/*
 * Guards a prefix table so that it is changed only with a net and mask of one valid family and
 * searched only with a valid address. Adding an IPv4 net without a payload also works out a
 * default one; the storing and matching are left to ipPrefixTable.
 */
#include "foundation/vnetworks.h"

#include "foundation/logger.h"

namespace {

bool same_known_family(const ipAddress &net, const ipAddress &mask)
{
    return ip_is_valid(net) && ip_is_valid(mask) && net.family == mask.family;
}

bool is_host_mask_v4(const ipAddress &mask)
{
    return mask.addr[0] == 0xFF && mask.addr[1] == 0xFF && mask.addr[2] == 0xFF && mask.addr[3] == 0xFF;
}

} // namespace

bool vnetworks::add(ipPrefixTable &table, const ipAddress &net, const ipAddress &mask,
                    const ipAddress &payload, uint32_t flag)
{
    if (!same_known_family(net, mask))
        return false;
    ipAddress stored = payload;
    // A payload given by the caller is stored untouched, as is an empty one for an IPv6 net.
    if (net.family == IP_FAMILY_V4 && payload.family == IP_FAMILY_NONE) {
        if (is_host_mask_v4(mask)) {
            stored = net;
        } else {
            stored = ipAddress{};
            stored.family = IP_FAMILY_V4;
            for (int i = 0; i < 4; ++i)
                stored.addr[i] = uint8_t(net.addr[i] & mask.addr[i]);
            // A last byte of 77 under a mask byte of 192 gives 64, stored as 65. With a contiguous
            // mask shorter than /32 the masked byte is even, so adding 1 cannot overflow it.
            stored.addr[3] = uint8_t(stored.addr[3] + 1);
        }
    }
    OLOG(LL_O, LM_ROUTE, "Vnet add : net = %s, mask = %s, payload = %s, flag = %d", ip_to_string(net).c_str(),
         ip_to_string(mask).c_str(), ip_to_string(stored).c_str(), int(flag));
    return table.insert(net, mask, stored, flag);
}

bool vnetworks::remove(ipPrefixTable &table, const ipAddress &net, const ipAddress &mask)
{
    if (!same_known_family(net, mask))
        return false;
    return table.remove(net, mask);
}

bool vnetworks::lookup(const ipPrefixTable &table, const ipAddress &address, ipAddress *payload,
                       uint32_t *flag)
{
    if (!ip_is_valid(address))
        return false;
    return table.lookup(address, nullptr, nullptr, flag, payload);
}
