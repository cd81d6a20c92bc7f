// What the DNS proxy reads of the central state: routes for the addresses of
// an answer that came through the tunnel (outside the region, of the virtual
// gateway's family, posted to the OS worker only with "st" set), and the
// upstream list, exits and pattern list it asks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "control/Geoip.h"
#include "control/controlDnsProxyContext.h"
#include "control/dataCenter.h"
#include "controlParts.h"
#include "os/localtionDefsBase.h"
#include "os/osInterfaceBase.h"
#include "os/routeInfo.h"
#include "testUtil.h"

namespace {

struct recordingOs : osInterfaceBase {
    osMsg *pop() { return os_msg_queue.pop(); }
    void give_back(osMsg *m) { os_msg_pool.release(m); }
};

std::string geo_record(const char *net, uint8_t prefix, uint32_t region)
{
    ipAddress a = ip_address_from_text(net);
    std::string r(GEOIP_RECORD_LEN, '\0');
    std::memcpy(&r[0], a.addr, 16);
    r[16] = static_cast<char>(prefix);
    r[17] = static_cast<char>(a.family >> 8);
    r[18] = static_cast<char>(a.family);
    for (int i = 0; i < 4; ++i)
        r[19 + i] = static_cast<char>(region >> (8 * i));
    return r;
}

// An answer for x.test with the A and AAAA records given.
std::vector<uint8_t> answer(const std::vector<const char *> &addresses)
{
    std::vector<uint8_t> m = {0,   1,   0x81, 0x80, 0, 1,   0, uint8_t(addresses.size()),
                              0,   0,   0,    0,    1, 'x', 4, 't',
                              'e', 's', 't',  0,    0, 1,   0, 1};
    for (const char *text : addresses) {
        ipAddress a = ip_address_from_text(text);
        const bool v4 = a.family == IP_FAMILY_V4;
        const uint8_t rr[] = {0xC0, 0x0C, 0, uint8_t(v4 ? 1 : 28), 0, 1, 0, 0,
                              0,    60,   0, uint8_t(v4 ? 4 : 16)};
        m.insert(m.end(), rr, rr + sizeof rr);
        m.insert(m.end(), a.addr, a.addr + (v4 ? 4 : 16));
    }
    return m;
}

TEST(controlDnsProxyContext, AnswerRoutesOutsideTheRegion)
{
    testutil::tempFile db(std::string(GEOIP_HEADER_LEN, 'H') + geo_record("1.0.0.0", 8, 1) +
                              geo_record("2001:db8::", 32, 1),
                          "geoip");
    Geoip &geo = Geoip::instance();
    geo.set_region(1);
    ASSERT_TRUE(geo.init(db.path(), IP_FAMILY_V4));
    dataCenter &dc = dataCenter::instance();
    ownAddressing own = dc.get_own();
    own.vgateway = ip_address_from_text("10.8.3.1");
    dc.set_own(own);
    recordingOs os;
    dc.set_os_interface(&os);
    controlDnsProxyContext ctx{dataCenter::instance(), Geoip::instance()};

    struct c {
        bool st;
        std::vector<const char *> addresses;
        std::vector<const char *> routed; // addresses each posted route must hold
    } cases[] = {
        {true, {"8.8.8.8"}, {"8.8.8.8"}},
        {true, {"1.2.3.4"}, {}},     // inside the region
        {true, {"2001:db9::1"}, {}}, // not the virtual gateway's family
        {true, {"1.2.3.4", "9.9.9.9", "8.8.4.4"}, {"9.9.9.9", "8.8.4.4"}},
        {false, {"8.8.8.8"}, {}}, // "st" clear: logged only
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.st ? "st " : "") + k.addresses[0]);
        dc.set_st(k.st);
        const std::vector<uint8_t> m = answer(k.addresses);
        ctx.route_dns_answers(m.data(), uint32_t(m.size()));
        std::vector<osMsg *> posted;
        while (osMsg *msg = os.pop())
            posted.push_back(msg);
        ASSERT_EQ(posted.size(), k.routed.size());
        for (size_t i = 0; i < posted.size(); ++i) {
            EXPECT_EQ(posted[i]->type, uint32_t(OS_MSG_PROXY_ROUTE));
            routeInfo r;
            std::memcpy(&r, posted[i]->payload, sizeof r);
            EXPECT_FALSE(r.remove);
            EXPECT_TRUE(ip_in_subnet(ip_address_from_text(k.routed[i]), r.destination, r.netmask))
                << ip_to_string(r.destination) << "/" << ip_to_string(r.netmask);
            // Never the whole address space.
            EXPECT_GE(prefix_from_netmask(r.netmask), 1u);
            os.give_back(posted[i]);
        }
    }
    dc.set_st(false);
    dc.set_os_interface(nullptr);
}

// The proxy reads the geo table for the region code of the device log-on,
// and again only when that code has changed since.
TEST(controlDnsProxyContext, GeoTableFollowsTheRegionCode)
{
    testutil::tempDir res;
    localtionDefsBase defs;
    defs.res_dir = res.path;
    res.write("geoip.dat", std::string(GEOIP_HEADER_LEN, 'H') + geo_record("1.0.0.0", 8, 86) +
                               geo_record("2.0.0.0", 8, 7));
    dataCenter &dc = dataCenter::instance();
    dc.set_local_defs(&defs);
    dc.set_region_loaded("");
    Geoip &geo = Geoip::instance();
    controlDnsProxyContext ctx{dataCenter::instance(), Geoip::instance()};
    ipAddress net{}, mask{};

    struct c {
        uint32_t code;
        bool loaded;
        const char *inside;  // an address the table must hold as inside
        const char *outside; // one it must not
    } cases[] = {
        {86, true, "1.2.3.4", "2.2.3.4"},
        {7, true, "2.2.3.4", "1.2.3.4"},
        {7, true, "2.2.3.4", "1.2.3.4"}, // the same code: not read again
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.code);
        dc.set_region_code(k.code);
        geo.set_region(k.code);
        EXPECT_EQ(ctx.load_geo_table(), k.loaded);
        EXPECT_FALSE(geo.lookup(ip_address_from_text(k.inside), net, mask));
        EXPECT_TRUE(geo.lookup(ip_address_from_text(k.outside), net, mask));
    }
    // Not read again for an unchanged code: a file gone since does not matter.
    std::remove((res.path + "/geoip.dat").c_str());
    EXPECT_TRUE(ctx.load_geo_table());
    dc.set_region_code(9);
    geo.set_region(9);
    EXPECT_FALSE(ctx.load_geo_table()); // a new code, no file

    dc.set_region_code(0);
    geo.set_region(0);
    dc.set_region_loaded("");
    dc.set_local_defs(nullptr);
}

TEST(controlDnsProxyContext, ExitsAndLists)
{
    dataCenter &dc = dataCenter::instance();
    controlDnsProxyContext ctx{dataCenter::instance(), Geoip::instance()};
    EXPECT_FALSE(ctx.has_internet_exit());
    ipAddress vip{};
    std::vector<ipAddress> servers;
    EXPECT_FALSE(ctx.exit_dns(vip, servers));
    dc.proxy_list().configure(true, "", false);
    dc.proxy_list().add_pattern("*.listed.test");
    EXPECT_EQ(ctx.pattern_match("a.listed.test"), 1);
    EXPECT_EQ(ctx.pattern_match("a.other.test"), 0);
    dc.proxy_list().configure(false, "", false);
    dnsSrvRecord srv;
    EXPECT_FALSE(ctx.lookup_srv("_x._udp.nothing.test", srv));
    ipAddress a{};
    EXPECT_FALSE(ctx.lookup_domain("nothing.test", a));
}

} // namespace
