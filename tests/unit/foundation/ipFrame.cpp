// Checksums, frame builders and the UDP frame reverser. Built frames are
// checked by a python3 script that computes every checksum itself.
#include "foundation/ipAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ipLiteral.h"
#include "testUtil.h"

namespace {

using testutil::hex;

// The first byte 0x02 marks both as locally administered unicast addresses. They differ in each
// later byte, so a swap that misses part of an address shows up in the comparisons.
const uint8_t MAC_A[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t MAC_B[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};

// Reads a big-endian 16-bit field byte by byte, so the result doesn't depend on the host's byte
// order or on the alignment of p.
uint16_t be16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Runs frameCheck.py over "name hex" lines; returns its lines.
std::vector<std::string> python_check(const std::string &input)
{
    testutil::tempFile file(input, "framecheck");
    std::string cmd = std::string("/usr/bin/python3 ") +
                      OSTREL_SOURCE_DIR "/tests/unit/foundation/frameCheck.py < " + file.path();
    std::string out;
    // EXPECT rather than ASSERT, because the fatal macros need a function that returns void. After
    // a failed run the caller still gets whatever lines there are and has to check their count.
    EXPECT_EQ(testutil::run(cmd, out), 0) << cmd;
    return testutil::lines(out);
}

uint32_t now_ms()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The seconds are widened to 64 bits before the multiplication, then the cast keeps the low 32
    // bits. The result wraps about every 49.7 days, so two values may be compared by unsigned
    // difference but not by size.
    return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
}

TEST(IpChecksum, KnownValues)
{
    // RFC 1071's example words, and a header whose checksum field is right.
    const uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    uint16_t c = ip_checksum(words, sizeof words);
    uint8_t stored[2];
    std::memcpy(stored, &c, 2);
    // ip_checksum returns a value meant to be stored as it is, so the test copies its bytes and
    // reads them in network order. The words add up to 0x2DDF0, the carry folds in to 0xDDF2, and
    // the complement is 0x220D.
    EXPECT_EQ(be16(stored), 0x220d);
    uint8_t header[20] = {0x45, 0,    0,    0x73, 0, 0, 0x40, 0,    0x40, 0x11,
                          0xb8, 0x61, 0xc0, 0xa8, 0, 1, 0xc0, 0xa8, 0,    0xc7};
    // With the right checksum 0xB861 in place the words add up to 0x2FFFD, which folds to 0xFFFF,
    // and its complement is 0. That makes a zero result the test for a valid header.
    EXPECT_EQ(ip_checksum(header, sizeof header), 0);
    // An odd final byte counts as the high byte of a last word.
    const uint8_t odd[] = {0x12, 0x34, 0x56};
    std::memcpy(stored, &(c = ip_checksum(odd, 3)), 2);
    // 0x1234 + 0x5600 is 0x6834, so 0x97CB is expected. The cast drops the high bits that ~ sets
    // in the promoted int.
    EXPECT_EQ(be16(stored), static_cast<uint16_t>(~(0x1234 + 0x5600)));
}

TEST(FrameBuilders, ChecksumsAcceptedByIndependentChecker)
{
    const ipAddress v4a = ip_lit("10.1.2.3"), v4b = ip_lit("10.9.8.7");
    const ipAddress v6a = ip_lit("fd00::1:2"), v6b = ip_lit("fd00::9:8");
    // build_udp_frame takes its ports in network order, destination before source, like its MAC
    // and IP addresses.
    const uint16_t dport = htons(53), sport = htons(40000);
    std::string input;
    std::vector<uint8_t> payload(1000);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 7 + 3);

    // Taken before any frame is built, so each echo time stamp must lie between this value and a
    // later now_ms().
    const uint32_t before = now_ms();
    // Covers an empty payload, odd lengths whose last byte needs padding in the checksum, and even
    // ones. The largest echo frame is 1066 bytes and fits the 1100-byte buffer.
    for (size_t n : {0, 1, 7, 64, 1000}) {
        for (bool v6 : {false, true}) {
            uint8_t frame[1100];
            size_t len = 0;
            ASSERT_TRUE(build_udp_frame(frame, &len, payload.data(), n, sizeof frame, MAC_B, MAC_A,
                                        v6 ? v6b : v4b, v6 ? v6a : v4a, dport, sport));
            // Ethernet 14 + IP 20 or 40 + UDP 8 gives 42 or 62 bytes of headers.
            EXPECT_EQ(len, n + (v6 ? 62 : 42));
            EXPECT_EQ(be16(frame + 12), v6 ? 0x86DD : 0x0800);
            if (!v6) {
                EXPECT_EQ(frame[22], 122); // TTL
                // The IPv4 identification field carries the low 16 bits of the process id.
                EXPECT_EQ(be16(frame + 18), getpid() & 0xFFFF);
                EXPECT_EQ(ip_checksum(frame + 14, 20), 0);
            } else {
                EXPECT_EQ(frame[20], IP_PROTO_UDP);
            }
            const uint8_t *udp = frame + (v6 ? 54 : 34);
            EXPECT_EQ(be16(udp), 40000);
            EXPECT_EQ(be16(udp + 2), 53);
            EXPECT_EQ(std::memcmp(frame + len - n, payload.data(), n), 0);
            input += "udp" + std::string(v6 ? "6-" : "4-") + std::to_string(n) + " " + hex(frame, len) + "\n";

            // The EtherType is passed explicitly here, and the identifier and sequence number are
            // in host order, unlike the ports above, which the caller converts.
            ASSERT_TRUE(build_icmp_echo_frame(frame, &len, payload.data(), n, sizeof frame,
                                              v6 ? 0x86DD : 0x0800, MAC_B, MAC_A, v6 ? v6b : v4b,
                                              v6 ? v6a : v4a, 0x1234, 7));
            // Four bytes more than UDP: the 8-byte ICMP header is followed by a 4-byte time stamp,
            // then the payload.
            EXPECT_EQ(len, n + (v6 ? 66 : 46));
            const uint8_t *icmp = frame + (v6 ? 54 : 34);
            EXPECT_EQ(be16(icmp + 4), 0x1234);
            EXPECT_EQ(be16(icmp + 6), 7);
            uint32_t stamp = static_cast<uint32_t>(icmp[8] << 24 | icmp[9] << 16 | icmp[10] << 8 | icmp[11]);
            // Both sides are unsigned distances from before, so the check holds when the 32-bit
            // clock wraps. With before 0xFFFFFFF0 and stamp 0x10 the distance is 0x20.
            EXPECT_LE(stamp - before, now_ms() - before) << "time stamp is big-endian milliseconds";
            if (!v6) {
                // The echo builder sets a TTL of 128, where the UDP builder sets 122.
                EXPECT_EQ(frame[22], 128);
            }
            input +=
                "icmp" + std::string(v6 ? "6-" : "4-") + std::to_string(n) + " " + hex(frame, len) + "\n";
        }
    }

    // A UDP checksum that computes to 0 goes out as 0xFFFF (0 means none).
    int folded = 0;
    // Tries each 16-bit payload word with all else fixed. The pseudo-header, ports and lengths add
    // up to 0xBAAE, so the word 0x4551 brings the sum to 0xFFFF and the checksum to 0.
    for (uint32_t w = 0; w <= 0xFFFF; ++w) {
        uint8_t p2[2] = {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)};
        uint8_t frame[64];
        size_t len = 0;
        ASSERT_TRUE(build_udp_frame(frame, &len, p2, 2, sizeof frame, MAC_B, MAC_A, v4b, v4a, dport, sport));
        uint16_t field = be16(frame + 40);
        ASSERT_NE(field, 0) << w;
        // The sum contains nonzero words and so can't fold to 0. A field of 0xFFFF therefore means
        // a computed 0 was replaced.
        if (field == 0xFFFF) {
            ++folded;
            input += "udp4-zero-sum " + hex(frame, len) + "\n";
        }
    }
    EXPECT_EQ(folded, 1);

    auto lines = python_check(input);
    size_t expected = static_cast<size_t>(std::count(input.begin(), input.end(), '\n'));
    // One answer is required for each line sent. Without this a checker that stopped early would
    // pass, as the loop below looks only at the lines it got.
    ASSERT_EQ(lines.size(), expected);
    for (const auto &l : lines)
        EXPECT_EQ(l.rfind("ok ", 0), 0u) << l;
}

TEST(FrameBuilders, RefuseWhatDoesNotFit)
{
    const ipAddress v4a = ip_lit("10.1.2.3"), v4b = ip_lit("10.9.8.7");
    const ipAddress v6a = ip_lit("fd00::1"), v6b = ip_lit("fd00::2");
    uint8_t payload[130] = {};
    // Every capacity from 0 to 120 in a buffer of exactly that size.
    for (size_t cap = 0; cap <= 120; ++cap) {
        // Sizes around the limits: 58 + 62 is exactly 120, so the IPv6 UDP frame fits only at the
        // last capacity, and 59 doesn't fit at all. 78 + 42 does the same for IPv4 UDP.
        for (size_t n : {0, 1, 20, 58, 59, 78}) {
            for (bool v6 : {false, true}) {
                const ipAddress &d = v6 ? v6b : v4b, &s = v6 ? v6a : v4a;
                std::vector<uint8_t> buf(cap);
                size_t len = 999;
                bool ok = build_udp_frame(buf.data(), &len, payload, n, cap, MAC_B, MAC_A, d, s, 1, 2);
                EXPECT_EQ(ok, n + (v6 ? 62 : 42) <= cap) << cap << " " << n;
                ok = build_icmp_echo_frame(buf.data(), &len, payload, n, cap, v6 ? 0x86DD : 0x0800, MAC_B,
                                           MAC_A, d, s, 1, 2);
                EXPECT_EQ(ok, n + (v6 ? 66 : 46) <= cap) << cap << " " << n;
            }
        }
        std::vector<uint8_t> buf(cap);
        uint8_t *ip4 = nullptr, *ip6 = nullptr, *udp = nullptr;
        size_t hl = 0;
        // With no payload the limit is still 42 or 62, so this function reserves room for the UDP
        // header as well as the Ethernet and IP headers.
        EXPECT_EQ(build_eth_ip_header(buf.data(), cap, 0x0800, MAC_B, MAC_A, v4b, v4a, 0, 1, 2, &ip4, &ip6,
                                      &udp, &hl),
                  cap >= 42);
        EXPECT_EQ(build_eth_ip_header(buf.data(), cap, 0x86DD, MAC_B, MAC_A, v6b, v6a, 0, 1, 2, &ip4, &ip6,
                                      &udp, &hl),
                  cap >= 62);
    }
    uint8_t frame[200];
    size_t len;
    // Other EtherTypes, mixed families and an IP packet over 65535 bytes.
    EXPECT_FALSE(
        build_icmp_echo_frame(frame, &len, payload, 0, sizeof frame, 0x0806, MAC_B, MAC_A, v4b, v4a, 1, 2));
    EXPECT_FALSE(
        build_icmp_echo_frame(frame, &len, payload, 0, sizeof frame, 0x86DD, MAC_B, MAC_A, v4b, v4a, 1, 2));
    EXPECT_FALSE(build_udp_frame(frame, &len, payload, 0, sizeof frame, MAC_B, MAC_A, v6b, v4a, 1, 2));
    uint8_t *ip4, *ip6, *udp;
    size_t hl;
    EXPECT_FALSE(build_eth_ip_header(frame, sizeof frame, 0x0806, MAC_B, MAC_A, v4b, v4a, 0, 1, 2, &ip4, &ip6,
                                     &udp, &hl));
    // The output buffer is larger than any IPv4 packet, so only the 16-bit total length can cause
    // the refusal. 65507 payload bytes plus 28 of headers make 65535; one more would wrap the
    // field to 0.
    std::vector<uint8_t> big(70000), out(70100);
    EXPECT_TRUE(
        build_udp_frame(out.data(), &len, big.data(), 65535 - 28, out.size(), MAC_B, MAC_A, v4b, v4a, 1, 2));
    EXPECT_FALSE(
        build_udp_frame(out.data(), &len, big.data(), 65535 - 27, out.size(), MAC_B, MAC_A, v4b, v4a, 1, 2));
}

// A UDP frame written by hand: IPv4 with options or IPv6 with extension
// headers (each as raw bytes), then UDP ports 1111 -> 53 and a payload.
std::vector<uint8_t> v4_frame(size_t option_len, const std::string &payload)
{
    // The vector starts zeroed, so fields not set below are 0, among them the low EtherType byte
    // f[13] that completes 0x0800.
    std::vector<uint8_t> f(14 + 20 + option_len + 8 + payload.size());
    std::memcpy(&f[0], MAC_A, 6);
    std::memcpy(&f[6], MAC_B, 6);
    f[12] = 0x08;
    uint8_t *ip = &f[14];
    // The header length counts 4-byte words, so option_len must be a multiple of 4 and at most 40:
    // 40 bytes give 5 + 10 = 15, the largest value the nibble holds.
    ip[0] = static_cast<uint8_t>(0x40 | (5 + option_len / 4));
    size_t total = f.size() - 14;
    ip[2] = static_cast<uint8_t>(total >> 8);
    ip[3] = static_cast<uint8_t>(total);
    ip[8] = 64;
    ip[9] = 17;
    ip[10] = 0xAB; // a checksum to be zeroed
    const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
    std::memcpy(ip + 12, src, 4);
    std::memcpy(ip + 16, dst, 4);
    // Option type 1 is a one-byte no-operation, so any number of them forms a valid option list.
    std::memset(ip + 20, 1, option_len);
    uint8_t *u = ip + 20 + option_len;
    u[0] = 0x04, u[1] = 0x57, u[2] = 0, u[3] = 53;
    // Only the low length byte is written, which limits the payload to 247 bytes.
    u[4] = 0, u[5] = static_cast<uint8_t>(8 + payload.size());
    u[6] = 0xCD;
    std::memcpy(u + 8, payload.data(), payload.size());
    return f;
}

std::vector<uint8_t> v6_frame(const std::vector<std::pair<uint8_t, std::vector<uint8_t>>> &exts, uint8_t last,
                              const std::string &payload)
{
    std::vector<uint8_t> body;
    for (size_t i = 0; i < exts.size(); ++i) {
        std::vector<uint8_t> e = exts[i].second;
        // Each header's first byte names the one after it. For types 0, 44, 60 and last 17, the
        // bytes become 44, 60 and 17, while the fixed header's f[20] gets the 0.
        e[0] = i + 1 < exts.size() ? exts[i + 1].first : last;
        body.insert(body.end(), e.begin(), e.end());
    }
    const uint8_t udp[8] = {0x04, 0x57, 0, 53, 0, static_cast<uint8_t>(8 + payload.size()), 0xCD, 0xEF};
    body.insert(body.end(), udp, udp + 8);
    body.insert(body.end(), payload.begin(), payload.end());
    std::vector<uint8_t> f(54);
    std::memcpy(&f[0], MAC_A, 6);
    std::memcpy(&f[6], MAC_B, 6);
    f[12] = 0x86, f[13] = 0xDD;
    f[14] = 0x60;
    // The IPv6 payload length counts the extensions, the UDP header and the data, but not the
    // 40-byte fixed header.
    f[18] = static_cast<uint8_t>(body.size() >> 8);
    f[19] = static_cast<uint8_t>(body.size());
    f[20] = exts.empty() ? last : exts[0].first;
    f[21] = 64;
    f[22 + 15] = 1; // source ::1
    f[38 + 15] = 2; // destination ::2
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

TEST(ReverseUdpFrame, TurnsFramesAround)
{
    // The second byte of an extension gives its length in units that depend on the type: a
    // destination header with 1 is (1 + 1) * 8 = 16 bytes, an authentication header with 1 is (1 +
    // 2) * 4 = 12.
    struct Case {
        const char *name;
        std::vector<uint8_t> frame;
        bool v6;
    } cases[] = {
        {"ipv4", v4_frame(0, "query"), false},
        {"ipv4 with 4 option bytes", v4_frame(4, "query"), false},
        {"ipv4 with 40 option bytes", v4_frame(40, "query"), false},
        {"ipv6", v6_frame({}, 17, "query"), true},
        {"ipv6 hop-by-hop 8 + fragment + destination 16",
         v6_frame({{0, std::vector<uint8_t>(8)},
                   {44, std::vector<uint8_t>(8)},
                   {60, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
                  17, "query"),
         true},
        {"ipv6 authentication 12 + routing 8",
         v6_frame({{51, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, {43, std::vector<uint8_t>(8)}}, 17, "query"),
         true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> f = c.frame;
        uint8_t *ip4 = nullptr, *ip6 = nullptr, *udp = nullptr;
        size_t hl = 0;
        ASSERT_TRUE(reverse_udp_frame(f.data(), f.size(), &ip4, &ip6, &udp, &hl));
        EXPECT_EQ(std::memcmp(&f[0], MAC_B, 6), 0);
        EXPECT_EQ(std::memcmp(&f[6], MAC_A, 6), 0);
        // The offset is the same for each case of a family: options and extensions are dropped,
        // and the UDP header and payload must end up right behind the bare IP header.
        const size_t udp_off = c.v6 ? 54 : 34;
        EXPECT_EQ(hl, udp_off + 8);
        EXPECT_EQ(udp, &f[udp_off]);
        EXPECT_EQ(be16(udp), 53);
        EXPECT_EQ(be16(udp + 2), 1111);
        // The frame builders put a nonzero checksum here. It and the IP length and checksum fields
        // must come back as 0, so that no stale value survives into a reply of another size.
        EXPECT_EQ(be16(udp + 6), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(udp + 8), 5), "query");
        if (c.v6) {
            EXPECT_EQ(ip4, nullptr);
            ASSERT_EQ(ip6, &f[14]);
            // With the extensions gone the fixed header must name UDP itself, not the first
            // extension it named before.
            EXPECT_EQ(ip6[6], 17);
            EXPECT_EQ(be16(ip6 + 4), 0);
            EXPECT_EQ(ip6[8 + 15], 2);
            EXPECT_EQ(ip6[24 + 15], 1);
        } else {
            EXPECT_EQ(ip6, nullptr);
            ASSERT_EQ(ip4, &f[14]);
            EXPECT_EQ(ip4[0], 0x45);
            EXPECT_EQ(be16(ip4 + 2), 0);
            EXPECT_EQ(be16(ip4 + 10), 0);
            EXPECT_EQ(ip4[15], 2);
            EXPECT_EQ(ip4[19], 1);
        }
    }
}

TEST(ReverseUdpFrame, RefusesLyingOrShortFramesUnchanged)
{
    // Each edit starts from a valid 51-byte frame with a 24-byte IP header and a total length of
    // 37, so the one changed field is what gets it refused. IHL 15, for example, would need 14 +
    // 60 bytes.
    auto v4 = [](auto edit) {
        auto f = v4_frame(4, "query");
        edit(f);
        return f;
    };
    std::vector<uint8_t> ext8(8);
    struct Case {
        const char *name;
        std::vector<uint8_t> frame;
    } cases[] = {
        {"33 bytes", std::vector<uint8_t>(33, 0x45)},
        {"41 bytes of ipv4", v4([](auto &f) { f.resize(41); })},
        {"IHL below 5", v4([](auto &f) { f[14] = 0x44; })},
        {"IHL 15 past the frame", v4([](auto &f) { f[14] = 0x4F; })},
        {"total length past the frame", v4([](auto &f) { f[17] = static_cast<uint8_t>(f[17] + 1); })},
        {"total length without a UDP header", v4([](auto &f) { f[16] = 0, f[17] = 24 + 7; })},
        {"not UDP", v4([](auto &f) { f[23] = 6; })},
        {"version 5", v4([](auto &f) { f[14] = 0x55; })},
        {"ipv6 payload length past the frame",
         [] {
             auto f = v6_frame({}, 17, "q");
             f[19] = static_cast<uint8_t>(f[19] + 1);
             return f;
         }()},
        {"ipv6 extension longer than the payload",
         [] {
             auto f = v6_frame({{0, std::vector<uint8_t>(8)}}, 17, "");
             f[55] = 1; // the hop-by-hop header claims 16 bytes, the payload holds 8
             f[19] = 8;
             f.resize(62);
             return f;
         }()},
        {"ipv6 extension filling the payload",
         [&] {
             auto f = v6_frame({{60, ext8}}, 17, "");
             // The UDP header bytes are still in the buffer, past the declared payload. The
             // reverser must go by the length field and not by what happens to follow.
             f[19] = 8; // the payload ends with the extension; no UDP header
             return f;
         }()},
        {"ipv6 ending in TCP", v6_frame({{0, ext8}}, 6, "query")},
        {"61 bytes of ipv6",
         [] {
             auto f = v6_frame({}, 17, "");
             f.resize(61);
             return f;
         }()},
    };
    for (auto &c : cases) {
        std::vector<uint8_t> f = c.frame;
        EXPECT_FALSE(reverse_udp_frame(f.data(), f.size(), nullptr, nullptr, nullptr, nullptr)) << c.name;
        // Comparing the whole buffer means that every check has to come before the first write.
        // The null output pointers in the call must be accepted too.
        EXPECT_EQ(f, c.frame) << c.name << ": a refused frame is left alone";
    }
}

// Every length from 0 to 120, random bytes and frames whose length fields
// lie, in buffers of exactly that size: the sanitizers see any stray access.
TEST(ReverseUdpFrame, EveryLengthAndLyingFields)
{
    // A fixed seed makes a failing round repeat on the next run.
    std::mt19937 rng(1234);
    const std::vector<uint8_t> seeds[] = {
        v4_frame(0, std::string(60, 'x')),
        v4_frame(8, std::string(60, 'x')),
        v6_frame({}, 17, std::string(60, 'x')),
        v6_frame({{0, std::vector<uint8_t>(8)}, {44, std::vector<uint8_t>(8)}}, 17, std::string(40, 'x')),
    };
    size_t accepted = 0;
    for (size_t len = 0; len <= 120; ++len) {
        // The choices by round % 4, % 5 and % 3 have no common factor, so 60 rounds go through
        // each combination of seed frame, random fill and lying fields.
        for (int round = 0; round < 200; ++round) {
            std::vector<uint8_t> f(len);
            const auto &seed = seeds[round % 4];
            for (size_t i = 0; i < len; ++i)
                f[i] = i < seed.size() && round % 5 != 0 ? seed[i] : static_cast<uint8_t>(rng());
            // The guard keeps the write to f[19] inside the buffer. High length bytes are limited
            // to 0 or 1, so lengths stay below 512 and some of them fit the frame and get past the
            // checks.
            if (len > 19 && round % 3 == 0) { // IHL, total or payload length lie
                f[14] = static_cast<uint8_t>((f[14] & 0xF0) | (rng() & 0x0F));
                f[16] = static_cast<uint8_t>(rng() % 2);
                f[17] = static_cast<uint8_t>(rng());
                f[18] = static_cast<uint8_t>(rng() % 2);
                f[19] = static_cast<uint8_t>(rng());
            }
            uint8_t *udp = nullptr;
            size_t hl = 0;
            if (reverse_udp_frame(f.data(), f.size(), nullptr, nullptr, &udp, &hl)) {
                ++accepted;
                ASSERT_LE(hl, len);
                ASSERT_EQ(udp + 8, f.data() + hl);
            }
        }
    }
    // A reverser that refused everything would skip the assertions above, so at least one frame
    // must have been accepted.
    EXPECT_GT(accepted, 0u);
}

} // namespace
