// Reference counting of the route lists: which requests change the routing
// table, and what the list holds afterwards.
#include <gtest/gtest.h>

#include <list>
#include <vector>

#include "os/routeList.h"

namespace {

routeInfo rec(const char* dest, const char* mask, bool remove, const char* gw = "10.8.3.1",
              uint8_t table = ROUTE_TABLE_VNET)
{
    routeInfo r{};
    ip_from_string(r.gateway, gw);
    ip_from_string(r.destination, dest);
    ip_from_string(r.netmask, mask);
    r.table = table;
    r.remove = remove ? 1 : 0;
    return r;
}

struct step {
    routeInfo record;
    int apply;        // expected judgement
    size_t list_size; // list length afterwards
};

struct judgeCase {
    const char* name;
    std::vector<step> steps;
};

TEST(routeList, judgementSequences)
{
    const routeInfo a_add = rec("10.1.0.0", "255.255.0.0", false);
    const routeInfo a_del = rec("10.1.0.0", "255.255.0.0", true);
    const std::vector<judgeCase> cases = {
        {"add add remove remove", {{a_add, 1, 1}, {a_add, 0, 1}, {a_del, 0, 1}, {a_del, 1, 0}}},
        {"remove of an unknown route changes nothing", {{a_del, 0, 0}, {a_add, 1, 1}}},
        {"another mask is another route",
         {{a_add, 1, 1},
          {rec("10.1.0.0", "255.255.255.0", false), 1, 2},
          {rec("10.1.0.0", "255.255.255.0", true), 1, 1},
          {a_del, 1, 0}}},
        {"another gateway is another route",
         {{a_add, 1, 1}, {rec("10.1.0.0", "255.255.0.0", false, "192.0.2.1"), 1, 2}}},
        {"another table is another route",
         {{a_add, 1, 1}, {rec("10.1.0.0", "255.255.0.0", false, "10.8.3.1", ROUTE_TABLE_PROXY), 1, 2}}},
        {"three adds need three removes",
         {{a_add, 1, 1},
          {a_add, 0, 1},
          {a_add, 0, 1},
          {a_del, 0, 1},
          {a_del, 0, 1},
          {a_del, 1, 0},
          {a_del, 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::list<routeInfo> list;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            routeInfo r = c.steps[i].record;
            routeList::judge_repetition(list, r);
            EXPECT_EQ(r.apply, c.steps[i].apply);
            EXPECT_EQ(list.size(), c.steps[i].list_size);
        }
    }
}

TEST(routeList, countsLiveInTheListElement)
{
    std::vector<routeInfo> list;
    routeInfo r = rec("10.2.0.1", "255.255.255.255", false);
    for (int i = 0; i < 3; ++i) {
        routeInfo copy = r;
        routeList::judge_repetition(list, copy);
    }
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front().ref_count, 3u);
    // Stray bytes behind an IPv4 address do not make another route.
    routeInfo stray = rec("10.2.0.1", "255.255.255.255", true);
    stray.destination.addr[7] = 0x55;
    routeList::judge_repetition(list, stray);
    EXPECT_EQ(list.front().ref_count, 2u);
}

TEST(routeList, keyedTableJudgesLikeTheListAtACostThatDoesNotGrowWithIt)
{
    // The same sequences as above give the same judgements in the keyed table.
    const routeInfo a_add = rec("10.1.0.0", "255.255.0.0", false);
    const routeInfo a_del = rec("10.1.0.0", "255.255.0.0", true);
    const std::vector<step> steps = {
        {a_add, 1, 1}, {a_add, 0, 1}, {rec("10.1.0.0", "255.255.255.0", false), 1, 2},
        {a_del, 0, 2}, {a_del, 1, 1}, {a_del, 0, 1}};
    routeTable small;
    for (const step& s : steps) {
        routeInfo r = s.record;
        routeList::judge_repetition(small, r);
        EXPECT_EQ(r.apply, s.apply);
        EXPECT_EQ(small.size(), s.list_size);
    }

    // 20,000 distinct routes added twice and removed twice: the key
    // comparisons stay a small multiple of the requests (a list search makes
    // about N*N/2 of them), and the table ends empty.
    constexpr uint32_t N = 20000;
    routeTable table;
    auto nth = [](uint32_t i, bool remove) {
        routeInfo r = rec("10.0.0.0", "255.255.255.255", remove);
        r.destination.addr[1] = uint8_t(i >> 16);
        r.destination.addr[2] = uint8_t(i >> 8);
        r.destination.addr[3] = uint8_t(i);
        return r;
    };
    uint32_t applied = 0;
    for (int pass = 0; pass < 4; ++pass) {
        for (uint32_t i = 0; i < N; ++i) {
            routeInfo r = nth(i, pass >= 2);
            routeList::judge_repetition(table, r);
            applied += r.apply;
        }
    }
    EXPECT_EQ(applied, 2 * N); // the first add and the last remove of each
    EXPECT_TRUE(table.empty());
    EXPECT_LT(table.comparisons(), uint64_t(8) * N);
    // The order of first add is the order a clean takes them out.
    for (uint32_t i = 0; i < 3; ++i) {
        routeInfo r = nth(2 - i, false);
        routeList::judge_repetition(table, r);
    }
    const std::vector<routeInfo> all = table.take_all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].destination.addr[3], 2);
    EXPECT_EQ(all[2].destination.addr[3], 0);
    EXPECT_TRUE(table.empty());
}

} // namespace
