/*
 * Converts the device header between its 10 bytes and a struct, and computes Internet checksums.
 * Sums stay 64 bits wide and unfolded while pieces are added through inet_sum, and inet_fold
 * reduces them once at the end. Words are loaded in memory order throughout, so a folded result is
 * stored as it is, on any byte order.
 */
#include "os/tunOffload.h"

#include <cstring>

#include "foundation/byteOrder.h"

namespace {

uint16_t load_host16(const uint8_t *p)
{
    // The copy allows any alignment of `p`.
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

void store_host16(uint8_t *p, uint16_t v)
{
    std::memcpy(p, &v, 2);
}

} // namespace

vnetHeader vnet_header_load(const uint8_t *bytes)
{
    vnetHeader h;
    h.flags = bytes[0];
    h.gso_type = bytes[1];
    h.hdr_len = load_host16(bytes + 2);
    h.gso_size = load_host16(bytes + 4);
    h.csum_start = load_host16(bytes + 6);
    h.csum_offset = load_host16(bytes + 8);
    return h;
}

void vnet_header_store(const vnetHeader &header, uint8_t *bytes)
{
    bytes[0] = header.flags;
    bytes[1] = header.gso_type;
    store_host16(bytes + 2, header.hdr_len);
    store_host16(bytes + 4, header.gso_size);
    store_host16(bytes + 6, header.csum_start);
    store_host16(bytes + 8, header.csum_offset);
}

uint64_t inet_sum(const uint8_t *data, size_t length, uint64_t sum)
{
    // Eight bytes at a time with the end-around carry kept: the folded
    // result is the one of 16-bit words in the same memory order.
    while (length >= 8) {
        uint64_t w;
        std::memcpy(&w, data, 8);
        sum += w;
        // A sum smaller than what was added has overflowed, and the lost carry returns as 1: 2^64
        // - 1 plus 2 wraps to 1 and becomes 2.
        sum += sum < w ? 1 : 0;
        data += 8;
        length -= 8;
    }
    uint64_t tail = 0;
    if (length != 0) {
        // The rest, zero-padded, in the same memory order.
        uint8_t last[8] = {};
        std::memcpy(last, data, length);
        std::memcpy(&tail, last, 8);
    }
    sum += tail;
    sum += sum < tail ? 1 : 0;
    return sum;
}

uint16_t inet_fold(uint64_t sum)
{
    // Each step runs twice because the first can carry again: all 64 bits set give 0x1FFFFFFFE,
    // then 0xFFFFFFFF, and finally 0xFFFF.
    sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
    sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}

uint64_t inet_pseudo_sum(bool v6, const uint8_t *source, const uint8_t *destination, uint8_t protocol,
                         uint32_t l4_length)
{
    const size_t alen = v6 ? 16 : 4;
    uint64_t sum = inet_sum(source, alen, 0);
    sum = inet_sum(destination, alen, sum);
    uint8_t tail[8];
    // This is the IPv6 layout; IPv4 orders these fields differently, but the zeros add nothing and
    // the 16-bit words sum to the same.
    store_be32(tail, l4_length);
    tail[4] = tail[5] = tail[6] = 0;
    tail[7] = protocol;
    return inet_sum(tail, sizeof tail, sum);
}

bool vnet_complete_checksum(uint8_t *packet, uint32_t length, const vnetHeader &header)
{
    const uint32_t start = header.csum_start;
    const uint32_t field = start + header.csum_offset;
    // 32-bit arithmetic keeps two large 16-bit offsets from wrapping past the check. The offset
    // must be even so the field lines up with the summed words.
    if (packet == nullptr || start >= length || field + 2 > length || (header.csum_offset & 1) != 0)
        return false;
    // The sum takes in the field's present value, so this may run only once per packet: afterwards
    // the field no longer holds the pseudo header's sum.
    uint16_t c = uint16_t(~inet_fold(inet_sum(packet + start, length - start, 0)));
    if (c == 0)
        c = 0xFFFF;
    store_host16(packet + field, c);
    return true;
}
