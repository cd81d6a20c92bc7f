// Frame reverser and builders on arbitrary bytes, in buffers of exactly the
// given size so that any access past the end is seen.
#include "foundation/ipAddress.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> frame(data, data + size);
    uint8_t *ip4 = nullptr, *ip6 = nullptr, *udp = nullptr;
    size_t header_len = 0;
    if (reverse_udp_frame(frame.data(), frame.size(), &ip4, &ip6, &udp, &header_len)) {
        if (header_len > size || udp + 8 != frame.data() + header_len)
            std::abort();
    }

    // The first byte picks a capacity, the rest is the payload.
    if (size == 0)
        return 0;
    size_t capacity = static_cast<size_t>(data[0]) * 2;
    std::vector<uint8_t> out(capacity);
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    ipAddress v4, v6;
    ipAddress::parse(v4, "192.0.2.1");
    ipAddress::parse(v6, "2001:db8::1");
    size_t len = 0;
    for (const ipAddress *a : {&v4, &v6}) {
        if (build_udp_frame(out.data(), &len, data + 1, size - 1, capacity, mac, mac, *a, *a, 1, 2) &&
            len > capacity)
            std::abort();
        uint16_t type = a == &v4 ? 0x0800 : 0x86DD;
        if (build_icmp_echo_frame(out.data(), &len, data + 1, size - 1, capacity, type, mac, mac, *a, *a, 1,
                                  2) &&
            len > capacity)
            std::abort();
    }
    return 0;
}
