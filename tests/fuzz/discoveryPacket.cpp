// The LAN device packet on arbitrary datagrams: unpack stays within the
// received bytes (the buffer is exactly their size), accepts only a length
// that fits, and what it accepts packs back to the same bytes.
#include "services/discoveryPacket.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > DISCOVERY_MAX_LENGTH + DISCOVERY_HEADER_SIZE)
        return 0;
    std::vector<uint8_t> packet(data, data + size);
    uint16_t length = 0;
    if (!unpack_discovery_packet(packet.data(), static_cast<uint32_t>(packet.size()), length))
        return 0;
    if (length > size - DISCOVERY_HEADER_SIZE)
        abort();
    if (length == 0)
        return 0;
    std::vector<uint8_t> again(DISCOVERY_HEADER_SIZE + length);
    uint32_t total = 0;
    if (!pack_discovery_packet(data[1], again.data(), static_cast<uint32_t>(again.size()), total,
                               packet.data() + DISCOVERY_HEADER_SIZE, length))
        abort();
    if (total != again.size() || std::memcmp(again.data() + 1, data + 1, total - 1) != 0)
        abort();
    return 0;
}
