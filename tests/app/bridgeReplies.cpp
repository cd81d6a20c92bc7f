// The bridge's replies that the daemon cannot reach through the window: the
// event history paging over a filled store (the application's own store stays
// empty) and the update prompt's message cut to its buffer.
#include <gtest/gtest.h>

#include "bridgeLists.h"
#include "updatePrompt.h"

namespace {

using rec = app::dataCenter::eventRecord;

// Events at 100, 110, ..., 100 + 10 * (n - 1), codes 1, 2, ...
std::vector<rec> events(unsigned n)
{
    std::vector<rec> v;
    for (unsigned i = 0; i < n; ++i)
        v.push_back({100 + 10ull * i, static_cast<uint8_t>(i + 1)});
    return v;
}

std::vector<uint32_t> codes(const FJson &r)
{
    std::vector<uint32_t> c;
    for (const FJson &e : r["events"].elements())
        c.push_back(e["event"].asUInt());
    return c;
}

TEST(bridgeReplies, eventHistoryPages)
{
    const auto ev = events(25);
    struct row {
        int32_t d;
        uint32_t t, n;
        std::vector<uint32_t> want;
        bool prev, next;
    } rows[] = {
        {0, 0, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, false, true},       // t before every event
        {0, 150, 10, {6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, true, true}, // from the first at or after t
        {1, 150, 10, {16, 17, 18, 19, 20, 21, 22, 23, 24, 25}, true, false},
        {-1, 150, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, false, true}, // p 5 <= 10: from 0
        {-1, 300, 10, {11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, true, true},
        {0, 1000, 10, {}, true, false},       // t after every event
        {1, 0, 4294967295u, {}, true, false}, // d * n past the end, no wrap
        {0, 0, 4294967295u, {}, false, false},
    };
    for (const row &r : rows) {
        FJson out = bridgeLists::getEventHistory(ev, r.d, r.t, r.n);
        SCOPED_TRACE(out.toString());
        if (r.n == 4294967295u && r.d == 0) {
            // The whole history in one page.
            EXPECT_EQ(codes(out).size(), 25u);
        } else {
            EXPECT_EQ(codes(out), r.want);
        }
        EXPECT_EQ(out["prev"].asBool(), r.prev);
        EXPECT_EQ(out["next"].asBool(), r.next);
    }
    FJson empty = bridgeLists::getEventHistory({}, 0, 0, 10);
    EXPECT_EQ(empty.toString(), "{\"events\":null,\"next\":false,\"prev\":false}");
}

TEST(bridgeReplies, updateMessageCutToItsBuffer)
{
    struct row {
        uint32_t language;
        std::string version, prefix;
    } rows[] = {
        {1, std::string(400, '9'), "There is a new version[999"},
        {2, std::string(400, '9'), "Ostrel 有新的版本[999"},
        // A version of three-byte characters: the cut never splits one.
        {1, "", "There is a new version[版"},
    };
    rows[2].version.clear();
    for (int i = 0; i < 200; ++i)
        rows[2].version += "版";
    for (const row &r : rows) {
        updatePrompt p = updatePrompt::make(r.language, r.version);
        EXPECT_LT(p.message.size(), updatePrompt::MESSAGE_BUFFER);
        EXPECT_GE(p.message.size(), updatePrompt::MESSAGE_BUFFER - 4);
        EXPECT_EQ(p.message.compare(0, r.prefix.size(), r.prefix), 0) << p.message;
        // Whole characters only: the byte count past the prefix is a multiple of the width.
        if (r.version[0] != '9') {
            EXPECT_EQ((p.message.size() - std::string("There is a new version[").size()) % 3, 0u);
        }
    }
    updatePrompt p = updatePrompt::make(3, "3.1");
    EXPECT_EQ(p.message, "Ostrel 有新的版本[3.1]");
    EXPECT_EQ(p.cont, "繼續");
    EXPECT_EQ(updatePrompt::make(1, "3.1").message, "There is a new version[3.1]");
}

} // namespace
