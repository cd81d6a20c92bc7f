#include "tunnel/frameSteps.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "foundation/byteOrder.h"
#include "foundation/logger.h"

namespace {

// Covers the fragment offset but not the more-fragments flag, so a first fragment is still
// classified by its layer-4 header.
constexpr uint16_t IPV4_FRAG_MASK = 0x1FFF;
constexpr uint16_t EXIT_HASH_PORT = 8888;

ipAddress v6_from(const uint8_t *bytes)
{
    ipAddress a{};
    a.family = IP_FAMILY_V6;
    std::memcpy(a.addr, bytes, IP_V6_ADDR_LEN);
    return a;
}

// Walks the IPv6 extension headers from the fixed header's next-header
// field over `remaining` payload bytes starting at `off`; gives the upper
// protocol (59 when none is left) and moves `off` to its header.
uint8_t walk_ipv6_headers(const uint8_t *frame, uint8_t next, uint32_t &off, uint32_t remaining)
{
    for (;;) {
        // Guarantees that the next-header and length bytes at off and off + 1 can be read.
        if (remaining < 3)
            return IP_PROTO_NONE;
        uint32_t header_len;
        switch (next) {
        case IP_PROTO_HOPOPTS:
        case IP_PROTO_ROUTING:
        case IP_PROTO_DSTOPTS:
            // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 1 means 16.
            header_len = 8u * (uint32_t(frame[off + 1]) + 1u);
            break;
        case IP_PROTO_FRAGMENT:
            // A fragment header has a fixed size and carries no length byte.
            header_len = 8;
            break;
        case IP_PROTO_AH:
            // Here the length byte counts 4-byte words less two: 4 means 24 bytes.
            header_len = 4u * uint32_t(frame[off + 1]) + 8u;
            break;
        default:
            return next;
        }
        // At least one byte must follow the header, which also keeps `remaining` from wrapping.
        // Each pass uses up 8 bytes or more, so the walk ends.
        if (header_len >= remaining)
            return IP_PROTO_NONE;
        // Read before off moves, since the next protocol is named in the header being left.
        next = frame[off];
        off += header_len;
        remaining -= header_len;
        if (remaining <= 2)
            return IP_PROTO_NONE;
    }
}

// The layer-4 part of classification, inside [l4_off, end).
bool classify_l4(const uint8_t *frame, uint32_t end, frameInfo &out)
{
    const uint32_t l4 = out.l4_off;
    out.payload_off = l4;
    switch (out.proto) {
    case IP_PROTO_ICMP:
        out.todo_proto = TODO_ICMPV4;
        return true;
    case IP_PROTO_ICMPV6:
        out.todo_proto = TODO_ICMPV6;
        return true;
    case IP_PROTO_TCP: {
        // The order matters: with end below l4 the unsigned difference would wrap and pass the
        // size test.
        if (end < l4 || end - l4 < TCP_HDR_MIN)
            return false;
        // The high nibble counts 4-byte words: 8 means a 32-byte header, 12 bytes of it options.
        const uint32_t data_off = uint32_t(frame[l4 + 12] >> 4) * 4u;
        if (data_off < TCP_HDR_MIN || data_off > end - l4)
            return false;
        // The ports are copied as they stand in the packet, so they stay in network order;
        // comparisons with host values need ntohs.
        std::memcpy(&out.src_port, frame + l4, 2);
        std::memcpy(&out.dst_port, frame + l4 + 2, 2);
        out.payload_off = l4 + TCP_HDR_MIN;
        out.todo_proto = TODO_TCP;
        return true;
    }
    case IP_PROTO_UDP:
        if (end < l4 || end - l4 < UDP_HDR_LEN)
            return false;
        std::memcpy(&out.src_port, frame + l4, 2);
        std::memcpy(&out.dst_port, frame + l4 + 2, 2);
        out.payload_off = l4 + UDP_HDR_LEN;
        out.todo_proto =
            (ntohs(out.src_port) == DNS_PORT || ntohs(out.dst_port) == DNS_PORT) ? TODO_DNS : TODO_UDP;
        return true;
    default:
        out.todo_proto = TODO_OTHER;
        return true;
    }
}

bool parse_ipv4(const uint8_t *frame, uint32_t length, frameInfo &out)
{
    if (length < FRAME_IPV4_UDP_OFF)
        return false;
    const uint8_t *ip = frame + ETH_HDR_LEN;
    if ((ip[IPV4_VER_IHL_OFF] >> 4) != 4)
        return false;
    const uint32_t ihl = uint32_t(ip[IPV4_VER_IHL_OFF] & 0x0F) * 4u;
    if (ihl < IPV4_HDR_LEN || ihl > length - ETH_HDR_LEN)
        return false;
    const uint32_t total = load_be16(ip + IPV4_TOTLEN_OFF);
    if (total < ihl || total > length - ETH_HDR_LEN)
        return false;
    // Cuts Ethernet padding off: a 60-byte frame whose IP total length is 40 gets frame_len 54.
    // Later length checks use this value, not the received length.
    out.frame_len = ETH_HDR_LEN + total;
    out.ip_off = ETH_HDR_LEN;
    out.proto = ip[IPV4_PROTO_OFF];
    out.ttl = ip[IPV4_TTL_OFF];
    out.src = ipv4_from_bytes(ip + IPV4_SRC_OFF);
    out.dst = ipv4_from_bytes(ip + IPV4_DST_OFF);
    out.l4_off = ETH_HDR_LEN + ihl;
    // Still a valid frame, so the result is true, but the ports keep their initial values.
    if ((load_be16(ip + IPV4_FRAG_OFF) & IPV4_FRAG_MASK) != 0) {
        // A later fragment: its bytes are no layer-4 header.
        out.payload_off = out.l4_off;
        out.todo_proto = TODO_OTHER;
        return true;
    }
    return classify_l4(frame, out.frame_len, out);
}

bool parse_ipv6(const uint8_t *frame, uint32_t length, frameInfo &out)
{
    if (length < FRAME_IPV6_UDP_OFF)
        return false;
    const uint8_t *ip = frame + ETH_HDR_LEN;
    if ((ip[0] >> 4) != 6)
        return false;
    const uint32_t payload = load_be16(ip + IPV6_PLEN_OFF);
    // The payload length leaves out the fixed header, so it is compared with what follows that
    // header.
    if (payload > length - FRAME_IPV6_UDP_OFF)
        return false;
    out.frame_len = FRAME_IPV6_UDP_OFF + payload;
    out.ip_off = ETH_HDR_LEN;
    out.ttl = ip[IPV6_HOPS_OFF];
    out.src = v6_from(ip + IPV6_SRC_OFF);
    out.dst = v6_from(ip + IPV6_DST_OFF);
    uint32_t off = FRAME_IPV6_UDP_OFF;
    // With an 8-byte hop-by-hop header before TCP, off moves from 54 to 62 and proto becomes TCP,
    // so l4_off points at the TCP header.
    out.proto = walk_ipv6_headers(frame, ip[IPV6_NEXT_OFF], off, payload);
    out.l4_off = off;
    return classify_l4(frame, out.frame_len, out);
}

} // namespace

bool parse_frame(const uint8_t *frame, uint32_t length, frameInfo &out)
{
    // Clears what an earlier frame left. After a false return some fields may already be filled
    // for this frame.
    out = frameInfo{};
    if (frame == nullptr || length < ETH_HDR_LEN)
        return false;
    out.ether_type = load_be16(frame + ETH_TYPE_OFF);
    // A starting value; the IP parsers replace it with the length the IP header declares.
    out.frame_len = length;
    switch (out.ether_type) {
    case ETHERTYPE_IPV6:
        return parse_ipv6(frame, length, out);
    case ETHERTYPE_ARP:
        // Only the EtherType is looked at here; arp_parse checks the body.
        out.todo_proto = TODO_ARP;
        out.payload_off = ETH_HDR_LEN;
        return true;
    case ETHERTYPE_IPV4:
        return parse_ipv4(frame, length, out);
    default:
        // Returns false although the class is set, so ether_type and frame_len can still be read
        // for an unknown frame.
        out.todo_proto = TODO_OTHER;
        return false;
    }
}

uint16_t ether_type_of_packet(const uint8_t *packet, uint32_t length)
{
    if (packet == nullptr || length < 1)
        return 0;
    // A bare IP packet has no EtherType, so the version nibble decides: a first byte of 0x45 gives
    // IPv4. 0 stands for neither version.
    switch (packet[0] >> 4) {
    case 4:
        return ETHERTYPE_IPV4;
    case 6:
        return ETHERTYPE_IPV6;
    default:
        return 0;
    }
}

// Takes the sender's initial TTL to be the nearest of 32, 64, 128 and 255 that is not below the
// received one: 61 gives 3 hops, 122 gives 6, 250 gives 5.
int rx_hops_from_ttl(uint8_t ttl)
{
    if (ttl <= 32)
        return 32 - ttl;
    if (ttl <= 64)
        return 64 - ttl;
    if (ttl <= 128)
        return 128 - ttl;
    return 255 - ttl;
}

rxVerdict rx_accept_rule(const rxAcceptInput &in, int *hops)
{
    if (!in.is_ip)
        return RX_ACCEPT;
    static const uint8_t none[4] = {0, 0, 0, 0};
    static const uint8_t all[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t *hop = in.hop_field != nullptr ? in.hop_field : none;
    // A zero or missing hop field names nobody and all ones names everybody, so both pass; any
    // other value must equal the first four address bytes of own_vip. tx_route_from_eroute fills
    // in the all-ones form for flag 1.
    if (std::memcmp(hop, none, 4) != 0 && std::memcmp(hop, all, 4) != 0 &&
        std::memcmp(hop, in.own_vip.addr, 4) != 0)
        return RX_DROP_OTHER_HOP;
    if (in.in_eroute)
        return RX_ACCEPT;
    // From here on the packet is not in eroute, which is accepted only where exits exist;
    // smartnode then skips the hop test.
    if (in.exits == 0)
        return RX_DROP_NOT_IN_EROUTE;
    if (in.smartnode)
        return RX_ACCEPT;
    const int n = rx_hops_from_ttl(in.ttl);
    // Written on this path only, so a caller that reads it after another verdict must have set it
    // beforehand.
    if (hops != nullptr)
        *hops = n;
    // A TTL of 61 means 3 hops and passes; 62 means 2 and is dropped.
    return n > 2 ? RX_ACCEPT : RX_DROP_HOPS;
}

bool link_source_allowed(const linkSourceInput &in)
{
    if (ipAddress::equal(in.src, in.peer))
        return true;
    // When in_eroute is set this answer is final: peer_is_exit is not consulted, and flag 1 allows
    // no source but the peer itself.
    if (in.in_eroute)
        return in.flag != 1 && ipAddress::equal(in.payload, in.peer);
    return in.peer_is_exit;
}

uint32_t tx_exit_index(const ipAddress &destination, uint16_t dst_port, uint32_t exits)
{
    // DNS goes to exit 0 whatever the destination, which matches the DNS proxy's use of exit 0's
    // servers. With no exits the result is also 0, so the caller must check the count itself.
    if (exits == 0 || ntohs(dst_port) == DNS_PORT)
        return 0;
    // The hash gets a fixed port instead of dst_port, so the port of a connection does not
    // influence which exit it takes.
    const uint32_t index = ip_port_hash(destination, EXIT_HASH_PORT, exits);
    return index < exits ? index : 0;
}

void tx_route_from_eroute(const ipAddress &destination, const ipAddress &payload, uint32_t flag, txRoute &out)
{
    out.access_internet = false;
    // With flag 1 the destination is itself the next hop and the header carries the all-ones
    // address. Otherwise payload holds the address to go through, used for both.
    if (flag == 1) {
        out.header_vip = ipAddress{};
        out.header_vip.family = IP_FAMILY_V4;
        std::memset(out.header_vip.addr, 0xFF, 4);
        out.next_hop = destination;
    } else {
        out.next_hop = payload;
        out.header_vip = payload;
    }
}

bool arp_parse(const uint8_t *frame, uint32_t length, arpInfo &out)
{
    if (frame == nullptr || length < ARP_FRAME_LEN || load_be16(frame + ETH_TYPE_OFF) != ETHERTYPE_ARP)
        return false;
    const uint8_t *arp = frame + ETH_HDR_LEN;
    // The fixed offsets below hold only for 6-byte MAC and 4-byte IPv4 addresses, so other ARP
    // forms are refused.
    if (load_be16(arp + ARP_OFF_HTYPE) != ARP_HTYPE_ETHER ||
        load_be16(arp + ARP_OFF_PTYPE) != ETHERTYPE_IPV4 || arp[ARP_OFF_HLEN] != MAC_ADDR_LEN ||
        arp[ARP_OFF_PLEN] != IP_V4_ADDR_LEN)
        return false;
    out.op = load_be16(arp + ARP_OFF_OP);
    // This and target_mac point into the frame, so they are valid only as long as its buffer is,
    // while the IP addresses are held by value.
    out.sender_mac = arp + ARP_OFF_SHA;
    out.sender_ip = ipv4_from_bytes(arp + ARP_OFF_SPA);
    out.target_mac = arp + ARP_OFF_THA;
    out.target_ip = ipv4_from_bytes(arp + ARP_OFF_TPA);
    return true;
}

namespace {

// Shared by reply and request: the own MAC and address are the sender in both, and only the
// operation and the target fields differ. Bytes are written straight to `out`, so the inputs must
// not overlap it.
void arp_fill(uint8_t out[ARP_FRAME_LEN], const uint8_t *eth_dst, const uint8_t own_mac[6], uint16_t op,
              const ipAddress &own_vip, const uint8_t *target_mac, const uint8_t *target_ip)
{
    std::memcpy(out + ETH_DST_OFF, eth_dst, MAC_ADDR_LEN);
    std::memcpy(out + ETH_SRC_OFF, own_mac, MAC_ADDR_LEN);
    store_be16(out + ETH_TYPE_OFF, ETHERTYPE_ARP);
    uint8_t *arp = out + ETH_HDR_LEN;
    store_be16(arp + ARP_OFF_HTYPE, ARP_HTYPE_ETHER);
    store_be16(arp + ARP_OFF_PTYPE, ETHERTYPE_IPV4);
    arp[ARP_OFF_HLEN] = MAC_ADDR_LEN;
    arp[ARP_OFF_PLEN] = IP_V4_ADDR_LEN;
    store_be16(arp + ARP_OFF_OP, op);
    std::memcpy(arp + ARP_OFF_SHA, own_mac, MAC_ADDR_LEN);
    std::memcpy(arp + ARP_OFF_SPA, own_vip.addr, IP_V4_ADDR_LEN);
    std::memcpy(arp + ARP_OFF_THA, target_mac, MAC_ADDR_LEN);
    std::memcpy(arp + ARP_OFF_TPA, target_ip, IP_V4_ADDR_LEN);
}

} // namespace

void arp_build_reply(const uint8_t *request, const uint8_t own_mac[6], const ipAddress &own_vip,
                     uint8_t out[ARP_FRAME_LEN])
{
    const uint8_t *arp = request + ETH_HDR_LEN;
    // Copied first, so `out` may be the request's own buffer. The request is not checked here; it
    // must have passed arp_parse.
    uint8_t requester_mac[MAC_ADDR_LEN], requester_ip[IP_V4_ADDR_LEN], eth_src[MAC_ADDR_LEN];
    std::memcpy(eth_src, request + ETH_SRC_OFF, MAC_ADDR_LEN);
    std::memcpy(requester_mac, arp + ARP_OFF_SHA, MAC_ADDR_LEN);
    std::memcpy(requester_ip, arp + ARP_OFF_SPA, IP_V4_ADDR_LEN);
    // The Ethernet destination is the request's Ethernet source, while the ARP target comes from
    // its ARP sender fields; the two MACs may differ.
    arp_fill(out, eth_src, own_mac, ARP_OP_REPLY, own_vip, requester_mac, requester_ip);
}

void arp_build_request(const uint8_t own_mac[6], const ipAddress &own_vip, const ipAddress &target,
                       uint8_t out[ARP_FRAME_LEN])
{
    static const uint8_t broadcast[MAC_ADDR_LEN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    static const uint8_t zero[MAC_ADDR_LEN] = {};
    // The target's MAC is what is being asked for, so it is sent as zero. Only four address bytes
    // are used, so target must be IPv4.
    arp_fill(out, broadcast, own_mac, ARP_OP_REQUEST, own_vip, zero, target.addr);
}

bool keepalive_trigger(const uint8_t *frame, const frameInfo &info, uint16_t keepalive_port, ipAddress &vip)
{
    if (keepalive_port == 0 || info.proto != IP_PROTO_UDP ||
        (info.todo_proto != TODO_DNS && info.todo_proto != TODO_UDP) || info.src_port != keepalive_port)
        return false;
    if (info.payload_off > info.frame_len || info.frame_len - info.payload_off < KEEPALIVE_TRIGGER_LEN)
        return false;
    vip = ipv4_from_bytes(frame + info.payload_off);
    return true;
}

bool keepalive_echo_reply(const uint8_t *frame, const frameInfo &info, uint16_t identifier,
                          uint16_t &sequence, uint32_t &stamp)
{
    if (info.ether_type != ETHERTYPE_IPV4 || info.todo_proto != TODO_ICMPV4)
        return false;
    if (info.l4_off > info.frame_len ||
        info.frame_len - info.l4_off < ICMP_ECHO_HDR_LEN + ICMP_ECHO_STAMP_LEN)
        return false;
    const uint8_t *icmp = frame + info.l4_off;
    // load_be16 yields host order, so identifier is expected in host order too.
    if (icmp[ICMP_OFF_TYPE] != ICMP_ECHO_REPLY || load_be16(icmp + ICMP_OFF_ID) != identifier)
        return false;
    // The outputs are written only once every check has passed; on false they keep the caller's
    // values.
    sequence = load_be16(icmp + ICMP_OFF_SEQ);
    stamp = load_be32(icmp + ICMP_OFF_STAMP);
    return true;
}

bool clamp_tcp_mss(uint8_t *frame, const frameInfo &info, uint16_t cap, uint16_t &old_mss)
{
    // May be non-zero even with a false result, when an MSS was found but was not above the cap.
    old_mss = 0;
    if (cap == 0 || info.todo_proto != TODO_TCP || info.l4_off > info.frame_len ||
        info.frame_len - info.l4_off < TCP_HDR_MIN)
        return false;
    uint8_t *tcp = frame + info.l4_off;
    const uint32_t segment = info.frame_len - info.l4_off;
    const uint32_t header = uint32_t(tcp[12] >> 4) * 4u;
    const uint8_t flags = tcp[TCP_OFF_FLAGS];
    // The MSS option belongs to connection setup, so only SYN segments are touched; a header of
    // just 20 bytes has no options to search.
    if (!(flags & TCP_FLAG_SYN) || (flags & TCP_FLAG_RST) || header <= TCP_HDR_MIN || header > segment)
        return false;
    bool changed = false;
    uint32_t i = TCP_HDR_MIN;
    while (i < header) {
        const uint8_t kind = tcp[i];
        if (kind == TCP_OPT_END)
            break;
        if (kind == TCP_OPT_NOP) {
            ++i;
            continue;
        }
        if (header - i < 2)
            break;
        const uint32_t len = tcp[i + 1];
        // A zero length would keep the loop on the same option forever, and one past the header
        // would lead into the payload.
        if (len == 0 || len > header - i)
            break;
        if (kind == TCP_OPT_MSS && len == TCP_OPT_MSS_LEN) {
            // With several MSS options, the one reported is the first one
            // clamped (else the last seen): the caller logs what it changed.
            const uint16_t mss = load_be16(tcp + i + 2);
            if (!changed)
                old_mss = mss;
            // The value is only ever lowered: with a cap of 1360, 1460 becomes 1360 and 1200
            // stays.
            if (mss > cap) {
                store_be16(tcp + i + 2, cap);
                changed = true;
            }
        }
        i += len;
    }
    if (!changed)
        return false;
    uint8_t *ip = frame + info.ip_off;
    // The TCP checksum covers the options, so it is made anew over the whole segment, with its own
    // field zeroed first.
    tcp[TCP_OFF_CSUM] = tcp[TCP_OFF_CSUM + 1] = 0;
    uint16_t sum;
    if (info.ether_type == ETHERTYPE_IPV4) {
        sum = pseudo_header_checksum(IP_PROTO_TCP, tcp, segment, ip + IPV4_SRC_OFF, ip + IPV4_DST_OFF);
        std::memcpy(tcp + TCP_OFF_CSUM, &sum, 2);
        const uint32_t ihl = info.l4_off - info.ip_off;
        ip[IPV4_CSUM_OFF] = ip[IPV4_CSUM_OFF + 1] = 0;
        const uint16_t hsum = ip_checksum(ip, ihl);
        std::memcpy(ip + IPV4_CSUM_OFF, &hsum, 2);
    } else {
        sum = ipv6_pseudo_header_checksum(IP_PROTO_TCP, tcp, segment, ip + IPV6_SRC_OFF, ip + IPV6_DST_OFF);
        std::memcpy(tcp + TCP_OFF_CSUM, &sum, 2);
    }
    return true;
}

void log_hexdump(int level, int module, const char *title, const uint8_t *data, uint32_t length)
{
    // The level is asked first, so no line is formatted when nobody would log it.
    if (data == nullptr || length == 0 || !logger_instance().wants(level, module))
        return;
    OLOG(level, module, "%s [%d]\n", title, static_cast<int>(length));
    for (uint32_t at = 0; at < length; at += 16) {
        // A full row needs 48 hex characters, padding to 50, 16 text characters and the final
        // zero: 67 bytes.
        char line[96];
        int n = 0;
        const uint32_t end = at + 16 < length ? at + 16 : length;
        for (uint32_t i = at; i < end; ++i)
            n += std::snprintf(line + n, sizeof line - size_t(n), "%02x ", data[i]);
        // A short last row is padded too, so its text column lines up with the rows above.
        while (n < 50)
            line[n++] = ' ';
        for (uint32_t i = at; i < end; ++i)
            line[n++] = (data[i] >= 0x20 && data[i] < 0x7F) ? char(data[i]) : '.';
        line[n] = '\0';
        OLOG(level, module, "%s", line);
    }
}
