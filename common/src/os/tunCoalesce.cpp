/*
 * Finds how many leading packets of a batch can be sent as one large TCP segment, then builds the
 * headers for it. view_of parses a packet and rejects unsuitable ones, same_headers compares it
 * with the first, and checksum_ok verifies it. The caller runs tun_coalesce_count first and passes
 * its result, when at least 2, to tun_coalesce_headers with the same packets. Neither function
 * changes the packets or keeps state between calls.
 */
#include "os/tunCoalesce.h"

#include <cstring>

#include "foundation/byteOrder.h"

namespace {

constexpr uint32_t JOINED_MAX = 65535;

// One packet as a candidate: a TCP segment with a payload.
struct segmentView {
    const uint8_t *p = nullptr;
    uint32_t length = 0;
    uint32_t l3 = 0;  // IP header
    uint32_t hdr = 0; // IP and TCP headers
    uint32_t payload = 0;
    uint32_t seq = 0;
    uint8_t flags = 0;
    bool v6 = false;
};

bool view_of(const uint8_t *p, uint32_t length, segmentView &v)
{
    if (p == nullptr || length < IPV4_HDR_LEN)
        return false;
    const uint8_t version = p[0] >> 4;
    if (version == 4) {
        // Requires a 20-byte header and a length field equal to the packet's size. The mask 0x3FFF
        // covers the more-fragments bit and the offset, so fragments are refused while DF may be
        // set.
        if ((p[0] & 0x0F) != 5 || load_be16(p + 2) != length || (load_be16(p + 6) & 0x3FFF) != 0 ||
            p[9] != IP_PROTO_TCP)
            return false;
        v.l3 = IPV4_HDR_LEN;
        v.v6 = false;
    } else if (version == 6) {
        if (length < IPV6_HDR_LEN || uint32_t(load_be16(p + 4)) + IPV6_HDR_LEN != length ||
            p[6] != IP_PROTO_TCP)
            return false;
        v.l3 = IPV6_HDR_LEN;
        v.v6 = true;
    } else {
        return false;
    }
    if (v.l3 + TCP_HDR_MIN > length)
        return false;
    const uint8_t *th = p + v.l3;
    const uint32_t tcp_len = uint32_t(th[12] >> 4) * 4;
    // Equality is refused too: a bare acknowledgement of 20 + 20 bytes has no payload to join.
    if (tcp_len < TCP_HDR_MIN || v.l3 + tcp_len >= length)
        return false;
    v.flags = th[13];
    // SYN, FIN, RST, URG and CWR each keep a packet out, as does a missing ACK.
    if ((v.flags & TCP_FLAG_ACK) == 0 ||
        (v.flags & uint8_t(~(TCP_FLAG_ACK | TCP_FLAG_PSH | TCP_FLAG_ECE))) != 0)
        return false;
    v.p = p;
    v.length = length;
    v.hdr = v.l3 + tcp_len;
    v.payload = length - v.hdr;
    v.seq = load_be32(th + 4);
    return true;
}

bool checksum_ok(const segmentView &v)
{
    const uint32_t l4_len = v.length - v.l3;
    const uint8_t *src = v.p + (v.v6 ? 8 : 12);
    const uint8_t *dst = v.p + (v.v6 ? 24 : 16);
    // The stored checksum is part of the sum, so an intact segment folds to 0xFFFF.
    return inet_fold(inet_sum(v.p + v.l3, l4_len, inet_pseudo_sum(v.v6, src, dst, IP_PROTO_TCP, l4_len))) ==
           0xFFFF;
}

// The i-th packet after `a` belongs to its flow and carries the same
// headers but for what the joining changes.
bool same_headers(const segmentView &a, const segmentView &b, uint32_t i)
{
    // Equal header lengths also keep the option comparison below within both packets.
    if (a.v6 != b.v6 || a.hdr != b.hdr)
        return false;
    const uint8_t *x = a.p, *y = b.p;
    if (a.v6) {
        // Compares version, traffic class and flow label, then hop limit and both addresses; the
        // payload length may differ.
        if (std::memcmp(x, y, 4) != 0 || x[7] != y[7] || std::memcmp(x + 8, y + 8, 32) != 0)
            return false;
    } else {
        if (x[1] != y[1] || load_be16(x + 6) != load_be16(y + 6) || x[8] != y[8] ||
            std::memcmp(x + 12, y + 12, 8) != 0)
            return false;
        const bool df = (load_be16(x + 6) & IPV4_FLAG_DF) != 0;
        // The identification wraps at 16 bits: after a first one of 65535, packet 1 must carry 0.
        if (!df && load_be16(y + 4) != uint16_t(load_be16(x + 4) + i))
            return false;
    }
    // The sequence number (bytes 4 to 7) and checksum (16 and 17) are left out. The last
    // comparison covers 2 bytes for a 20-byte TCP header and 14 for a 32-byte one.
    const uint8_t *ta = x + a.l3, *tb = y + b.l3;
    // Ports; acknowledgement; offset, flags but PSH, window; urgent
    // pointer and options.
    return std::memcmp(ta, tb, 4) == 0 && std::memcmp(ta + 8, tb + 8, 5) == 0 &&
           (ta[13] & uint8_t(~TCP_FLAG_PSH)) == (tb[13] & uint8_t(~TCP_FLAG_PSH)) &&
           std::memcmp(ta + 14, tb + 14, 2) == 0 && std::memcmp(ta + 18, tb + 18, a.hdr - a.l3 - 18) == 0;
}

} // namespace

uint32_t tun_coalesce_count(const uint8_t *const *packets, const uint32_t *lengths, uint32_t count)
{
    if (count < 2)
        return 1;
    segmentView first;
    if (!view_of(packets[0], lengths[0], first) || (first.flags & TCP_FLAG_PSH) != 0)
        return 1;
    uint32_t n = 1;
    uint32_t total = first.length;
    // Sequence numbers wrap at 32 bits as the unsigned sum does: 4294967000 + 1448 gives 1152.
    uint32_t next_seq = first.seq + first.payload;
    bool first_checked = false;
    const uint32_t limit = count < TUN_COALESCE_MAX ? count : TUN_COALESCE_MAX;
    for (uint32_t i = 1; i < limit; ++i) {
        segmentView v;
        // With 52 header bytes and payloads of 1448 the size limit stops the joining at 45 packets
        // (65212 bytes), well before TUN_COALESCE_MAX.
        if (!view_of(packets[i], lengths[i], v) || !same_headers(first, v, i) || v.seq != next_seq ||
            v.payload > first.payload || total + v.payload > JOINED_MAX)
            break;
        // The first packet is summed only once a second one fits, so a packet that goes alone
        // costs no checksum pass.
        if (!first_checked) {
            if (!checksum_ok(first))
                return 1;
            first_checked = true;
        }
        if (!checksum_ok(v))
            break;
        ++n;
        total += v.payload;
        next_seq += v.payload;
        // Such a packet still joins but must be the last, because the kernel cuts at equal steps
        // of the first's payload size.
        if (v.payload < first.payload || (v.flags & TCP_FLAG_PSH) != 0)
            break;
    }
    return n;
}

uint32_t tun_coalesce_headers(const uint8_t *const *packets, const uint32_t *lengths, uint32_t n,
                              uint8_t *vnet, uint8_t *headers)
{
    if (n < 2 || vnet == nullptr || headers == nullptr)
        return 0;
    segmentView first, last;
    // Only the first and last packets are parsed again; for those between, just the length is
    // checked, so `n` must come from tun_coalesce_count.
    if (!view_of(packets[0], lengths[0], first) || !view_of(packets[n - 1], lengths[n - 1], last) ||
        first.hdr > TUN_COALESCE_HEADER_ROOM)
        return 0;
    uint32_t total = first.hdr;
    for (uint32_t i = 0; i < n; ++i) {
        if (lengths[i] < first.hdr)
            return 0;
        // Packets of 1500, 1500 and 600 bytes with 52 header bytes give 52 + 1448 + 1448 + 548 =
        // 3496.
        total += lengths[i] - first.hdr;
    }
    if (total > JOINED_MAX)
        return 0;
    // Sequence number, identification and options thus stay those of the first packet.
    std::memcpy(headers, first.p, first.hdr);
    if (first.v6) {
        store_be16(headers + 4, uint16_t(total - IPV6_HDR_LEN));
    } else {
        store_be16(headers + 2, uint16_t(total));
        // The old checksum must be zero while the header is summed. The result is already in
        // memory order and is copied without a byte swap.
        headers[10] = headers[11] = 0;
        const uint16_t c = uint16_t(~inet_fold(inet_sum(headers, IPV4_HDR_LEN, 0)));
        std::memcpy(headers + 10, &c, 2);
    }
    uint8_t *th = headers + first.l3;
    th[13] = uint8_t(first.flags | (last.flags & TCP_FLAG_PSH));
    // What the kernel expects of a packet whose checksum it completes: the
    // pseudo header's sum, not complemented.
    const uint16_t seed =
        inet_fold(inet_pseudo_sum(first.v6, headers + (first.v6 ? 8 : 12), headers + (first.v6 ? 24 : 16),
                                  IP_PROTO_TCP, total - first.l3));
    std::memcpy(th + 16, &seed, 2);
    vnetHeader h;
    h.flags = VNET_F_NEEDS_CSUM;
    h.gso_type = first.v6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4;
    h.hdr_len = uint16_t(first.hdr);
    // The kernel cuts the payload by this size: 3444 bytes at 1448 become 1448, 1448 and 548
    // again.
    h.gso_size = uint16_t(first.payload);
    h.csum_start = uint16_t(first.l3);
    h.csum_offset = 16;
    vnet_header_store(h, vnet);
    return first.hdr;
}
