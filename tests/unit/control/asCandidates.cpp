// The AS candidate list, the step-1 retry decisions and the back-off.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <vector>

#include "control/asCandidates.h"
#include "control/asGeoList.h"

namespace {

// Puts a candidate list on one line, so that a single string comparison checks the members, their
// order and their ports. A name prints as its host and an address through ip_to_string; the port
// goes from network to host order, so as.test with htons(8100) reads "as.test:8100".
std::string text(const std::vector<asCandidate> &list)
{
    std::string out;
    for (const auto &c : list) {
        out += out.empty() ? "" : " ";
        out += (c.is_name ? c.host : ip_to_string(c.address)) + ":" + std::to_string(ntohs(c.port));
    }
    return out;
}

TEST(asCandidates, Order)
{
    asGeoList geo;
    geo.add(ip_address_from_text("10.200.0.2"), htons(8200), 0, 0);
    geo.add(ip_address_from_text("fd00:200::2"), htons(8300), 0, 0);
    asGeoList none;
    asControlServer v4only{ip_address_from_text("10.200.0.1"), {}, htons(8100), 2};
    asControlServer both{ip_address_from_text("10.200.0.1"), ip_address_from_text("fd00:200::1"), htons(8100),
                         30};
    // Both addresses are filled in, so port 0 alone has to be what removes them: with the geo list
    // given, the expected text starts at 10.200.0.2.
    asControlServer no_port{ip_address_from_text("10.200.0.1"), ip_address_from_text("fd00:200::1"), 0, 30};
    struct {
        const char *what;
        asControlServer cs;
        asGeoList *geo;
        const char *want;
        // Rows that leave this out get the full list. The last row sets false, which drops the
        // control server and the geo entries even though both are filled in.
        bool with_stored = true;
    } cases[] = {
        {"control server, then geo list, then the AS host", v4only, &geo,
         "10.200.0.1:8100 10.200.0.2:8200 fd00:200::2:8300 as.test:8100"},
        {"family 30: IPv6 first", both, &none, "fd00:200::1:8100 10.200.0.1:8100 as.test:8100"},
        {"port 0 leaves the control server out", no_port, &geo,
         "10.200.0.2:8200 fd00:200::2:8300 as.test:8100"},
        {"nothing but the AS host", no_port, &none, "as.test:8100"},
        {"a log-on at another AS than the machine's: that host alone", v4only, &geo, "as.test:8100", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(text(as_build_candidates(c.cs, *c.geo, "as.test", c.with_stored)), c.want) << c.what;
    // Every build gets the whole geo list, however far an earlier walk went.
    ipAddress a;
    uint16_t p;
    geo.next(a, p);
    EXPECT_EQ(text(as_build_candidates(v4only, geo, "as.test")),
              "10.200.0.1:8100 10.200.0.2:8200 fd00:200::2:8300 as.test:8100");
}

TEST(asCandidates, Step1ActionsAndBackOff)
{
    // 19 is the value of LR_REDIRECT. AS_STEP1_RETRY_NOW leaves the back-off delay as it was, but
    // the loop still pauses: in the asAuthLoop tests a result 3 costs one second, and the next
    // result 5 then waits 11.
    struct {
        int result;
        asStep1Action action;
    } cases[] = {
        {0, AS_STEP1_CONTINUE}, {2, AS_STEP1_RETRY_NOW}, {3, AS_STEP1_RETRY_NOW}, {6, AS_STEP1_RETRY_NOW},
        {5, AS_STEP1_BACK_OFF}, {19, AS_STEP1_FOLLOW},   {1, AS_STEP1_GIVE_UP},   {4, AS_STEP1_GIVE_UP},
        {8, AS_STEP1_GIVE_UP},  {13, AS_STEP1_GIVE_UP},  {18, AS_STEP1_GIVE_UP},
    };
    for (const auto &c : cases)
        EXPECT_EQ(as_step1_action(c.result), c.action) << c.result;
    std::vector<uint32_t> waits;
    // Each delay is recorded before it is advanced, so the list begins with the starting value 1.
    // It grows by 2 up to 21; the two further rounds show that 21 gives 21 again.
    uint32_t d = 1;
    for (int i = 0; i < 13; ++i) {
        waits.push_back(d);
        d = as_next_retry_delay(d);
    }
    EXPECT_EQ(waits, (std::vector<uint32_t>{1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 21, 21}));
}

TEST(asCandidates, ServerListReplacesAndResorts)
{
    // This record stands for the old list. It has to survive a refused reply and be gone after an
    // accepted one.
    asGeoList geo;
    geo.add(ip_address_from_text("10.9.9.9"), htons(1), 0, 0);
    // 10.200.0.2 far away first, the current AS second: sorted around it.
    const uint8_t two[] = {7,    0,    0, 0, 2, 0, 0,  0,   10,   200,  0,    2,    0,    0,
                           0,    0,    0, 0, 0, 0, 0,  0,   0,    0,    0x20, 0x08, 0xf2, 0xc6,
                           0x3b, 0x10, 2, 0, 0, 0, 10, 200, 0,    1,    0,    0,    0,    0,
                           0,    0,    0, 0, 0, 0, 0,  0,   0x1f, 0xa4, 0x0f, 0x96, 0x2d, 0x78};
    // Cut to 31 bytes the reply is refused with 0 and the old record stays, so the length must be
    // checked before the list is emptied.
    EXPECT_EQ(as_apply_server_list(geo, two, 31, ip_address_from_text("10.200.0.1"), htons(8100)), 0u);
    EXPECT_EQ(geo.size(), 1u);
    EXPECT_EQ(as_apply_server_list(geo, two, sizeof two, ip_address_from_text("10.200.0.1"), htons(8100)),
              2u);
    auto recs = geo.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(ip_to_string(recs[0].address), "10.200.0.1");
    EXPECT_EQ(geo.get_stamp(), 7u);
    // A list without the current AS is taken in its order, the stamp kept.
    std::vector<uint8_t> other(two, two + sizeof two);
    // Just the first byte differs from the list taken before, yet the stamp checked below is still
    // the 7 of that earlier list.
    other[0] = 9;
    EXPECT_EQ(
        as_apply_server_list(geo, other.data(), other.size(), ip_address_from_text("10.1.1.1"), htons(1)),
        2u);
    EXPECT_EQ(ip_to_string(geo.records()[0].address), "10.200.0.2");
    EXPECT_EQ(geo.get_stamp(), 7u);
}

} // namespace
