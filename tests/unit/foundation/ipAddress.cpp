// The address value: text conversion, comparison, masks, embedding and hash.
#include "foundation/ipAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

namespace {

// A failed parse is reported with its text but does not stop the test; the value is returned as
// parse left it.
ipAddress addr(const char *text)
{
    ipAddress v;
    EXPECT_TRUE(ipAddress::parse(v, text)) << text;
    return v;
}

TEST(IpAddress, ParseChoosesFamilyByFirstSeparator)
{
    struct Case {
        const char *text;
        bool ok;
        uint32_t family;
        const char *back; // ip_to_string of the result when ok
    } cases[] = {
        {"10.0.0.1", true, IP_FAMILY_V4, "10.0.0.1"},
        {"fe80::1", true, IP_FAMILY_V6, "fe80::1"},
        {"::ffff:1.2.3.4", true, IP_FAMILY_V6, "::ffff:1.2.3.4"},
        {"host", false, IP_FAMILY_NONE, nullptr},
        {"1.2.3", false, IP_FAMILY_V4, nullptr}, // family stays set on failure
        {"1.2.3.4:80", false, IP_FAMILY_V4, nullptr},
        {"fe80::1::2", false, IP_FAMILY_V6, nullptr},
        {"255.255.255.255", true, IP_FAMILY_V4, "255.255.255.255"},
    };
    for (const auto &c : cases) {
        ipAddress v;
        // Fills the bytes with a pattern first, so the zeros checked below must come from parse
        // and not from a fresh object.
        std::memset(v.addr, 0xAA, sizeof v.addr);
        EXPECT_EQ(ipAddress::parse(v, c.text), c.ok) << c.text;
        EXPECT_EQ(v.family, c.family) << c.text;
        if (c.ok) {
            EXPECT_EQ(ip_to_string(v), c.back);
            if (c.family == IP_FAMILY_V4) { // the 12 bytes behind an IPv4 address are zero
                for (size_t i = 4; i < 16; ++i)
                    EXPECT_EQ(v.addr[i], 0) << c.text;
            }
        }
    }
}

TEST(IpAddress, EmptyTextLeavesValueAlone)
{
    // Empty and null text return before anything is written, while other bad text still sets the
    // family, as the table above shows.
    ipAddress v = addr("1.2.3.4");
    EXPECT_FALSE(ipAddress::parse(v, ""));
    EXPECT_FALSE(ipAddress::parse(v, static_cast<const char *>(nullptr)));
    EXPECT_FALSE(ip_from_string(v, ""));
    EXPECT_EQ(ip_to_string(v), "1.2.3.4");
    ipAddress w;
    EXPECT_TRUE(w.parse("10.0.0.9"));
    EXPECT_EQ(w.family, IP_FAMILY_V4);
    EXPECT_TRUE(ip_from_string(w, "2001:db8::1"));
    // The overload with text first and value second must give the same result.
    EXPECT_TRUE(ip_from_string(std::string("2001:db8::1"), w));
    EXPECT_EQ(w.family, IP_FAMILY_V6);
}

TEST(IpAddress, FromTextTriesIpv4ThenIpv6)
{
    EXPECT_EQ(ip_address_from_text("192.0.2.7").family, IP_FAMILY_V4);
    EXPECT_EQ(ip_address_from_text("::1").family, IP_FAMILY_V6);
    // Neither parser takes this text. The result is the zero value without a family, whereas parse
    // alone would leave the IPv4 tag set.
    ipAddress none = ip_address_from_text("1.2.3");
    EXPECT_EQ(none.family, IP_FAMILY_NONE);
    for (uint8_t b : none.addr)
        EXPECT_EQ(b, 0);
}

TEST(IpAddress, ToStringOnlyForKnownFamilies)
{
    ipAddress v = addr("10.1.2.3");
    EXPECT_EQ(ip_address_to_string(v.addr, IP_FAMILY_V4), "10.1.2.3");
    EXPECT_EQ(ip_address_to_string(v.addr, 10), ""); // libc's AF_INET6 is not our tag
    EXPECT_EQ(ip_address_to_string(v.addr, 0), "");
    // 7 is no known family tag, so the text is empty and the bytes are not interpreted.
    v.family = 7;
    EXPECT_EQ(ip_to_string(v), "");
    EXPECT_EQ(ip_family_to_af(IP_FAMILY_V6), AF_INET6);
    EXPECT_EQ(ip_family_from_af(AF_INET6), IP_FAMILY_V6);
}

TEST(IpAddress, Equal)
{
    ipAddress a = addr("10.0.0.1"), b = a;
    b.addr[7] = 0x55; // stray bytes behind an IPv4 address do not count
    EXPECT_TRUE(ipAddress::equal(a, b));
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a.equal(b));
    EXPECT_TRUE(ipAddress::equal(a, a));
    ipAddress c = addr("10.0.0.2");
    EXPECT_FALSE(ipAddress::equal(a, c));
    // Same bytes under another family: the tag alone must make the values differ.
    ipAddress d = a;
    d.family = IP_FAMILY_V6;
    EXPECT_FALSE(ipAddress::equal(a, d));
    ipAddress e = addr("fe80::1"), f = e;
    // Only the last byte differs, so an IPv6 comparison has to cover all 16.
    f.addr[15] = 2;
    EXPECT_FALSE(ipAddress::equal(e, f));
}

TEST(IpAddress, Netmasks)
{
    // Prefixes one past the limit (33 and 129) and an unknown family yield no mask. A prefix of 65
    // fills the first 64 bits and sets the top bit of the next group, giving 8000. Valid rows are
    // also turned back into their prefix.
    struct Case {
        uint32_t prefix, family;
        const char *mask; // nullptr: the zero value of family 0
    } cases[] = {
        {24, IP_FAMILY_V4, "255.255.255.0"},
        {0, IP_FAMILY_V4, "0.0.0.0"},
        {32, IP_FAMILY_V4, "255.255.255.255"},
        {33, IP_FAMILY_V4, nullptr},
        {65, IP_FAMILY_V6, "ffff:ffff:ffff:ffff:8000::"},
        {128, IP_FAMILY_V6, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {0, IP_FAMILY_V6, "::"},
        {129, IP_FAMILY_V6, nullptr},
        {8, 10, nullptr},
    };
    for (const auto &c : cases) {
        ipAddress m = netmask_from_prefix(c.prefix, c.family);
        if (c.mask == nullptr) {
            EXPECT_EQ(m.family, IP_FAMILY_NONE) << c.prefix;
            // Without a mask there is no text to compare and no prefix to recover.
            continue;
        }
        EXPECT_EQ(ip_to_string(m), c.mask);
        EXPECT_EQ(prefix_from_netmask(m), c.prefix) << c.mask;
    }
    // Three full groups give 48 bits and fffe adds 15, so 63.
    EXPECT_EQ(prefix_from_netmask(addr("ffff:ffff:ffff:fffe::")), 63u);
    // The second half counts only once the first is full.
    EXPECT_EQ(prefix_from_netmask(addr("ffff:ffff:ffff:fffe:ffff::")), 63u);
    EXPECT_EQ(prefix_from_netmask(ipAddress{}), 0u);
}

TEST(IpAddress, InSubnet)
{
    // Value and net are both masked before comparing. With a last mask byte of 192, 130 becomes
    // 128 and matches the net, while 127 becomes 64 and does not. A zero mask clears everything,
    // so any two IPv4 addresses match.
    struct Case {
        const char *value, *net, *mask;
        bool in;
    } cases[] = {
        {"10.1.2.3", "10.1.0.0", "255.255.0.0", true},
        {"10.2.2.3", "10.1.0.0", "255.255.0.0", false},
        {"10.1.2.3", "10.1.2.200", "255.255.255.0", true}, // host bits of the net do not count
        {"192.168.1.130", "192.168.1.128", "255.255.255.192", true},
        {"192.168.1.127", "192.168.1.128", "255.255.255.192", false},
        {"1.2.3.4", "9.9.9.9", "0.0.0.0", true},
        {"fd00::1", "fd00::", "ffff:ffff::", true},
        {"fd01::1", "fd00::", "ffff:ffff::", false},
        {"10.1.2.3", "::", "::", false}, // families differ
        {"::", "10.0.0.0", "0.0.0.0", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ip_in_subnet(addr(c.value), addr(c.net), addr(c.mask)), c.in)
            << c.value << " in " << c.net << "/" << c.mask;
    // Three equal values would match bit for bit; the missing family has to rule them out.
    EXPECT_FALSE(ip_in_subnet(ipAddress{}, ipAddress{}, ipAddress{})); // no family
}

TEST(IpAddress, EmbeddedIpv6RoundTrip)
{
    ipAddress v4 = addr("192.0.2.1");
    ipAddress v6 = ipv4_to_embedded_ipv6(v4);
    // The four IPv4 bytes, c0 00 02 01 in hex, form the last 32 bits behind a fixed prefix.
    EXPECT_EQ(ip_to_string(v6), "2001:db8:0:ffff::c000:201");
    EXPECT_TRUE(ipAddress::equal(embedded_ipv6_to_ipv4(v6), v4));
    ipAddress other = addr("fe80::1");
    // An address already of the target family comes back unchanged, in both directions.
    EXPECT_TRUE(ipAddress::equal(ipv4_to_embedded_ipv6(other), other));
    EXPECT_TRUE(ipAddress::equal(embedded_ipv6_to_ipv4(v4), v4));
}

TEST(IpAddress, PortHashMatchesReferenceMix)
{
    // Values from a separate implementation of the lookup2 mix (python3).
    struct Case {
        const char *text;
        uint16_t port_host;
        uint32_t hash;
    } cases[] = {
        {"10.0.0.1", 53, 0x5da0374e},
        {"192.168.1.20", 8888, 0xe35f2817},
        {"fe80::1", 53, 0x17d1ffc3},
        {"2001:db8::5", 4500, 0x5e63e2f7},
    };
    for (const auto &c : cases) {
        ipAddress v = addr(c.text);
        // The hash takes the port in network byte order; passing the host value would change the
        // result on little-endian machines.
        uint16_t port = htons(c.port_host);
        EXPECT_EQ(ip_port_hash(v, port, 0), c.hash) << c.text; // 0 - 1 keeps every bit
        // The third argument is a table size used as size - 1 for a mask, so it should be a power
        // of two: 0x5da0374e with size 8 keeps the low three bits and gives 6.
        EXPECT_EQ(ip_port_hash(v, port, 8), c.hash & 7u) << c.text;
    }
}

TEST(IpAddress, ZeroMac)
{
    // Only the last byte is set, so a check that stopped before the sixth byte would wrongly
    // report zero.
    const uint8_t zero[6] = {}, one[6] = {0, 0, 0, 0, 0, 1};
    EXPECT_TRUE(is_zero_mac(zero));
    EXPECT_FALSE(is_zero_mac(one));
}

} // namespace
