// "geoip.dat" loaded for region 1 as IPv4 (first byte even) or IPv6, then a
// lookup and the gap around an address taken from the input.
#include <cstdint>
#include <cstring>
#include <vector>

#include "control/Geoip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    Geoip g;
    g.set_region(1);
    uint32_t family = (data[0] & 1) ? IP_FAMILY_V6 : IP_FAMILY_V4;
    g.init_from_memory(data + 1, size - 1, family);
    ipAddress x{};
    x.family = family;
    std::memcpy(x.addr, data, size < 16 ? size : 16);
    ipAddress net, mask;
    g.lookup(x, net, mask);
    std::vector<cidrBlock> list;
    x.family = IP_FAMILY_V4;
    g.find_class_ranges(x, list);
    for (const auto &b : list)
        if (b.prefix < 1 || b.prefix > 32)
            __builtin_trap();
    return 0;
}
