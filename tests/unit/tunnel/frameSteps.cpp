// The frame path's byte-level steps: classification (with the malformed
// frames a gateway may send), the receive accept rule, the next hop and exit
// choice, ARP, the keepalive trigger and echo reply, and the MSS clamp with
// its checksums checked by a checksum routine of this test's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "tunnel/frameSteps.h"

namespace {

using bytes = std::vector<uint8_t>;

// LAN is the default source of the IPv4 frames built below, and VIP is their fixed destination.
const uint8_t LAN[4] = {192, 168, 50, 10};
const uint8_t VIP[4] = {10, 8, 3, 17};

ipAddress v4(const char *text)
{
    return ip_address_from_text(text);
}

// RFC 1071 over the bytes as given, computed here independently.
uint16_t sum16(const bytes &b, uint32_t sum = 0)
{
    // Adds big-endian pairs, so bytes 12 34 count as 0x1234. A sum passed in continues an earlier
    // run, which works only if that run had an even number of bytes.
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        sum += uint32_t(b[i] << 8 | b[i + 1]);
    // An odd last byte is the high half of a word padded with zero.
    if (b.size() & 1)
        sum += uint32_t(b.back() << 8);
    // Carries above 16 bits are added back in: 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    // The sum is returned without complementing it. A builder stores its complement, and data that
    // includes a valid checksum then sums to 0xFFFF.
    return uint16_t(sum);
}

void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// Cuts a frame short without a bounds check, so n must not exceed the size of b.
bytes head(const bytes &b, size_t n)
{
    return bytes(b.begin(), b.begin() + long(n));
}

// An Ethernet header with both MAC addresses zero; the type goes into bytes 12 and 13 in network
// order.
bytes eth(uint16_t type)
{
    bytes f(14, 0);
    f[12] = uint8_t(type >> 8);
    f[13] = uint8_t(type);
    return f;
}

// An IPv4 frame: header of `ihl` words, `total` (0: right) and the payload.
bytes ip4(uint8_t proto, const bytes &payload, uint8_t ihl = 5, uint16_t total = 0, uint8_t ttl = 64,
          const uint8_t *src = LAN, uint16_t frag = 0)
{
    bytes f = eth(0x0800);
    // At least 20 bytes are reserved even for an ihl under 5, because the fixed fields up to byte
    // 19 are written below. An ihl of 4 therefore changes only the nibble, not the room.
    bytes h(std::max<size_t>(20, size_t(ihl) * 4), 0);
    h[0] = uint8_t(0x40 | ihl);
    // A nonzero total is written as it is, which lets a row claim a length that differs from the
    // bytes present.
    put16(&h[2], total ? total : uint16_t(h.size() + payload.size()));
    put16(&h[6], frag);
    h[8] = ttl;
    h[9] = proto;
    std::memcpy(&h[12], src, 4);
    std::memcpy(&h[16], VIP, 4);
    // Has to come after the other header fields are set, while the checksum field is still zero; a
    // field changed later would make the checksum wrong.
    put16(&h[10], uint16_t(~sum16(h)));
    f.insert(f.end(), h.begin(), h.end());
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

bytes udp(uint16_t sport, uint16_t dport, const bytes &data = {})
{
    // The checksum bytes stay zero, which in UDP over IPv4 means that no checksum was computed.
    bytes u(8, 0);
    put16(&u[0], sport);
    put16(&u[2], dport);
    put16(&u[4], uint16_t(8 + data.size()));
    u.insert(u.end(), data.begin(), data.end());
    return u;
}

// A TCP header with `options` (padded to whole words) and flags.
bytes tcp(uint8_t flags, const bytes &options = {}, uint8_t offset_words = 0)
{
    bytes t(20, 0);
    put16(&t[0], 40000);
    put16(&t[2], 80);
    bytes o = options;
    while (o.size() % 4)
        o.push_back(0);
    // The data offset counts 32-bit words in the high nibble: 4 bytes of options give (20 + 4) / 4
    // = 6, stored as 0x60. A nonzero offset_words overrides it to build headers that lie about
    // their length.
    t[12] = uint8_t((offset_words ? offset_words : (20 + o.size()) / 4) << 4);
    t[13] = flags;
    t.insert(t.end(), o.begin(), o.end());
    return t;
}

bytes ip6(uint8_t next, const bytes &payload, uint16_t plen = 0xFFFF)
{
    bytes f = eth(0x86DD);
    bytes h(40, 0);
    h[0] = 0x60;
    // 0xFFFF as plen means the real payload size; other values go into the header unchanged, so a
    // row can claim 100 bytes behind an 8-byte payload.
    put16(&h[4], plen == 0xFFFF ? uint16_t(payload.size()) : plen);
    h[6] = next;
    h[7] = 64;
    // The addresses are 2001:db8::99 as source and 2001:db8::17 as destination, with the remaining
    // bytes left zero.
    h[8] = 0x20, h[9] = 0x01, h[10] = 0x0d, h[11] = 0xb8, h[23] = 0x99;
    h[24] = 0x20, h[25] = 0x01, h[26] = 0x0d, h[27] = 0xb8, h[39] = 0x17;
    f.insert(f.end(), h.begin(), h.end());
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// An 8-byte echo header followed by the 4-byte stamp in network order. The ICMP checksum stays
// zero.
bytes icmp(uint8_t type, uint16_t id, uint16_t seq, uint32_t stamp)
{
    bytes b(12, 0);
    b[0] = type;
    put16(&b[4], id);
    put16(&b[6], seq);
    b[8] = uint8_t(stamp >> 24), b[9] = uint8_t(stamp >> 16), b[10] = uint8_t(stamp >> 8),
    b[11] = uint8_t(stamp);
    return b;
}

TEST(frameSteps, Classification)
{
    // A hop-by-hop header that names TCP (6) as the next one. Its length byte counts 8-byte units
    // beyond the first, so 0 still means 8 bytes.
    bytes hbh_tcp = bytes{6, 0, 0, 0, 0, 0, 0, 0};
    bytes t = tcp(0x02);
    hbh_tcp.insert(hbh_tcp.end(), t.begin(), t.end());
    bytes hbh40;
    for (int i = 0; i < 40; ++i) {
        // The first 39 headers name another hop-by-hop header and the last one names UDP (17).
        // That is 40 * 8 = 320 bytes to walk before layer 4 is reached.
        bytes h{uint8_t(i < 39 ? 0 : 17), 0, 0, 0, 0, 0, 0, 0};
        hbh40.insert(hbh40.end(), h.begin(), h.end());
    }
    bytes u6 = udp(40000, 9, {1, 2, 3, 4});
    hbh40.insert(hbh40.end(), u6.begin(), u6.end());
    bytes arp30 = eth(0x0806);
    arp30.resize(30);
    // Only the two ports, 40000 and 9, are there: 4 of the 8 bytes of a UDP header.
    bytes cut_udp = ip4(17, {0x9c, 0x40, 0x00, 0x09});
    // The IP header claims 200 bytes while the packet has 20 + 12 = 32.
    bytes long_ip = ip4(1, icmp(8, 1, 1, 0), 5, 200);
    struct row {
        const char *what;
        bytes frame;
        bool ok;
        // Compared only for rows with ok set; in refused rows the value has no effect.
        uint8_t todo;
        uint32_t l4_off; // 0: not checked
    } rows[] = {
        {"13 bytes", bytes(13, 0), false, TODO_OTHER, 0},
        {"33-byte IPv4", head(ip4(1, icmp(8, 1, 1, 0)), 33), false, 0, 0},
        {"53-byte IPv6", head(ip6(17, udp(1, 2)), 53), false, 0, 0},
        {"IHL 4", ip4(1, icmp(8, 1, 1, 0), 4), false, 0, 0},
        {"IHL 15 in a short packet", ip4(1, icmp(8, 1, 1, 0), 15, 40), false, 0, 0},
        {"IP length beyond the frame", long_ip, false, 0, 0},
        {"TCP offset past the end", ip4(6, tcp(0x02, {}, 15)), false, 0, 0},
        {"TCP offset under 5", ip4(6, tcp(0x02, {}, 4)), false, 0, 0},
        {"UDP header cut", cut_udp, false, 0, 0},
        {"version 6 under 0x0800",
         [] {
             bytes f = ip4(1, icmp(8, 1, 1, 0));
             // Version 6 with a header length of 5 words, so just the version nibble contradicts
             // the EtherType.
             f[14] = 0x65;
             return f;
         }(),
         false, 0, 0},
        {"unknown EtherType", eth(0x88cc), false, TODO_OTHER, 0},
        {"30-byte ARP (classified; its handler ignores it)", arp30, true, TODO_ARP, 0},
        {"ICMP echo", ip4(1, icmp(8, 1, 1, 0)), true, TODO_ICMPV4, 34},
        {"IPv4 options: layer 4 behind them", ip4(17, udp(1000, 2000), 6), true, TODO_UDP, 38},
        {"UDP from port 53", ip4(17, udp(53, 40000)), true, TODO_DNS, 34},
        {"UDP to port 53", ip4(17, udp(40000, 53)), true, TODO_DNS, 34},
        {"later fragment: no ports", ip4(6, bytes(8, 0xEE), 5, 0, 64, LAN, 0x00B9), true, TODO_OTHER, 34},
        {"TCP SYN", ip4(6, tcp(0x02)), true, TODO_TCP, 34},
        {"IPv6 hop-by-hop (length 0) then TCP", ip6(0, hbh_tcp), true, TODO_TCP, 62},
        {"IPv6 with 40 hop-by-hop headers then UDP", ip6(0, hbh40), true, TODO_UDP, 54 + 320},
        {"IPv6 payload length beyond the frame", ip6(17, udp(1, 2), 100), false, 0, 0},
        {"IPv6 no next header", ip6(59, bytes(8, 0)), true, TODO_OTHER, 0},
        {"IPv6 ICMPv6", ip6(58, icmp(128, 1, 1, 0)), true, TODO_ICMPV6, 54},
    };
    for (const row &r : rows) {
        frameInfo fi;
        EXPECT_EQ(parse_frame(r.frame.data(), uint32_t(r.frame.size()), fi), r.ok) << r.what;
        if (r.ok) {
            EXPECT_EQ(fi.todo_proto, r.todo) << r.what;
            // The offsets count from the start of the frame: 14 + 20 = 34 for a plain IPv4 header,
            // 14 + 24 = 38 with one word of options, and 14 + 40 + 8 = 62 behind one IPv6
            // extension header.
            if (r.l4_off) {
                EXPECT_EQ(fi.l4_off, r.l4_off) << r.what;
            }
            EXPECT_LE(fi.frame_len, r.frame.size()) << r.what;
        }
    }
}

TEST(frameSteps, FrameLengthIsTheIpLength)
{
    bytes f = ip4(17, udp(1000, 2000, {1, 2, 3}));
    const size_t real = f.size();
    // The packet is 14 + 20 + 8 + 3 = 45 bytes and the buffer grows to 75; the parsed length must
    // stay 45, so that padding is not taken for payload.
    f.resize(real + 30, 0xAA); // trailing bytes behind the packet
    frameInfo fi;
    ASSERT_TRUE(parse_frame(f.data(), uint32_t(f.size()), fi));
    EXPECT_EQ(fi.frame_len, real);
    EXPECT_EQ(fi.src, v4("192.168.50.10"));
    EXPECT_EQ(fi.dst, v4("10.8.3.17"));
    // The parsed ports stay in network order and need ntohs before they are compared with plain
    // numbers.
    EXPECT_EQ(ntohs(fi.src_port), 1000);
    EXPECT_EQ(ntohs(fi.dst_port), 2000);
}

TEST(frameSteps, EtherTypeFromVersion)
{
    const uint8_t p4[] = {0x45}, p6[] = {0x60}, p0[] = {0x00};
    EXPECT_EQ(ether_type_of_packet(p4, 1), 0x0800);
    EXPECT_EQ(ether_type_of_packet(p6, 1), 0x86DD);
    EXPECT_EQ(ether_type_of_packet(p0, 1), 0);
    // With a length of 0 the byte must not be used, even though it would name IPv4 here.
    EXPECT_EQ(ether_type_of_packet(p4, 0), 0);
}

TEST(frameSteps, AcceptRule)
{
    const uint8_t zero[4] = {}, all[4] = {255, 255, 255, 255}, own[4] = {10, 0, 0, 5},
                  other[4] = {10, 0, 0, 9};
    struct row {
        const char *what;
        bool is_ip;
        const uint8_t *hop;
        bool in_eroute;
        uint32_t exits;
        bool smartnode;
        // Matters in the rows outside the eroute that have exits and no smartnode. TTL 126 is 2
        // hops from 128 and is dropped, while 61 is 3 hops from 64 and is accepted.
        uint8_t ttl;
        rxVerdict want;
    } rows[] = {
        {"ARP whatever the hop", false, other, false, 0, false, 1, RX_ACCEPT},
        {"next hop 10.0.0.9, own 10.0.0.5", true, other, true, 0, false, 64, RX_DROP_OTHER_HOP},
        {"next hop own vip", true, own, true, 0, false, 64, RX_ACCEPT},
        {"next hop 0.0.0.0", true, zero, true, 0, false, 64, RX_ACCEPT},
        {"next hop broadcast", true, all, true, 0, false, 64, RX_ACCEPT},
        {"outside, no exits", true, zero, false, 0, false, 61, RX_DROP_NOT_IN_EROUTE},
        {"outside TTL 64, exits", true, zero, false, 2, false, 64, RX_DROP_HOPS},
        {"outside TTL 61, exits", true, zero, false, 2, false, 61, RX_ACCEPT},
        {"outside TTL 255, exits", true, zero, false, 2, false, 255, RX_DROP_HOPS},
        {"outside TTL 200, exits", true, zero, false, 2, false, 200, RX_ACCEPT},
        {"outside TTL 126, exits", true, zero, false, 1, false, 126, RX_DROP_HOPS},
        {"outside TTL 64, smartnode", true, zero, false, 1, true, 64, RX_ACCEPT},
    };
    for (const row &r : rows) {
        rxAcceptInput in;
        in.is_ip = r.is_ip;
        in.hop_field = r.hop;
        in.own_vip = v4("10.0.0.5");
        in.in_eroute = r.in_eroute;
        in.exits = r.exits;
        in.smartnode = r.smartnode;
        in.ttl = r.ttl;
        EXPECT_EQ(rx_accept_rule(in), r.want) << r.what;
    }
    // The hop count is the distance to the nearest usual starting TTL at or above the value: 33
    // gives 64 - 33 = 31, and 129 gives 255 - 129 = 126. A value equal to a starting TTL gives 0.
    EXPECT_EQ(rx_hops_from_ttl(32), 0);
    EXPECT_EQ(rx_hops_from_ttl(33), 31);
    EXPECT_EQ(rx_hops_from_ttl(128), 0);
    EXPECT_EQ(rx_hops_from_ttl(129), 126);
}

TEST(frameSteps, LinkSourceRule)
{
    // Under the link SA of 10.8.3.18: what it may send, and what a member
    // with a direct link must not hand over in another device's name.
    struct row {
        const char *what;
        const char *src;
        bool in_eroute;
        uint32_t flag;
        // The device that the eroute entry for the source leads to. For sources inside the eroute
        // the rows want a yes only when this is the peer itself; outside it, peer_is_exit decides.
        const char *payload;
        bool peer_is_exit;
        bool want;
    } rows[] = {
        {"the peer's own vip", "10.8.3.18", true, 1, "10.8.3.18", false, true},
        {"another device's vip", "10.8.3.30", true, 1, "10.8.3.30", false, false},
        {"a subnet the peer routes", "192.168.7.4", true, 2, "10.8.3.18", false, true},
        {"a subnet another device routes", "192.168.9.4", true, 2, "10.8.3.30", false, false},
        {"the internet, from an exit", "93.184.216.34", false, 0, "0.0.0.0", true, true},
        {"the internet, from a device that is no exit", "93.184.216.34", false, 0, "0.0.0.0", false, false},
    };
    for (const row &r : rows) {
        linkSourceInput in;
        in.src = v4(r.src);
        in.peer = v4("10.8.3.18");
        // The peer is the same in all rows, so a row's result depends on the source and its route
        // alone.
        in.in_eroute = r.in_eroute;
        in.flag = r.flag;
        in.payload = v4(r.payload);
        in.peer_is_exit = r.peer_is_exit;
        EXPECT_EQ(link_source_allowed(in), r.want) << r.what;
    }
}

TEST(frameSteps, NextHopAndExits)
{
    txRoute r;
    // With flag 1 the destination is itself a device: it becomes the next hop and the header
    // carries the broadcast address. With flag 2, below, the entry's payload address fills both
    // fields.
    tx_route_from_eroute(v4("10.8.3.30"), ipAddress{}, 1, r);
    EXPECT_EQ(r.next_hop, v4("10.8.3.30"));
    EXPECT_EQ(r.header_vip, v4("255.255.255.255"));
    tx_route_from_eroute(v4("192.168.50.10"), v4("10.8.3.1"), 2, r);
    EXPECT_EQ(r.next_hop, v4("10.8.3.1"));
    EXPECT_EQ(r.header_vip, v4("10.8.3.1"));
    // DNS always takes exit 0; with 3 exits the mask (count - 1) never
    // gives index 1.
    bool seen[3] = {};
    for (int i = 0; i < 2000; ++i) {
        ipAddress a = v4("198.51.100.0");
        a.addr[2] = uint8_t(i >> 8);
        a.addr[3] = uint8_t(i);
        EXPECT_EQ(tx_exit_index(a, htons(53), 2), 0u);
        const uint32_t x = tx_exit_index(a, htons(443), 3);
        ASSERT_LT(x, 3u);
        seen[x] = true;
    }
    EXPECT_TRUE(seen[0]);
    // For 3 exits the mask is 2, binary 10, and a value masked with it is either 0 or 2. A change
    // to a modulo would make this line fail.
    EXPECT_FALSE(seen[1]);
    EXPECT_TRUE(seen[2]);
    // No exits also gives index 0, so the index does not tell whether an exit exists; a caller has
    // to look at the count.
    EXPECT_EQ(tx_exit_index(v4("1.2.3.4"), htons(80), 0), 0u);
}

TEST(frameSteps, Arp)
{
    const uint8_t own_mac[6] = {2, 0x6f, 0x73, 0x74, 0, 0x11};
    const uint8_t peer_mac[6] = {2, 0x47, 0x57, 0, 0, 1};
    uint8_t req[ARP_FRAME_LEN];
    arp_build_request(own_mac, v4("10.8.3.17"), v4("10.8.3.1"), req);
    arpInfo a;
    ASSERT_TRUE(arp_parse(req, sizeof req, a));
    EXPECT_EQ(a.op, ARP_OP_REQUEST);
    EXPECT_EQ(a.target_ip, v4("10.8.3.1"));
    EXPECT_EQ(a.sender_ip, v4("10.8.3.17"));
    // The Ethernet destination is broadcast, since the MAC address of the target is what the
    // request asks for.
    EXPECT_EQ(std::memcmp(req, "\xff\xff\xff\xff\xff\xff", 6), 0);

    // A request for any target is answered with the own vip and MAC.
    uint8_t peer_req[ARP_FRAME_LEN];
    arp_build_request(peer_mac, v4("10.8.3.1"), v4("10.8.3.250"), peer_req);
    uint8_t reply[ARP_FRAME_LEN];
    arp_build_reply(peer_req, own_mac, v4("10.8.3.17"), reply);
    ASSERT_TRUE(arp_parse(reply, sizeof reply, a));
    EXPECT_EQ(a.op, ARP_OP_REPLY);
    EXPECT_EQ(a.sender_ip, v4("10.8.3.17"));
    EXPECT_EQ(std::memcmp(a.sender_mac, own_mac, 6), 0);
    // The requester's addresses move from the sender fields of the request to the target fields of
    // the reply, and its MAC also becomes the Ethernet destination.
    EXPECT_EQ(a.target_ip, v4("10.8.3.1"));
    EXPECT_EQ(std::memcmp(a.target_mac, peer_mac, 6), 0);
    EXPECT_EQ(std::memcmp(reply, peer_mac, 6), 0);

    // Short or foreign ARP frames are refused.
    EXPECT_FALSE(arp_parse(req, 41, a));
    uint8_t odd[ARP_FRAME_LEN];
    std::memcpy(odd, req, sizeof odd);
    // The ARP offsets count from behind the Ethernet header, hence the 14. A hardware address
    // length of 8 instead of 6 would shift the fields that follow it.
    odd[14 + ARP_OFF_HLEN] = 8;
    EXPECT_FALSE(arp_parse(odd, sizeof odd, a));
}

TEST(frameSteps, KeepaliveTriggerAndEchoReply)
{
    const uint16_t port = htons(37030);
    // A trigger to port 53 is still a trigger: the source port decides.
    bytes trig = ip4(17, udp(37030, 53, {10, 8, 3, 1}));
    frameInfo fi;
    ASSERT_TRUE(parse_frame(trig.data(), uint32_t(trig.size()), fi));
    EXPECT_EQ(fi.todo_proto, TODO_DNS);
    ipAddress vip{};
    // The port is compared in network order, and the four payload bytes come back as the address.
    EXPECT_TRUE(keepalive_trigger(trig.data(), fi, port, vip));
    EXPECT_EQ(vip, v4("10.8.3.1"));
    EXPECT_FALSE(keepalive_trigger(trig.data(), fi, htons(37031), vip));
    // Three payload bytes cannot hold an IPv4 address, so the right source port is not enough.
    bytes shortp = ip4(17, udp(37030, 4500, {10, 8, 3}));
    ASSERT_TRUE(parse_frame(shortp.data(), uint32_t(shortp.size()), fi));
    EXPECT_FALSE(keepalive_trigger(shortp.data(), fi, port, vip));

    struct row {
        const char *what;
        bytes frame;
        bool reply;
    } rows[] = {
        {"echo reply with our id", ip4(1, icmp(0, 0x1234, 7, 0xA0B0C0D0)), true},
        {"echo request with our id", ip4(1, icmp(8, 0x1234, 7, 0xA0B0C0D0)), false},
        {"echo reply with another id", ip4(1, icmp(0, 0x1235, 7, 0xA0B0C0D0)), false},
        {"echo reply without its stamp", ip4(1, head(icmp(0, 0x1234, 7, 0), 8)), false},
    };
    for (const row &r : rows) {
        ASSERT_TRUE(parse_frame(r.frame.data(), uint32_t(r.frame.size()), fi)) << r.what;
        uint16_t seq = 0;
        uint32_t stamp = 0;
        // The id is passed in host order, and the sequence number and stamp come out in host order
        // as well. The reply must have type 0, the own id and all four stamp bytes.
        EXPECT_EQ(keepalive_echo_reply(r.frame.data(), fi, 0x1234, seq, stamp), r.reply) << r.what;
        if (r.reply) {
            EXPECT_EQ(seq, 7);
            EXPECT_EQ(stamp, 0xA0B0C0D0u);
        }
    }
}

// The TCP checksum of a frame's segment over its pseudo header must come
// out as 0xFFFF (valid), the IPv4 header checksum likewise.
bool tcp_checksum_valid(const bytes &f, bool v6)
{
    if (!v6) {
        // The low nibble counts 32-bit words, so 5 gives the usual 20 bytes.
        const size_t ihl = size_t(f[14] & 15) * 4;
        bytes hdr(f.begin() + 14, f.begin() + 14 + long(ihl));
        if (sum16(hdr) != 0xFFFF)
            return false;
        // The segment is taken up to the end of the buffer, so the frame must not carry padding;
        // extra bytes would enter both the sum and the length.
        bytes seg(f.begin() + 14 + long(ihl), f.end());
        // Bytes 26 to 33 are the source and destination addresses, 14 + 12 into the frame. A zero,
        // protocol 6 and the 16-bit segment length complete the 12-byte pseudo header.
        bytes pseudo(f.begin() + 26, f.begin() + 34);
        pseudo.push_back(0);
        pseudo.push_back(6);
        pseudo.push_back(uint8_t(seg.size() >> 8));
        pseudo.push_back(uint8_t(seg.size()));
        return sum16(seg, sum16(pseudo)) == 0xFFFF;
    }
    // Assumes that TCP follows the fixed 40-byte IPv6 header directly, so frames with extension
    // headers cannot be checked here.
    bytes seg(f.begin() + 54, f.end());
    bytes pseudo(f.begin() + 22, f.begin() + 54);
    const uint32_t n = uint32_t(seg.size());
    // The IPv6 pseudo header has a 32-bit length, three zero bytes and the protocol: a 24-byte
    // segment gives 0, 0, 0, 24, 0, 0, 0, 6.
    bytes tail{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0, 0, 0, 6};
    pseudo.insert(pseudo.end(), tail.begin(), tail.end());
    return sum16(seg, sum16(pseudo)) == 0xFFFF;
}

// A SYN frame with a valid checksum to start from.
bytes syn(uint8_t flags, const bytes &options, bool v6 = false)
{
    bytes seg = tcp(flags, options);
    bytes f = v6 ? ip6(6, seg) : ip4(6, seg);
    frameInfo fi;
    parse_frame(f.data(), uint32_t(f.size()), fi);
    // Any checksum; the clamp recomputes it, the unchanged rows keep it.
    return f;
}

TEST(frameSteps, MssClamp)
{
    // Kind 2, length 4, then the value in network order: 0x05B4 is 1460 and 0x04B0 below is 1200.
    const bytes mss1460{2, 4, 0x05, 0xB4};
    const bytes mss1200{2, 4, 0x04, 0xB0};
    const bytes nop_mss1460{1, 1, 2, 4, 0x05, 0xB4};
    // A length of 0 would never move a walk forward, so the walk has to end there instead of
    // looping.
    const bytes bad_len{2, 0, 0x05, 0xB4};
    // Claims 9 bytes where the header has only 4 left for options.
    const bytes past_end{3, 9, 0, 0};
    // The clamped option first, a smaller one after it: the value reported
    // is the one that was changed.
    const bytes mss1460_then_1200{2, 4, 0x05, 0xB4, 2, 4, 0x04, 0xB0};
    struct row {
        const char *what;
        bytes frame;
        bool changed;
        uint16_t mss_after; // 0: not checked
        bool v6;
    } rows[] = {
        {"SYN MSS 1460", syn(0x02, mss1460), true, 1350, false},
        {"SYN-ACK MSS 1460", syn(0x12, mss1460), true, 1350, false},
        {"NOPs then MSS", syn(0x02, nop_mss1460), true, 1350, false},
        {"two MSS options, the first clamped", syn(0x02, mss1460_then_1200), true, 1350, false},
        {"IPv6 SYN MSS 1460", syn(0x02, mss1460, true), true, 1350, true},
        {"SYN+RST", syn(0x06, mss1460), false, 1460, false},
        {"no SYN", syn(0x10, mss1460), false, 1460, false},
        {"20-byte header", syn(0x02, {}), false, 0, false},
        {"MSS 1200", syn(0x02, mss1200), false, 1200, false},
        {"option length 0 ends the walk", syn(0x02, bad_len), false, 0, false},
        {"option past the header ends the walk", syn(0x02, past_end), false, 0, false},
    };
    for (row &r : rows) {
        frameInfo fi;
        ASSERT_TRUE(parse_frame(r.frame.data(), uint32_t(r.frame.size()), fi)) << r.what;
        // Copied before the call, because the clamp edits the frame in place.
        const bytes before = r.frame;
        uint16_t old = 0;
        EXPECT_EQ(clamp_tcp_mss(r.frame.data(), fi, 1350, old), r.changed) << r.what;
        if (r.changed) {
            EXPECT_TRUE(tcp_checksum_valid(r.frame, r.v6)) << r.what;
            // The old value is the one replaced. In the row with two options it must be 1460, not
            // the 1200 that follows.
            EXPECT_EQ(old, 1460) << r.what;
        } else {
            // Compares all bytes, so a frame that is not clamped must keep its checksum too.
            EXPECT_EQ(r.frame, before) << r.what;
        }
        if (r.mss_after) {
            const size_t l4 = fi.l4_off;
            // Options start 20 bytes into the TCP header. If the first one is a NOP (1), the row
            // has two of them and the MSS option starts at 22; its value lies 2 bytes further on.
            const size_t at = r.frame[l4 + 20] == 1 ? l4 + 22 : l4 + 20;
            EXPECT_EQ(r.frame[at + 2] << 8 | r.frame[at + 3], r.mss_after) << r.what;
        }
    }
    // A cap of 0 switches the clamp off.
    bytes f = syn(0x02, mss1460);
    frameInfo fi;
    ASSERT_TRUE(parse_frame(f.data(), uint32_t(f.size()), fi));
    uint16_t old = 0;
    EXPECT_FALSE(clamp_tcp_mss(f.data(), fi, 0, old));
}

} // namespace
