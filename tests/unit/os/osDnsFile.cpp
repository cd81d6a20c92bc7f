// The daemon's DNS steps on a resolver file in a private temporary directory
// (the path table points there): setting a list, and the repair and restore
// after a crash. The restore also clears the daemon's own routes: those tests
// run in a network namespace of their own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "folderPathTable.h"
#include "os/netBackup.h"
#include "osInterface.h"
#include "plainOsContext.h"
#include "privateNetns.h"
#include "resolverFile.h"
#include "testUtil.h"

namespace {

// The OS interface with the DNS step opened to the test.
class dnsOs : public osInterface {
public:
    using osInterface::_set_dns;
};

class osDnsFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        defs.dir = tmp.path;
        ctx.defs = &defs;
        os.set_context(&ctx);
    }
    void write(const std::string &p, const std::string &text) { testutil::write_file(p, text); }
    std::string resolv()
    {
        std::string s;
        EXPECT_TRUE(resolver_read_file(defs.get_resolv_conf(), s));
        return s;
    }
    std::vector<std::string> servers() { return resolverFile::parse_nameservers(resolv()); }
    // restore_network_info touches routes: only in a namespace of our own.
    bool private_net()
    {
        std::string why;
        if (enter_private_netns(&why))
            return true;
        std::printf("skipped: needs a private network namespace: %s\n", why.c_str());
        return false;
    }
    // A backup whose restore is due: the DNS part only.
    void pending_backup(const std::string &backupdns)
    {
        netBackupRecord r;
        r.vgateway = "10.8.0.1";
        r.backupdns = backupdns;
        r.dns_exist = true;
        write(defs.get_netinfo_backup_file(), netbackup_compose(r));
        write(defs.get_login_flag_file(), "");
    }

    testutil::tempDir tmp{"osDnsFile"};
    folderPathTable defs;
    plainOsContext ctx;
    dnsOs os;
};

TEST_F(osDnsFile, SetDnsTakesOnlyWholeValidAddresses)
{
    // Entries of 12 characters: the first 1023 end 3 characters into the 86th.
    std::string longlist;
    for (int i = 0; i < 100; ++i)
        longlist += "192.0.2." + std::to_string(100 + i) + ",";
    struct {
        std::string list;
        bool ok;
        size_t count; // servers written
    } cases[] = {
        {"192.0.2.53,2001:db8::53", true, 2},
        {"192.0.2.53,,bogus,10.0,192.0.2.54", true, 2},
        {"bogus,10.0", false, 0},
        {",", false, 0},
        {longlist, true, 85},
    };
    for (auto &c : cases) {
        write(defs.get_resolv_conf(), "nameserver 198.51.100.1\n");
        EXPECT_EQ(os._set_dns(c.list), c.ok) << c.list;
        std::vector<std::string> ns = servers();
        if (!c.ok) {
            EXPECT_EQ(ns, std::vector<std::string>{"198.51.100.1"}) << c.list;
            continue;
        }
        EXPECT_EQ(ns.size(), c.count) << c.list;
        for (auto &s : ns) {
            ipAddress a{};
            EXPECT_TRUE(ipAddress::parse(a, s)) << s;
        }
        EXPECT_TRUE(os._remove_dns2dhcp());
    }
}

TEST_F(osDnsFile, ARepairAfterACrashIsWhatTheNextSessionRestores)
{
    if (!private_net())
        GTEST_SKIP();
    // The crash left a resolver file without servers.
    write(defs.get_resolv_conf(), "search lan\n");
    pending_backup("192.0.2.53");
    os.restore_network_info();
    const std::string repaired = resolv();
    EXPECT_EQ(servers(), std::vector<std::string>{"192.0.2.53"});

    ASSERT_TRUE(os._set_dns("10.8.3.1")); // the next session
    ASSERT_TRUE(os._remove_dns2dhcp());   // its clean stop
    EXPECT_EQ(resolv(), repaired);
}

TEST_F(osDnsFile, AnUnreadableBackupStillRestoresTheResolverFile)
{
    if (!private_net())
        GTEST_SKIP();
    const std::string original = "nameserver 198.51.100.1\n";
    write(defs.get_resolv_conf(), original);
    ASSERT_TRUE(os._set_dns("10.8.3.1"));
    // The backup cannot be read (a directory stands in its place).
    ASSERT_EQ(mkdir(defs.get_netinfo_backup_file().c_str(), 0700), 0);
    write(defs.get_login_flag_file(), "");
    os.restore_network_info();
    EXPECT_EQ(resolv(), original);
}

// A backup that could not be written makes no log-on flag: the restore it
// marks as due would act on the backup of another session (its router and
// DNS), still on disk.
TEST_F(osDnsFile, AFailedBackupWriteMakesNoLogOnFlag)
{
    if (!private_net())
        GTEST_SKIP();
    // The backup's name is taken by a folder with something in it: the
    // rename onto it fails, twice.
    ASSERT_EQ(mkdir(defs.get_netinfo_backup_file().c_str(), 0700), 0);
    write(defs.get_netinfo_backup_file() + "/kept", "x");
    os.backup_network_info();
    EXPECT_NE(access(defs.get_login_flag_file().c_str(), F_OK), 0) << "log-on flag made";

    // The positive control: a backup that is written makes the flag.
    ASSERT_EQ(testutil::run("rm -rf '" + defs.get_netinfo_backup_file() + "'"), 0);
    os.backup_network_info();
    EXPECT_EQ(access(defs.get_login_flag_file().c_str(), F_OK), 0);
    EXPECT_EQ(access(defs.get_netinfo_backup_file().c_str(), F_OK), 0);
}

} // namespace
