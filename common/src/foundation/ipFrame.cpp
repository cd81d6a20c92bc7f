/*
 * Computes Internet checksums, builds UDP and ICMP echo frames, and turns received UDP frames
 * around in place. The builders check arguments and room first, write headers with zero length and
 * checksum fields, add the payload, then fill in lengths and finally checksums, since a checksum
 * covers the bytes written before it. Reversal picks an IPv4 or IPv6 path by the version nibble,
 * validates the lengths, and only then swaps and compacts, leaving the final lengths and checksums
 * to its caller. Values already in network order are copied raw, while host values go through the
 * big-endian store helpers. No state is kept between calls.
 */
#include "foundation/ipFrame.h"

#include "foundation/byteOrder.h"
#include "foundation/ipAddress.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr size_t IP_MAX_LEN = 0xFFFF;

// A u16 kept in memory order (checksums, ports already in network order).
void put_raw16(uint8_t *p, uint16_t v)
{
    std::memcpy(p, &v, sizeof v);
}

void swap_bytes(uint8_t *a, uint8_t *b, size_t n)
{
    // The buffer holds the longest field swapped here, an IPv6 address; n must not exceed 16, and
    // a and b must not overlap.
    uint8_t tmp[16];
    std::memcpy(tmp, a, n);
    std::memcpy(a, b, n);
    std::memcpy(b, tmp, n);
}

// One's-complement sum of the words in memory order, not folded.
uint64_t sum_words(const uint8_t *p, size_t length, uint64_t sum)
{
    // The 64-bit sum collects carries without folding, so callers can chain several ranges by
    // passing the previous result in as sum.
    while (length >= 2) {
        uint16_t w;
        std::memcpy(&w, p, 2);
        sum += w;
        p += 2;
        length -= 2;
    }
    // An odd last byte is padded with a zero after it in memory, so 01 02 03 is summed as the
    // words 01 02 and 03 00 on any byte order.
    if (length == 1) {
        uint8_t last[2] = {*p, 0};
        uint16_t w;
        std::memcpy(&w, last, 2);
        sum += w;
    }
    return sum;
}

uint16_t fold_complement(uint64_t sum)
{
    // One round may leave a new carry: 0x2FFFE folds to 0xFFFE + 2 = 0x10000, then to 0x0001, and
    // the complement is 0xFFFE.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

// A 16-bit host value as the word it makes in network order.
uint16_t net16(uint32_t v)
{
    uint8_t b[2];
    store_be16(b, v);
    uint16_t w;
    std::memcpy(&w, b, 2);
    return w;
}

uint16_t process_ip_id()
{
    // The identification is the low 16 bits of the process ID, so it is the same for every frame
    // this process builds.
    return net16(static_cast<uint32_t>(getpid()) & 0xFFFF);
}

uint32_t now_millis()
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return 0;
    uint64_t ms = static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
    // Keeping the low 32 bits makes the stamp wrap after about 49.7 days; it serves for
    // differences, not as a date. A failed clock read gives 0.
    return static_cast<uint32_t>(ms);
}

void write_eth(uint8_t *frame, uint16_t ether_type, const uint8_t *dst_mac, const uint8_t *src_mac)
{
    std::memcpy(frame + ETH_DST_OFF, dst_mac, MAC_ADDR_LEN);
    std::memcpy(frame + ETH_SRC_OFF, src_mac, MAC_ADDR_LEN);
    store_be16(frame + ETH_TYPE_OFF, ether_type);
}

void write_ipv4(uint8_t *ip, uint16_t ip_id, uint8_t ttl, uint8_t protocol, const ipAddress &dst,
                const ipAddress &src)
{
    // Version 4 and a header of 5 words, 20 bytes, so no options follow.
    ip[IPV4_VER_IHL_OFF] = 0x45;
    ip[IPV4_TOS_OFF] = 0;
    store_be16(ip + IPV4_TOTLEN_OFF, 0);
    put_raw16(ip + IPV4_ID_OFF, ip_id);
    store_be16(ip + IPV4_FRAG_OFF, 0);
    ip[IPV4_TTL_OFF] = ttl;
    ip[IPV4_PROTO_OFF] = protocol;
    // The checksum field has to be zero while the header is summed; callers fill the total length
    // before they compute it.
    store_be16(ip + IPV4_CSUM_OFF, 0);
    std::memcpy(ip + IPV4_SRC_OFF, src.addr, IP_V4_ADDR_LEN);
    std::memcpy(ip + IPV4_DST_OFF, dst.addr, IP_V4_ADDR_LEN);
}

void write_ipv6(uint8_t *ip, uint8_t next_header, uint8_t hops, const ipAddress &dst, const ipAddress &src)
{
    // Version 6 in the top four bits, with traffic class and flow label zero.
    store_be32(ip, 0x60000000u);
    store_be16(ip + IPV6_PLEN_OFF, 0);
    ip[IPV6_NEXT_OFF] = next_header;
    ip[IPV6_HOPS_OFF] = hops;
    std::memcpy(ip + IPV6_SRC_OFF, src.addr, IP_V6_ADDR_LEN);
    std::memcpy(ip + IPV6_DST_OFF, dst.addr, IP_V6_ADDR_LEN);
}

bool families_fit(uint16_t ether_type, const ipAddress &dst, const ipAddress &src)
{
    uint32_t want = ether_type == ETHERTYPE_IPV4   ? IP_FAMILY_V4
                    : ether_type == ETHERTYPE_IPV6 ? IP_FAMILY_V6
                                                   : IP_FAMILY_NONE;
    // Another EtherType leaves want at family 0 and is refused outright; otherwise two unset
    // addresses would match it.
    return want != IP_FAMILY_NONE && dst.family == want && src.family == want;
}

bool is_ipv6_extension(uint8_t next)
{
    return next == IP_PROTO_HOPOPTS || next == IP_PROTO_ROUTING || next == IP_PROTO_DSTOPTS ||
           next == IP_PROTO_FRAGMENT || next == IP_PROTO_AH;
}

void set_out(uint8_t **ip4_hdr, uint8_t *ip4, uint8_t **ip6_hdr, uint8_t *ip6, uint8_t **udp_hdr,
             uint8_t *udp, size_t *header_len, size_t len)
{
    // Each output is optional, and the header pointer for the other IP version is passed in as
    // null.
    if (ip4_hdr)
        *ip4_hdr = ip4;
    if (ip6_hdr)
        *ip6_hdr = ip6;
    if (udp_hdr)
        *udp_hdr = udp;
    if (header_len)
        *header_len = len;
}

bool reverse_ipv4(uint8_t *frame, size_t length, uint8_t **ip4_hdr, uint8_t **ip6_hdr, uint8_t **udp_hdr,
                  size_t *header_len)
{
    uint8_t *ip = frame + FRAME_IPV4_OFF;
    size_t ihl = static_cast<size_t>(ip[IPV4_VER_IHL_OFF] & 0x0F) * 4;
    size_t total = load_be16(ip + IPV4_TOTLEN_OFF);
    // The caller has checked for at least 42 bytes, so the subtraction cannot wrap. A total below
    // the room is accepted, as with Ethernet padding: a 60-byte frame has room for 46 and may hold
    // a packet of 28.
    if (ihl < IPV4_HDR_LEN || total < ihl + UDP_HDR_LEN || total > length - ETH_HDR_LEN)
        return false;
    if (ip[IPV4_PROTO_OFF] != IP_PROTO_UDP)
        return false;

    // First write to the frame. Every check comes before this point, which is what keeps a refused
    // frame unchanged.
    swap_bytes(frame + ETH_DST_OFF, frame + ETH_SRC_OFF, MAC_ADDR_LEN);
    swap_bytes(ip + IPV4_SRC_OFF, ip + IPV4_DST_OFF, IP_V4_ADDR_LEN);
    store_be16(ip + IPV4_CSUM_OFF, 0);
    if (ihl != IPV4_HDR_LEN) {
        // Close the gap left by the options. With a 24-byte header, UDP moves from offset 38 to
        // 34; the ranges can overlap, hence memmove. The local total is still needed here, so it
        // was read before the field is cleared below.
        std::memmove(frame + FRAME_IPV4_UDP_OFF, ip + ihl, total - ihl);
        ip[IPV4_VER_IHL_OFF] = static_cast<uint8_t>((ip[IPV4_VER_IHL_OFF] & 0xF0) | 5);
    }
    store_be16(ip + IPV4_TOTLEN_OFF, 0);
    uint8_t *udp = frame + FRAME_IPV4_UDP_OFF;
    // Ports are swapped as raw bytes with no byte-order conversion. The UDP length field keeps its
    // received value.
    swap_bytes(udp + UDP_SPORT_OFF, udp + UDP_DPORT_OFF, 2);
    store_be16(udp + UDP_CSUM_OFF, 0);
    set_out(ip4_hdr, ip, ip6_hdr, nullptr, udp_hdr, udp, header_len, FRAME_IPV4_UDP_HDRS);
    return true;
}

bool reverse_ipv6(uint8_t *frame, size_t length, uint8_t **ip4_hdr, uint8_t **ip6_hdr, uint8_t **udp_hdr,
                  size_t *header_len)
{
    uint8_t *ip = frame + FRAME_IPV4_OFF;
    size_t payload = load_be16(ip + IPV6_PLEN_OFF);
    // reverse_udp_frame has checked for 62 bytes, so subtracting 54 cannot wrap. The payload
    // length counts extension headers as well as UDP.
    if (payload > length - FRAME_IPV6_UDP_OFF)
        return false;
    const size_t end = FRAME_IPV6_UDP_OFF + payload;

    // Walk the extension headers inside the payload; each is at least 8 bytes.
    uint8_t next = ip[IPV6_NEXT_OFF];
    size_t off = FRAME_IPV6_UDP_OFF;
    // off never passes end, because a header longer than what is left is refused. Each step
    // advances by at least 8 bytes, so the loop ends.
    while (is_ipv6_extension(next)) {
        size_t left = end - off;
        if (left < 8) {
            // Too little room for another header: a type that is not UDP makes the check after the
            // loop refuse the frame.
            next = IP_PROTO_NONE;
            break;
        }
        size_t ext_len;
        if (next == IP_PROTO_FRAGMENT)
            ext_len = 8;
        else if (next == IP_PROTO_AH)
            ext_len = (static_cast<size_t>(frame[off + 1]) + 2) * 4;
        else
            ext_len = (static_cast<size_t>(frame[off + 1]) + 1) * 8;
        if (ext_len > left)
            return false;
        // Take the following type from the current header before off moves past it.
        next = frame[off];
        off += ext_len;
    }
    if (next != IP_PROTO_UDP || end - off < UDP_HDR_LEN)
        return false;

    swap_bytes(frame + ETH_DST_OFF, frame + ETH_SRC_OFF, MAC_ADDR_LEN);
    swap_bytes(ip + IPV6_SRC_OFF, ip + IPV6_DST_OFF, IP_V6_ADDR_LEN);
    // Slide UDP and its data over the extension headers. After one 8-byte header, UDP moves from
    // offset 62 to 54.
    if (off != FRAME_IPV6_UDP_OFF)
        std::memmove(frame + FRAME_IPV6_UDP_OFF, frame + off, end - off);
    // next is UDP here. The fixed header must name it directly, since the chain it used to point
    // to has been overwritten.
    ip[IPV6_NEXT_OFF] = next;
    store_be16(ip + IPV6_PLEN_OFF, 0);
    uint8_t *udp = frame + FRAME_IPV6_UDP_OFF;
    swap_bytes(udp + UDP_SPORT_OFF, udp + UDP_DPORT_OFF, 2);
    store_be16(udp + UDP_CSUM_OFF, 0);
    set_out(ip4_hdr, nullptr, ip6_hdr, ip, udp_hdr, udp, header_len, FRAME_IPV6_UDP_HDRS);
    return true;
}

} // namespace

uint16_t ip_checksum(const void *data, size_t length)
{
    return fold_complement(sum_words(static_cast<const uint8_t *>(data), length, 0));
}

uint16_t pseudo_header_checksum(uint8_t protocol, const void *segment, size_t length, const void *source,
                                const void *destination)
{
    uint64_t sum = sum_words(static_cast<const uint8_t *>(segment), length, 0);
    // The pseudo header is never laid out in memory. Addition does not depend on order, so its
    // fields can be added after the segment, even one of odd length that was padded.
    sum = sum_words(static_cast<const uint8_t *>(source), IP_V4_ADDR_LEN, sum);
    sum = sum_words(static_cast<const uint8_t *>(destination), IP_V4_ADDR_LEN, sum);
    // The protocol fills the low byte of a word after a zero byte, so 17 adds the bytes 00 11.
    sum += net16(protocol);
    sum += net16(static_cast<uint32_t>(length) & 0xFFFF);
    return fold_complement(sum);
}

uint16_t ipv6_pseudo_header_checksum(uint8_t next_header, const void *segment, size_t length,
                                     const void *source, const void *destination)
{
    uint64_t sum = sum_words(static_cast<const uint8_t *>(segment), length, 0);
    sum = sum_words(static_cast<const uint8_t *>(source), IP_V6_ADDR_LEN, sum);
    sum = sum_words(static_cast<const uint8_t *>(destination), IP_V6_ADDR_LEN, sum);
    // The last 8 bytes of the IPv6 pseudo header: a 32-bit length, three zero bytes and the next
    // header.
    uint8_t tail[8];
    store_be32(tail, static_cast<uint32_t>(length));
    tail[4] = tail[5] = tail[6] = 0;
    tail[7] = next_header;
    sum = sum_words(tail, sizeof tail, sum);
    return fold_complement(sum);
}

bool reverse_udp_frame(uint8_t *frame, size_t length, uint8_t **ip4_hdr, uint8_t **ip6_hdr, uint8_t **udp_hdr,
                       size_t *header_len)
{
    if (frame == nullptr || length < FRAME_IPV4_UDP_HDRS)
        return false;
    uint8_t version = frame[FRAME_IPV4_OFF] >> 4;
    // The choice rests on the version nibble in the IP header; the EtherType is not examined.
    if (version == 4)
        return reverse_ipv4(frame, length, ip4_hdr, ip6_hdr, udp_hdr, header_len);
    // The test above guarantees just the 42 bytes of the IPv4 case, so IPv6 needs its own minimum
    // of 62.
    if (version == 6 && length >= FRAME_IPV6_UDP_HDRS)
        return reverse_ipv6(frame, length, ip4_hdr, ip6_hdr, udp_hdr, header_len);
    return false;
}

bool build_eth_ip_header(uint8_t *frame, size_t capacity, uint16_t ether_type, const uint8_t *dst_mac,
                         const uint8_t *src_mac, const ipAddress &dst, const ipAddress &src, uint16_t ip_id,
                         uint16_t dst_port, uint16_t src_port, uint8_t **ip4_hdr, uint8_t **ip6_hdr,
                         uint8_t **udp_hdr, size_t *header_len)
{
    if (frame == nullptr || dst_mac == nullptr || src_mac == nullptr || !families_fit(ether_type, dst, src))
        return false;
    const bool v4 = ether_type == ETHERTYPE_IPV4;
    const size_t need = v4 ? FRAME_IPV4_UDP_HDRS : FRAME_IPV6_UDP_HDRS;
    if (capacity < need)
        return false;

    write_eth(frame, ether_type, dst_mac, src_mac);
    uint8_t *ip = frame + FRAME_IPV4_OFF;
    uint8_t *udp;
    if (v4) {
        write_ipv4(ip, ip_id, IP_TTL_UDP, IP_PROTO_UDP, dst, src);
        udp = frame + FRAME_IPV4_UDP_OFF;
    } else {
        write_ipv6(ip, IP_PROTO_UDP, IP_TTL_UDP, dst, src);
        udp = frame + FRAME_IPV6_UDP_OFF;
    }
    // Ports arrive in network order, so they are copied raw; a big-endian store would swap them
    // again on a little-endian host.
    put_raw16(udp + UDP_SPORT_OFF, src_port);
    put_raw16(udp + UDP_DPORT_OFF, dst_port);
    store_be16(udp + UDP_LEN_OFF, 0);
    store_be16(udp + UDP_CSUM_OFF, 0);
    set_out(ip4_hdr, v4 ? ip : nullptr, ip6_hdr, v4 ? nullptr : ip, udp_hdr, udp, header_len, need);
    return true;
}

bool build_udp_frame(uint8_t *frame, size_t *out_len, const uint8_t *payload, size_t payload_len,
                     size_t capacity, const uint8_t *dst_mac, const uint8_t *src_mac, const ipAddress &dst,
                     const ipAddress &src, uint16_t dst_port, uint16_t src_port)
{
    if (payload == nullptr && payload_len != 0)
        return false;
    // A destination that is not IPv6 is treated as IPv4 for now; build_eth_ip_header later refuses
    // it if its family is not 2 or differs from the source's.
    uint16_t ether_type = dst.family == IP_FAMILY_V6 ? ETHERTYPE_IPV6 : ETHERTYPE_IPV4;
    const bool v4 = ether_type == ETHERTYPE_IPV4;
    const size_t hdrs = v4 ? FRAME_IPV4_UDP_HDRS : FRAME_IPV6_UDP_HDRS;
    // The UDP length (and the IPv4 total length) must fit 16 bits.
    const size_t max_payload = IP_MAX_LEN - UDP_HDR_LEN - (v4 ? size_t{IPV4_HDR_LEN} : size_t{0});
    // Testing capacity against hdrs first keeps capacity - hdrs from wrapping. The largest payload
    // is 65535 - 8 - 20 = 65507 bytes for IPv4 and 65527 for IPv6.
    if (payload_len > max_payload || capacity < hdrs || payload_len > capacity - hdrs)
        return false;

    uint8_t *ip4 = nullptr, *ip6 = nullptr, *udp = nullptr;
    size_t header_len = 0;
    if (!build_eth_ip_header(frame, capacity, ether_type, dst_mac, src_mac, dst, src, process_ip_id(),
                             dst_port, src_port, &ip4, &ip6, &udp, &header_len))
        return false;
    // The headers are already written, so a payload kept in the same buffer must start beyond
    // them; memmove handles an overlap with its destination.
    if (payload_len != 0)
        std::memmove(frame + header_len, payload, payload_len);

    const size_t udp_len = payload_len + UDP_HDR_LEN;
    // The UDP checksum covers this length and the payload, so both must be in place first, with
    // the checksum field still zero.
    store_be16(udp + UDP_LEN_OFF, static_cast<uint32_t>(udp_len));
    uint16_t csum;
    if (v4) {
        store_be16(ip4 + IPV4_TOTLEN_OFF, static_cast<uint32_t>(udp_len + IPV4_HDR_LEN));
        csum = pseudo_header_checksum(IP_PROTO_UDP, udp, udp_len, ip4 + IPV4_SRC_OFF, ip4 + IPV4_DST_OFF);
    } else {
        store_be16(ip6 + IPV6_PLEN_OFF, static_cast<uint32_t>(udp_len));
        csum = ipv6_pseudo_header_checksum(ip6[IPV6_NEXT_OFF], udp, udp_len, ip6 + IPV6_SRC_OFF,
                                           ip6 + IPV6_DST_OFF);
    }
    // A computed 0 means "no checksum" on the wire; send its other form.
    put_raw16(udp + UDP_CSUM_OFF, csum == 0 ? 0xFFFF : csum);
    // This checksum covers just the 20 header bytes, so it needs the total length set above but
    // not the UDP checksum.
    if (v4)
        put_raw16(ip4 + IPV4_CSUM_OFF, ip_checksum(ip4, IPV4_HDR_LEN));
    if (out_len)
        *out_len = header_len + payload_len;
    return true;
}

bool build_icmp_echo_frame(uint8_t *frame, size_t *out_len, const uint8_t *payload, size_t payload_len,
                           size_t capacity, uint16_t ether_type, const uint8_t *dst_mac,
                           const uint8_t *src_mac, const ipAddress &dst, const ipAddress &src,
                           uint16_t identifier, uint16_t sequence)
{
    if (frame == nullptr || dst_mac == nullptr || src_mac == nullptr ||
        (payload == nullptr && payload_len != 0))
        return false;
    if (!families_fit(ether_type, dst, src))
        return false;
    const bool v4 = ether_type == ETHERTYPE_IPV4;
    const size_t hdrs = v4 ? FRAME_IPV4_ICMP_HDRS : FRAME_IPV6_ICMP_HDRS;
    const size_t icmp_fixed = ICMP_ECHO_HDR_LEN + ICMP_ECHO_STAMP_LEN;
    const size_t max_payload = IP_MAX_LEN - icmp_fixed - (v4 ? size_t{IPV4_HDR_LEN} : size_t{0});
    // 12 fixed ICMP bytes count against the 16-bit limit, leaving 65503 payload bytes for IPv4 and
    // 65523 for IPv6.
    if (payload_len > max_payload || capacity < hdrs || payload_len > capacity - hdrs)
        return false;

    write_eth(frame, ether_type, dst_mac, src_mac);
    uint8_t *ip = frame + FRAME_IPV4_OFF;
    uint8_t *icmp = frame + (v4 ? FRAME_IPV4_UDP_OFF : FRAME_IPV6_UDP_OFF);
    const size_t icmp_len = icmp_fixed + payload_len;

    icmp[0] = v4 ? ICMP_ECHO_REQUEST : ICMPV6_ECHO_REQUEST;
    icmp[1] = 0;
    store_be16(icmp + 2, 0);
    // Unlike the UDP ports, these two values are in host order and are converted here.
    store_be16(icmp + 4, identifier);
    store_be16(icmp + 6, sequence);
    store_be32(icmp + ICMP_ECHO_HDR_LEN, now_millis());
    if (payload_len != 0)
        std::memmove(icmp + icmp_fixed, payload, payload_len);

    if (v4) {
        write_ipv4(ip, process_ip_id(), IP_TTL_ICMP, IP_PROTO_ICMP, dst, src);
        store_be16(ip + IPV4_TOTLEN_OFF, static_cast<uint32_t>(IPV4_HDR_LEN + icmp_len));
        // The IPv4 form sums the ICMP message alone, with its checksum field still zero and its
        // stamp and payload already written.
        put_raw16(icmp + 2, ip_checksum(icmp, icmp_len));
        put_raw16(ip + IPV4_CSUM_OFF, ip_checksum(ip, IPV4_HDR_LEN));
    } else {
        write_ipv6(ip, IP_PROTO_ICMPV6, IP_TTL_ICMP, dst, src);
        store_be16(ip + IPV6_PLEN_OFF, static_cast<uint32_t>(icmp_len));
        // ICMPv6 also covers the addresses, which are read from the IP header, so write_ipv6 has
        // to run first. The result is stored as computed, without the replacement of 0 that UDP
        // needs.
        put_raw16(icmp + 2, ipv6_pseudo_header_checksum(IP_PROTO_ICMPV6, icmp, icmp_len, ip + IPV6_SRC_OFF,
                                                        ip + IPV6_DST_OFF));
    }
    if (out_len)
        *out_len = hdrs + payload_len;
    return true;
}
