// What an AS refusal does to the user profile besides ending the log-on, and
// a log-on that finds no AS: it keeps trying until cancelled.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "FJson.h"
#include "control/dataCenter.h"
#include "control/serverInterface.h"
#include "controlParts.h"
#include "foundation/clock.h"

namespace {

// The pushes of a running session, driven in process.
struct pushedSession : processSession {
    using serverInterface::_process_message_online;
    using serverInterface::_process_message_switch;
};

// A device object as the AS pushes it.
std::string device_text(int i, const std::string &name)
{
    return R"({"id":"dev-)" + std::to_string(i) + R"(","name":")" + name + R"(","domain":"d)" +
           std::to_string(i) + R"(","vip":"10.9.)" + std::to_string(i / 250) + "." +
           std::to_string(i % 250 + 1) +
           R"(","feature":0,"owner":"alice","uid":"u1","deviceClass":1,"ver":"1",)" +
           R"("dlk":{"pubip":"198.18.0.1","pubport":4500,"privip":"172.20.0.1","privport":4500}})";
}

FJson parsed(const std::string &text)
{
    FJson v;
    FJsonReader r;
    EXPECT_TRUE(r.parse(text, v)) << text;
    return v;
}

// A switch to network "net-1" listing devices first..last-1, device
// `renamed` under another name.
FJson switch_message(int first, int last, int renamed)
{
    std::string devices;
    for (int i = first; i < last; ++i)
        devices +=
            (devices.empty() ? "" : ",") + device_text(i, i == renamed ? "renamed" : "d" + std::to_string(i));
    return parsed(R"({"netid":"net-1","algo_level":3,"devices":[)" + devices + "]}");
}

bool has_user(const std::string &account)
{
    for (const userRecord &r : dataCenter::instance().get_users())
        if (r.account == account)
            return true;
    return false;
}

} // namespace

TEST(serverInterface, RefusalsChangeTheProfile)
{
    struct row {
        uint32_t code;
        int result;
        bool current_kept;
        bool record_kept;
    };
    const row rows[] = {
        {200, 7, false, true}, {201, 8, false, true}, {207, 13, false, false},
        {203, 9, true, true},  {211, 1, true, true},  {2, 20, true, true},
    };
    dataCenter &dc = dataCenter::instance();
    processSession session;
    for (const row &r : rows) {
        SCOPED_TRACE(r.code);
        dc.set_user("carol@test", "pw", false, "dev-9");
        ASSERT_EQ(dc.get_current_account_name(), "carol@test");
        EXPECT_EQ(session._server_code_to_result(r.code), r.result);
        EXPECT_EQ(dc.get_current_account_name() == "carol@test", r.current_kept);
        EXPECT_EQ(has_user("carol@test"), r.record_kept);
        dc.delete_user("carol@test");
    }
}

TEST(serverInterface, LogonWithoutAnyAsEndsOnCancel)
{
    dataCenter &dc = dataCenter::instance();
    dc.set_cancel(false);
    testClock clock;
    clock.set_auto(true);
    processSession s;
    s.set_clock(&clock);
    // No control server, no geo list, no AS host: every pass connects
    // nowhere and pauses 1 s on the clock.
    std::thread canceller([&] {
        while (clock.now() < 1000000 + 5000)
            std::this_thread::yield();
        dc.set_cancel(true);
    });
    EXPECT_EQ(s.logon(), 18);
    canceller.join();
    dc.set_cancel(false);
    EXPECT_GE(clock.now(), 1000000u + 5000);
}

// A switch or push applies the difference to the device table: a device
// named as before keeps its record, only new and changed ones are built,
// and those no longer named leave.
TEST(serverInterface, SwitchesAndPushesBuildOnlyTheDevicesThatChanged)
{
    constexpr int N = 300;
    pushedSession s;
    deviceTable &table = dataCenter::instance().devices();
    uint32_t reason = 0;
    s._process_message_switch(switch_message(0, N, -1), 0, reason);
    ASSERT_EQ(table.size(), size_t(N));
    struct c {
        const char *name;
        FJson message;
        bool is_switch;
        uint64_t built;
        size_t size;
        const char *gone; // an id no longer in the table, or null
    };
    const std::vector<c> cases = {
        {"the same switch again", switch_message(0, N, -1), true, 0, N, nullptr},
        {"one renamed, the first gone, one new", switch_message(1, N + 1, 5), true, 2, N, "dev-0"},
        {"an online push of a known device",
         parsed(R"({"status":"online","vip":"10.9.0.8","dtype":1,"device":)" + device_text(7, "d7") + "}"),
         false, 0, N, nullptr},
        {"an online push that renames it",
         parsed(R"({"status":"online","vip":"10.9.0.8","dtype":1,"device":)" + device_text(7, "seven") + "}"),
         false, 1, N, nullptr},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.name);
        const uint64_t before = table.records_built();
        if (k.is_switch)
            s._process_message_switch(k.message, 0, reason);
        else
            s._process_message_online(k.message, 0, reason);
        const uint64_t built = table.records_built() - before;
        EXPECT_EQ(built, k.built) << "rebuilds " << built;
        EXPECT_EQ(table.size(), k.size);
        deviceRef d;
        if (k.gone != nullptr) {
            EXPECT_FALSE(table.find_by_id(k.gone, d));
        }
    }
    deviceRef renamed, kept;
    ASSERT_TRUE(table.find_by_id("dev-5", renamed));
    EXPECT_EQ(renamed->name, "renamed");
    ASSERT_TRUE(table.find_by_id("dev-7", kept));
    EXPECT_EQ(kept->name, "seven");
    renamed.release();
    kept.release();
    table.clear();
}
