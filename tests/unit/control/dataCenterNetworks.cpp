// The central state's picture of the current network, driven as the AS
// session drives it: a network switch with a device, a supernode, a gateway
// and a directory controller, then online and offline changes, supernode
// selections and a changed own vip, each followed by the lookups the DNS
// proxy, the data path and the application make.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "FJson.h"
#include "control/controlCenter.h"
#include "control/dataCenter.h"
#include "control/serverInterface.h"
#include "controlParts.h"
#include "folderPathTable.h"
#include "foundation/logger.h"
#include "ipLiteral.h"
#include "logSinks.h"
#include "os/osInterfaceBase.h"
#include "os/routeInfo.h"
#include "services/eventsCenter.h"
#include "testUtil.h"
#include "tunnel/CDLKConteroller.h"

namespace {

using testutil::lineSink;

lineSink &sink()
{
    static lineSink s;
    return s;
}

// An OS interface whose local network is 192.168.1.0/24 (host 192.168.1.10)
// and whose route messages the test reads back.
struct recordingOs : osInterfaceBase {
    recordingOs() { host_name = "myhost"; }
    bool is_net_conflict_of_local_link(const ipAddress &net, const ipAddress &mask) override
    {
        (void)mask;
        return ip_in_subnet(net, ip_lit("192.168.1.0"), ip_lit("255.255.255.0"));
    }
    bool is_local_ip(const ipAddress &a) override { return ipAddress::equal(a, ip_lit("192.168.1.10")); }
    // "type add|remove net/prefix" of every message posted so far.
    std::vector<std::string> drain()
    {
        std::vector<std::string> out;
        osMsg *m = nullptr;
        while (os_msg_queue.pop(m)) {
            std::string line = std::to_string(m->type);
            if (m->type == OS_MSG_VNET_ROUTE) {
                routeInfo r;
                std::memcpy(&r, m->payload, sizeof r);
                line += std::string(r.remove ? " remove " : " add ") + ip_to_string(r.destination) + "/" +
                        std::to_string(prefix_from_netmask(r.netmask));
            }
            out.push_back(line);
            os_msg_pool.release(m);
        }
        return out;
    }
};

// A peer-link controller that writes down what it is asked.
struct recordingDlk : CDLKConteroller {
    std::vector<std::string> asked;
    void add_peer(const deviceInfo &d) override { asked.push_back("add " + ip_to_string(d.vip)); }
    void add_remove_peer_msg(const ipAddress &a) override { asked.push_back("remove " + ip_to_string(a)); }
    void add_ike_vip(const ipAddress &a) override { asked.push_back("ike " + ip_to_string(a)); }
    void add_remove_all_peer_msg(int broken_only) override
    {
        asked.push_back("remove all " + std::to_string(broken_only));
    }
};

deviceInfo bob(const char *vip)
{
    deviceInfo d;
    d.device_type = DEVICE_TYPE_DEVICE;
    d.id = "dev-bob";
    d.name = "BOB-PC";
    d.domain = "bob-pc";
    d.vip = ip_lit(vip);
    d.owner = "bob";
    d.user_id = "u2";
    d.device_class = 196673;
    d.version = "3.0";
    d.pub_ip = ip_lit("198.51.100.7");
    d.priv_ip = ip_lit("192.168.7.7");
    return d;
}

deviceInfo supernode()
{
    deviceInfo d;
    d.device_type = DEVICE_TYPE_SMARTNODE;
    d.id = "sn-1";
    d.name = "SN-1";
    d.domain = "sn-1";
    d.vip = ip_lit("10.8.0.6");
    d.feature = 6;
    d.dns = "10.8.0.6,9.9.9.9";
    d.subnets.push_back(subnetInfo{ip_lit("192.168.50.0"), ip_lit("255.255.255.0"), ""});
    d.subnets.push_back(subnetInfo{ip_lit("192.168.1.0"), ip_lit("255.255.255.0"), ""}); // local: skipped
    d.subnets.push_back(
        subnetInfo{ip_lit("192.168.50.9"), ip_lit("255.255.255.255"), "printer"}); // named host
    return d;
}

deviceInfo gateway()
{
    deviceInfo d;
    d.device_type = DEVICE_TYPE_GATEWAY;
    d.id = "gw-1";
    d.name = "GW";
    d.vip = ip_lit("10.8.0.1");
    d.vnet = ip_lit("10.8.0.0");
    d.vmask = ip_lit("255.255.255.0");
    return d;
}

deviceInfo directory_controller()
{
    deviceInfo d = bob("10.8.0.7");
    d.id = "dev-dc";
    d.name = "DC-1";
    d.domain = "dc-1";
    d.feature = 1;
    d.ad_flag = 1;
    d.ad_domain = "DC-1.corp.test";
    d.ad_priority = 0;
    d.ad_weight = 100;
    d.ad_port = 3389;
    return d;
}

// The directory-service names a controller gets, with their ports (0: its
// own LDAP port), as a directory client asks for them.
const struct {
    const char *name;
    uint32_t port;
} SRV_NAMES[] = {
    {"_kerberos._tcp.Default-First-Site-Name._sites.dc._msdcs", 88},
    {"_ldap._tcp.Default-First-Site-Name._sites.dc._msdcs", 0},
    {"_kerberos._tcp.dc._msdcs", 88},
    {"_ldap._tcp.dc._msdcs", 0},
    {"_ldap._tcp.Default-First-Site-Name._sites.gc._msdcs", 3268},
    {"_ldap._tcp.gc._msdcs", 3268},
    {"_ldap._tcp.pdc._msdcs", 0},
    {"_gc._tcp.Default-First-Site-Name._sites", 3268},
    {"_kerberos._tcp.Default-First-Site-Name._sites", 88},
    {"_ldap._tcp.Default-First-Site-Name._sites", 0},
    {"_gc._tcp", 3268},
    {"_kerberos._tcp", 88},
    {"_kpasswd._tcp", 464},
    {"_ldap._tcp", 0},
    {"_kerberos._udp", 88},
    {"_kpasswd._udp", 464},
    {"_ldap._tcp.Default-First-Site-Name._sites.DomainDnsZones", 0},
    {"_ldap._tcp.DomainDnsZones", 0},
    {"_ldap._tcp.Default-First-Site-Name._sites.ForestDnsZones", 0},
    {"_ldap._tcp.ForestDnsZones", 0},
};

class dataCenterNetworks : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testutil::capture_log(sink()); }
    static void TearDownTestSuite() { testutil::release_log(sink()); }
    void SetUp() override
    {
        defs.dir = dir.path;
        data.set_local_defs(&defs);
        data.set_os_interface(&os);
        controlCenter::instance().set_dlk(&dlk);
        data.reset_profile();
        data.set_user("alice@test", "pw", false, "dev-own");
        data.set_account_snid("sn-1");
        data.set_account_st(false);
        data.reset();
        data.set_own_device_name("alice-pc");
        data.set_vip_and_mask(ip_lit("10.8.0.2"), ip_lit("255.255.255.0"));
        data.set_virtual_gateway(ip_lit("10.8.0.1"));
        list_networks();
        std::string drop;
        while (eventsCenter::instance().wait_event(drop, 0)) {
        }
        sink().clear();
    }
    void TearDown() override
    {
        controlCenter::instance().set_dlk(nullptr);
        data.set_os_interface(nullptr);
        data.set_local_defs(nullptr);
        logger_instance().set_location("", "");
    }
    // The network list of the log-on: one network with a directory domain.
    void list_networks()
    {
        networkRecord net;
        net.userid = "u1";
        net.id = "net-ad";
        net.name = "Lab";
        net.ad = true;
        net.ad_suffix = "corp.test";
        data.set_networks({net});
    }
    // An accepted network switch, in the AS session's order.
    void network_switch(const std::vector<deviceInfo> &devices)
    {
        data.reset_routes();
        data.clear_select_sn();
        data.devices().clear();
        data.clear_domain_map();
        data.set_network_domain("net-ad");
        for (const deviceInfo &d : devices)
            data.update_device(d, false, false);
        data.set_network_domain("net-ad");
        data.add_own_domain();
    }
    std::vector<FJson> device_events()
    {
        std::vector<FJson> out;
        std::string text;
        while (eventsCenter::instance().wait_event(text, 0)) {
            FJson v;
            FJsonReader r;
            EXPECT_TRUE(r.parse(text, v)) << text;
            if (v["event"].asInt() == UI_EVENT_DEVICE)
                out.push_back(v["message"]);
        }
        return out;
    }
    bool in_eroute(const char *a, uint32_t *flag = nullptr, ipAddress *payload = nullptr)
    {
        return data.eroute().lookup(ip_lit(a), nullptr, nullptr, flag, payload);
    }

    testutil::tempDir dir{"dc-networks"};
    folderPathTable defs;
    recordingOs os;
    recordingDlk dlk;
    dataCenter &data = dataCenter::instance();
};

std::string text_of(const ipAddress &a)
{
    return ip_to_string(a);
}

} // namespace

TEST_F(dataCenterNetworks, SwitchFillsNamesRoutesAndSupernodes)
{
    network_switch({bob("10.8.0.5"), supernode(), gateway(), directory_controller()});

    // Names as the DNS proxy asks for them (any letter case).
    struct {
        const char *name;
        const char *address;
        const char *host;
    } names[] = {
        {"BOB-PC", "10.8.0.5", ""},
        {"bob-pc", "10.8.0.5", ""},
        {"5.0.8.10.in-addr.arpa", "10.8.0.5", "bob-pc"},
        {"6.0.8.10.IN-ADDR.ARPA", "10.8.0.6", "sn-1"},
        {"printer", "192.168.50.9", ""},
        {"alice-pc", "10.8.0.2", ""},
        {"MYHOST.corp.test", "10.8.0.2", ""},
        {"dc-1", "10.8.0.7", ""},
        {"nobody", "", ""},
    };
    for (const auto &c : names) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_of(data.lookup_domain(c.name)), c.address);
        EXPECT_EQ(data.lookup_domain_name(c.name), c.host);
    }

    // The directory controller of the "ad" network: the twenty SRV names.
    for (const auto &row : SRV_NAMES) {
        SCOPED_TRACE(row.name);
        ipAddress a{};
        std::string host;
        uint32_t priority = 9, weight = 0, port = 0;
        ASSERT_TRUE(data.lookup_srv(std::string(row.name) + ".CORP.test", a, host, priority, weight, port));
        EXPECT_EQ(text_of(a), "10.8.0.7");
        EXPECT_EQ(host, "DC-1.corp.test");
        EXPECT_EQ(priority, 0u);
        EXPECT_EQ(weight, 100u);
        EXPECT_EQ(port, row.port != 0 ? row.port : 3389u);
    }
    ipAddress untouched = ip_lit("1.2.3.4");
    std::string host = "kept";
    uint32_t p = 1, w = 2, port = 3;
    EXPECT_FALSE(data.lookup_srv("bob-pc", untouched, host, p, w, port)); // a plain name is no SRV name
    EXPECT_EQ(text_of(untouched), "1.2.3.4");
    EXPECT_EQ(host, "kept");

    // Tunnel routes: host routes, the supernode's subnets (the local one
    // skipped), the gateway's virtual network.
    uint32_t flag = 0;
    ipAddress payload{};
    EXPECT_TRUE(in_eroute("10.8.0.2", &flag) && flag == 1); // own host route
    EXPECT_TRUE(in_eroute("10.8.0.5", &flag) && flag == 1);
    ASSERT_TRUE(in_eroute("192.168.50.77", &flag, &payload));
    EXPECT_EQ(flag, 2u);
    EXPECT_EQ(text_of(payload), "10.8.0.6");
    EXPECT_FALSE(in_eroute("192.168.1.20"));
    EXPECT_EQ(sink().count("it is conflict between sub net(192.168.1.0/24) and my local net, so ignore it"),
              1u);
    EXPECT_TRUE(data.is_virtual_address(ip_lit("10.8.0.77")));
    EXPECT_FALSE(data.is_virtual_address(ip_lit("10.9.0.77")));
    const std::vector<std::string> routes = os.drain();
    EXPECT_EQ(routes, (std::vector<std::string>{"6", "4", "5", "4", "7", "1 add 192.168.50.0/24",
                                                "1 add 192.168.50.9/32", "1 add 10.8.0.0/24"}));

    // The supernode listed in "last_snid" is the exit at position 0.
    ipAddress exit{};
    ASSERT_TRUE(data.get_device_address(0, exit));
    EXPECT_EQ(text_of(exit), "10.8.0.6");
    std::vector<ipAddress> dns;
    ASSERT_TRUE(data.get_device_subnets(0, dns));
    ASSERT_EQ(dns.size(), 2u);
    EXPECT_EQ(text_of(dns[1]), "9.9.9.9");
    EXPECT_FALSE(data.get_device_address(1, exit));
    EXPECT_FALSE(data.get_device_subnets(1, dns));
    EXPECT_FALSE(data.get_no_exit()); // st follows the account ("st" false)
    EXPECT_EQ(data.get_internet_exits(), 1u);

    // Peer links: one for the device, the supernode and the controller, and
    // a direct-link attempt to the selected supernode.
    EXPECT_EQ(dlk.asked,
              (std::vector<std::string>{"add 10.8.0.5", "add 10.8.0.6", "ike 10.8.0.6", "add 10.8.0.7"}));
    EXPECT_TRUE(device_events().empty()); // a switch sends no device message
}

TEST_F(dataCenterNetworks, ChangesAfterTheSwitch)
{
    network_switch({bob("10.8.0.5"), supernode(), gateway()});
    os.drain();
    dlk.asked.clear();

    // An entry carrying the own device id is dropped.
    deviceInfo self = bob("10.8.0.33");
    self.id = "dev-own";
    self.domain = "impostor";
    data.update_device(self, false, true);
    EXPECT_EQ(sink().count("err device info from AS"), 1u);
    EXPECT_EQ(text_of(data.lookup_domain("impostor")), "");
    EXPECT_FALSE(in_eroute("10.8.0.33"));
    EXPECT_TRUE(dlk.asked.empty());

    // The gateway goes offline: its network stays virtual.
    data.update_device(gateway(), true, true);
    EXPECT_TRUE(data.is_virtual_address(ip_lit("10.8.0.77")));
    data.reset();
    EXPECT_TRUE(data.is_virtual_address(ip_lit("10.8.0.77"))) << "the table only grows";
    data.set_own_device_name("alice-pc");
    list_networks();
    network_switch({bob("10.8.0.5"), supernode(), gateway()});
    device_events();
    dlk.asked.clear();

    // BOB-PC comes back with another vip: its name follows, the old host
    // route goes, the old reverse name stays.
    data.update_device(bob("10.8.0.9"), false, true);
    EXPECT_EQ(text_of(data.lookup_domain("BOB-PC")), "10.8.0.9");
    EXPECT_TRUE(in_eroute("10.8.0.9"));
    EXPECT_FALSE(in_eroute("10.8.0.5"));
    EXPECT_EQ(data.lookup_domain_name("9.0.8.10.in-addr.arpa"), "bob-pc");
    EXPECT_EQ(data.lookup_domain_name("5.0.8.10.in-addr.arpa"), "bob-pc");
    EXPECT_EQ(dlk.asked, (std::vector<std::string>{"remove 10.8.0.5", "add 10.8.0.9"}));
    deviceRef found;
    ASSERT_TRUE(data.devices().find_by_id("dev-bob", found));
    EXPECT_EQ(text_of(found->vip), "10.8.0.9");
    found.release();
    EXPECT_EQ(data.devices().size(), 3u);

    // Offline: names and host route go, the reverse name stays.
    data.update_device(bob("10.8.0.9"), true, true);
    EXPECT_EQ(text_of(data.lookup_domain("bob-pc")), "");
    EXPECT_FALSE(in_eroute("10.8.0.9"));
    EXPECT_EQ(data.lookup_domain_name("9.0.8.10.in-addr.arpa"), "bob-pc");

    // The supernode comes back on another vip: the exit and the routed
    // subnet move with it.
    deviceInfo moved = supernode();
    moved.vip = ip_lit("10.8.0.16");
    data.update_device(moved, false, true);
    ipAddress exit{}, payload{};
    ASSERT_TRUE(data.get_device_address(0, exit));
    EXPECT_EQ(text_of(exit), "10.8.0.16");
    ASSERT_TRUE(in_eroute("192.168.50.1", nullptr, &payload));
    EXPECT_EQ(text_of(payload), "10.8.0.16");
    EXPECT_EQ(text_of(data.lookup_domain("sn-1")), "10.8.0.16");

    // The own name follows a changed own vip (the names were first entered
    // with the previous connection's vip).
    data.set_vip(ip_lit("10.8.0.3"));
    data.add_own_domain();
    data.set_network_domain("net-ad");
    EXPECT_EQ(text_of(data.lookup_domain("alice-pc")), "10.8.0.3");
    EXPECT_EQ(text_of(data.lookup_domain("myhost.corp.test")), "10.8.0.3");
}

TEST_F(dataCenterNetworks, SupernodeSelection)
{
    network_switch({bob("10.8.0.5"), supernode(), gateway()});
    dlk.asked.clear();
    struct {
        const char *ids;
        bool result;
        size_t count;
        const char *stored;
        bool no_exit;
    } cases[] = {
        {"sn-1,", true, 1, "sn-1,", false},
        {",", true, 0, ",", true},
        {"dev-bob,gw-1", true, 0, "dev-bob,gw-1", true}, // neither may serve
        {"sn-1", true, 1, "sn-1", false},
        {"", true, 0, "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ids);
        EXPECT_EQ(data.select_sn(c.ids), c.result);
        EXPECT_EQ(data.selected_supernode_count(), c.count);
        EXPECT_EQ(data.has_selected_supernode(), c.count != 0);
        EXPECT_EQ(data.get_account_snid(), c.stored);
        EXPECT_EQ(data.get_no_exit(), c.no_exit);
        // Saved: the profile file holds the ids.
        dataCenter::instance().load();
        EXPECT_EQ(data.get_account_snid(), c.stored);
    }
    EXPECT_EQ(dlk.asked, (std::vector<std::string>{"ike 10.8.0.6", "ike 10.8.0.6"}));

    // With dlt_only, a supernode without a two-way link is left out until
    // the peer-link controller reports the link.
    data.set_dlt_only(true);
    EXPECT_TRUE(data.select_sn("sn-1"));
    EXPECT_EQ(data.selected_supernode_count(), 0u);
    EXPECT_TRUE(data.get_no_exit());
    EXPECT_EQ(sink().count("because dlt is not build"), 1u);
    uint8_t secret[32] = {};
    ASSERT_TRUE(data.add_sa(SA_TYPE_TX | SA_TYPE_RX, ip_lit("10.8.0.6"), ip_lit("198.51.100.6"), 4500,
                            ip_lit("198.51.100.6"), 4500, secret, nullptr, 20, 20, 0));
    data.add_select_sn_for_device(supernode());
    EXPECT_EQ(data.selected_supernode_count(), 1u);
    EXPECT_FALSE(data.get_no_exit());
    data.remove_select_sn_for_device(supernode());
    EXPECT_EQ(data.selected_supernode_count(), 0u);
    EXPECT_TRUE(data.get_no_exit());
    data.set_dlt_only(false);
    data.sas().clear();
}

TEST_F(dataCenterNetworks, ExitPositionsFollowTheAddressOrder)
{
    // The order compares bytes 8-15, then bytes 0-7, each read as a
    // little-endian number: for IPv4 the last octet weighs most.
    const char *vips[] = {"10.8.0.20", "10.8.0.3", "10.8.1.1", "10.9.0.3"};
    for (const char *v : vips) {
        deviceInfo d = supernode();
        d.vip = ip_lit(v);
        data.add_select_sn_for_device(d);
    }
    const char *order[] = {"10.8.1.1", "10.8.0.3", "10.9.0.3", "10.8.0.20"};
    for (size_t i = 0; i < 4; ++i) {
        ipAddress a{};
        ASSERT_TRUE(data.get_device_address(i, a));
        EXPECT_EQ(text_of(a), order[i]) << i;
    }
    ipAddress a{};
    EXPECT_FALSE(data.get_device_address(4, a));
    data.clear_select_sn();
}

TEST_F(dataCenterNetworks, TheTunnelsTablesFollowEveryChange)
{
    // What the tunnel reads per packet is published again by each change:
    // the exits, the smart-node and direct-link switches, and the devices a
    // direct link may be tried to (known, not disabled).
    auto exits = [&] {
        std::string out;
        for (const ipAddress &a : data.tunnel_tables().read().exits)
            out += (out.empty() ? "" : ",") + text_of(a);
        return out;
    };
    auto candidate = [&](const char *vip) {
        return data.tunnel_tables().read().peers.count(ip_lit(vip)) != 0;
    };
    deviceInfo dc = directory_controller();
    dc.dlt_disable = 1;
    network_switch({bob("10.8.0.5"), dc, supernode(), gateway()});
    EXPECT_TRUE(candidate("10.8.0.5"));
    EXPECT_FALSE(candidate(text_of(dc.vip).c_str()));
    EXPECT_TRUE(candidate("10.8.0.6"));
    EXPECT_EQ(exits(), "10.8.0.6"); // the supernode of the account's selection

    EXPECT_TRUE(data.select_sn(""));
    EXPECT_EQ(exits(), "");
    EXPECT_TRUE(data.select_sn("sn-1"));
    EXPECT_EQ(exits(), "10.8.0.6");

    const bool dlt_was = data.get_dlt();
    data.set_dlt(false);
    EXPECT_FALSE(data.tunnel_tables().read().dlt);
    data.set_dlt(true);
    EXPECT_TRUE(data.tunnel_tables().read().dlt);
    data.set_dlt(dlt_was);

    sessionInfo session = data.get_session();
    session.smartnode = 1;
    data.set_session(session);
    EXPECT_TRUE(data.tunnel_tables().read().smartnode);
    session.smartnode = 0;
    data.set_session(session);
    EXPECT_FALSE(data.tunnel_tables().read().smartnode);

    // An attempt's time survives a push that names the device again.
    ASSERT_TRUE(tunnelTables::attempt_due(data.tunnel_tables().read(), ip_lit("10.8.0.5"), 1000));
    data.update_device(bob("10.8.0.5"), false, false);
    EXPECT_FALSE(tunnelTables::attempt_due(data.tunnel_tables().read(), ip_lit("10.8.0.5"), 2000));
    data.update_device(bob("10.8.0.5"), true, false);
    EXPECT_FALSE(candidate("10.8.0.5"));
    data.clear_select_sn();
    EXPECT_EQ(exits(), "");
}

TEST_F(dataCenterNetworks, OnlinePushesGiveTheDeviceMessage)
{
    network_switch({gateway()});
    uint8_t secret[32] = {};
    ASSERT_TRUE(data.add_sa(SA_TYPE_TX | SA_TYPE_RX, ip_lit("10.8.0.5"), ip_lit("198.51.100.7"), htons(4501),
                            ip_lit("198.51.100.7"), htons(4501), secret, nullptr, 20, 20, 0));
    deviceInfo dc = directory_controller();
    dc.algo_level = 3;
    dc.dlt_disable = 1;
    data.update_device(bob("10.8.0.5"), false, true);
    data.update_device(dc, false, true);
    data.update_device(supernode(), false, true);
    data.update_device(gateway(), true, true);

    const std::vector<FJson> events = device_events();
    ASSERT_EQ(events.size(), 4u);
    // The writer puts members in key order; each type has its own key set.
    EXPECT_EQ(
        events[0].toString(),
        R"({"admin_token":"","admin_userid":"","device_class":196673,"device_type":1,)"
        R"("dlt":{"algo_level":2,"class":3,"dlt_status":true,"peer_ip":"198.51.100.7","peer_port":4501},)"
        R"("domain":"bob-pc","feature":0,"id":"dev-bob","name":"BOB-PC","owner":"bob",)"
        R"("privip":"192.168.7.7","pubip":"198.51.100.7","status":"online","userid":"u2","ver":"3.0",)"
        R"("vip":"10.8.0.5"})");
    EXPECT_EQ(events[1]["ad_domain"].asString(), "DC-1.corp.test");
    EXPECT_EQ(events[1]["dlt"].toString(), R"({"class":0,"dlt_status":false})");
    EXPECT_EQ(
        events[2].toString(),
        R"({"admin_token":"","admin_userid":"","device_class":0,"device_type":50,)"
        R"("dlt":{"class":0,"dlt_status":true},"dns":"10.8.0.6,9.9.9.9","domain":"sn-1","feature":6,)"
        R"("id":"sn-1","name":"SN-1","owner":"","privip":"","pubip":"","status":"online",)"
        R"("subnet":[{"mask":"255.255.255.0","net":"192.168.50.0"},{"mask":"255.255.255.0","net":"192.168.1.0"},)"
        R"({"domain":"printer","mask":"255.255.255.255","net":"192.168.50.9"}],"userid":"","ver":"",)"
        R"("vip":"10.8.0.6"})");
    EXPECT_EQ(events[3].toString(),
              R"({"device_type":100,"dlt":{"class":0,"dlt_status":true},"dns":"","domain":"","feature":0,)"
              R"("id":"gw-1","name":"GW","status":"offline","vip":"10.8.0.1"})");

    // Any status text is carried as given.
    data.notify_device_changed(bob("10.8.0.5"), "DLT");
    const std::vector<FJson> more = device_events();
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0]["status"].asString(), "DLT");
    data.sas().clear();
}

TEST(networkList, OrderLookupAndWalks)
{
    networkList list;
    EXPECT_TRUE(list.add(networkInfo{"u1", "net-2", "Two", "o", false, ""}));
    EXPECT_TRUE(list.add(networkInfo{"u1", "net-1", "One", "o", true, "corp"}));
    EXPECT_FALSE(list.add(networkInfo{"u1", "net-2", "Again", "o", false, ""}));
    networkInfo n;
    ASSERT_TRUE(list.find("net-1", n));
    EXPECT_EQ(n.ad_suffix, "corp");
    EXPECT_FALSE(list.find("net-9", n));

    {
        networkList::cursor c;
        EXPECT_EQ(list.begin(c), 2u);
        std::vector<std::string> ids;
        while (list.next(c, n))
            ids.push_back(n.id);
        EXPECT_EQ(ids, (std::vector<std::string>{"net-2", "net-1"})); // insertion order
        EXPECT_FALSE(c.active());
    }
    {
        // A walk left after one record: the lock goes with the cursor.
        networkList::cursor c;
        list.begin(c);
        ASSERT_TRUE(list.next(c, n));
        EXPECT_TRUE(c.active());
    }
    auto other = std::async(std::launch::async, [&] {
        return list.add(networkInfo{"u1", "net-3", "", "", false, ""});
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the list stayed locked";
    EXPECT_TRUE(other.get());
    list.replace({networkInfo{"u2", "net-9", "Nine", "", false, ""}});
    EXPECT_EQ(list.size(), 1u);
    EXPECT_FALSE(list.find("net-1", n));
}

TEST(domainMap, LookupsShareTheLockWhileAWriterChangesNames)
{
    domainMap map;
    domainEntry e;
    e.address = ip_lit("10.8.0.5");
    ASSERT_TRUE(map.add("BOB-PC", e));
    e.address = ip_lit("10.8.0.6");
    EXPECT_FALSE(map.add("bob-pc", e)); // an existing name keeps its entry
    ipAddress a{};
    ASSERT_TRUE(map.find_address("Bob-Pc", a));
    EXPECT_EQ(ip_to_string(a), "10.8.0.5");
    EXPECT_TRUE(map.set("bob-PC", e)); // replaced
    ASSERT_TRUE(map.find_address("bob-pc", a));
    EXPECT_EQ(ip_to_string(a), "10.8.0.6");
    EXPECT_FALSE(map.add("", e));

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                ipAddress found{};
                if (!map.find_address("BOB-PC", found) || ip_to_string(found) != "10.8.0.6")
                    ++wrong;
            }
        });
    for (int i = 0; i < 2000; ++i) {
        const std::string name = "host-" + std::to_string(i % 50);
        if (i % 2 == 0)
            map.add(name, e);
        else
            map.remove(name);
    }
    stop = true;
    for (auto &r : readers)
        r.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Two networks that share half their devices and a gateway with its subnets,
// switched through the AS session's own handling of the switch message.
TEST_F(dataCenterNetworks, SwitchAppliesTheDifferenceToLinksAndRoutes)
{
    struct : processSession {
        bool feed(uint16_t command, const std::string &text, uint32_t &reason)
        {
            return _process_message(command, 0, reinterpret_cast<const uint8_t *>(text.data()),
                                    uint32_t(text.size()), reason);
        }
    } session;
    session.set_peers(asSessionPeers{nullptr, &dlk, nullptr, nullptr});
    session.set_first_switch(false);
    uint32_t reason = 0;
    ASSERT_TRUE(session.feed(5, R"({"networks":[{"id":"net-a"},{"id":"net-b"}]})", reason));
    auto network = [](int first, const char *gateway, const char *subnets) {
        std::string m = R"({"netid":"net-x","algo_level":2,"devices":[)";
        for (int i = first; i < first + 10; ++i) {
            char one[256];
            std::snprintf(
                one, sizeof one,
                R"(%s{"id":"d%02d","name":"D%02d","domain":"d%02d","vip":"10.8.0.%d",)"
                R"("dlk":{"pubip":"198.51.100.%d","pubport":5000,"privip":"192.168.7.%d","privport":5000}})",
                i == first ? "" : ",", i, i, i, 10 + i, 10 + i, 10 + i);
            m += one;
        }
        m += R"(],"gateways":[)";
        m +=
            R"({"id":"gw-keep","name":"GW","vip":"10.8.0.1","vnet":"10.8.0.0","vmask":"255.255.255.0","feature":4,)"
            R"("subnet":[{"net":"10.20.0.0","mask":"255.255.0.0"},{"net":"10.21.0.0","mask":"255.255.0.0"}]},)";
        m += std::string(R"({"id":")") + gateway + R"(","name":"GW2","vip":"10.8.0.)" +
             (gateway[3] == 'a' ? "2" : "3") +
             R"(","vnet":"10.8.0.0","vmask":"255.255.255.0","feature":4,"subnet":)" + subnets + "}]}";
        return m;
    };
    const std::string a = network(0, "gw-a", R"([{"net":"10.30.0.0","mask":"255.255.0.0"}])");
    const std::string b = network(
        5, "gw-b", R"([{"net":"10.30.0.0","mask":"255.255.0.0"},{"net":"10.40.0.0","mask":"255.255.0.0"}])");
    auto switch_to = [&](const std::string &message, const char *netid) {
        std::string m = message;
        m.replace(m.find("net-x"), 5, netid);
        ASSERT_TRUE(session.feed(6, m, reason));
    };
    switch_to(a, "net-a");
    ASSERT_EQ(data.devices().size(), 12u);
    os.drain();
    dlk.asked.clear();

    switch_to(b, "net-b");
    ASSERT_EQ(data.devices().size(), 12u);
    // Links: the five that left go, the five that came are asked for; the
    // five kept are not touched.
    std::vector<std::string> links;
    for (const std::string &l : dlk.asked)
        if (l.rfind("ike", 0) != 0)
            links.push_back(l);
    std::sort(links.begin(), links.end());
    std::vector<std::string> want;
    for (int i = 20; i < 25; ++i)
        want.push_back("add 10.8.0." + std::to_string(i));
    for (int i = 10; i < 15; ++i)
        want.push_back("remove 10.8.0." + std::to_string(i));
    EXPECT_EQ(links, want);
    // Routes: the kept gateway's are not re-made, none is cleared in bulk;
    // a subnet that passes from the gateway that left to the new one is
    // added before it is removed (the OS counts the two, so it stays).
    const std::vector<std::string> routes = os.drain();
    auto at = [&](const std::string &line) {
        return std::find(routes.begin(), routes.end(), line) - routes.begin();
    };
    const std::string vnet = std::to_string(OS_MSG_VNET_ROUTE);
    for (const std::string &r : routes) {
        EXPECT_EQ(r.find("10.20."), std::string::npos) << r;
        EXPECT_EQ(r.find("10.21."), std::string::npos) << r;
        EXPECT_NE(r, std::to_string(OS_MSG_CLEAN_VNET_ROUTE));
    }
    EXPECT_LT(at(vnet + " add 10.30.0.0/16"), at(vnet + " remove 10.30.0.0/16"));
    EXPECT_LT(at(vnet + " remove 10.30.0.0/16"), std::ptrdiff_t(routes.size()));
    EXPECT_LT(at(vnet + " add 10.40.0.0/16"), std::ptrdiff_t(routes.size()));
    // The tunnel's own table follows: the moved subnet through the new
    // gateway, the kept ones through the kept one, the left hosts gone.
    ipAddress payload{};
    ASSERT_TRUE(in_eroute("10.30.1.1", nullptr, &payload));
    EXPECT_EQ(text_of(payload), "10.8.0.3");
    ASSERT_TRUE(in_eroute("10.20.1.1", nullptr, &payload));
    EXPECT_EQ(text_of(payload), "10.8.0.1");
    EXPECT_FALSE(in_eroute("10.8.0.10"));
    EXPECT_TRUE(in_eroute("10.8.0.15"));
    EXPECT_TRUE(in_eroute("10.8.0.24"));
    EXPECT_EQ(text_of(data.lookup_domain("d05")), "10.8.0.15");
    EXPECT_EQ(text_of(data.lookup_domain("d00")), "");
}
