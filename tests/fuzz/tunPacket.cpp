// The length a packet read from the tun device claims: read within the bytes
// that arrived, whatever they are.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "communicationTun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65575)
        return 0;
    // An exact-size copy: a read past the packet is reported.
    std::unique_ptr<uint8_t[]> packet(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(packet.get(), data, size);
    uint32_t claimed = ip_packet_length(packet.get(), uint32_t(size));
    if (claimed > 65535 + 40)
        std::abort();
    return 0;
}
