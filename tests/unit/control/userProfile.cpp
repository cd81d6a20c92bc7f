// The user profile file, made and read with openssl and jq (independent of
// the product's RC4 and JSON code), one table of cases each checked on the
// file itself.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "control/asCandidates.h"
#include "control/asGeoList.h"
#include "control/dataCenter.h"
#include "folderPathTable.h"
#include "foundation/logger.h"
#include "testUtil.h"

namespace {

// The command is shared by the helpers below. openssl enciphers unless "-d" follows, so
// make_profile uses it as it stands and the two readers append "-d". The key is given raw with -K,
// so no password derivation takes place and the file holds cipher text alone. OpenSSL 3 keeps RC4
// in its legacy provider, and naming one provider stops the default one from loading by itself,
// hence both are named.
const char *const RC4 =
    "openssl enc -rc4 -K 4f7a19c2e85b30d6a1f4c87e2d695b03 -nosalt -provider legacy -provider default";

// Wraps the text in single quotes, where the shell expands nothing. A quote inside the text closes
// the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'. The JSON and the
// jq filters, full of double quotes, dollar-free or not, reach their program unchanged.
std::string shell_quote(const std::string &s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Uses printf %s so that backslashes in the JSON stay as they are and no newline is added. The
// status checked is that of openssl, the last command of the pipe. A failed ASSERT leaves just
// this helper, and the calling test runs on. The path goes in unquoted, so it must hold no blanks
// or shell characters.
void make_profile(const std::string &path, const std::string &json)
{
    ASSERT_EQ(testutil::run("printf %s " + shell_quote(json) + " | " + RC4 + " -out " + path), 0);
}

// The deciphered text of the file.
std::string plain(const std::string &path)
{
    return testutil::capture(std::string(RC4) + " -d -in " + path);
}

// A jq filter over the deciphered file, compact output without the newline.
std::string jq(const std::string &path, const std::string &filter)
{
    // jq keeps the key order of its input, because no sort option is given. Comparing a whole
    // object as text therefore also checks the order in which the writer put its keys.
    std::string out =
        testutil::capture(std::string(RC4) + " -d -in " + path + " | jq -c " + shell_quote(filter));
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Gives each test its own folder and path table, while dc refers to the one dataCenter of the
// process. Accounts and flags set by one test are thus still in memory when the next begins, so
// tests load a profile first or put back what they changed.
struct profileTest : ::testing::Test {
    testutil::tempDir dir{"profile"};
    folderPathTable defs;
    dataCenter &dc = dataCenter::instance();
    std::string file;
    void SetUp() override
    {
        defs.dir = dir.path;
        // The name can be asked for only after defs.dir is set, since the profile must lie in this
        // test's folder.
        file = defs.get_config_file();
        dc.set_local_defs(&defs);
        dc.set_os_interface(nullptr);
    }
    void TearDown() override
    {
        // defs is a member of the fixture and dies with it. The singleton lives on and would
        // otherwise keep a pointer to a destroyed table.
        dc.set_local_defs(nullptr);
        // The logger is also shared by the process, so its location must not stay in a folder that
        // belongs to a finished test.
        logger_instance().set_location("", "");
    }
};

// Each row is enciphered to disk, loaded, compared in memory, saved, and then read back by openssl
// and jq. Input and output are both handled by outside tools, so a mistake made alike in the
// product's reader and writer still shows.
TEST_F(profileTest, tableOfLayouts)
{
    struct c {
        const char *name;
        std::string json;                  // the file before the load
        std::vector<std::string> accounts; // loaded, in map order
        const char *current;
        // jq prints null for a key that is absent as well as for one that holds null, so a "null"
        // here does not tell the two apart.
        std::vector<std::pair<std::string, std::string>> after; // jq filter -> value after a save
    };
    // The rows reuse one dataCenter, so their order adds a check: the row whose users is an object
    // follows rows that loaded an account, and its empty result shows that a load drops what an
    // earlier one left. Rows with bad or missing options show the defaults: "dlt":"no" loads as
    // true and "algo_level":"3" as 2.
    const std::vector<c> cases = {
        {"v1 loads one lower-cased account and saves v2 keeping the v1 keys",
         R"({"id":"Alice@Test","password":"pw","devid":"d1","network":"n1"})",
         {"alice@test"},
         "alice@test",
         {{".version", "2"},
          {".account", "\"alice@test\""},
          {".id", "\"alice@test\""},
          {"[.devid,.network,.password]", "[\"d1\",\"n1\",\"pw\"]"},
          {".users",
           R"([{"account":"alice@test","algo_level":2,"devid":"d1","devname":"","dlt":true,"dlt_only":false,"hash_pass":false,"last_snid":"","network":"n1","password":"pw","st":true,"vip_feature":0}])"}}},
        {"unknown keys survive, also inside the writer's objects",
         R"({"version":2,"account":"bob","extra":{"x":[1,2]},"option":{"sws":true,"other":5},"control_server":{"ip":16828426,"port":42015,"sock_fam":2,"ipv6":"","note":"n"},"users":[{"account":"bob","password":"b"}]})",
         {"bob"},
         "bob",
         {{".extra", R"({"x":[1,2]})"},
          {".option", R"({"ignore_ver":"","other":5,"sws":true})"},
          {".control_server", R"({"ip":16828426,"ipv6":"","note":"n","port":42015,"sock_fam":2})"}}},
        {"a duplicate account keeps the first record",
         R"({"version":2,"account":"carol","users":[{"account":"carol","password":"first"},{"account":"Carol","password":"second"}]})",
         {"carol"},
         "carol",
         {{"[.users[].password]", "[\"first\"]"}}},
        {"a record without options loads true, true, false, 2, 0",
         R"({"version":2,"account":"dave","users":[{"account":"dave"}]})",
         {"dave"},
         "dave",
         {{".users[0] | [.dlt,.st,.dlt_only,.algo_level,.vip_feature]", "[true,true,false,2,0]"}}},
        {"users not an array gives no account",
         R"({"version":2,"account":"erin","users":{"account":"erin"}})",
         {},
         "",
         {{".users", "null"}, {".account", "\"\""}}},
        {"wrong types read as absent",
         R"({"version":2,"account":"fay","control_server":{"port":"x","ip":"y"},"option":"z","users":[1,{"account":"fay","dlt":"no","algo_level":"3"}]})",
         {"fay"},
         "fay",
         {{".users[0] | [.dlt,.algo_level]", "[true,2]"}, {".control_server.port", "0"}}},
        {"an unknown version loads no account",
         R"({"version":7,"account":"gus","users":[{"account":"gus"}]})",
         {},
         "",
         {{".version", "2"}}},
    };
    // Under this mask a plain create with mode 0666 gives 0644. The 0600 expected below must then
    // come from the save itself and not from a strict mask in the environment.
    umask(022);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        make_profile(file, k.json);
        ASSERT_TRUE(dc.load());
        std::vector<std::string> got;
        // The names are gathered in the order of the container, so the comparison covers order,
        // letter case and the absence of extra records.
        for (const userRecord &r : dc.get_users())
            got.push_back(r.account);
        EXPECT_EQ(got, k.accounts);
        EXPECT_EQ(dc.get_current_account_name(), k.current);
        EXPECT_EQ(dc.get_login_account(), k.current);
        ASSERT_TRUE(dc.save());
        std::string text = plain(file);
        // This looks at the raw deciphered text, since jq -c would remove blanks before they could
        // be seen. It works because no value in the table holds a space or a newline.
        EXPECT_EQ(text.find_first_of("\n "), std::string::npos) << "compact: " << text;
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        // The mask drops the file type bits and leaves the permission bits.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        for (const auto &a : k.after)
            EXPECT_EQ(jq(file, a.first), a.second) << a.first << " in " << text;
        EXPECT_NE(access((file + ".tmp").c_str(), F_OK), 0) << "no temporary file left";
    }
}

TEST_F(profileTest, unchangedSaveLeavesTheFileAndResetDropsTheOldPassword)
{
    make_profile(file, R"({"id":"Alice@Test","password":"pw","devid":"d1","network":"n1"})");
    ASSERT_TRUE(dc.load());
    // The first save turns the version 1 file into version 2, so it has something to write. The
    // state of the file is taken after it, and the second save then meets data equal to what is on
    // disk.
    ASSERT_TRUE(dc.save());
    struct stat first {};
    ASSERT_EQ(stat(file.c_str(), &first), 0);
    // File times move in steps of the kernel clock, often some milliseconds. Without the pause a
    // rewrite could land in the same step and leave the same time.
    usleep(20000);
    ASSERT_TRUE(dc.save());
    struct stat second {};
    ASSERT_EQ(stat(file.c_str(), &second), 0);
    // A new file renamed into place would change the inode, and a rewrite in place would change
    // the modification time. Both are compared so that either kind of write is noticed.
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_EQ(first.st_mtim.tv_sec, second.st_mtim.tv_sec);
    EXPECT_EQ(first.st_mtim.tv_nsec, second.st_mtim.tv_nsec);

    // The account goes: its version-1 password goes with it; the auto-logon
    // flag stays.
    dc.set_auto_logon(true);
    dc.reset_profile();
    EXPECT_TRUE(dc.get_auto_logon());
    EXPECT_EQ(dc.get_current_account(), "");
    ASSERT_TRUE(dc.save());
    // has() tells an absent key from one that holds null, which a plain .password filter would
    // not.
    EXPECT_EQ(jq(file, "has(\"password\")"), "false");
    EXPECT_EQ(jq(file, ".users"), "null");
    EXPECT_EQ(jq(file, "[.devid,.network]"), "[\"d1\",\"n1\"]");
    // The flag lives in the singleton and outlasts the fixture, so it is put back for the tests
    // that follow.
    dc.set_auto_logon(false);
}

// Whatever stands at the temporary name is replaced, never written through
// or waited on; a save that fails leaves no temporary file and the old name
// as it was.
TEST_F(profileTest, saveOverWhatStandsAtTheTemporaryName)
{
    const std::string tmp = defs.get_config_tmp_file();
    const std::string other = dir.path + "/other";
    struct row {
        const char *name;
        // The result expected from save(). The name also picks the branch in the loop by text
        // comparison, so a changed name must be changed there too.
        bool saved;
    };
    for (row r : {row{"a FIFO", true}, row{"a hard link to another file", true},
                  row{"nothing, the profile's name a folder", false}}) {
        SCOPED_TRACE(r.name);
        std::string what = r.name;
        // The rows share both names, and an earlier row may have left a profile at one of them.
        // The recursive form also copes with a folder.
        testutil::run("rm -rf " + shell_quote(file) + " " + shell_quote(tmp));
        ASSERT_TRUE(testutil::write_file(other, "other\n"));
        // Starts as the opposite of the expected result. If the save never gets to return, ok
        // keeps the wrong value and the comparison below fails.
        bool ok = !r.saved;
        if (what == "a FIFO") {
            // Opening a FIFO can block until its other end is opened. The save has to finish while
            // the FIFO stands at the temporary name.
            EXPECT_TRUE(testutil::ends_beside_held_fifo(tmp, "", [&] { ok = dc.save(); }))
                << "the save waits";
        } else {
            if (what == "a hard link to another file")
                ASSERT_EQ(link(other.c_str(), tmp.c_str()), 0);
            else
                ASSERT_EQ(testutil::run("mkdir -p " + shell_quote(file + "/inside")), 0);
            // In the last row the profile's name is a folder, and a file cannot be renamed onto a
            // folder. The entry inside keeps it from being removed as an empty one, so the save
            // has to report failure.
            ok = dc.save();
        }
        EXPECT_EQ(ok, r.saved);
        EXPECT_EQ(testutil::read_file(other), "other\n");
        struct stat st {};
        ASSERT_EQ(stat(other.c_str(), &st), 0);
        // The hard link raises the count to 2. A count of 1 shows that the extra name was removed,
        // and the unchanged content above shows that nothing was written through it.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_NE(access(tmp.c_str(), F_OK), 0) << "a temporary file is left";
        if (r.saved) {
            // lstat looks at the name itself, so a symbolic link would not pass for a regular
            // file.
            ASSERT_EQ(lstat(file.c_str(), &st), 0);
            ASSERT_TRUE(S_ISREG(st.st_mode)); // (a FIFO would hold the reader below)
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(jq(file, ".version"), "2");
        }
    }
    // The last row leaves a folder where the profile belongs.
    testutil::run("rm -rf " + shell_quote(file));
}

// The order of the calls matters. get_current_account_name() only reports, while
// get_current_account() also picks the first saved account when none is current, so the defaults
// have to be checked before it is called.
TEST_F(profileTest, accountsAndGettersWithoutARecord)
{
    make_profile(file,
                 R"({"version":2,"account":"","users":[{"account":"zed","algo_level":3,"dlt":false}]})");
    ASSERT_TRUE(dc.load());
    // No current record: the documented defaults.
    EXPECT_EQ(dc.get_current_account_name(), "");
    EXPECT_TRUE(dc.get_account_dlt());
    EXPECT_EQ(dc.get_account_algo_level(), 2u);
    // Differs from the default of a loaded record: a record without options reads st as true, but
    // with no current record the getter gives false.
    EXPECT_FALSE(dc.get_account_st());
    uint32_t algo = 0, hmac = 0;
    dc.get_account_algo_pair(algo, hmac);
    EXPECT_EQ(algo, 20u);
    EXPECT_EQ(hmac, 20u);
    // The first saved account becomes current when asked for.
    EXPECT_EQ(dc.get_current_account(), "zed");
    EXPECT_EQ(dc.get_account_algo_level(), 3u);
    EXPECT_FALSE(dc.get_account_dlt());
    // Mixed case enters the map lower-cased: one record, not two.
    dc.set_user("ZED", "pw2", false, "dev9");
    EXPECT_EQ(dc.get_users().size(), 1u);
    EXPECT_EQ(dc.get_account_password(), "pw2");
    // The name is lower-cased before the lookup, so "Zed" removes "zed". The second call finds
    // nothing and returns false, and the current name is empty once its record is gone.
    EXPECT_TRUE(dc.delete_user("Zed"));
    EXPECT_FALSE(dc.delete_user("zed"));
    EXPECT_EQ(dc.get_current_account_name(), "");
}

// The number 16828426 is 10 + 200*256 + 0*65536 + 1*16777216, so the first part of the dotted
// address is the lowest byte.
TEST_F(profileTest, controlServerNumbers)
{
    // 10.200.0.1 as the little-endian number, port 8100 as kept in memory.
    make_profile(
        file,
        R"({"version":2,"account":"a","control_server":{"ip":16828426,"ipv6":"fd00::1","sock_fam":30,"port":42015},"users":[{"account":"a"}]})");
    ASSERT_TRUE(dc.load());
    ipAddress v4, v6;
    uint16_t port = 0;
    dc.get_control_server(v4, v6, port);
    EXPECT_EQ(ip_to_string(v4), "10.200.0.1");
    EXPECT_EQ(ip_to_string(v6), "fd00::1");
    // 42015 is 0xA41F. On a little-endian machine ntohs swaps the bytes to 0x1FA4, which is 8100.
    EXPECT_EQ(ntohs(port), 8100);
    EXPECT_EQ(dc.get_as_family(), 30u);
    // The family was loaded into the singleton as 30, and later tests should not start with it.
    dc.set_as_family(2);
}

// The AS address survives save and a fresh load whatever its top bit: the
// file holds the little-endian number (negative from this writer above
// 2147483647, positive from other writers), checked by jq, and the address
// loaded back is the one the log-on dials first.
TEST_F(profileTest, controlServerAddressEverySign)
{
    const char *const addresses[] = {"10.0.0.1", "10.0.0.200", "255.255.255.255", "128.0.0.1"};
    asGeoList no_geo;
    auto dialled_after_load = [&]() {
        // Clears the address in memory first, so that what is returned below can only come from
        // the file.
        dc.set_control_server(ip_address_from_text("0.0.0.0"), 0);
        EXPECT_TRUE(dc.load());
        asControlServer cs;
        dc.get_control_server(cs.v4, cs.v6, cs.port);
        std::vector<asCandidate> list = as_build_candidates(cs, no_geo, "as.test");
        return list.empty() || list[0].is_name
                   ? std::string("(none)")
                   : ip_to_string(list[0].address) + ":" + std::to_string(ntohs(list[0].port));
    };
    for (const char *a : addresses) {
        SCOPED_TRACE(a);
        // jq's own reading of the dotted address as a little-endian number.
        const std::string le =
            "(\"" + std::string(a) +
            "\" | split(\".\") | map(tonumber) | .[0] + .[1]*256 + .[2]*65536 + .[3]*16777216)";

        // This profile has no control_server, so the address found after the save must come from
        // the setter.
        make_profile(file, R"({"version":2,"account":"a","users":[{"account":"a"}]})");
        ASSERT_TRUE(dc.load());
        dc.set_control_server(ip_address_from_text(a), htons(8100));
        ASSERT_TRUE(dc.save());
        // Adding 4294967296 and taking the remainder brings both signs to the unsigned value:
        // -939524086 becomes 3355443210, and 16777344 stays as it is.
        EXPECT_EQ(jq(file, "(.control_server.ip + 4294967296) % 4294967296 == " + le), "true") << plain(file);
        EXPECT_EQ(jq(file, ".control_server.ip | . >= -2147483648 and . <= 2147483647"), "true")
            << plain(file);
        EXPECT_EQ(dialled_after_load(), std::string(a) + ":8100");

        // The same address written positive by another writer.
        std::string positive = jq(file, "(.control_server.ip + 4294967296) % 4294967296");
        make_profile(file, R"({"version":2,"account":"a","control_server":{"ip":)" + positive +
                               R"(,"ipv6":"","sock_fam":2,"port":42015},"users":[{"account":"a"}]})");
        EXPECT_EQ(dialled_after_load(), std::string(a) + ":8100");
    }
}

TEST_F(profileTest, unreadableProfilesStayAsTheyAre)
{
    logger &log = logger_instance();
    // The log line is part of what is checked, so errors of every module have to pass the filter.
    log.set_threshold(LL_E);
    log.set_module_mask(~0u);
    struct c {
        const char *name;
        std::string bytes;
        const char *line;
    } cases[] = {
        {"another key", "", "can not parse user profile."},
        {"empty", "", "user profile size is zero."},
        {"missing", "", "can not open user profile : "},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.name);
        // Each row starts without a file. The "missing" row has no branch below and stays that
        // way.
        unlink(file.c_str());
        if (std::string(k.name) == "another key")
            ASSERT_EQ(
                testutil::run(
                    "printf %s '{\"version\":2}' | openssl enc -rc4 -K 00112233445566778899aabbccddeeff "
                    "-nosalt -provider legacy -provider default -out " +
                    file),
                0);
        else if (std::string(k.name) == "empty")
            testutil::write_file(file, "");
        std::string before = testutil::read_file(file);
        // init() must settle in the waiting state when the profile cannot be used, and must not
        // replace the file with a new one. The bytes taken before and after are compared for that.
        dc.init();
        EXPECT_EQ(dc.get_status(), uint32_t(CS_WAIT_REGISTER));
        EXPECT_EQ(testutil::read_file(file), before);
        // The expected texts differ from row to row, so a line logged by an earlier row cannot
        // satisfy a later one.
        EXPECT_NE(testutil::read_file(logger_instance().current_file_name()).find(k.line), std::string::npos);
    }
    log.set_threshold(0);
}

// The save's file operations seen by strace: no unlink of the profile, one
// rename onto it, and the directory synced.
TEST_F(profileTest, saveRenamesOverTheOldFileAndSyncsTheDirectory)
{
    if (const char *child = std::getenv("OSTREL_PROFILE_SAVE_CHILD")) {
        (void)child;
        GTEST_SKIP() << "run as the traced child";
    }
    // A version 1 profile gives the child something to change. A save of unchanged data would
    // leave the file alone, and the trace would show no rename.
    make_profile(file, R"({"id":"Alice@Test","password":"pw"})");
    std::string trace = dir.path + "/trace";
    // A traced process cannot run the leak checker of a sanitised build.
    std::string cmd = "ASAN_OPTIONS=detect_leaks=0 OSTREL_PROFILE_SAVE_DIR=" + dir.path +
                      " OSTREL_PROFILE_SAVE_CHILD=1 strace -f -y -o " + trace +
                      " -e trace=unlink,unlinkat,rename,renameat,renameat2,fsync /proc/" +
                      std::to_string(getpid()) + "/exe --gtest_filter=profileChild.save >/dev/null 2>&1";
    // The command runs this same test binary through /proc and the parent's process number, since
    // "self" would name the process that looks it up. strace -f follows its threads and children,
    // and -y prints the path behind each descriptor, which the fsync check needs. strace passes on
    // the child's exit status, so a failed assertion there fails here.
    ASSERT_EQ(testutil::run(cmd), 0);
    std::string t = testutil::read_file(trace);
    int renames = 0, unlinks = 0;
    bool dir_synced = false;
    for (const std::string &line : testutil::lines(t)) {
        // The closing quote ends the match at the profile's full name. A line naming just the
        // temporary file, whose name goes on after it, is not counted.
        if (line.find("rename") != std::string::npos && line.find(file + "\"") != std::string::npos)
            ++renames;
        if (line.find("unlink") != std::string::npos && line.find(file + "\"") != std::string::npos)
            ++unlinks;
        // The angle brackets enclose the whole path of the descriptor, so an fsync of a file
        // inside the folder does not match.
        if (line.find("fsync(") != std::string::npos && line.find("<" + dir.path + ">") != std::string::npos)
            dir_synced = true;
    }
    EXPECT_EQ(renames, 1) << t;
    EXPECT_EQ(unlinks, 0) << t;
    EXPECT_TRUE(dir_synced) << t;
    EXPECT_EQ(jq(file, ".account"), "\"alice@test\"");
}

// Stands outside the fixture because it must work in the parent's folder, given through the
// environment, and not in a new one. In an ordinary run the variable is unset and the test skips.
TEST(profileChild, save)
{
    const char *d = std::getenv("OSTREL_PROFILE_SAVE_DIR");
    if (!d)
        GTEST_SKIP() << "only as the traced child";
    folderPathTable defs;
    defs.dir = d;
    dataCenter &dc = dataCenter::instance();
    dc.set_local_defs(&defs);
    ASSERT_TRUE(dc.load());
    ASSERT_TRUE(dc.save());
    // defs is local to this test, so the singleton must let go of it before the return.
    dc.set_local_defs(nullptr);
}

} // namespace
