// Host facts of the OS interface: the local-link checks, the device
// information file, the automatic machine id and the traffic counter file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "folderPathTable.h"
#include "ipLiteral.h"
#include "os/osInterfaceBase.h"
#include "plainOsContext.h"
#include "testUtil.h"

namespace {

// A host whose local address is known: no probe datagram leaves the test.
class hostOs : public osInterfaceBase {
public:
    using osInterfaceBase::_same_prefix_octets;
    explicit hostOs(const char *local)
    {
        std::lock_guard<std::mutex> g(cache_mutex);
        local_address = ip_lit(local);
    }
};

// Makes the random source replaceable, so a test can point it at a path that does not exist and
// see how id generation fails.
struct testDefs : folderPathTable {
    std::string random_dev = "/dev/urandom";
    std::string get_random_dev() override { return random_dev; }
};

struct hostFacts : ::testing::Test {
    testutil::tempDir dir{"hostfacts"};
    testDefs defs;
    // Points the path table at this test's temporary directory before any OS object is used. Files
    // the tests write there, such as .history_info, are then the ones the code under test opens.
    void SetUp() override
    {
        defs.dir = dir.path;
        ctx.defs = &defs;
    }
    // Holds a plain pointer to defs, so it is declared after it: members are destroyed in reverse
    // order and the context goes first.
    plainOsContext ctx;
};

// Covers three related comparisons: a host against the local address, a whole network against it,
// and the count of equal leading octets.
TEST_F(hostFacts, localLinkChecks)
{
    struct c {
        const char *local;
        const char *host;
        bool link;
    };
    // The first three octets decide: 192.168.1 matches 192.168.1 but not 192.168.2. Addresses of
    // different families are never on the same link.
    const std::vector<c> link_cases = {
        {"192.168.1.5", "192.168.1.20", true},
        {"192.168.1.5", "192.168.2.20", false},
        {"192.168.1.5", "2001:db8::1", false},
    };
    for (const auto &k : link_cases) {
        SCOPED_TRACE(std::string(k.local) + " " + k.host);
        hostOs os(k.local);
        os.set_context(&ctx);
        EXPECT_EQ(os.is_local_link_host(ip_lit(k.host)), k.link);
    }
    struct n {
        const char *local;
        const char *net;
        const char *mask;
        bool conflict;
    };
    const std::vector<n> net_cases = {
        {"10.1.2.3", "10.0.0.0", "255.0.0.0", true}, // the wider mask decides
        {"10.1.2.3", "10.2.0.0", "255.255.0.0", false},
        {"192.168.1.5", "192.168.1.128", "255.255.255.128", true}, // the LAN's /24 decides
        {"192.168.1.5", "192.168.2.0", "255.255.255.0", false},
    };
    for (const auto &k : net_cases) {
        SCOPED_TRACE(std::string(k.net) + "/" + k.mask);
        hostOs os(k.local);
        os.set_context(&ctx);
        EXPECT_EQ(os.is_net_conflict_of_local_link(ip_lit(k.net), ip_lit(k.mask)), k.conflict);
    }
    struct p {
        const char *a;
        const char *b;
        uint32_t octets;
    };
    const std::vector<p> prefix_cases = {
        {"10.1.2.3", "10.1.9.9", 2}, {"10.1.2.3", "11.1.2.3", 0},    {"10.1.2.3", "10.1.2.3", 4},
        {"10.1.2.3", "10.9.2.3", 1}, {"10.1.2.3", "2001:db8::1", 0},
    };
    hostOs os("192.0.2.5");
    os.set_context(&ctx);
    for (const auto &k : prefix_cases)
        EXPECT_EQ(os._same_prefix_octets(ip_lit(k.a), ip_lit(k.b)), k.octets) << k.a << " " << k.b;
}

// Loading is all or nothing: a refused file must leave the device class, the machine id and the
// server host as they were. Each case therefore seeds known values and checks all three
// afterwards.
TEST_F(hostFacts, deviceInformationFile)
{
    struct c {
        const char *name;
        std::string text;
        bool ok;
        uint32_t device_class;  // afterwards (starts at 7)
        const char *machine_id; // afterwards (starts at "OLD")
    };
    // partnerId, appId and a numeric, non-zero class are required. The class comes from
    // deviceCode, and from deviceClass when deviceCode is 0. The serial is optional: without it a
    // file still loads and the machine id stays "OLD".
    const std::vector<c> cases = {
        {"all keys", R"({"partnerId":"P1","appId":"HNXT7Q2W9PLR4MZK8VJD","deviceSn":"SN1","deviceCode":42})",
         true, 42, "SN1"},
        {"class from deviceClass when deviceCode is 0",
         R"({"partnerId":"P1","appId":"A1","deviceCode":0,"deviceClass":196673})", true, 196673, "OLD"},
        {"serial from devicesn", R"({"partnerId":"P1","appId":"A1","devicesn":"sn2","deviceCode":5})", true,
         5, "sn2"},
        {"missing appId", R"({"partnerId":"P1","deviceCode":5})", false, 7, "OLD"},
        {"no device class", R"({"partnerId":"P1","appId":"A1","deviceSn":"SN1"})", false, 7, "OLD"},
        {"class given as text", R"({"partnerId":"P1","appId":"A1","deviceCode":"5"})", false, 7, "OLD"},
        {"partnerId of the wrong type", R"({"partnerId":1,"appId":"A1","deviceCode":5})", false, 7, "OLD"},
        {"not JSON", "partnerId=P1", false, 7, "OLD"},
        {"empty file", "", false, 7, "OLD"},
        {"longer than 1024 bytes",
         R"({"partnerId":"P1","appId":"A1","deviceCode":5,"pad":")" + std::string(2000, 'x') + "\"}", false,
         7, "OLD"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        hostOs os("192.0.2.5");
        os.set_context(&ctx);
        os.set_device_class(7);
        os.set_machine_id("OLD");
        // A host that no selection would produce, so a change shows that the servers were chosen
        // again and an unchanged value shows that they were not.
        defs.set_as_host("as.before.example");
        EXPECT_EQ(os.load_device_info(dir.write("device.json", k.text)), k.ok);
        EXPECT_EQ(os.get_device_class(), k.device_class);
        EXPECT_EQ(os.get_machine_id(), k.machine_id);
        if (k.ok)
            EXPECT_NE(defs.get_as_host(), "as.before.example"); // servers chosen by the appId
        else
            EXPECT_EQ(defs.get_as_host(), "as.before.example");
    }
    hostOs os("192.0.2.5");
    os.set_context(&ctx);
    EXPECT_FALSE(os.load_device_info(dir.path + "/none.json"));
    // A FIFO there is not waited on (the start-up would hang on it).
    bool loaded = true;
    // The text handed over is the valid first case, so a refusal cannot be blamed on its content.
    // Since loaded starts as true, the false checked afterwards also proves that the call ran to
    // its end.
    EXPECT_TRUE(testutil::ends_beside_held_fifo(dir.path + "/fifo.json", cases[0].text, [&] {
        loaded = os.load_device_info(dir.path + "/fifo.json");
    })) << "the load waits on the FIFO";
    EXPECT_FALSE(loaded);
}

// The id is "AUTO" followed by 32 upper-case hexadecimal digits, 4 + 32 = 36 characters. The digit
// search starts at offset 4 because U, T and O are not hexadecimal.
TEST_F(hostFacts, automaticMachineId)
{
    hostOs os("192.0.2.5");
    os.set_context(&ctx);
    os.get_auto_machine_id();
    std::string id = os.get_machine_id();
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id.substr(0, 4), "AUTO");
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF", 4), std::string::npos) << id;
    // When the random source cannot be opened, the id becomes empty. The id generated just before
    // must not survive, or a failure would pass for success.
    defs.random_dev = dir.path + "/no-such-device";
    os.get_auto_machine_id();
    EXPECT_EQ(os.get_machine_id(), "");
}

// Follows one set of counters through a missing, a saved, an empty and a partly usable file. The
// variables carry over from step to step, so the order matters: the 5 expected for tx at the end
// comes from the earlier save.
TEST_F(hostFacts, trafficCounterFile)
{
    hostOs os("192.0.2.5");
    os.set_context(&ctx);
    uint64_t rx = 1, tx = 2, drx = 3, dtx = 4;
    os.load_flow_info(rx, tx, drx, dtx); // no file yet: nothing changes
    EXPECT_EQ(rx + tx + drx + dtx, 10u);
    // Four different values, so that two members swapped in saving or loading would show.
    os.save_flow_info(UINT64_MAX, 5, 6, 7);
    // A temporary file left by a crash mid-save does not hide the saved one.
    dir.write(".history_info.tmp.1", "");
    os.load_flow_info(rx, tx, drx, dtx);
    EXPECT_EQ(rx, UINT64_MAX);
    EXPECT_EQ(tx, 5u);
    EXPECT_EQ(drx, 6u);
    EXPECT_EQ(dtx, 7u);
    dir.write(".history_info", "");
    os.load_flow_info(rx, tx, drx, dtx); // empty file: counters kept
    EXPECT_EQ(tx, 5u);
    dir.write(".history_info", R"({"rx_bytes":12,"tx_bytes":{"x":1}})");
    os.load_flow_info(rx, tx, drx, dtx); // numbers taken, other types ignored
    EXPECT_EQ(rx, 12u);
    EXPECT_EQ(tx, 5u);
}

} // namespace
