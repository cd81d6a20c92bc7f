/*
 * Checks a prefix table that maps networks to a payload address and a flag, and the helpers that
 * split and search comma lists. The network test builds one table step by step, so later lookups
 * and removals depend on the earlier adds.
 */
#include "foundation/vnetworks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/commaList.h"
#include "ipLiteral.h"

TEST(vnetworks, addFillsThePayloadAndLookupTakesTheLongestMatch)
{
    ipPrefixTable t;
    // An empty IPv4 payload becomes the first host, or the net for a /32.
    ASSERT_TRUE(vnetworks::add(t, ip_lit("192.168.8.0"), ip_lit("255.255.255.0"), ip_lit(""), 1));
    ASSERT_TRUE(vnetworks::add(t, ip_lit("10.1.0.0"), ip_lit("255.255.0.0"), ip_lit("10.1.0.1"), 2));
    ASSERT_TRUE(vnetworks::add(t, ip_lit("10.1.2.3"), ip_lit("255.255.255.255"), ip_lit(""), 1));
    ASSERT_TRUE(vnetworks::add(t, ip_lit("2001:db8:1::"), ip_lit("ffff:ffff:ffff::"), ip_lit(""), 1));
    // The same prefix again keeps the first record.
    EXPECT_FALSE(vnetworks::add(t, ip_lit("10.1.0.0"), ip_lit("255.255.0.0"), ip_lit("10.9.9.9"), 7));
    // Mixed or unknown families are refused.
    EXPECT_FALSE(vnetworks::add(t, ip_lit("10.2.0.0"), ip_lit("ffff::"), ip_lit(""), 1));
    EXPECT_FALSE(vnetworks::add(t, ip_lit(""), ip_lit("255.0.0.0"), ip_lit(""), 1));

    struct {
        const char *addr;
        bool hit;
        const char *payload;
        uint32_t flag;
    } cases[] = {
        {"192.168.8.77", true, "192.168.8.1", 1},
        {"10.1.2.3", true, "10.1.2.3", 1},
        {"10.1.2.4", true, "10.1.0.1", 2},
        {"2001:db8:1:5::1", true, "", 1},
        {"2001:db8:2::1", false, "", 0},
        {"11.0.0.1", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto &c : cases) {
        ipAddress payload{};
        uint32_t flag = 0;
        EXPECT_EQ(vnetworks::lookup(t, ip_lit(c.addr), &payload, &flag), c.hit) << c.addr;
        if (c.hit) {
            EXPECT_EQ(flag, c.flag) << c.addr;
            EXPECT_EQ(ip_to_string(payload), c.payload) << c.addr;
        }
    }

    // The mask is part of what identifies a record, so the address alone removes nothing. A second
    // removal of the same prefix also returns false.
    EXPECT_FALSE(vnetworks::remove(t, ip_lit("10.1.2.3"), ip_lit("")));
    EXPECT_TRUE(vnetworks::remove(t, ip_lit("10.1.2.3"), ip_lit("255.255.255.255")));
    EXPECT_FALSE(vnetworks::remove(t, ip_lit("10.1.2.3"), ip_lit("255.255.255.255")));
    uint32_t flag = 0;
    // The payload pointer may be null when only the flag is wanted.
    ASSERT_TRUE(vnetworks::lookup(t, ip_lit("10.1.2.3"), nullptr, &flag));
    EXPECT_EQ(flag, 2u); // the subnet now covers it
}

// Empty pieces are dropped except after the last comma: "a,,b," gives a, b and an empty piece,
// while ",a" gives just a. Empty text gives no pieces at all.
TEST(commaList, splitKeepsTheLastPieceEvenEmpty)
{
    struct {
        const char *text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"", {}},      {"sn-1", {"sn-1"}},  {"sn-1,", {"sn-1", ""}}, {",", {""}}, {"a,,b,", {"a", "b", ""}},
        {",a", {"a"}}, {"a,b", {"a", "b"}},
    };
    for (const auto &c : cases) {
        // The old entry shows that the output is replaced, not appended to.
        std::vector<std::string> out{"stale"};
        split_by_comma(c.text, out);
        EXPECT_EQ(out, c.pieces) << c.text;
    }
    EXPECT_TRUE(string_in_comma_list("sn-1,sn-2", "sn-2"));
    // Only whole pieces match, so the prefix sn is not found. The empty name is found in "sn-1,"
    // because of its empty last piece, but not in empty text.
    EXPECT_FALSE(string_in_comma_list("sn-1,sn-2", "sn"));
    EXPECT_TRUE(string_in_comma_list("sn-1,", ""));
    EXPECT_FALSE(string_in_comma_list("", ""));
}
