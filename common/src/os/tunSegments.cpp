/*
 * Checks one offloaded packet against its header, then rebuilds it piece by piece as separate
 * packets. start() verifies lengths and protocols and works out the header length, the payload
 * offset and the packet count. next() is then called while pending() holds: it copies the original
 * headers in front of the next slice of payload and patches the fields that differ. Progress lives
 * in offset_ and index_ alone; the source packet is only read.
 */
#include "os/tunSegments.h"

#include <cstring>

#include "foundation/byteOrder.h"

namespace {

// Stores a computed sum as it stands, without the byte order step of store_be16; memcpy also
// allows an odd address.
void store_sum(uint8_t *p, uint16_t v)
{
    std::memcpy(p, &v, 2);
}

} // namespace

bool tunSplitter::start(const vnetHeader &header, const uint8_t *packet, uint32_t length)
{
    // Set again only after the last check, so each early return leaves pending() false.
    packet_ = nullptr;
    if (packet == nullptr || length == 0 || length > VNET_MAX_PACKET)
        return false;
    header_ = header;
    length_ = length;
    offset_ = 0;
    index_ = 0;
    count_ = 1;
    const uint8_t kind = header.gso_type & uint8_t(~VNET_GSO_ECN);
    if (kind == VNET_GSO_NONE) {
        // The two checksum bytes must lie inside the packet: start 20 and offset 16 need at least
        // 38 bytes. The sum is taken in 32 bits so that it can not wrap.
        if ((header.flags & VNET_F_NEEDS_CSUM) != 0 &&
            (header.csum_start >= length || uint32_t(header.csum_start) + header.csum_offset + 2 > length ||
             (header.csum_offset & 1) != 0))
            return false;
        whole_ = true;
        packet_ = packet;
        return true;
    }
    whole_ = false;
    if (kind != VNET_GSO_TCPV4 && kind != VNET_GSO_TCPV6 && kind != VNET_GSO_UDP_L4)
        return false;
    if (header.gso_size == 0)
        return false;
    const uint8_t version = packet[0] >> 4;
    uint8_t protocol = 0;
    if (version == 4) {
        if (kind == VNET_GSO_TCPV6 || length < IPV4_HDR_LEN)
            return false;
        // The low nibble counts 4-byte words, 5 giving 20 bytes. The mask 0x3FFF below covers the
        // more-fragments bit and the fragment offset but lets don't-fragment pass.
        l3_len_ = uint32_t(packet[0] & 0x0F) * 4;
        // The whole packet is one datagram: not a fragment, its own length.
        if (l3_len_ < IPV4_HDR_LEN || load_be16(packet + 2) != length ||
            (load_be16(packet + 6) & 0x3FFF) != 0)
            return false;
        protocol = packet[9];
        id_ = load_be16(packet + 4);
        v6_ = false;
    } else if (version == 6) {
        if (kind == VNET_GSO_TCPV4 || length < IPV6_HDR_LEN ||
            uint32_t(load_be16(packet + 4)) + IPV6_HDR_LEN != length)
            return false;
        // Extension headers are not walked: the layer-4 header follows the
        // fixed one.
        l3_len_ = IPV6_HDR_LEN;
        protocol = packet[6];
        v6_ = true;
    } else {
        return false;
    }
    if (header.csum_start != l3_len_)
        return false;
    tcp_ = kind != VNET_GSO_UDP_L4;
    if (tcp_) {
        if (protocol != IP_PROTO_TCP || l3_len_ + TCP_HDR_MIN > length)
            return false;
        const uint32_t tcp_len = uint32_t(packet[l3_len_ + 12] >> 4) * 4;
        if (tcp_len < TCP_HDR_MIN || l3_len_ + tcp_len > length)
            return false;
        hdr_len_ = l3_len_ + tcp_len;
        seq_ = load_be32(packet + l3_len_ + 4);
    } else {
        if (protocol != IP_PROTO_UDP || l3_len_ + UDP_HDR_LEN > length)
            return false;
        hdr_len_ = l3_len_ + UDP_HDR_LEN;
    }
    gso_size_ = header.gso_size;
    offset_ = hdr_len_;
    // Headers alone make one packet of headers.
    const uint32_t payload = length_ - hdr_len_;
    // Rounds up: 3000 bytes of payload at gso_size 1400 give (3000 + 1399) / 1400 = 3 packets of
    // 1400, 1400 and 200 bytes.
    count_ = payload == 0 ? 1 : (payload + gso_size_ - 1) / gso_size_;
    packet_ = packet;
    return true;
}

uint32_t tunSplitter::next(uint8_t *out, uint32_t room)
{
    if (!pending() || out == nullptr)
        return 0;
    if (whole_) {
        // Counted as taken before the room check, so a packet that does not fit is not offered
        // again.
        index_ = count_;
        if (length_ > room)
            return 0;
        std::memcpy(out, packet_, length_);
        if ((header_.flags & VNET_F_NEEDS_CSUM) != 0)
            vnet_complete_checksum(out, length_, header_);
        return length_;
    }
    const uint32_t payload_at = offset_;
    const uint32_t seg = length_ - offset_ > gso_size_ ? gso_size_ : length_ - offset_;
    const uint32_t total = hdr_len_ + seg;
    const bool first = index_ == 0;
    const bool last = index_ + 1 == count_;
    if (total > room) {
        index_ = count_;
        return 0;
    }
    std::memcpy(out, packet_, hdr_len_);
    std::memcpy(out + hdr_len_, packet_ + payload_at, seg);
    if (v6_) {
        store_be16(out + 4, uint16_t(total - IPV6_HDR_LEN));
    } else {
        store_be16(out + 2, uint16_t(total));
        store_be16(out + 4, uint16_t(id_ + index_));
        // The checksum field is part of the summed bytes and must be zero while the sum is made.
        out[10] = out[11] = 0;
        store_sum(out + 10, uint16_t(~inet_fold(inet_sum(out, l3_len_, 0))));
    }
    uint8_t *l4 = out + l3_len_;
    const uint32_t l4_len = total - l3_len_;
    const uint8_t *src = out + (v6_ ? 8 : 12);
    const uint8_t *dst = out + (v6_ ? 24 : 16);
    uint16_t sum;
    if (tcp_) {
        // Payload bytes already sent advance the sequence number: with 1400-byte slices the third
        // packet gets seq_ + 2800, modulo 2^32.
        store_be32(l4 + 4, seq_ + (payload_at - hdr_len_));
        uint8_t flags = l4[13];
        if (!last)
            flags &= uint8_t(~(TCP_FLAG_FIN | TCP_FLAG_PSH));
        if (!first)
            flags &= uint8_t(~TCP_FLAG_CWR);
        l4[13] = flags;
        l4[16] = l4[17] = 0;
        sum =
            uint16_t(~inet_fold(inet_sum(l4, l4_len, inet_pseudo_sum(v6_, src, dst, IP_PROTO_TCP, l4_len))));
        store_sum(l4 + 16, sum);
    } else {
        store_be16(l4 + 4, uint16_t(l4_len));
        l4[6] = l4[7] = 0;
        sum =
            uint16_t(~inet_fold(inet_sum(l4, l4_len, inet_pseudo_sum(v6_, src, dst, IP_PROTO_UDP, l4_len))));
        // In UDP a zero field means "no checksum", so a computed zero is sent as its equivalent
        // 0xFFFF.
        store_sum(l4 + 6, sum == 0 ? 0xFFFF : sum);
    }
    offset_ = payload_at + seg;
    ++index_;
    return total;
}
