// The tunnel device's offload helpers, fed hand-made packets: the splitter
// against packets built independently here (checksums by a plain 16-bit
// reference sum), the coalescer by what it joins and by the splitter giving
// back the packets it joined.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/tunCoalesce.h"
#include "os/tunOffload.h"
#include "os/tunSegments.h"

namespace {

using bytes = std::vector<uint8_t>;

// ---- an independent reference: big-endian 16-bit words, folded at the end ----

uint32_t ref_add(const uint8_t *p, size_t n, uint32_t sum)
{
    // An odd last byte counts as the high half of a word padded with zero. The carries pile up
    // unfolded in 32 bits, which is enough for a 65535-byte packet: 32768 words of at most 0xFFFF
    // stay below 2^31. Callers pass in an earlier sum to chain separate areas.
    for (size_t i = 0; i < n; i += 2)
        sum += uint32_t(p[i]) << 8 | (i + 1 < n ? p[i + 1] : 0);
    return sum;
}

uint16_t ref_fold(uint32_t sum)
{
    // One round can leave a new carry, hence the loop: 0x1FFFF becomes 0x10000 and then 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}

uint32_t ref_pseudo(const bytes &ip, bool v6, uint8_t proto, uint32_t l4_len)
{
    // The addresses sit at bytes 8 to 39 in IPv6 and 12 to 19 in IPv4.
    uint32_t sum = v6 ? ref_add(ip.data() + 8, 32, 0) : ref_add(ip.data() + 12, 8, 0);
    // The length is added as two 16-bit words because the IPv6 pseudo header holds it in 32 bits;
    // for shorter lengths the upper word adds nothing. The result stays unfolded so that it can
    // start the sum over layer 4.
    return sum + proto + (l4_len >> 16) + (l4_len & 0xFFFF);
}

// Whether a packet's IPv4 header and layer-4 checksum verify.
bool ref_valid(const bytes &ip)
{
    const bool v6 = (ip[0] >> 4) == 6;
    // IPv6 is taken to have no extension headers, so layer 4 starts right after its 40 fixed
    // bytes.
    const uint32_t l3 = v6 ? 40 : uint32_t(ip[0] & 0x0F) * 4;
    // Summed together with its own checksum field, an intact header folds to 0xFFFF. IPv6 has no
    // header checksum, so this step is skipped for it.
    if (!v6 && ref_fold(ref_add(ip.data(), l3, 0)) != 0xFFFF)
        return false;
    const uint8_t proto = v6 ? ip[6] : ip[9];
    const uint32_t l4 = uint32_t(ip.size()) - l3;
    // The same rule for layer 4: the stored checksum is the complement of the rest, so the sum
    // including the pseudo header must fold to 0xFFFF.
    return ref_fold(ref_add(ip.data() + l3, l4, ref_pseudo(ip, v6, proto, l4))) == 0xFFFF;
}

void put16(bytes &b, size_t at, uint32_t v)
{
    // Writes in network byte order whatever the host's. Bits above the low 16 are dropped, and
    // both bytes must already exist in b.
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

void put32(bytes &b, size_t at, uint32_t v)
{
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xFFFF);
}

// TCP flag bits as they stand in byte 13 of the TCP header.
enum : uint8_t {
    FIN = 0x01,
    SYN = 0x02,
    PSH = 0x08,
    ACK = 0x10,
    ECE = 0x40,
    CWR = 0x80
};

// What make_packet builds from. The defaults describe an IPv4 TCP packet with DF set and a
// timestamp option, so a test sets just the fields it is about. With udp set, seq, ack, flags,
// window and stamp are ignored; with v6 set, id and df are.
struct tcpSpec {
    bool v6 = false;
    uint32_t seq = 1000;
    uint32_t ack = 777;
    uint8_t flags = ACK;
    uint16_t id = 0x1200;
    bool df = true;
    uint16_t window = 501;
    uint16_t sport = 40000;
    uint16_t dport = 5201;
    uint32_t stamp = 0x01020304; // the timestamp option's value (0: no options)
    bool udp = false;
};

bytes payload_bytes(size_t n, uint8_t salt)
{
    // i * 7 alone would repeat after 256 bytes; adding i >> 8 shifts each further block, so data
    // taken from a wrong offset shows up. The salt keeps the payloads of different packets apart.
    bytes p(n);
    for (size_t i = 0; i < n; ++i)
        p[i] = uint8_t(i * 7 + salt + (i >> 8));
    return p;
}

// A whole packet with correct lengths and checksums.
bytes make_packet(const tcpSpec &s, const bytes &payload)
{
    const uint32_t l3 = s.v6 ? 40 : 20;
    // A TCP header with the timestamp takes 20 + 12 = 32 bytes.
    const uint32_t l4h = s.udp ? 8 : (s.stamp != 0 ? 32 : 20);
    // The buffer starts zeroed, and both checksums below rely on it: they are summed while their
    // own fields are still 0.
    bytes p(l3 + l4h + payload.size(), 0);
    const uint8_t proto = s.udp ? 17 : 6;
    if (s.v6) {
        p[0] = 0x60;
        // Not zero, so a segment that lost these bits in cutting would differ from the expected
        // one.
        p[1] = 0x0A; // traffic class and flow label bits
        put16(p, 4, uint32_t(p.size() - 40));
        p[6] = proto;
        p[7] = 64;
        for (int i = 0; i < 16; ++i) {
            p[8 + i] = uint8_t(0x20 + i);
            p[24 + i] = uint8_t(0x90 - i);
        }
    } else {
        p[0] = 0x45;
        put16(p, 2, uint32_t(p.size()));
        put16(p, 4, s.id);
        put16(p, 6, s.df ? 0x4000 : 0);
        p[8] = 64;
        p[9] = proto;
        const uint8_t src[] = {10, 8, 3, 7}, dst[] = {192, 168, 50, 10};
        std::memcpy(&p[12], src, 4);
        std::memcpy(&p[16], dst, 4);
        // Has to come after the other header fields are set, as it covers all 20 bytes.
        put16(p, 10, uint16_t(~ref_fold(ref_add(p.data(), 20, 0))));
    }
    put16(p, l3, s.sport);
    put16(p, l3 + 2, s.dport);
    if (s.udp) {
        put16(p, l3 + 4, uint32_t(p.size() - l3));
    } else {
        put32(p, l3 + 4, s.seq);
        put32(p, l3 + 8, s.ack);
        // The data offset counts 32-bit words in the upper four bits: a 32-byte header gives 8 and
        // so 0x80.
        p[l3 + 12] = uint8_t((l4h / 4) << 4);
        p[l3 + 13] = s.flags;
        put16(p, l3 + 14, s.window);
        if (s.stamp != 0) {
            // Two no-operation bytes, then option kind 8 (timestamps) with length 10. The two
            // values that follow fill the 12 bytes.
            const uint8_t opts[] = {1, 1, 8, 10};
            std::memcpy(&p[l3 + 20], opts, 4);
            put32(p, l3 + 24, s.stamp);
            put32(p, l3 + 28, 0x0A0B0C0D);
        }
    }
    if (!payload.empty())
        std::memcpy(&p[l3 + l4h], payload.data(), payload.size());
    const uint32_t l4 = uint32_t(p.size()) - l3;
    // Ports, lengths and payload must be in place by now, since the sum runs over the whole of
    // layer 4.
    uint16_t c = uint16_t(~ref_fold(ref_add(p.data() + l3, l4, ref_pseudo(p, s.v6, proto, l4))));
    // TCP keeps a computed 0; the replacement applies to UDP.
    if (s.udp && c == 0)
        c = 0xFFFF;
    put16(p, l3 + (s.udp ? 6 : 16), c);
    return p;
}

// The packet as the kernel hands it over to cut: the checksum field seeded
// with the pseudo header's sum (of the whole layer-4 length).
bytes seeded(bytes p)
{
    const bool v6 = (p[0] >> 4) == 6;
    const uint32_t l3 = v6 ? 40 : 20;
    const uint8_t proto = v6 ? p[6] : p[9];
    // The seed is stored without complementing it. Summing layer 4 with the seed in the field then
    // gives the full sum, and its complement is the final checksum. The fixed offsets need an IPv4
    // header without options, as make_packet builds it.
    put16(p, l3 + (proto == 17 ? 6 : 16), ref_fold(ref_pseudo(p, v6, proto, uint32_t(p.size()) - l3)));
    return p;
}

vnetHeader gso_header(uint8_t type, uint16_t gso_size, bool v6, bool udp)
{
    vnetHeader h;
    h.flags = VNET_F_NEEDS_CSUM;
    h.gso_type = type;
    h.gso_size = gso_size;
    // csum_start is where layer 4 begins, and csum_offset counts from there to the checksum field:
    // 16 in TCP, 6 in UDP.
    h.csum_start = v6 ? 40 : 20;
    h.csum_offset = udp ? 6 : 16;
    // For TCP this counts a 32-byte header. The case without options thus gets 52 here although
    // its headers take 40 bytes, and its segments must still come out right.
    h.hdr_len = uint16_t(h.csum_start + (udp ? 8 : 32));
    return h;
}

// Runs a packet through the splitter and collects what comes out. A refused start gives an empty
// vector, and a 0 from next() ends the loop early, so callers compare the number of packets before
// their contents.
std::vector<bytes> split_all(const vnetHeader &h, const bytes &packet, uint32_t room = 1500)
{
    std::vector<bytes> out;
    tunSplitter s;
    if (!s.start(h, packet.data(), uint32_t(packet.size())))
        return out;
    bytes buf(room);
    while (s.pending()) {
        const uint32_t n = s.next(buf.data(), room);
        if (n == 0)
            break;
        // Copied out, because the next round overwrites buf.
        out.emplace_back(buf.begin(), buf.begin() + n);
    }
    return out;
}

std::string hex_diff(const bytes &a, const bytes &b)
{
    if (a.size() != b.size())
        return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return "first difference at byte " + std::to_string(i);
    return "equal";
}

// ---- the checksum arithmetic against the reference ----

TEST(tunOffload, sumsAgreeWithTheReferenceAtEveryLengthAndAlignment)
{
    const bytes data = payload_bytes(300, 0xA5);
    // A start of 1 shifts the data against its alignment, and steps of 7 alternate between even
    // and odd lengths, beginning with the empty one.
    for (size_t start = 0; start < 2; ++start)
        for (size_t n = 0; n + start <= data.size(); n += 7) {
            // The reference reads big-endian words; inet_fold keeps memory order.
            const uint16_t ref = ref_fold(ref_add(data.data() + start, n, 0));
            const uint16_t mine = inet_fold(inet_sum(data.data() + start, n, 0));
            uint8_t as_bytes[2];
            // Taking the bytes as they lie in memory makes the comparison hold on hosts of either
            // byte order.
            std::memcpy(as_bytes, &mine, 2);
            EXPECT_EQ(ref, uint32_t(as_bytes[0]) << 8 | as_bytes[1]) << "start " << start << " length " << n;
        }
}

// ---- cutting ----

struct splitCase {
    const char *name;
    tcpSpec spec;
    // Payload bytes of the uncut packet; gso_size is the payload one segment may carry.
    uint32_t payload;
    uint16_t gso_size;
};

// Each case builds one large packet and cuts it, then builds every expected segment from scratch
// with make_packet and compares byte for byte. Lengths, checksums, flags and copied header fields
// are thus checked together.
TEST(tunOffload, cutsSegmentsAsTheKernelWouldHaveSentThem)
{
    tcpSpec psh_fin;
    psh_fin.flags = ACK | PSH | FIN;
    tcpSpec cwr_ece;
    cwr_ece.flags = ACK | CWR | ECE;
    tcpSpec v6;
    v6.v6 = true;
    tcpSpec no_options;
    no_options.stamp = 0;
    no_options.df = false;
    tcpSpec udp4;
    udp4.udp = true;
    tcpSpec udp6 = udp4;
    udp6.v6 = true;
    tcpSpec id_wraps;
    id_wraps.id = 0xFFFF;
    // 0xFFFFFC00 lies 1024 below the wrap, so the second segment, 1200 bytes on, must carry
    // sequence number 176. Its identification goes from 0xFFFF to 0.
    id_wraps.seq = 0xFFFFFC00; // and the sequence number too
    const splitCase cases[] = {
        {"v4, three equal segments", tcpSpec{}, 3 * 1348, 1348},
        {"v4, last segment short", tcpSpec{}, 2 * 1348 + 5, 1348},
        {"PSH and FIN only on the last", psh_fin, 3000, 1000},
        {"CWR only on the first, ECE on all", cwr_ece, 3000, 1000},
        {"v6 with options", v6, 4 * 1328 + 100, 1328},
        {"v4 without options, DF clear", no_options, 64000, 1360},
        {"identification and sequence wrap", id_wraps, 5000, 1200},
        {"UDP over IPv4", udp4, 3000, 1200},
        {"UDP over IPv6", udp6, 2401, 1200},
        {"one segment only", tcpSpec{}, 900, 1348},
    };
    for (const splitCase &c : cases) {
        SCOPED_TRACE(c.name);
        const bytes whole_payload = payload_bytes(c.payload, 3);
        const bytes super = seeded(make_packet(c.spec, whole_payload));
        const uint8_t type = c.spec.udp ? VNET_GSO_UDP_L4 : (c.spec.v6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4);
        const std::vector<bytes> got = split_all(gso_header(type, c.gso_size, c.spec.v6, c.spec.udp), super);
        // Rounded up: 2401 bytes at 1200 make 3 segments, the last with a single byte.
        const size_t want_count = (c.payload + c.gso_size - 1) / c.gso_size;
        ASSERT_EQ(got.size(), want_count);
        for (size_t i = 0; i < got.size(); ++i) {
            const size_t at = i * c.gso_size;
            const size_t n = std::min<size_t>(c.gso_size, c.payload - at);
            tcpSpec s = c.spec;
            // The sequence number moves on by the payload already sent, the identification by one
            // per packet.
            s.seq = c.spec.seq + uint32_t(at);
            s.id = uint16_t(c.spec.id + i);
            // PSH and FIN belong to the end of the data, so a lone segment keeps them.
            if (i + 1 != got.size())
                s.flags &= uint8_t(~(PSH | FIN));
            if (i != 0)
                s.flags &= uint8_t(~CWR);
            const bytes want =
                make_packet(s, bytes(whole_payload.begin() + long(at), whole_payload.begin() + long(at + n)));
            EXPECT_TRUE(ref_valid(got[i])) << "packet " << i;
            EXPECT_EQ(got[i], want) << "packet " << i << ": " << hex_diff(got[i], want);
        }
    }
}

TEST(tunOffload, completesTheChecksumOfAPacketWithoutSegmentation)
{
    tcpSpec tcp;
    tcpSpec udp;
    udp.udp = true;
    const bytes tcp_packet = make_packet(tcp, payload_bytes(200, 1));
    bytes udp_zero_payload = payload_bytes(64, 2);
    // Zeroed first, so that the checksum read back below is that of everything except this word.
    udp_zero_payload[0] = udp_zero_payload[1] = 0;
    bytes udp_packet = make_packet(udp, udp_zero_payload);
    // A payload word equal to the checksum of the rest makes the sum fold to
    // zero: UDP then carries 0xFFFF, as 0 would mean "no checksum".
    udp_zero_payload[0] = udp_packet[26];
    // Bytes 26 and 27 are the UDP checksum field, 20 + 6. It holds the complement of the rest's
    // sum, so adding it as payload brings the sum to 0xFFFF, whose complement is 0. The payload
    // begins at an even offset, so the two bytes form one word of the sum.
    udp_zero_payload[1] = udp_packet[27];
    const bytes udp_sum_zero = make_packet(udp, udp_zero_payload);
    ASSERT_EQ(udp_sum_zero[26], 0xFF);
    ASSERT_EQ(udp_sum_zero[27], 0xFF);
    for (const bytes *p : {&tcp_packet, &udp_sum_zero}) {
        const bool is_udp = (*p)[9] == 17;
        // The segmentation fields keep their defaults, so the packet must come out as one piece
        // with just its checksum finished.
        vnetHeader h;
        h.flags = VNET_F_NEEDS_CSUM;
        h.csum_start = 20;
        h.csum_offset = is_udp ? 6 : 16;
        const std::vector<bytes> got = split_all(h, seeded(*p));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], *p) << hex_diff(got[0], *p);
        // And in place, as the device reads it.
        bytes in_place = seeded(*p);
        ASSERT_TRUE(vnet_complete_checksum(in_place.data(), uint32_t(in_place.size()), h));
        EXPECT_EQ(in_place, *p);
    }
    // Without the flag the packet is passed on as it came.
    bytes other = tcp_packet;
    // Byte 40 is the first TCP option byte. The checksum no longer matches, and the packet must be
    // neither repaired nor refused.
    other[40] ^= 0xFF;
    const std::vector<bytes> got = split_all(vnetHeader{}, other);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], other);
}

TEST(tunOffload, refusesPacketsTheHeaderDoesNotDescribe)
{
    const bytes v4 = seeded(make_packet(tcpSpec{}, payload_bytes(3000, 4)));
    tcpSpec s6;
    s6.v6 = true;
    const bytes v6 = seeded(make_packet(s6, payload_bytes(3000, 4)));
    tcpSpec su;
    su.udp = true;
    const bytes udp = seeded(make_packet(su, payload_bytes(3000, 4)));
    const vnetHeader tso4 = gso_header(VNET_GSO_TCPV4, 1000, false, false);
    // Takes the packet by value, so the shared originals stay intact for the other cases.
    auto with = [](bytes p, size_t at, uint8_t v) {
        p[at] = v;
        return p;
    };
    auto header = [](vnetHeader h, void (*change)(vnetHeader &)) {
        change(h);
        return h;
    };
    struct refusal {
        const char *name;
        vnetHeader h;
        bytes packet;
    };
    // The patched bytes: 0x44 at 0 means a 16-byte IPv4 header, 0x20 at 6 sets the more-fragments
    // bit, and 0x40 at 32 gives a TCP data offset of 4 words, 16 bytes.
    const refusal cases[] = {
        {"segment size 0", header(tso4, [](vnetHeader &h) { h.gso_size = 0; }), v4},
        {"IP fragmentation is never offered", header(tso4, [](vnetHeader &h) { h.gso_type = VNET_GSO_UDP; }),
         v4},
        {"unknown kind", header(tso4, [](vnetHeader &h) { h.gso_type = 9; }), v4},
        {"TCPv4 kind on an IPv6 packet", tso4, v6},
        {"TCPv6 kind on an IPv4 packet", gso_header(VNET_GSO_TCPV6, 1000, true, false), v4},
        {"TCP kind on a UDP packet", tso4, udp},
        {"UDP kind on a TCP packet", gso_header(VNET_GSO_UDP_L4, 1000, false, true), v4},
        {"layer 4 not where the IP header ends", header(tso4, [](vnetHeader &h) { h.csum_start = 24; }), v4},
        {"IPv4 total length off by one", tso4, with(v4, 3, uint8_t(v4[3] + 1))},
        {"IPv4 header length past the packet", tso4, with(v4, 0, 0x4F)},
        {"IPv4 header length under 20", tso4, with(v4, 0, 0x44)},
        {"a fragment", tso4, with(v4, 6, 0x20)},
        {"TCP data offset under 5", tso4, with(v4, 32, 0x40)},
        {"IPv6 payload length off", gso_header(VNET_GSO_TCPV6, 1000, true, false),
         with(v6, 5, uint8_t(v6[5] - 1))},
        {"version 5", tso4, with(v4, 0, 0x55)},
        {"checksum field past the end",
         header(vnetHeader{},
                [](vnetHeader &h) {
                    h.flags = VNET_F_NEEDS_CSUM;
                    h.csum_start = 20;
                    h.csum_offset = 60000;
                }),
         v4},
        {"odd checksum offset",
         header(vnetHeader{},
                [](vnetHeader &h) {
                    h.flags = VNET_F_NEEDS_CSUM;
                    h.csum_start = 20;
                    // 20 + 15 lies well inside the packet, so it is the odd offset that must cause
                    // the refusal and not the bounds.
                    h.csum_offset = 15;
                }),
         v4},
    };
    for (const refusal &c : cases) {
        tunSplitter s;
        EXPECT_FALSE(s.start(c.h, c.packet.data(), uint32_t(c.packet.size()))) << c.name;
        // After a refused start nothing may be pending, or a loop like the one in split_all would
        // ask for segments.
        EXPECT_FALSE(s.pending()) << c.name;
    }
    // TCP headers reaching past a packet of headers only.
    bytes cut(v4.begin(), v4.begin() + 45);
    // The total length is set to the new size so that it agrees with the packet. What remains
    // wrong is the TCP header, which claims 32 bytes where 25 are left.
    put16(cut, 2, 45);
    tunSplitter s;
    EXPECT_FALSE(s.start(tso4, cut.data(), uint32_t(cut.size())));
}

TEST(tunOffload, aSegmentOverTheRoomEndsTheRest)
{
    const bytes super = seeded(make_packet(tcpSpec{}, payload_bytes(4000, 5)));
    tunSplitter s;
    ASSERT_TRUE(
        s.start(gso_header(VNET_GSO_TCPV4, 1400, false, false), super.data(), uint32_t(super.size())));
    bytes out(1500);
    // 20 + 32 header bytes and 1400 of payload. The second segment is as large and cannot fit into
    // 1000, so next() returns 0 and the rest is given up instead of being retried.
    EXPECT_EQ(s.next(out.data(), 1500), 1452u);
    EXPECT_EQ(s.next(out.data(), 1000), 0u);
    EXPECT_FALSE(s.pending());
}

// ---- joining ----

// count packets of one flow, each `size` payload bytes (the last `last`).
std::vector<bytes> flow(size_t count, size_t size, size_t last, tcpSpec s = {})
{
    std::vector<bytes> out;
    for (size_t i = 0; i < count; ++i) {
        // With a count of 1 the single packet gets the size `last`.
        const size_t n = i + 1 == count ? last : size;
        out.push_back(make_packet(s, payload_bytes(n, uint8_t(i))));
        // Advances by the payload actually sent, so the packets follow each other without a gap.
        s.seq += uint32_t(n);
        s.id = uint16_t(s.id + 1);
    }
    return out;
}

// Returns how many packets, counted from the first, could go into one write. The arrays hold
// pointers into the caller's vectors and no copies.
uint32_t count_of(const std::vector<bytes> &packets)
{
    std::vector<const uint8_t *> p;
    std::vector<uint32_t> n;
    for (const bytes &b : packets) {
        p.push_back(b.data());
        n.push_back(uint32_t(b.size()));
    }
    return tun_coalesce_count(p.data(), n.data(), uint32_t(p.size()));
}

// The joined write: device header, then headers and payloads.
bool join(const std::vector<bytes> &packets, uint32_t n, vnetHeader &h, bytes &joined)
{
    std::vector<const uint8_t *> p;
    std::vector<uint32_t> len;
    for (const bytes &b : packets) {
        p.push_back(b.data());
        len.push_back(uint32_t(b.size()));
    }
    uint8_t vnet[VNET_HDR_LEN];
    uint8_t headers[TUN_COALESCE_HEADER_ROOM];
    // Fills the device header and the shared packet headers, and returns the length of the latter;
    // 0 means there is no join.
    const uint32_t hl = tun_coalesce_headers(p.data(), len.data(), n, vnet, headers);
    if (hl == 0)
        return false;
    h = vnet_header_load(vnet);
    joined.assign(headers, headers + hl);
    // The same hl bytes are skipped in each packet, which requires headers of equal length
    // throughout the run.
    for (uint32_t i = 0; i < n; ++i)
        joined.insert(joined.end(), packets[i].begin() + hl, packets[i].end());
    return true;
}

TEST(tunOffload, joinedPacketsCutBackIntoTheSame)
{
    tcpSpec v6;
    v6.v6 = true;
    tcpSpec psh_last;
    struct joinCase {
        const char *name;
        std::vector<bytes> packets;
    };
    std::vector<bytes> with_psh = flow(4, 1348, 1348);
    {
        tcpSpec s;
        // Sequence number, identification and salt match what flow() gave packet 3, so PSH is the
        // one difference.
        s.seq = 1000 + 3 * 1348;
        s.id = 0x1203;
        s.flags = ACK | PSH;
        with_psh[3] = make_packet(s, payload_bytes(1348, 3));
    }
    const joinCase cases[] = {
        {"v4, full run", flow(8, 1348, 1348)},
        {"v4, short last", flow(5, 1348, 200)},
        {"v6", flow(6, 1328, 1000, v6)},
        {"PSH on the last", with_psh},
    };
    for (const joinCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(count_of(c.packets), c.packets.size());
        vnetHeader h;
        bytes joined;
        ASSERT_TRUE(join(c.packets, uint32_t(c.packets.size()), h, joined));
        const bool is_v6 = (c.packets[0][0] >> 4) == 6;
        EXPECT_EQ(h.flags, VNET_F_NEEDS_CSUM);
        EXPECT_EQ(h.gso_type, is_v6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4);
        // 72 and 52 are the IP header plus the 32-byte TCP header, so a 1400-byte IPv4 packet
        // gives 1348.
        EXPECT_EQ(h.gso_size, c.packets[0].size() - (is_v6 ? 72 : 52));
        EXPECT_EQ(h.csum_start, is_v6 ? 40 : 20);
        EXPECT_EQ(h.csum_offset, 16);
        // What the kernel reads: lengths of the whole, a valid IPv4 header,
        // the pseudo header's sum in the checksum field.
        const uint32_t l3 = is_v6 ? 40 : 20;
        if (is_v6) {
            // The IPv6 length field leaves out the 40-byte header, while the IPv4 one below counts
            // the whole packet.
            EXPECT_EQ(uint32_t(joined[4]) << 8 | joined[5], joined.size() - 40);
        } else {
            EXPECT_EQ(uint32_t(joined[2]) << 8 | joined[3], joined.size());
            EXPECT_EQ(ref_fold(ref_add(joined.data(), 20, 0)), 0xFFFF);
        }
        EXPECT_EQ(uint32_t(joined[l3 + 16]) << 8 | joined[l3 + 17],
                  ref_fold(ref_pseudo(joined, is_v6, 6, uint32_t(joined.size() - l3))));
        // The round trip must restore the original packets exactly, including sequence numbers,
        // identifications, flags and checksums.
        const std::vector<bytes> back = split_all(h, joined);
        ASSERT_EQ(back.size(), c.packets.size());
        for (size_t i = 0; i < back.size(); ++i)
            EXPECT_EQ(back[i], c.packets[i]) << "packet " << i << ": " << hex_diff(back[i], c.packets[i]);
    }
}

TEST(tunOffload, joinsOnlyWhatOneFlowSentInOrder)
{
    auto changed = [](std::vector<bytes> f, size_t i, size_t at, uint8_t x) {
        // XOR with a non-zero value is sure to change the byte, and the checksum is left as it
        // was, so the packet counts as damaged.
        f[i][at] ^= x;
        return f;
    };
    // Packet i rebuilt with one field of its spec changed.
    auto respec = [](std::vector<bytes> f, size_t i, void (*change)(tcpSpec &)) {
        // Built anew with correct checksums, so a run that stops here does so because of the
        // changed field and not because of damage.
        tcpSpec s;
        s.seq = 1000 + uint32_t(i) * 1348;
        s.id = uint16_t(0x1200 + i);
        change(s);
        f[i] = make_packet(s, payload_bytes(1348, uint8_t(i)));
        return f;
    };
    const std::vector<bytes> four = flow(4, 1348, 1348);
    tcpSpec df_clear;
    df_clear.df = false;
    std::vector<bytes> same_ids = flow(4, 1348, 1348);
    for (size_t i = 0; i < 4; ++i) {
        tcpSpec s;
        // The id keeps its default, which gives the four packets the same identification while
        // their sequence numbers still advance.
        s.seq = 1000 + uint32_t(i) * 1348;
        same_ids[i] = make_packet(s, payload_bytes(1348, uint8_t(i)));
    }
    std::vector<bytes> same_ids_df_clear = same_ids;
    for (size_t i = 0; i < 4; ++i) {
        tcpSpec s;
        s.seq = 1000 + uint32_t(i) * 1348;
        s.df = false;
        same_ids_df_clear[i] = make_packet(s, payload_bytes(1348, uint8_t(i)));
    }
    std::vector<bytes> with_options = four;
    {
        bytes p = make_packet(tcpSpec{}, payload_bytes(100, 0));
        p[0] = 0x46; // 24-byte IPv4 header
        p.insert(p.begin() + 20, {1, 1, 1, 0});
        with_options[0] = p;
    }
    std::vector<bytes> pure_acks = {make_packet(tcpSpec{}, {}), make_packet(tcpSpec{}, {})};
    struct countCase {
        const char *name;
        std::vector<bytes> packets;
        uint32_t want;
    };
    // want is the length of the run from the first packet on, and it is 1 even when that packet
    // cannot be joined. PSH ends a run but its packet still belongs to it; FIN keeps its packet
    // out. Damage must stop the run because cutting computes new checksums and would hide it.
    // Equal identifications are fine with DF set, where nothing is fragmented. 46 packets of 1400
    // bytes make 64400 + 52 = 64452 bytes; a 47th would make 65852, over the 65535 limit.
    const countCase cases[] = {
        {"one flow in order", four, 4},
        {"a gap in the sequence", respec(four, 2, [](tcpSpec &s) { s.seq += 1; }), 2},
        {"another source port", respec(four, 1, [](tcpSpec &s) { s.sport = 40001; }), 1},
        {"PSH before the end", respec(four, 1, [](tcpSpec &s) { s.flags = ACK | PSH; }), 2},
        {"PSH on the first", respec(four, 0, [](tcpSpec &s) { s.flags = ACK | PSH; }), 1},
        {"a shorter packet ends the run", flow(4, 1348, 100), 4},
        {"a shorter packet inside",
         [&] {
             std::vector<bytes> f = flow(2, 1348, 700);
             const std::vector<bytes> rest = flow(2, 1348, 1348);
             f.push_back(rest[0]);
             return f;
         }(),
         2},
        {"a longer packet than the first", flow(3, 1000, 1348), 2},
        {"a damaged first packet", changed(four, 0, 60, 0x01), 1},
        {"a damaged third packet", changed(four, 2, 60, 0x01), 2},
        {"SYN", respec(four, 0, [](tcpSpec &s) { s.flags = SYN | ACK; }), 1},
        {"FIN on the second", respec(four, 1, [](tcpSpec &s) { s.flags = FIN | ACK; }), 1},
        {"CWR on the first", respec(four, 0, [](tcpSpec &s) { s.flags = CWR | ACK; }), 1},
        {"another window", respec(four, 1, [](tcpSpec &s) { s.window = 502; }), 1},
        {"another acknowledgement", respec(four, 3, [](tcpSpec &s) { s.ack = 778; }), 3},
        {"another timestamp", respec(four, 1, [](tcpSpec &s) { s.stamp = 0x01020305; }), 1},
        {"identifications not counting up, DF clear", same_ids_df_clear, 1},
        {"equal identifications, DF set", same_ids, 4},
        {"identifications counting up, DF clear", flow(4, 1348, 1348, df_clear), 4},
        {"IPv4 options", with_options, 1},
        {"no payload", pure_acks, 1},
        {"47 full packets pass 65535 bytes", flow(47, 1400, 1400), 46},
        {"at most 64 packets", flow(70, 100, 100), TUN_COALESCE_MAX},
        {"a UDP packet",
         [] {
             tcpSpec s;
             s.udp = true;
             return std::vector<bytes>{make_packet(s, payload_bytes(100, 0)),
                                       make_packet(s, payload_bytes(100, 0))};
         }(),
         1},
    };
    for (const countCase &c : cases)
        EXPECT_EQ(count_of(c.packets), c.want) << c.name;
    // No join of one packet.
    vnetHeader h;
    bytes joined;
    EXPECT_FALSE(join(four, 1, h, joined));
}

} // namespace
