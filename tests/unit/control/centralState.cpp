#include "control/controlCenter.h"
#include "control/dataCenter.h"
#include "local_defs.h"
#include "LogChannel.h"
#include "pevents.h"
#include "services/updateManagerBase.h"
#include "tunnel/gatewayInterface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(dataCenterTest, DisconnectReasonFirstCauseStays)
{
    dataCenter &data = dataCenter::instance();
    data.set_disconnect_reason(DR_NONE);
    std::vector<std::thread> threads;
    std::atomic<int> recorded{0};
    for (uint32_t r : {DR_NETWORK, DR_DUPLICATE_DEVICE, DR_TUN_FAILED, DR_RELOGIN})
        threads.emplace_back([&, r] { recorded += data.record_disconnect_reason(r); });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(recorded, 1);
    uint32_t first = data.get_disconnect_reason();
    EXPECT_FALSE(data.record_disconnect_reason(DR_NETWORK) && first != DR_NETWORK);
    EXPECT_EQ(data.get_disconnect_reason(), first);
    data.set_disconnect_reason(DR_USER); // user actions overwrite
    EXPECT_EQ(data.get_disconnect_reason(), uint32_t(DR_USER));
    data.set_disconnect_reason(DR_NONE);
}

TEST(dataCenterTest, InitWithoutAccountWaitsForRegistration)
{
    dataCenter &data = dataCenter::instance();
    data.init();
    EXPECT_EQ(data.get_status(), uint32_t(CS_WAIT_REGISTER));
    data.set_status(CS_DISCONNECTED); // refused while waiting for registration
    EXPECT_EQ(data.get_status(), uint32_t(CS_WAIT_REGISTER));
    data.set_status(CS_TUNNEL_BUILT);
    EXPECT_EQ(data.get_status(), uint32_t(CS_TUNNEL_BUILT));
    EXPECT_GT(data.get_connect_time(), 0);

    uint8_t mac[6];
    data.get_tun_mac(mac);
    EXPECT_EQ(mac[0] & 0x03, 0x02); // unicast, locally administered
}

TEST(dataCenterTest, LoginAccountIsLowerCased)
{
    dataCenter &data = dataCenter::instance();
    data.set_login_account("Alice@Test.EXAMPLE\xC3\x89");
    EXPECT_EQ(data.get_login_account(), "alice@test.example\xC3\x89");
    EXPECT_TRUE(data.has_login_account());
    data.set_login_account("");
    EXPECT_FALSE(data.has_login_account());
}

TEST(dataCenterTest, PathTableSetsTheLogPlace)
{
    local_defs defs;
    dataCenter::instance().set_local_defs(&defs);
    EXPECT_EQ(dataCenter::instance().get_local_defs(), &defs);
    EXPECT_EQ(logger_instance().current_file_name().rfind("/var/log/Ostrel/ostrel-", 0), 0u);
    logger_instance().set_location("", "");
    dataCenter::instance().set_local_defs(nullptr);
}

struct countingNotifier : EventsNotifyBase {
    std::atomic<int> worker_end{0};
    void notify(int code) override { worker_end += code == NOTIFY_WORKER_END; }
};

TEST(controlCenterTest, InitNeedsEveryCollaboratorThenStartsAndStops)
{
    controlCenter &cc = controlCenter::instance();
    gatewayInterface gateway;
    countingNotifier notifier;
    LogChannel channel;
    updateManagerBase updater;
    char os_stand_in, tun_stand_in; // only their presence is checked here
    auto *os = reinterpret_cast<osInterfaceBase *>(&os_stand_in);
    auto *tun = reinterpret_cast<communicationTunBase *>(&tun_stand_in);

    EXPECT_FALSE(cc.start()); // no events before init
    cc.set_os(os);
    cc.set_gateway(&gateway);
    cc.set_notifier(&notifier);
    cc.set_updater(&updater);
    EXPECT_FALSE(cc.init()); // no log channel, no tunnel device
    cc.set_log_channel(&channel);
    EXPECT_FALSE(cc.init()); // the gateway has no tunnel device
    gateway.set_tun(tun);
    ASSERT_TRUE(cc.init());
    EXPECT_EQ(gateway.get_broken_event(), cc.get_gateway_broken_event());
    EXPECT_NE(cc.get_as_broken_event(), nullptr);

    ASSERT_TRUE(cc.start());
    EXPECT_FALSE(cc.start()); // one worker at a time
    cc.connect();
    cc.logout();
    auto t0 = std::chrono::steady_clock::now();
    cc.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(notifier.worker_end, 1);
    EXPECT_TRUE(dataCenter::instance().is_cancelled());
    dataCenter::instance().set_cancel(false);
    // A restart after a stop works (the stop event is reset).
    ASSERT_TRUE(cc.start());
    cc.stop();
    EXPECT_EQ(notifier.worker_end, 2);

    cc.set_os(nullptr);
    cc.set_gateway(nullptr);
    cc.set_notifier(nullptr);
    cc.set_updater(nullptr);
    cc.set_log_channel(nullptr);
}

TEST(updaterTest, StartStopJoin)
{
    updateManagerBase updater;
    ASSERT_TRUE(updater.start());
    EXPECT_TRUE(updater.running());
    EXPECT_TRUE(updater.start()); // already running
    auto t0 = std::chrono::steady_clock::now();
    updater.stop();
    updater.wait_stop();
    EXPECT_FALSE(updater.running());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    ASSERT_TRUE(updater.start()); // again after a stop
    // The destructor stops and joins.
}

TEST(logChannelTest, DetachesFromLoggerAndKeepsBound)
{
    logger &log = logger_instance();
    {
        LogChannel channel;
        log.set_sink(&channel);
        EXPECT_FALSE(channel.is_active());
        for (uint32_t i = 0; i < LogChannelBase::QUEUE_BOUND + 10; ++i)
            channel.output("line");
        EXPECT_EQ(channel.queued(), LogChannelBase::QUEUE_BOUND);
    }
    // The channel is gone: a line now must not reach it.
    log.set_threshold(LL_I);
    log.set_module_mask(~0u);
    char dir[] = "/tmp/ostrel-lc-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    log.set_location(dir, "t");
    OLOG(LL_I, LM_CTL, "after the channel");
    log.set_threshold(0);
    log.set_location("", "");
    std::system((std::string("rm -rf ") + dir).c_str());
}

} // namespace
