/*
 * Checks the process-wide central state, then the parts that lean on it: control center start and
 * stop, the updater thread, the log channel and the status file. State changes go into the central
 * state and come back out as events, reply objects or file text, and the cases compare those
 * outputs. The central state, the connected condition, the event queue and the logger are shared
 * by every case in the process, so most cases put back what they changed. Cases that hand over
 * pointers to local objects clear them before those objects go out of scope.
 */
#include "LogChannel.h"
#include "communicationTun.h"
#include "control/controlCenter.h"
#include "control/dataCenter.h"
#include "controlParts.h"
#include "local_defs.h"
#include "os/osInterfaceBase.h"
#include "pevents.h"
#include "services/eventsCenter.h"
#include "services/updateManagerBase.h"
#include "tunnel/gatewayInterface.h"

#include <gtest/gtest.h>

#include "ipLiteral.h"
#include <set>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// The state-change events as the application receives them: "from>to" with
// ":dr" when the record carries a reason.
std::vector<std::string> drain_events()
{
    std::vector<std::string> out;
    std::string text;
    // The zero timeout ends the loop as soon as the queue is empty, so a missing event shows up as
    // a shorter list and not as a hang.
    while (eventsCenter::instance().wait_event(text, 0)) {
        FJson record;
        FJsonReader reader;
        // Records of other kinds are taken off the queue and dropped, which lets the same function
        // also serve to empty the queue before a run.
        if (!reader.parse(text, record) || record.get("event").asInt() != UI_EVENT_STATUS_CHANGE)
            continue;
        const FJson &m = record.get("message");
        std::string e = std::to_string(m.get("from").asInt()) + ">" + std::to_string(m.get("to").asInt());
        // The reason is appended only when the member exists, so "2>4" and "2>4:3" tell an event
        // without a reason from one with reason 3.
        if (m.isMember("dr"))
            e += ":" + std::to_string(m.get("dr").asInt());
        out.push_back(e);
    }
    return out;
}

TEST(dataCenterTest, StateChangesAndTheirEvents)
{
    dataCenter &data = dataCenter::instance();
    connectedCondition &cond = connectedCondition::instance();
    using steps =
        std::vector<std::pair<char, uint32_t>>; // 's' set_status, 'r' reason, 'c' stepComplete, 'x' reset
    // Each case runs from a start state through a list of steps, then compares the end state and
    // every event in order. With reason 3 set, for example, 2 to 9 gives "2>9:3", the way back to
    // 2 gives a plain "9>2", 2 to 4 gives "2>4:3", and 4 to 8 again carries nothing.
    struct {
        const char *name;
        uint32_t start;
        steps run;
        uint32_t end;
        std::vector<std::string> events;
    } cases[] = {
        {"the same state twice gives one event",
         CS_CONNECTING,
         {{'s', CS_TUNNEL_BUILT}, {'s', CS_TUNNEL_BUILT}},
         CS_TUNNEL_BUILT,
         {"2>5"}},
        {"waiting for registration ignores disconnected",
         CS_WAIT_REGISTER,
         {{'s', CS_DISCONNECTED}},
         CS_WAIT_REGISTER,
         {}},
        {"any other state leaves waiting for registration",
         CS_WAIT_REGISTER,
         {{'s', CS_REGISTERING}},
         CS_REGISTERING,
         {"6>7"}},
        {"dr with 4 and 9 only",
         CS_CONNECTING,
         {{'r', DR_NETWORK},
          {'s', CS_RECONNECT_WAIT},
          {'s', CS_CONNECTING},
          {'s', CS_DISCONNECTED},
          {'s', CS_DISCONNECTING}},
         CS_DISCONNECTING,
         {"2>9:3", "9>2", "2>4:3", "4>8"}},
        {"no dr without a reason",
         CS_CONNECTING,
         {{'r', DR_NONE}, {'s', CS_DISCONNECTED}},
         CS_DISCONNECTED,
         {"2>4"}},
        {"tunnel first, then the switch",
         CS_CONNECTING,
         {{'x', 0}, {'s', CS_TUNNEL_BUILT}, {'c', 0}, {'c', 0}, {'c', 1}, {'c', 1}},
         CS_CONNECTED,
         {"2>5", "5>3"}},
        {"switch first, then the tunnel",
         CS_CONNECTING,
         {{'x', 0}, {'c', 1}, {'c', 1}, {'s', CS_TUNNEL_BUILT}, {'c', 0}},
         CS_CONNECTED,
         {"2>5", "5>3"}},
        {"after a reset both are needed again",
         CS_CONNECTING,
         {{'x', 0}, {'c', 0}, {'c', 1}, {'x', 0}, {'s', CS_TUNNEL_BUILT}, {'c', 0}},
         CS_TUNNEL_BUILT,
         {"2>3", "3>5"}},
        {"no connected over a tear-down",
         CS_TUNNEL_BUILT,
         {{'x', 0}, {'c', 0}, {'s', CS_DISCONNECTING}, {'c', 1}},
         CS_DISCONNECTING,
         {"5>8"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        data.init(); // no profile: CS_WAIT_REGISTER without an event
        // init() already leaves the state at waiting for registration, so that start needs no
        // step. Setting any other start state makes an event of its own, which the drain below
        // removes before the run is measured.
        if (c.start != CS_WAIT_REGISTER)
            data.set_status(c.start);
        drain_events();
        for (auto &st : c.run) {
            switch (st.first) {
            case 's':
                data.set_status(st.second);
                break;
            case 'r':
                data.set_disconnect_reason(st.second);
                break;
            case 'c':
                // Step 0 is the tunnel and step 1 the switch. Connected needs both, in either
                // order, and a repeated step does not count twice: 0, 0, 1, 1 gives a single
                // "5>3", at the first 1. When the state is disconnecting by the time the second
                // step arrives, the state stays as it is.
                cond.stepComplete(int(st.second));
                break;
            case 'x':
                cond.reset();
                break;
            }
        }
        EXPECT_EQ(data.get_status(), c.end);
        EXPECT_EQ(drain_events(), c.events);
    }
    // Both objects outlive this case, so a reason or a half-complete condition would leak into the
    // next.
    data.set_disconnect_reason(DR_NONE);
    cond.reset();
}

TEST(dataCenterTest, StatusReplyKeys)
{
    dataCenter &data = dataCenter::instance();
    // The arguments are step, code and reason, in that order: 4, 6 and 3 come back as
    // pre_auth_step, pre_auth_code and pre_disconnect_reason.
    data.set_pre_values(4, 6, 3);
    data.set_disconnect_reason(DR_RELOGIN);
    struct {
        uint32_t state;
        const char *reply;
    } cases[] = {
        {CS_CONNECTED, R"({"status":3})"},
        {CS_DISCONNECTED,
         R"({"disconnect_reason":18,"pre_auth_code":6,"pre_auth_step":4,"pre_disconnect_reason":3,"status":4})"},
        {CS_TUNNEL_BUILT, R"({"pre_auth_code":6,"pre_auth_step":4,"pre_disconnect_reason":3,"status":5})"},
        {CS_RECONNECT_WAIT,
         R"({"disconnect_reason":18,"pre_auth_code":6,"pre_auth_step":4,"pre_disconnect_reason":3,"status":9})"},
    };
    for (auto &c : cases) {
        FJson reply(JT_OBJECT);
        // The state is an argument, so each reply can be built without moving the central state
        // through it. The connected reply carries the status alone, and the tunnel-built one has
        // the earlier values but no disconnect_reason.
        data.get_status_json(c.state, reply);
        // The whole text is compared, so an extra key fails the case as well as a missing one. The
        // keys come out in alphabetical order.
        EXPECT_EQ(reply.toString(), c.reply);
    }
    data.set_pre_values(0, 0, 0);
    data.set_disconnect_reason(DR_NONE);
}

TEST(dataCenterTest, EightThreadsLeaveTheFirstReason)
{
    dataCenter &data = dataCenter::instance();
    // One round may pass by luck of scheduling; 200 rounds give a race between the test and the
    // store many chances to show.
    for (int round = 0; round < 200; ++round) {
        data.set_disconnect_reason(DR_NONE);
        // A start gate: the threads spin on it until all eight exist, otherwise the first could
        // finish before the last is created.
        std::atomic<int> go{0};
        std::atomic<int> won{0};
        std::atomic<uint32_t> winner{0};
        std::vector<std::thread> threads;
        for (uint32_t r = 1; r <= 8; ++r)
            threads.emplace_back([&, r] {
                while (go.load() == 0) {
                }
                // True goes only to the thread whose reason was stored. That thread notes its
                // number, so the stored value can be matched with the one that was told it had
                // won.
                if (data.record_disconnect_reason(r)) {
                    ++won;
                    winner = r;
                }
            });
        go = 1;
        for (auto &t : threads)
            t.join();
        // Exactly one winner. Two would mean that checking for an empty reason and storing the new
        // one are not a single step.
        ASSERT_EQ(won.load(), 1);
        ASSERT_EQ(data.get_disconnect_reason(), winner.load());
    }
    data.set_disconnect_reason(DR_NONE);
}

TEST(dataCenterTest, TunnelMacsAreLocalUnicast)
{
    dataCenter &data = dataCenter::instance();
    std::set<std::string> seen;
    for (int i = 0; i < 10000; ++i) {
        // Each init() draws a new address, which is what the loop counts on.
        data.init();
        uint8_t mac[6];
        data.get_tun_mac(mac);
        // The lowest bit of the first byte marks multicast and the next one a locally administered
        // address, so the two bits together must read 2.
        ASSERT_EQ(mac[0] & 0x03, 0x02);
        // The length is passed because an address may contain zero bytes, which would cut a plain
        // C string short.
        seen.insert(std::string(reinterpret_cast<char *>(mac), 6));
    }
    // With 46 free bits, repeats among 10000 draws are very unlikely; the bound still lets up to
    // nine pass.
    EXPECT_GT(seen.size(), 9990u); // drawn, not fixed
}

TEST(dataCenterTest, AlgorithmLevels)
{
    // Levels 1 to 3 have their own pairs. Values outside that range, here 0 and 9, fall back to
    // the pair of level 3 and not to the weakest one.
    struct {
        uint32_t level, algo, hmac;
    } cases[] = {{1, 10, 10}, {2, 20, 20}, {3, 50, 30}, {0, 50, 30}, {9, 50, 30}};
    dataCenter &data = dataCenter::instance();
    for (auto &c : cases) {
        uint32_t a = 0, h = 0;
        dataCenter::get_algo_pair_by_level(c.level, a, h);
        EXPECT_EQ(a, c.algo);
        EXPECT_EQ(h, c.hmac);
        data.set_algo_level(c.level); // the negotiated level, not the account's
        data.get_algo_pair(a, h);
        EXPECT_EQ(a, c.algo);
    }
    data.set_algo_level(2);
}

TEST(dataCenterTest, ResetKeepsAddressesAndClearsTheSession)
{
    dataCenter &data = dataCenter::instance();
    // Values on both sides of the line that reset() draws: the addresses must survive it, the
    // session and the upstream DNS must not.
    data.set_vip(ip_lit("10.8.0.5"));
    data.set_virtual_gateway(ip_lit("10.8.0.1"));
    data.set_gateway_endpoint({ip_lit("192.0.2.9"), 4500, 0});
    EXPECT_EQ(data.get_gateway_endpoint().tuntimeout, 60u); // 0 means the default
    sessionInfo s;
    s.ticket = "t1";
    s.userid = "u1";
    s.feature = 5;
    s.own_device_name = "pc";
    data.set_session(s);
    data.set_upstream_dns({ip_lit("9.9.9.9")});
    data.reset();
    EXPECT_EQ(ip_to_string(data.get_vip()), "10.8.0.5");
    EXPECT_EQ(ip_to_string(data.get_virtual_gateway()), "10.8.0.1");
    EXPECT_EQ(ip_to_string(data.get_gateway_address()), "192.0.2.9");
    // Only the address of the gateway endpoint is kept; its port goes back to 0.
    EXPECT_EQ(data.get_gateway_endpoint().port, 0);
    EXPECT_EQ(data.get_ticket(), "");
    EXPECT_EQ(data.get_userid(), "");
    EXPECT_EQ(data.get_feature(), 0u);
    EXPECT_EQ(data.get_own_device_name(), "");
    EXPECT_TRUE(data.get_upstream_dns().empty());
    EXPECT_EQ(data.get_connect_time(), 0);
    // reset() leaves these alone by design of the check above, so they have to be cleared by hand
    // for later cases.
    data.set_vip(ipAddress{});
    data.set_virtual_gateway(ipAddress{});
    data.set_gateway_address(ipAddress{});
}

TEST(dataCenterTest, DisconnectReasonFirstCauseStays)
{
    dataCenter &data = dataCenter::instance();
    data.set_disconnect_reason(DR_NONE);
    std::vector<std::thread> threads;
    std::atomic<int> recorded{0};
    // `r` is captured by value because the loop variable changes while the threads run. Each true
    // result adds 1 to the counter, so the sum is the number of threads that stored a reason.
    for (uint32_t r : {DR_NETWORK, DR_DUPLICATE_DEVICE, DR_TUN_FAILED, DR_RELOGIN})
        threads.emplace_back([&, r] { recorded += data.record_disconnect_reason(r); });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(recorded, 1);
    uint32_t first = data.get_disconnect_reason();
    // A further attempt may report success only if the stored reason is DR_NETWORK itself; the
    // next line checks that the stored value has not moved.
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
    // The last two bytes are the UTF-8 form of a capital E with acute. They come back unchanged,
    // so only ASCII letters are folded and multi-byte characters are not damaged.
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
    // rfind with position 0 is a prefix test: the path table fixes the directory and the start of
    // the name, and the rest of the name is left open.
    EXPECT_EQ(logger_instance().current_file_name().rfind("/var/log/Ostrel/ostrel-", 0), 0u);
    logger_instance().set_location("", "");
    // `defs` is a local object and the central state holds its address, so the pointer must go
    // before the case returns.
    dataCenter::instance().set_local_defs(nullptr);
}

// Counts one notification code and ignores the others. The counter is atomic because a
// notification may come from the worker thread while the test reads it.
struct countingNotifier : EventsNotifyBase {
    std::atomic<int> worker_end{0};
    void notify(int code) override { worker_end += code == NOTIFY_WORKER_END; }
};

TEST(controlCenterTest, InitNeedsEveryCollaboratorThenStartsAndStops)
{
    // A control center of its own: the process's one may have been set up
    // by whatever ran before (another test, or this one repeated).
    processCenter cc;
    gatewayInterface gateway;
    countingNotifier notifier;
    LogChannel channel;
    updateManagerBase updater;
    // The portable base: its platform primitives do nothing, so a unit test
    // in the host's namespaces never touches its routes or resolver file.
    osInterfaceBase os_object;
    communicationTun tun_object;
    osInterfaceBase *os = &os_object;
    communicationTunBase *tun = &tun_object;

    EXPECT_FALSE(cc.start()); // no events before init
    cc.set_os(os);
    cc.set_gateway(&gateway);
    cc.set_notifier(&notifier);
    cc.set_updater(&updater);
    // init() is tried after each step of the set-up, so that each missing part is seen to refuse
    // it on its own and a refused init() can be repeated.
    EXPECT_FALSE(cc.init()); // no log channel, no tunnel device
    cc.set_log_channel(&channel);
    EXPECT_FALSE(cc.init()); // the gateway has no tunnel device
    gateway.set_tun(tun);
    ASSERT_TRUE(cc.init());
    // The gateway must signal the very event the control center waits on, so init() has to hand it
    // over.
    EXPECT_EQ(gateway.get_broken_event(), cc.get_gateway_broken_event());
    EXPECT_NE(cc.get_as_broken_event(), nullptr);

    ASSERT_TRUE(cc.start());
    EXPECT_FALSE(cc.start()); // one worker at a time
    // Commands queued just before the stop must not hold it up.
    cc.connect();
    cc.logout();
    auto t0 = std::chrono::steady_clock::now();
    cc.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    // Read directly after stop(), which therefore has to return only when the worker has given its
    // end notification.
    EXPECT_EQ(notifier.worker_end, 1);
    EXPECT_TRUE(dataCenter::instance().is_cancelled());
    // stop() leaves the cancel flag set, and it belongs to the central state and not to this
    // control center.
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
    // A second start is accepted here and reports true, unlike the control center, whose second
    // start() reports false.
    EXPECT_TRUE(updater.start()); // already running
    auto t0 = std::chrono::steady_clock::now();
    // stop() asks and wait_stop() waits, so running() is tested only after the second call.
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
        // The inner block ends the channel while the logger still has it as its sink; the
        // destructor has to detach it.
        LogChannel channel;
        log.set_sink(&channel);
        EXPECT_FALSE(channel.is_active());
        // Ten lines more than the queue may hold. The count must stop at the bound and not grow
        // with a reader that never comes.
        for (uint32_t i = 0; i < LogChannelBase::QUEUE_BOUND + 10; ++i)
            channel.output("line");
        EXPECT_EQ(channel.queued(), LogChannelBase::QUEUE_BOUND);
    }
    // The channel is gone: a line now must not reach it.
    log.set_threshold(LL_I);
    // Threshold and mask are opened up so that the line below really reaches the output path and
    // is not filtered out before it.
    log.set_module_mask(~0u);
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/ostrel-lc-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    log.set_location(dir, "t");
    OLOG(LL_I, LM_CTL, "after the channel");
    log.set_threshold(0);
    log.set_location("", "");
    std::system((std::string("rm -rf ") + dir).c_str());
}

} // namespace

#include "mainLoop.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        return "<none>";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(statusFileTest, WrittenOnChangeWithTheStateDetails)
{
    char dir[] = "/tmp/ostrel-status-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    runContext ctx;
    // Carried from call to call: it holds the text written last, and the function compares against
    // it to decide whether to write.
    std::string last;
    write_status_file(ctx, dataCenter::instance(), last); // no status file configured: nothing
    EXPECT_EQ(ctx.last_status, 0u);

    ctx.status_file = std::string(dir) + "/status";
    dataCenter &data = dataCenter::instance();
    data.set_own_device_name("laptop");
    ipAddress vip{};
    ASSERT_TRUE(ip_from_string(vip, "10.1.2.3"));
    data.set_vip(vip);
    data.set_disconnect_reason(DR_NETWORK);

    // The file has its own format. Connected carries a data object, and the reconnect wait has the
    // status alone, though the status reply for that state also gives the reason. Starting with
    // connecting matters too, as disconnected is ignored while the state waits for registration.
    struct {
        uint32_t state;
        const char *expect;
    } cases[] = {
        {CS_CONNECTING, R"({"status":2})"},
        {CS_CONNECTED,
         R"({"data":{"account":"","domain":"laptop","ip":"10.1.2.3","network":""},"status":3})"},
        {CS_DISCONNECTED, R"({"disconnect_reason":3,"status":4})"},
        {CS_RECONNECT_WAIT, R"({"status":9})"},
    };
    for (auto &c : cases) {
        data.set_status(c.state);
        write_status_file(ctx, dataCenter::instance(), last);
        EXPECT_EQ(slurp(ctx.status_file), c.expect);
        EXPECT_EQ(last, c.expect);
        // The same state again: the file is left alone.
        unlink(ctx.status_file.c_str());
        write_status_file(ctx, dataCenter::instance(), last);
        EXPECT_EQ(slurp(ctx.status_file), "<none>");
    }
    data.set_disconnect_reason(DR_NONE);
    data.set_own_device_name("");
    data.set_vip(ipAddress{});
    // Works only on an empty directory, which the unlink at the end of each round guarantees.
    rmdir(dir);
}

} // namespace
