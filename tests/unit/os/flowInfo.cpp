// The traffic counter file: round trip and what a damaged file does.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "os/flowInfo.h"

namespace {

// Uses the largest counter value, because a JSON number read as a double keeps whole numbers
// exactly only up to 2^53. The counters therefore travel as quoted decimal text.
TEST(flowInfo, roundTripsTheFullRange)
{
    flowTotals in{UINT64_MAX, 0, 1234567890123ull, 42};
    std::string text = flow_info_compose(in);
    EXPECT_NE(text.find("\"rx_bytes\":\"18446744073709551615\""), std::string::npos) << text;
    // Starts at 1 so that the zero sent for tx must really overwrite something. With an output
    // starting at 0, a skipped member would look like a correct one.
    flowTotals out{1, 1, 1, 1};
    ASSERT_TRUE(flow_info_parse(text, out));
    EXPECT_EQ(out.rx, in.rx);
    EXPECT_EQ(out.tx, in.tx);
    EXPECT_EQ(out.dlt_rx, in.dlt_rx);
    EXPECT_EQ(out.dlt_tx, in.dlt_tx);
}

// The parse result tells only whether the text was a complete JSON object. A member of an unusable
// type leaves its counter alone and still counts as parsed, whereas a cut or non-object text
// returns false with rx untouched.
TEST(flowInfo, damagedMembersNeverEndTheDaemon)
{
    // rx starts at 7: the expected value tells whether the member was taken.
    struct c {
        const char *name;
        const char *text;
        bool parsed;
        uint64_t rx;
    };
    // Expected 7 means the member was skipped, 0 that it was taken as nothing. Negatives clamp to
    // 0, 2.5 drops its fraction, "99kb" stops at the k, and text past 2^64 saturates at
    // UINT64_MAX.
    const std::vector<c> cases = {
        {"number instead of string", R"({"rx_bytes":12})", true, 12},
        {"large number", R"({"rx_bytes":2000000000})", true, 2000000000ull},
        {"negative number", R"({"rx_bytes":-5})", true, 0},
        {"fraction", R"({"rx_bytes":2.5})", true, 2},
        {"object member", R"({"rx_bytes":{"a":1}})", true, 7},
        {"array member", R"({"rx_bytes":[1,2]})", true, 7},
        {"boolean member", R"({"rx_bytes":true})", true, 7},
        {"null member", R"({"rx_bytes":null})", true, 7},
        {"missing member", R"({"tx_bytes":"1"})", true, 7},
        {"text without digits", R"({"rx_bytes":"abc"})", true, 0},
        {"digits then garbage", R"({"rx_bytes":"99kb"})", true, 99},
        {"negative text", R"({"rx_bytes":"-1"})", true, 0},
        {"value past 2^64", R"({"rx_bytes":"99999999999999999999999"})", true, UINT64_MAX},
        {"not an object", R"(["rx_bytes"])", false, 7},
        {"cut file", R"({"rx_bytes":"12)", false, 7},
        {"empty", "", false, 7},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        flowTotals c{7, 7, 7, 7};
        EXPECT_EQ(flow_info_parse(k.text, c), k.parsed);
        EXPECT_EQ(c.rx, k.rx);
    }
}

} // namespace
