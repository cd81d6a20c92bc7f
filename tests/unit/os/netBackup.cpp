// The network backup record: what is written and how a damaged one reads.
#include <gtest/gtest.h>

#include <vector>

#include "os/netBackup.h"

namespace {

TEST(netBackup, oneWordRoundTrip)
{
    netBackupRecord in;
    in.localip = "192.0.2.5";
    in.router = "192.0.2.1";
    in.vgateway = "10.8.3.1";
    in.backupdns = "198.51.100.53,192.0.2.53";
    in.dns_exist = true;
    in.primary_service = "c0";
    in.router_proto = 3; // boot
    in.router_metric = 100;
    std::string text = netbackup_compose(in);
    // The restore reads one word: the text must hold no blank or line break.
    EXPECT_EQ(text.find_first_of(" \t\r\n"), std::string::npos) << text;
    EXPECT_EQ(netbackup_first_word(text + "\n"), text);
    netBackupRecord out;
    ASSERT_TRUE(netbackup_parse(netbackup_first_word(text), out));
    EXPECT_EQ(out.localip, in.localip);
    EXPECT_EQ(out.router, in.router);
    EXPECT_EQ(out.vgateway, in.vgateway);
    EXPECT_EQ(out.backupdns, in.backupdns);
    EXPECT_TRUE(out.dns_exist);
    EXPECT_EQ(out.primary_service, in.primary_service);
    EXPECT_EQ(out.router_proto, 3u);
    EXPECT_EQ(out.router_metric, 100u);

    // An origin that is no route origin (above 255, negative, text) is not
    // taken: the route then comes back as static.
    for (const char *bad : {R"({"RouterProto":300})", R"({"RouterProto":-3})", R"({"RouterProto":"3"})"}) {
        netBackupRecord r;
        ASSERT_TRUE(netbackup_parse(bad, r)) << bad;
        EXPECT_EQ(r.router_proto, 0u) << bad;
    }
    // Unknown: not written, as before.
    EXPECT_EQ(netbackup_compose(netBackupRecord{}).find("RouterProto"), std::string::npos);
}

TEST(netBackup, damagedRecords)
{
    struct c {
        const char *name;
        const char *text;
        bool parsed;
        const char *router;
        bool dns_exist;
    };
    const std::vector<c> cases = {
        {"wrong member types", R"({"Router":1,"dnsExist":"yes"})", true, "", false},
        {"only some members", R"({"Router":"192.0.2.1"})", true, "192.0.2.1", false},
        {"cut file", R"({"Router":"192.0.2.1")", false, "", false},
        {"not an object", R"("Router")", false, "", false},
        {"empty", "", false, "", false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        netBackupRecord r;
        EXPECT_EQ(netbackup_parse(k.text, r), k.parsed);
        EXPECT_EQ(r.router, k.router);
        EXPECT_EQ(r.dns_exist, k.dns_exist);
    }
}

TEST(netBackup, firstWord)
{
    EXPECT_EQ(netbackup_first_word("  \n{\"a\":\"b\"} tail"), "{\"a\":\"b\"}");
    EXPECT_EQ(netbackup_first_word(" \t\n"), "");
    EXPECT_EQ(netbackup_first_word(std::string(3000, 'x')).size(), 2047u);
}

} // namespace
