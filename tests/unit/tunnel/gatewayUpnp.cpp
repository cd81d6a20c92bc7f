// The gateway's UPnP worker over a context that answers from a table: which
// client calls a run makes, what reaches the peer links, the state kept
// between runs, and the worker thread's start and join.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "foundation/logger.h"
#include "ipLiteral.h"
#include "logSinks.h"
#include "testUtil.h"
#include "tunnel/gatewayInterface.h"
#include "tunnel/gatewayUpnp.h"
#include "tunnel/gatewayUpnpContext.h"

namespace {

const char *ENTRIES =
    "<upnp_port_mapping>\n<igd wan_ip=\"198.20.0.1\" lan_ip=\"10.1.1.1\" control_url=\"u\">\n"
    "<port_mapping ext_port=\"40000\" local_port=\"41000\" proto=\"UDP\" label=\"L\"/>\n"
    "</igd>\n</upnp_port_mapping>\n";

// Each client, link and route call is appended to `calls` as text, in call order, so a test
// compares one string and catches a missing, extra or reordered call. The plain queries (address,
// gateway, MAC, machine id) leave no entry. `calls` has no lock, so a test may read it only once
// the worker has been joined.
struct fakeContext : gatewayUpnpContext {
    ipAddress pub = ip_lit("203.0.113.5");
    // Network order, as is the port handed to add_dlt_ip; the mapping call takes its ports as
    // decimal text, hence "40000" in the expected strings.
    uint16_t pub_port = htons(40000);
    ipAddress gw = ip_lit("10.1.1.1");
    std::string mac = "02:00:00:00:00:01";
    int discover_result = 0, add_result = 0, entries_result = 0;
    std::string entries = ENTRIES;
    std::vector<std::string> calls;
    ipAddress dlt{};
    uint16_t dlt_port = 0;

    void public_address(ipAddress &a, uint16_t &p) override { a = pub, p = pub_port; }
    ipAddress real_default_gateway() override { return gw; }
    std::string default_gateway_mac(const ipAddress &) override { return mac; }
    std::string machine_id() override { return "m1"; }
    int upnp_discover(const char *wan, const char *lan, unsigned delay) override
    {
        calls.push_back(std::string("discover ") + wan + " " + lan + " " + std::to_string(delay));
        return discover_result;
    }
    void upnp_del_port_mapping_by_label(const char *label) override
    {
        calls.push_back(std::string("dellabel ") + label);
    }
    int upnp_add_port_mapping(const char *e, const char *i, const char *p, const char *l) override
    {
        calls.push_back(std::string("add ") + e + " " + i + " " + p + " " + l);
        return add_result;
    }
    int upnp_get_port_mapping_entries(std::string &xml) override
    {
        calls.push_back("entries");
        // The listing is filled in even when entries_result reports an error, so the unreadable
        // case shows that the result code alone stops the run.
        xml = entries;
        return entries_result;
    }
    void add_dlt_ip(const ipAddress &a, uint16_t port, uint32_t type, uint32_t hops) override
    {
        calls.push_back("dlt " + ip_to_string(a) + " " + std::to_string(ntohs(port)) + " " +
                        std::to_string(type) + " " + std::to_string(hops));
        dlt = a, dlt_port = port;
    }
    void post_switch_default_route() override { calls.push_back("switch"); }
};

// Puts "|" between the entries and none at the ends: {"entries", "switch"} gives "entries|switch",
// and no calls give an empty string.
std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const auto &c : v)
        s += (s.empty() ? "" : "|") + c;
    return s;
}

// The logger is one instance shared by the whole process while the sink belongs to a single test,
// so each test attaches its own sink and must take it off again.
struct logFixture : ::testing::Test {
    testutil::lineSink sink;
    void SetUp() override
    {
        logger &log = logger_instance();
        // The lines reach the sink as they are written to a file: a folder of
        // the test's own, removed at exit.
        static testutil::tempDir logs("gwupnp-log");
        log.set_location(logs.path.c_str(), "gwupnp");
        log.set_sink(&sink);
        // All module bits are set, so that no line a test counts is dropped by the module filter.
        log.set_module_mask(~0u);
        log.set_threshold(LL_V);
    }
    void TearDown() override
    {
        // This has to happen before the fixture is destroyed: the logger holds a pointer to the
        // sink member, which would dangle in the next test.
        logger_instance().detach_sink(&sink);
        logger_instance().set_threshold(0);
    }
};

using gatewayUpnpRun = logFixture;

// The calls of a run that goes right through. Discovery gets the public address and the default
// gateway, the old mapping under the label goes before the new one is added, and the link address
// comes from the router's listing. The route switch is last.
const std::string FULL = "discover 203.0.113.5 10.1.1.1 50|dellabel m1|add 40000 41000 udp m1|entries|"
                         "dlt 198.20.0.1 40000 2 1|switch";

// Every row ends in "switch", so the route switch must be posted however early the run gives up.
// The state tells how far it got: a refused add or an unreadable listing leaves only
// GW_UPNP_DISCOVERED, while a listing that was read but holds no usable address or port keeps
// GW_UPNP_MAPPED too and merely omits the "dlt" call.
TEST_F(gatewayUpnpRun, OneRunTable)
{
    struct c {
        const char *name;
        // A plain function pointer is enough because the lambdas capture nothing; each changes
        // only the context it is given.
        void (*setup)(fakeContext &);
        uint16_t local_port;
        const char *calls;
        uint8_t state;
    } cases[] = {
        {"full run", [](fakeContext &) {}, 41000, FULL.c_str(), GW_UPNP_MAPPED | GW_UPNP_DISCOVERED},
        {"public port 0", [](fakeContext &f) { f.pub_port = 0; }, 41000, "switch", 0},
        {"local port 0", [](fakeContext &) {}, 0, "switch", 0},
        {"no default gateway", [](fakeContext &f) { f.gw = ipAddress{}; }, 41000, "switch", 0},
        {"gateway 0.0.0.0", [](fakeContext &f) { f.gw = ip_lit("0.0.0.0"); }, 41000, "switch", 0},
        {"public address zero", [](fakeContext &f) { f.pub = ip_lit("0.0.0.0"); }, 41000, "switch", 0},
        {"no IGD", [](fakeContext &f) { f.discover_result = 2; }, 41000,
         "discover 203.0.113.5 10.1.1.1 50|switch", 0},
        {"add refused", [](fakeContext &f) { f.add_result = 3; }, 41000,
         "discover 203.0.113.5 10.1.1.1 50|dellabel m1|add 40000 41000 udp m1|switch", GW_UPNP_DISCOVERED},
        {"entries unreadable", [](fakeContext &f) { f.entries_result = 2; }, 41000,
         "discover 203.0.113.5 10.1.1.1 50|dellabel m1|add 40000 41000 udp m1|entries|switch",
         GW_UPNP_DISCOVERED},
        {"router reports 0.0.0.0",
         [](fakeContext &f) {
             f.entries = "<upnp_port_mapping><igd wan_ip=\"0.0.0.0\"><port_mapping ext_port=\"40000\"/></igd>"
                         "</upnp_port_mapping>";
         },
         41000, "discover 203.0.113.5 10.1.1.1 50|dellabel m1|add 40000 41000 udp m1|entries|switch",
         GW_UPNP_MAPPED | GW_UPNP_DISCOVERED},
        {"router reports no address",
         [](fakeContext &f) {
             f.entries = "<upnp_port_mapping><igd wan_ip=\"\"><port_mapping ext_port=\"40000\"/></igd>"
                         "</upnp_port_mapping>";
         },
         41000, "discover 203.0.113.5 10.1.1.1 50|dellabel m1|add 40000 41000 udp m1|entries|switch",
         GW_UPNP_MAPPED | GW_UPNP_DISCOVERED},
        {"port out of range",
         [](fakeContext &f) {
             // 70000 is above 65535. Cut to 16 bits it would become 4464 and look like a valid
             // port, so the range has to be checked before narrowing.
             f.entries =
                 "<upnp_port_mapping><igd wan_ip=\"198.20.0.1\"><port_mapping ext_port=\"70000\"/></igd>"
                 "</upnp_port_mapping>";
         },
         41000, "discover 203.0.113.5 10.1.1.1 50|dellabel m1|add 40000 41000 udp m1|entries|switch",
         GW_UPNP_MAPPED | GW_UPNP_DISCOVERED},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // A new context for each row, and an empty MAC below, keep one row's router from being
        // taken as already discovered by the next.
        fakeContext f;
        k.setup(f);
        uint8_t state = GW_UPNP_MAPPED; // cleared by every run
        std::string mac;
        gateway_upnp_run(f, htons(k.local_port), state, mac);
        EXPECT_EQ(joined(f.calls), k.calls);
        EXPECT_EQ(state, k.state);
    }
}

// `state` and `mac` are the memory between runs and are deliberately carried through the whole
// test; only `calls` is cleared, so each comparison covers a single run. The sink is not cleared,
// so its counts add up from the start of the test.
TEST_F(gatewayUpnpRun, DiscoveryOnlyWhenTheRouterChanged)
{
    fakeContext f;
    uint8_t state = 0;
    std::string mac;
    gateway_upnp_run(f, htons(41000), state, mac);
    EXPECT_EQ(sink.count("upnp discover"), 2u); // "upnp discover" and "upnp discover succ"
    EXPECT_EQ(sink.count("wan_port = 198.20.0.1, wan_port = 40000"), 1u);
    f.calls.clear();
    gateway_upnp_run(f, htons(41000), state, mac);
    EXPECT_EQ(sink.count("No need discover (UPNP)"), 1u);
    // The same sequence as FULL without the discovery: the mapping is still removed, added and
    // read back on every run.
    EXPECT_EQ(joined(f.calls), "dellabel m1|add 40000 41000 udp m1|entries|dlt 198.20.0.1 40000 2 1|switch");
    f.calls.clear();
    f.mac = "02:00:00:00:00:02"; // a new router
    gateway_upnp_run(f, htons(41000), state, mac);
    EXPECT_EQ(joined(f.calls), FULL);
    // The run writes the new router's MAC back to the caller, which is what the next run compares
    // against.
    EXPECT_EQ(mac, "02:00:00:00:00:02");
    f.calls.clear();
    f.mac.clear(); // no MAC known: never taken as the same router
    gateway_upnp_run(f, htons(41000), state, mac);
    EXPECT_EQ(joined(f.calls), FULL);
    f.calls.clear();
    f.discover_result = 2; // a failed discovery is not remembered
    f.mac = "02:00:00:00:00:03";
    gateway_upnp_run(f, htons(41000), state, mac);
    f.discover_result = 0;
    // Drops the calls of the failed run, so the comparison shows that the second run with the same
    // MAC discovers again.
    f.calls.clear();
    gateway_upnp_run(f, htons(41000), state, mac);
    EXPECT_EQ(joined(f.calls), FULL);
}

// The outputs can be set even when the result is false: an IGD without a mapping still yields its
// address. An unclosed document yields neither value, although the address and port stand before
// the point where it breaks off.
TEST(gatewayUpnpEntries, ReadTable)
{
    struct c {
        const char *xml;
        bool ok;
        const char *wan, *port;
    } cases[] = {
        {ENTRIES, true, "198.20.0.1", "40000"},
        {"<upnp_port_mapping><igd wan_ip=\"1.2.3.4\"/></upnp_port_mapping>", false, "1.2.3.4", ""},
        {"<other/>", false, "", ""},
        {"", false, "", ""},
        {"<upnp_port_mapping><igd wan_ip=\"1.2.3.4\"><port_mapping ext_port=\"9\"/>", false, "",
         ""}, // unclosed
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.xml);
        // Preset to values no row expects, so an empty result proves that the function cleared
        // them itself.
        std::string wan = "x", port = "y";
        EXPECT_EQ(gateway_upnp_read_entries(k.xml, wan, port), k.ok);
        EXPECT_EQ(wan, k.wan);
        EXPECT_EQ(port, k.port);
    }
}

using gatewayUpnpThread = logFixture;

// The context is declared before the gateway and so outlives it, since the worker calls into the
// context.
TEST_F(gatewayUpnpThread, StartJoinAndDelete)
{
    fakeContext f;
    gatewayInterface gw;
    gw.set_upnp_context(&f);
    gw.destroy_upnp(); // nothing started: returns at once, deletes nothing
    EXPECT_EQ(joined(f.calls), "");
    // The gateway socket is closed, so the run ends at once (local port 0).
    for (int run = 0; run < 3; ++run) {
        // Starting again after a join must work, so the pair is repeated; destroy_upnp returns
        // only when the worker has ended, which makes reading `calls` below free of races.
        gw.create_upnp();
        gw.destroy_upnp();
        EXPECT_FALSE(gw.is_upnp_running());
    }
    EXPECT_EQ(joined(f.calls), "switch|switch|switch");
    EXPECT_EQ(sink.count("create upnp worker thread."), 3u);
    // Three joins in the loop and the one call before anything was started, which logs the line as
    // well.
    EXPECT_EQ(sink.count("waiting upnp worker thread end."), 4u);
    // With local port 0 no mapping is ever added, so there is none to delete.
    EXPECT_EQ(sink.count("delete upnp setting."), 0u);
}

} // namespace
