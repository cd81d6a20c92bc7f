// What an AS refusal does to the user profile besides ending the log-on, and
// a log-on that finds no AS: it keeps trying until cancelled.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "control/dataCenter.h"
#include "control/serverInterface.h"
#include "foundation/clock.h"
#include "controlParts.h"

namespace {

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
