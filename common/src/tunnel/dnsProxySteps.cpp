/*
 * Reads, rewrites and builds the Ethernet/IP/UDP frames that carry DNS, in buffers the caller owns
 * and with no state of its own. dns_frame_read comes first: it checks the length fields and fills
 * a dnsFrame, whose offsets dns_pkg_change_ip and dns_frame_checksums then use unchecked. Both
 * ways of making an answer let a helper lay out the headers, put the message behind them and end
 * in finish_plain_frame, as the lengths must stand before the checksums are computed.
 */
#include "tunnel/dnsProxySteps.h"

#include <arpa/inet.h>

#include <cstring>

#include "foundation/ipFrame.h"
#include "os/dnsHelper.h"
#include "os/dnsMessage.h"

namespace {

uint16_t be16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
// Keeps the wire order, unlike be16, and copies because a field in a frame may be unaligned.
uint16_t raw16(const uint8_t *p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

void address_at(ipAddress &a, uint32_t family, const uint8_t *p)
{
    a = ipAddress{};
    a.family = family;
    std::memcpy(a.addr, p, family == IP_FAMILY_V4 ? 4 : 16);
}

// Sets the IP and UDP lengths of a frame whose headers sit at the fixed
// offsets (no IPv4 options, no IPv6 extension) and fixes the checksums.
void finish_plain_frame(uint8_t *frame, uint32_t frame_len, bool v4)
{
    dnsFrame f;
    f.family = v4 ? IP_FAMILY_V4 : IP_FAMILY_V6;
    f.ip_len = v4 ? IPV4_HDR_LEN : IPV6_HDR_LEN;
    f.udp_off = ETH_HDR_LEN + f.ip_len;
    uint8_t *ip = frame + ETH_HDR_LEN;
    // A 100-byte IPv4 frame has udp_off 34, so the UDP length is 66 and the IPv4 total length 86.
    // IPv6 stores its length without the fixed header, which here equals the UDP length.
    const uint32_t udp_len = frame_len - f.udp_off;
    if (v4)
        put_be16(ip + IPV4_TOTLEN_OFF, static_cast<uint16_t>(frame_len - ETH_HDR_LEN));
    else
        put_be16(ip + IPV6_PLEN_OFF, static_cast<uint16_t>(udp_len));
    put_be16(frame + f.udp_off + UDP_LEN_OFF, static_cast<uint16_t>(udp_len));
    dns_frame_checksums(frame, f);
}

} // namespace

bool dns_frame_read(const uint8_t *frame, uint32_t length, dnsFrame &out)
{
    out = dnsFrame{};
    // The smallest IPv4 case, 14 + 20 + 8 = 42 bytes; the IPv6 branch asks for more itself.
    if (!frame || length < ETH_HDR_LEN + IPV4_HDR_LEN + UDP_HDR_LEN)
        return false;
    const uint16_t ether = be16(frame + ETH_TYPE_OFF);
    const uint8_t *ip = frame + ETH_HDR_LEN;
    const uint32_t ip_room = length - ETH_HDR_LEN;
    uint32_t ip_total = 0;
    if (ether == ETHERTYPE_IPV4 && ip[0] >> 4 == 4) {
        // The low nibble counts 4-byte words: 5 is a plain 20-byte header, 6 has 4 bytes of
        // options.
        const uint32_t ihl = (ip[0] & 0x0F) * 4u;
        if (ihl < IPV4_HDR_LEN || ihl > ip_room || ip[IPV4_PROTO_OFF] != IP_PROTO_UDP)
            return false;
        // A fragment may lack the UDP header or part of the message.
        if ((be16(ip + IPV4_FRAG_OFF) & 0x3FFF) != 0)
            return false;
        ip_total = be16(ip + IPV4_TOTLEN_OFF);
        if (ip_total < ihl + UDP_HDR_LEN || ip_total > ip_room)
            return false;
        out.family = IP_FAMILY_V4;
        out.ip_len = ihl;
        address_at(out.src, IP_FAMILY_V4, ip + IPV4_SRC_OFF);
        address_at(out.dst, IP_FAMILY_V4, ip + IPV4_DST_OFF);
        out.ip_id = raw16(ip + IPV4_ID_OFF);
    } else if (ether == ETHERTYPE_IPV6 && ip[0] >> 4 == 6) {
        if (ip_room < IPV6_HDR_LEN + UDP_HDR_LEN || ip[IPV6_NEXT_OFF] != IP_PROTO_UDP)
            return false;
        // The payload length leaves out the 40 fixed bytes, so they are added to get a total
        // comparable with ip_room.
        ip_total = IPV6_HDR_LEN + be16(ip + IPV6_PLEN_OFF);
        if (ip_total < IPV6_HDR_LEN + UDP_HDR_LEN || ip_total > ip_room)
            return false;
        out.family = IP_FAMILY_V6;
        out.ip_len = IPV6_HDR_LEN;
        address_at(out.src, IP_FAMILY_V6, ip + IPV6_SRC_OFF);
        address_at(out.dst, IP_FAMILY_V6, ip + IPV6_DST_OFF);
    } else {
        return false;
    }
    out.udp_off = ETH_HDR_LEN + out.ip_len;
    const uint8_t *udp = frame + out.udp_off;
    // Measured from the IP length, not the frame length, so Ethernet padding is not taken for UDP
    // data.
    const uint32_t udp_room = ip_total - out.ip_len;
    const uint32_t udp_len = be16(udp + UDP_LEN_OFF);
    if (udp_len < UDP_HDR_LEN || udp_len > udp_room)
        return false;
    out.src_port = raw16(udp + UDP_SPORT_OFF);
    out.dst_port = raw16(udp + UDP_DPORT_OFF);
    out.dns_off = out.udp_off + UDP_HDR_LEN;
    out.dns_len = udp_len - UDP_HDR_LEN;
    return true;
}

void dns_frame_checksums(uint8_t *frame, const dnsFrame &f)
{
    uint8_t *ip = frame + ETH_HDR_LEN;
    uint8_t *udp = frame + f.udp_off;
    const uint32_t udp_len = be16(udp + UDP_LEN_OFF);
    // The field lies inside the summed bytes, so it must be zero while the sum is made.
    std::memset(udp + UDP_CSUM_OFF, 0, 2);
    uint16_t sum;
    if (f.family == IP_FAMILY_V4) {
        sum = pseudo_header_checksum(IP_PROTO_UDP, udp, udp_len, ip + IPV4_SRC_OFF, ip + IPV4_DST_OFF);
        std::memset(ip + IPV4_CSUM_OFF, 0, 2);
        const uint16_t ip_sum = ip_checksum(ip, f.ip_len);
        std::memcpy(ip + IPV4_CSUM_OFF, &ip_sum, 2);
    } else {
        sum = ipv6_pseudo_header_checksum(IP_PROTO_UDP, udp, udp_len, ip + IPV6_SRC_OFF, ip + IPV6_DST_OFF);
    }
    if (sum == 0)
        sum = 0xFFFF; // 0 means "no checksum" for UDP (and is not allowed over IPv6)
    std::memcpy(udp + UDP_CSUM_OFF, &sum, 2);
}

bool dns_pkg_change_ip(uint8_t *frame, dnsFrame &f, const ipAddress &address, bool destination)
{
    if (address.family != f.family || (f.family != IP_FAMILY_V4 && f.family != IP_FAMILY_V6))
        return false;
    uint8_t *ip = frame + ETH_HDR_LEN;
    const bool v4 = f.family == IP_FAMILY_V4;
    const size_t off =
        v4 ? (destination ? IPV4_DST_OFF : IPV4_SRC_OFF) : (destination ? IPV6_DST_OFF : IPV6_SRC_OFF);
    // The UDP pseudo header covers both addresses, so even over IPv6 a changed address needs a new
    // checksum. f is kept in step with the frame for later readers.
    std::memcpy(ip + off, address.addr, v4 ? 4 : 16);
    (destination ? f.dst : f.src) = address;
    dns_frame_checksums(frame, f);
    return true;
}

bool dns_local_answer(uint8_t *frame, uint32_t length, uint32_t capacity, const dnsLocalAnswer &answer,
                      uint32_t &new_length)
{
    if (capacity < length)
        return false;
    uint8_t *ip4 = nullptr, *ip6 = nullptr, *udp = nullptr;
    size_t header_len = 0;
    dnsFrame f;
    if (!dns_frame_read(frame, length, f))
        return false;
    // Taken before the frame is turned around; f's offsets describe the old layout and are not
    // used after that.
    const uint32_t dns_len = f.dns_len;
    if (!reverse_udp_frame(frame, length, &ip4, &ip6, &udp, &header_len))
        return false;
    // The message moved to header_len when options were dropped.
    uint8_t *dns = frame + header_len;
    uint32_t room = capacity - static_cast<uint32_t>(header_len);
    if (room > DNS_UDP_MESSAGE_MAX)
        room = DNS_UDP_MESSAGE_MAX;
    uint32_t dns_out = 0;
    if (!make_dns_response(dns, dns_len, dns_out, answer.query_type, htonl(DNS_PROXY_LOCAL_TTL), answer.rcode,
                           answer.address, answer.priority, answer.weight, answer.port, answer.host, room))
        return false;
    new_length = static_cast<uint32_t>(header_len) + dns_out;
    finish_plain_frame(frame, new_length, ip4 != nullptr);
    return true;
}

dnsRoute dns_choose_route(bool has_exit, bool listed, bool exit_vip_known, bool tunnel_ring_healthy)
{
    // The first match wins. A listed name is dropped, not sent to the upstream servers, while the
    // exit's address is unknown, and the ring's health counts only once that address is known.
    if (!has_exit || !listed)
        return DNS_ROUTE_PROXY;
    if (!exit_vip_known)
        return DNS_ROUTE_DROP;
    return tunnel_ring_healthy ? DNS_ROUTE_TUNNEL : DNS_ROUTE_BOTH;
}

bool dns_build_answer_frame(uint8_t *out, uint32_t capacity, const uint8_t *dst_mac, const uint8_t *src_mac,
                            const ipAddress &from, const ipAddress &to, uint16_t ip_id, uint16_t to_port,
                            const uint8_t *dns, uint32_t dns_len, uint32_t &out_len)
{
    const bool v4 = from.family == IP_FAMILY_V4;
    const uint16_t ether = v4 ? ETHERTYPE_IPV4 : ETHERTYPE_IPV6;
    size_t header_len = 0;
    uint8_t *ip4 = nullptr, *ip6 = nullptr, *udp = nullptr;
    // The helper takes destination before source, hence `to` before `from`; to_port is already in
    // network order, while the DNS port needs htons.
    if (!dns || !build_eth_ip_header(out, capacity, ether, dst_mac, src_mac, to, from, ip_id, to_port,
                                     htons(DNS_PROXY_PORT), &ip4, &ip6, &udp, &header_len))
        return false;
    // Subtracting from capacity, instead of adding to dns_len, cannot wrap around for a huge
    // dns_len.
    if (dns_len > capacity - header_len)
        return false;
    std::memcpy(out + header_len, dns, dns_len);
    out_len = static_cast<uint32_t>(header_len) + dns_len;
    finish_plain_frame(out, out_len, v4);
    return true;
}

bool dns_question_span(const uint8_t *dns, uint32_t length, uint32_t &question_len)
{
    if (!dns || length < DNS_HEADER_LEN)
        return false;
    const uint16_t count = dns_get16(dns + DNS_OFF_QDCOUNT);
    if (count == 0)
        return false;
    uint32_t pos = DNS_HEADER_LEN;
    // Walks each question label by label. A name with labels of 7 and 3 letters takes 13 bytes
    // (two length bytes and the final 0 included), type and class 4 more, so question_len becomes
    // 17.
    for (uint16_t q = 0; q < count; ++q) {
        const uint32_t name_start = pos;
        for (;;) {
            if (pos >= length)
                return false;
            const uint8_t label = dns[pos];
            if (label == 0) {
                ++pos;
                break;
            }
            // A compressed question name is not compared byte for byte.
            if (label > DNS_MAX_LABEL)
                return false;
            pos += 1u + label;
            if (pos - name_start > DNS_MAX_NAME_WIRE)
                return false;
        }
        // pos is at most length here, as the final 0 was read just before it, so the subtraction
        // cannot wrap.
        if (length - pos < DNS_QUESTION_FIXED_LEN)
            return false;
        pos += DNS_QUESTION_FIXED_LEN;
    }
    question_len = pos - DNS_HEADER_LEN;
    return true;
}
