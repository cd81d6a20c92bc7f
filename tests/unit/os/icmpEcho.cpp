// The echo request's bytes and the bounds of the reply reader.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/ipAddress.h"
#include "os/icmpEcho.h"

namespace {

// Builds a datagram with just the fields the reader needs and leaves the rest zero, the header
// checksum included. The header length is given in 32-bit words, so 5 means 20 bytes and 6 adds
// four bytes of options.
std::vector<uint8_t> ipv4(uint8_t ttl, uint8_t proto, const std::vector<uint8_t>& payload,
                          uint8_t ihl_words = 5)
{
    std::vector<uint8_t> p(size_t(ihl_words) * 4, 0);
    p[0] = uint8_t(0x40 | ihl_words);
    // The total length covers header and payload, high byte first: 20 + 12 = 32 for a plain echo
    // reply.
    size_t total = p.size() + payload.size();
    p[2] = uint8_t(total >> 8);
    p[3] = uint8_t(total);
    p[8] = ttl;
    p[9] = proto;
    p[12] = 198;
    p[13] = 51;
    p[14] = 100;
    p[15] = 10;
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// Turns a request into a reply by changing the type alone. The checksum is still the one computed
// for the request, so a reader that verified it would refuse these replies.
std::vector<uint8_t> echo_reply(uint16_t id, uint32_t stamp)
{
    uint8_t req[icmpEcho::ECHO_REQUEST_LEN];
    icmpEcho::build_request(req, id, stamp);
    req[0] = icmpEcho::TYPE_ECHO_REPLY;
    return std::vector<uint8_t>(req, req + sizeof req);
}

TEST(icmpEcho, requestBytes)
{
    uint8_t out[icmpEcho::ECHO_REQUEST_LEN];
    icmpEcho::build_request(out, 0x1234, 0x01020304);
    const uint8_t expect_head[] = {8, 0};
    EXPECT_EQ(0, std::memcmp(out, expect_head, 2));
    // Bytes 4 to 11 in network order: identifier 0x1234, a fixed 16-bit value, then the stamp.
    // Bytes 2 and 3 hold the checksum, which is verified by summing rather than by value.
    const uint8_t expect_tail[] = {0x12, 0x34, 0x9A, 0x82, 0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(0, std::memcmp(out + 4, expect_tail, sizeof expect_tail));
    // A correct checksum sums to zero over the whole message.
    EXPECT_EQ(ip_checksum(out, sizeof out), 0);
}

// Each refused variant differs from the accepted reply in one respect, so a failing case points at
// a single check.
TEST(icmpEcho, replyReader)
{
    const uint16_t id = 0x4242;
    auto good = ipv4(62, 1, echo_reply(id, 777));
    // With a 24-byte header the ICMP part starts at offset 24, so a reader that assumed 20 would
    // look into the options.
    auto with_options = ipv4(62, 1, echo_reply(id, 777), 6);
    auto cut_stamp = good;
    cut_stamp.resize(good.size() - 1);
    auto ihl_past_end = good;
    ihl_past_end[0] = 0x4F; // 60-byte header in a 32-byte datagram
    // Four words are 16 bytes, less than the smallest IPv4 header of 20.
    auto ihl_short = good;
    ihl_short[0] = 0x44;
    auto v6 = good;
    v6[0] = 0x65;
    auto other_id = ipv4(62, 1, echo_reply(id + 1, 777));
    auto udp = ipv4(62, 17, echo_reply(id, 777));
    auto request = good;
    // Offset 20 is the ICMP type, right after the 20-byte header.
    request[20] = icmpEcho::TYPE_ECHO_REQUEST;
    auto total_too_small = good; // total length claims the stamp is not there
    // 28 = 20 + 8 leaves only the ICMP header. The buffer still holds all 32 bytes, so the reader
    // must respect the stated length as well as the received one.
    total_too_small[3] = 28;

    struct c {
        const char* name;
        std::vector<uint8_t> bytes;
        bool ok;
    };
    const std::vector<c> cases = {
        {"reply", good, true},
        {"reply behind IP options", with_options, true},
        {"time stamp cut off", cut_stamp, false},
        {"IHL past the end", ihl_past_end, false},
        {"IHL below 5", ihl_short, false},
        {"not IPv4", v6, false},
        {"another identifier", other_id, false},
        {"not ICMP", udp, false},
        {"an echo request", request, false},
        {"total length shorter than the reply", total_too_small, false},
        {"empty", {}, false},
        {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 20), false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        uint32_t stamp = 0;
        uint8_t ttl = 0;
        EXPECT_EQ(icmpEcho::parse_echo_reply(k.bytes.data(), k.bytes.size(), id, stamp, ttl), k.ok);
        // The outputs are checked for accepted replies only; what they hold after a refusal is not
        // fixed here.
        if (k.ok) {
            EXPECT_EQ(stamp, 777u);
            EXPECT_EQ(ttl, 62);
        }
    }
}

TEST(icmpEcho, errorMessagesAndNonIcmp)
{
    std::vector<uint8_t> exceeded = {11, 0, 0, 0, 0, 0, 0, 0};
    auto p = ipv4(254, 1, exceeded);
    icmpEcho::ipv4Icmp out;
    ASSERT_TRUE(icmpEcho::parse_ipv4(p.data(), p.size(), out));
    EXPECT_EQ(out.type, icmpEcho::TYPE_TIME_EXCEEDED);
    EXPECT_EQ(out.icmp_len, 8u);
    EXPECT_EQ(out.source[0], 198);
    // Shorter than an ICMP header: refused.
    auto cut = ipv4(254, 1, std::vector<uint8_t>(exceeded.begin(), exceeded.begin() + 7));
    EXPECT_FALSE(icmpEcho::parse_ipv4(cut.data(), cut.size(), out));
    // Another protocol is reported as such, without an ICMP part.
    auto tcp = ipv4(64, 6, {});
    // A bare 20-byte header is enough for another protocol. The same out object was filled by the
    // ICMP parse above, so the null pointer checked below proves that the old one was cleared.
    ASSERT_TRUE(icmpEcho::parse_ipv4(tcp.data(), tcp.size(), out));
    EXPECT_EQ(out.protocol, 6);
    EXPECT_EQ(out.icmp, nullptr);
}

// The starting TTL is taken as the smallest of 32, 64, 128 and 255 that is not below the received
// one, and the hops are the difference. So 62 gives 64 - 62 = 2, 250 gives 255 - 250 = 5, and 33
// already counts from 64, giving 31.
TEST(icmpEcho, hopsFromTtl)
{
    const struct {
        uint8_t ttl;
        uint32_t hops;
    } cases[] = {
        {62, 2}, {60, 4}, {120, 8}, {250, 5}, {32, 0}, {33, 31}, {64, 0}, {128, 0}, {255, 0}, {0, 32},
    };
    for (const auto& c : cases)
        EXPECT_EQ(icmpEcho::hops_from_ttl(c.ttl), c.hops) << int(c.ttl);
}

} // namespace
