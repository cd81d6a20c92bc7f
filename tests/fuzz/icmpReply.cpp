// Raw ICMP socket input: the reply reader must stay inside the datagram
// whatever the IHL, total length and ICMP part claim.
#include <cstdint>
#include <cstring>
#include <vector>

#include "os/icmpEcho.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy so that any read past the end is caught.
    std::vector<uint8_t> buf(data, data + size);
    uint32_t stamp = 0;
    uint8_t ttl = 0;
    icmpEcho::parse_echo_reply(buf.data(), buf.size(), 0x4242, stamp, ttl);
    icmpEcho::ipv4Icmp p;
    if (icmpEcho::parse_ipv4(buf.data(), buf.size(), p) && p.icmp != nullptr) {
        volatile uint8_t last = p.icmp[p.icmp_len - 1];
        (void)last;
    }
    return 0;
}
