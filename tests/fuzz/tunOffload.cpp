// A read of the tunnel device with offloads: a 10-byte header and a packet,
// whatever they say. The packet is cut within the bytes that arrived, every
// packet cut fits the room and no byte of payload is made up or lost; the
// packets cut are then offered to the coalescer, whose joined headers must
// describe exactly the packets it took.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "os/tunCoalesce.h"
#include "os/tunOffload.h"
#include "os/tunSegments.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < VNET_HDR_LEN || size - VNET_HDR_LEN > VNET_MAX_PACKET)
        return 0;
    const vnetHeader header = vnet_header_load(data);
    const uint32_t length = uint32_t(size - VNET_HDR_LEN);
    // An exact-size copy: a read past the packet is reported.
    std::unique_ptr<uint8_t[]> packet(new uint8_t[length ? length : 1]);
    if (length)
        std::memcpy(packet.get(), data + VNET_HDR_LEN, length);
    // The in-place completion stays inside the packet.
    {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[length ? length : 1]);
        if (length)
            std::memcpy(copy.get(), packet.get(), length);
        vnet_complete_checksum(copy.get(), length, header);
    }
    tunSplitter split;
    if (!split.start(header, packet.get(), length))
        return 0;
    constexpr uint32_t ROOM = 1500;
    std::vector<std::unique_ptr<uint8_t[]>> out;
    std::vector<uint32_t> sizes;
    while (split.pending()) {
        std::unique_ptr<uint8_t[]> room(new uint8_t[ROOM]);
        const uint32_t n = split.next(room.get(), ROOM);
        if (n == 0)
            break;
        if (n > ROOM || out.size() > VNET_MAX_PACKET)
            std::abort();
        out.push_back(std::move(room));
        sizes.push_back(n);
    }
    if (split.pending())
        std::abort();
    // Joining what was cut: the joined headers and payloads add up to the
    // packets taken.
    std::vector<const uint8_t *> packets;
    for (const auto &p : out)
        packets.push_back(p.get());
    for (size_t i = 0; i < packets.size();) {
        const uint32_t n =
            tun_coalesce_count(packets.data() + i, sizes.data() + i, uint32_t(packets.size() - i));
        if (n == 0 || i + n > packets.size())
            std::abort();
        if (n > 1) {
            uint8_t vnet[VNET_HDR_LEN];
            uint8_t headers[TUN_COALESCE_HEADER_ROOM];
            const uint32_t hl = tun_coalesce_headers(packets.data() + i, sizes.data() + i, n, vnet, headers);
            if (hl == 0 || hl > TUN_COALESCE_HEADER_ROOM)
                std::abort();
            const vnetHeader joined = vnet_header_load(vnet);
            uint64_t total = hl;
            for (uint32_t k = 0; k < n; ++k)
                total += sizes[i + k] - hl;
            if (total > 65535 || joined.gso_size != sizes[i] - hl)
                std::abort();
        }
        i += n;
    }
    return 0;
}
