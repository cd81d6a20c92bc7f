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
    int apply;          // expected judgement
    size_t list_size;   // list length afterwards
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
        {"add add remove remove",
         {{a_add, 1, 1}, {a_add, 0, 1}, {a_del, 0, 1}, {a_del, 1, 0}}},
        {"remove of an unknown route changes nothing", {{a_del, 0, 0}, {a_add, 1, 1}}},
        {"another mask is another route",
         {{a_add, 1, 1}, {rec("10.1.0.0", "255.255.255.0", false), 1, 2},
          {rec("10.1.0.0", "255.255.255.0", true), 1, 1}, {a_del, 1, 0}}},
        {"another gateway is another route",
         {{a_add, 1, 1}, {rec("10.1.0.0", "255.255.0.0", false, "192.0.2.1"), 1, 2}}},
        {"another table is another route",
         {{a_add, 1, 1}, {rec("10.1.0.0", "255.255.0.0", false, "10.8.3.1", ROUTE_TABLE_PROXY), 1, 2}}},
        {"three adds need three removes",
         {{a_add, 1, 1}, {a_add, 0, 1}, {a_add, 0, 1}, {a_del, 0, 1}, {a_del, 0, 1}, {a_del, 1, 0},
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

}  // namespace
