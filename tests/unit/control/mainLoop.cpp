// The main loop's start-up up to the control center, run in-process with a
// path table of its own (a temporary log directory and PID directory) and
// without an OS interface, so the control center refuses to start.
#include "mainLoop.h"

#include "control/controlCenter.h"
#include "control/dataCenter.h"
#include "foundation/logger.h"
#include "os/localtionDefsBase.h"
#include "os/osInterfaceBase.h"
#include "services/updateManagerBase.h"
#include "tunnel/gatewayInterface.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct testDefs : localtionDefsBase {
    std::string dir;
    std::string get_log_dir() override { return dir + "/log"; }
    std::string get_log_name() override { return "t"; }
};

class runTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ostrel-run-XXXXXX";
        defs.dir = mkdtemp(tmpl);
        ctx.defs = &defs;
        ctx.pid_dir = defs.dir;
        defs.config_dir = defs.dir + "/etc";
        ctx.gateway = &gateway;
        ctx.updater = &updater;
    }
    void TearDown() override
    {
        logger_instance().set_threshold(0);
        logger_instance().set_level_locked(false);
        logger_instance().set_location("", "");
        dataCenter::instance().set_local_defs(nullptr);
        // run() handed the control center our objects: take them back.
        controlCenter &cc = controlCenter::instance();
        cc.set_gateway(nullptr);
        cc.set_os(nullptr);
        cc.set_updater(nullptr);
        cc.set_notifier(nullptr);
        cc.set_log_channel(nullptr);
        std::system(("rm -rf '" + defs.dir + "'").c_str());
    }
    int run_with(std::vector<std::string> args, std::string &out)
    {
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        int rc = run(ctx, int(args.size()), argv.data());
        out = testing::internal::GetCapturedStdout();
        return rc;
    }
    std::string slurp(const std::string &path)
    {
        std::ifstream in(path);
        if (!in)
            return "<none>";
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string pid_path() const { return defs.dir + "/t.pid"; }

    testDefs defs;
    gatewayInterface gateway;
    updateManagerBase updater;
    runContext ctx;
};

TEST_F(runTest, VersionAndHelpReturnBeforeThePidFile)
{
    std::string out;
    EXPECT_EQ(run_with({"ostreld", "-v", "-d"}, out), 0);
    EXPECT_EQ(out, "TARV service version 3.0.0.1839\n");
    EXPECT_EQ(run_with({"/usr/sbin/ostreld", "--help"}, out), 0);
    EXPECT_EQ(out, "Usage: /usr/sbin/ostreld [-h|--help] [-v|--version] [-d|--daemon]\n");
    EXPECT_EQ(slurp(pid_path()), "<none>");
    EXPECT_FALSE(updater.running());
}

TEST_F(runTest, FailedInitStopsTheUpdaterAndLogs)
{
    std::string out;
    EXPECT_EQ(run_with({"ostreld"}, out), 1);
    EXPECT_FALSE(updater.running()); // started, then stopped and joined
    std::string log = slurp(logger_instance().current_file_name());
    EXPECT_NE(log.find("E/"), std::string::npos);
    EXPECT_NE(log.find("(CTL) init controlModel fail\n"), std::string::npos) << log;
    EXPECT_EQ(logger_instance().get_threshold(), LL_I); // the default
    EXPECT_FALSE(logger_instance().is_level_locked());
    // The PID file stays behind; a later start replaces it.
    EXPECT_EQ(slurp(pid_path()), std::to_string(getpid()) + "\n");
}

// What a crash left behind (routes, resolver file) is put back at start-up,
// also when the control center then refuses to start.
struct recordingOs : osInterfaceBase {
    int restores = 0;
    void restore_network_info() override { ++restores; }
};

TEST_F(runTest, StartUpRestoresTheNetworkBeforeTheControlCenter)
{
    recordingOs os;
    ctx.os = &os;
    std::string out;
    EXPECT_EQ(run_with({"ostreld"}, out), 1);
    EXPECT_EQ(os.restores, 1);
}

TEST_F(runTest, LogOption)
{
    struct {
        std::vector<std::string> args;
        int level;
    } cases[] = {
        {{"ostreld", "-l", "9"}, 5}, {{"ostreld", "-l", "-3"}, 0},  {{"ostreld", "-l", "7"}, 7},
        {{"ostreld", "--log=6"}, 6}, {{"ostreld", "-l", "abc"}, 0}, {{"ostreld", "-x", "-l", "2"}, 2},
    };
    for (auto &c : cases) {
        std::string out;
        EXPECT_EQ(run_with(c.args, out), 1); // the test's control center refuses to start
        EXPECT_EQ(out, "log level " + std::to_string(c.level) + "\n") << c.args.back();
        EXPECT_EQ(logger_instance().get_threshold(), c.level);
        EXPECT_EQ(logger_instance().get_module_mask(), 0xFFFFFFFFu);
        EXPECT_TRUE(logger_instance().is_level_locked());
        logger_instance().set_level_locked(false);
    }
}

} // namespace

// The state and log folders are made when missing; a link or a file in
// their place refuses the start (status 1, the reason printed, the PID file
// given back) and nothing is made through the link. Past the folders, the
// test's control center refuses to start: status 1 too.
TEST_F(runTest, FoldersMadeOrRefused)
{
    const std::string target = defs.dir + "/target";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    struct {
        const char *what;
        std::string folder; // made missing, a link or a file
        int plant;          // 0 nothing, 1 link, 2 file
        bool refused;
        std::string said;
    } cases[] = {
        {"state folder missing", defs.dir + "/etc", 0, false, ""},
        {"state folder a link", defs.dir + "/etc", 1, true, ": it is a symbolic link.\n"},
        {"state folder a file", defs.dir + "/etc", 2, true, ": it is not a folder.\n"},
        {"log folder a link", defs.dir + "/log", 1, true, ": it is a symbolic link.\n"},
    };
    for (auto &c : cases) {
        std::system(("rm -rf '" + defs.dir + "/etc' '" + defs.dir + "/log'").c_str());
        if (c.plant == 1) {
            ASSERT_EQ(symlink(target.c_str(), c.folder.c_str()), 0);
        }
        if (c.plant == 2)
            std::ofstream(c.folder) << "x";
        std::string out;
        EXPECT_EQ(run_with({"ostreld"}, out), 1) << c.what;
        if (!c.refused) {
            struct stat st {};
            ASSERT_EQ(lstat(c.folder.c_str(), &st), 0) << c.what;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
            EXPECT_EQ(st.st_mode & 0777, 0755u) << c.what;
        } else {
            EXPECT_EQ(out, "Could not use folder " + c.folder + c.said) << c.what;
            EXPECT_EQ(slurp(pid_path()), "<none>") << c.what;
        }
        EXPECT_EQ(std::system(("test -z \"$(ls -A '" + target + "')\"").c_str()), 0)
            << c.what << ": something made through the link";
    }
}
