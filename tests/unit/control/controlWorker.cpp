// The control worker against recording stand-ins of the AS session, the
// gateway, the peer links and the OS interface, on a test clock: every
// connect result, the stop-all order, the back-off, hibernation, logout and
// stop.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogChannel.h"
#include "control/controlCenter.h"
#include "control/controlTimers.h"
#include "control/dataCenter.h"
#include "controlParts.h"
#include "foundation/clock.h"
#include "foundation/logger.h"
#include "ipLiteral.h"
#include "os/communicationTunBase.h"
#include "os/localtionDefsBase.h"
#include "os/osInterfaceBase.h"
#include "pevents.h"
#include "services/updateManagerBase.h"
#include "testUtil.h"
#include "tunnel/gatewayInterface.h"

namespace {

struct recorder {
    std::mutex m;
    std::vector<std::string> calls;
    void add(const std::string &c)
    {
        std::lock_guard<std::mutex> g(m);
        calls.push_back(c);
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> g(m);
        std::vector<std::string> out;
        // Swapping hands over the calls and empties the list under one lock, so each take()
        // returns just what came since the one before.
        out.swap(calls);
        return out;
    }
};

// A log-on that answers from a script and notes the test-clock time of each attempt, from which
// the back-off case computes its gaps. The mutex covers the script, the times and the local info,
// since the worker writes them while the test may be asking for the count.
struct fakeServer : processSession {
    recorder *rec = nullptr;
    testClock *clock = nullptr;
    std::mutex m;
    std::deque<int> results; // one a log-on; then `otherwise`
    int otherwise = 2;
    uint32_t reason_before = 0; // recorded by the "AS" before it returns
    std::vector<uint64_t> logon_times;
    std::string local_info;
    int logon() override
    {
        std::lock_guard<std::mutex> g(m);
        logon_times.push_back(clock->now());
        // Recorded before the return, so the worker finds a reason already in place when it
        // handles the result.
        if (reason_before)
            dataCenter::instance().record_disconnect_reason(reason_before);
        int r = otherwise;
        // An empty script falls through to `otherwise`, 2, so a worker that retries more often
        // than a case planned for meets a network failure and not an empty queue.
        if (!results.empty()) {
            r = results.front();
            results.pop_front();
        }
        return r;
    }
    size_t logons()
    {
        std::lock_guard<std::mutex> g(m);
        return logon_times.size();
    }
    void stop() override { rec->add("server.stop"); }
    void wait_stop() override { rec->add("server.wait_stop"); }
    int send_local_info(const std::string &json) override
    {
        std::lock_guard<std::mutex> g(m);
        local_info = json;
        return 0;
    }
};

// The results of establish() and open_tun() are set by the case and the calls are not recorded;
// only the tear-down calls go into the list.
struct fakeGateway : gatewayInterface {
    recorder *rec = nullptr;
    int establish_result = 0;
    int tun_result = 0;
    gatewayResult establish() override { return static_cast<gatewayResult>(establish_result); }
    int open_tun() override { return tun_result; }
    void tun_read_return_help() override { rec->add("gw.tun_read_return_help"); }
    void stop() override { rec->add("gw.stop"); }
    void wait_stop() override { rec->add("gw.wait_stop"); }
    void destroy_upnp() override { rec->add("gw.destroy_upnp"); }
};

struct fakeDlk : CDLKConteroller {
    recorder *rec = nullptr;
    bool start() override
    {
        rec->add("dlk.start");
        return true;
    }
    void stop() override { rec->add("dlk.stop"); }
    void wait_stop() override { rec->add("dlk.wait_stop"); }
    // The central state's reset runs just before: the gateway port is 0.
    void clear() override
    {
        rec->add(dataCenter::instance().get_gateway_endpoint().port == 0 ? "reset, dlk.clear" : "dlk.clear");
    }
};

struct fakeOs : osInterfaceBase {
    recorder *rec = nullptr;
    // Atomic because a case changes it while the worker is running.
    std::atomic<bool> network{true};
    bool network_active(bool) override { return network.load(); }
    bool start() override
    {
        rec->add("os.start");
        return true;
    }
    void stop() override { rec->add("os.stop"); }
    void wait_stoped() override { rec->add("os.wait_stoped"); }
    // A fixed address, so the local info sent after a log-on can be compared as text whatever
    // machine runs the test.
    ipAddress get_local_ip(const std::string &, bool) override { return ip_lit("192.0.2.5"); }
    osMsg *pending() { return os_msg_queue.pop(); }
};

// init() refuses a gateway without a tunnel device, so there has to be one even though no packet
// passes through it.
struct someTun : communicationTunBase {
    bool is_open() override { return false; }
};

struct hostDefs : localtionDefsBase {
    // A path that does not exist, so no option file of the host can change the result.
    std::string get_option_file() override { return "/nonexistent/tarv.opt"; }
};

struct codeNotifier : EventsNotifyBase {
    std::atomic<int> worker_end{0};
    void notify(int code) override { worker_end += code == NOTIFY_WORKER_END; }
};

// A control center of its own, on the test clock.
struct testCenter : processCenter {
    using controlCenter::_stop_all;
};

// The tear-down in two passes: every part is first told to stop, with the tunnel read helped to
// return before the gateway stops, and only then is each waited for. Waiting for one part before
// the others have been told could block on a thread that still depends on them. The port mapping
// and the state go last, when nothing uses them any more.
const std::vector<std::string> STOP_ALL = {
    "os.stop",      "dlk.stop",        "server.stop",      "gw.tun_read_return_help",
    "gw.stop",      "os.wait_stoped",  "dlk.wait_stop",    "server.wait_stop",
    "gw.wait_stop", "gw.destroy_upnp", "reset, dlk.clear",
};

// `cc` is declared after all the objects it points to, so it is destroyed before them.
struct controlWorker : ::testing::Test {
    recorder rec;
    testClock clock;
    fakeServer server;
    fakeGateway gateway;
    fakeDlk dlk;
    fakeOs os;
    someTun tun;
    hostDefs defs;
    codeNotifier notifier;
    updateManagerBase updater;
    LogChannel channel;
    testCenter cc;
    dataCenter &dc = dataCenter::instance();

    void SetUp() override
    {
        logger_instance().set_level_locked(true);
        logger_instance().set_threshold(0);
        server.rec = gateway.rec = dlk.rec = os.rec = &rec;
        server.clock = &clock;
        gateway.set_tun(&tun);
        defs.set_as_host("192.0.2.200");
        dc.set_local_defs(&defs);
        dc.set_login_account("alice");
        dc.set_auto_logon(true);
        // The flag and the reason live in the central state and may be left over from a case
        // before; a set flag would cancel the first connect.
        dc.set_cancel(false);
        dc.set_disconnect_reason(DR_NONE);
        // Stored in network byte order, which is why the local info in the first case shows 4135:
        // 10000 is 0x2710, and with its bytes swapped, as a little-endian host reads it, 0x1027.
        dc.set_local_port(htons(10000));
        cc.set_os(&os);
        cc.set_gateway(&gateway);
        cc.set_notifier(&notifier);
        cc.set_updater(&updater);
        cc.set_log_channel(&channel);
        cc.set_server(&server);
        cc.set_dlk(&dlk);
        cc.set_clock(&clock);
        // Last, because it refuses to run until the log channel, the tunnel device and the other
        // parts have been set.
        ASSERT_TRUE(cc.init());
    }
    void TearDown() override
    {
        // The worker is stopped while everything it uses is still in place. Only then are the path
        // table and the account taken away, and the cancel flag that stop() leaves is cleared.
        cc.stop();
        dc.set_cancel(false);
        dc.set_local_defs(nullptr);
        dc.set_login_account("");
        dc.set_auto_logon(false);
        dc.set_disconnect_reason(DR_NONE);
        dc.set_local_port(0);
        logger_instance().set_level_locked(false);
    }

    // Real-time wait for a condition the worker reaches (at most 5 s).
    template <class F>
    bool until(F f)
    {
        for (int i = 0; i < 5000; ++i) {
            if (f())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // The worker has done what the clock's time and its events ask of it
    // and waits on the clock again, in the given state.
    bool settled_in(uint32_t state)
    {
        if (!clock.settle(1)) {
            // ASSERT macros need a function returning void, so this one adds the failure itself
            // and reports false.
            ADD_FAILURE() << "the worker did not come back to a wait on the clock";
            return false;
        }
        return dc.get_status() == state;
    }
    // The clock moves on by `ms` and the worker has taken it in.
    void step(uint64_t ms)
    {
        clock.advance(ms);
        // A failed ASSERT here leaves only this helper; the case that called it goes on.
        ASSERT_TRUE(clock.settle(1)) << "the worker did not come back to a wait on the clock";
    }
};

TEST_F(controlWorker, everyConnectResult)
{
    // What one scripted log-on result leads to: the state the worker comes to rest in, the reason
    // left in the central state, and whether the full tear-down ran.
    struct c {
        int result;
        uint32_t state;  // where the worker waits afterwards
        uint32_t reason; // stored
        bool stop_all;
    };
    // Three outcomes: 0 builds the tunnel; 1, 2, 3, 6 and 10 wait for a retry; the others wait
    // idle. Result 18, a cancel, is the only failure without a tear-down. Result 1 retries with no
    // reason stored, while 10 retries with 17.
    std::vector<c> cases = {
        {0, CS_TUNNEL_BUILT, 0, false},  {1, CS_RECONNECT_WAIT, 0, true},   {2, CS_RECONNECT_WAIT, 3, true},
        {3, CS_RECONNECT_WAIT, 3, true}, {4, CS_DISCONNECTED, 2, true},     {5, CS_DISCONNECTED, 3, true},
        {6, CS_RECONNECT_WAIT, 3, true}, {7, CS_DISCONNECTED, 5, true},     {8, CS_DISCONNECTED, 6, true},
        {9, CS_DISCONNECTED, 10, true},  {10, CS_RECONNECT_WAIT, 17, true}, {11, CS_DISCONNECTED, 11, true},
        {12, CS_DISCONNECTED, 7, true},  {13, CS_DISCONNECTED, 8, true},    {14, CS_DISCONNECTED, 9, true},
        {15, CS_DISCONNECTED, 5, true},  {16, CS_DISCONNECTED, 5, true},    {17, CS_DISCONNECTED, 15, true},
        {18, CS_DISCONNECTED, 1, false}, {19, CS_DISCONNECTED, 0, true},    {20, CS_DISCONNECTED, 20, true},
        {21, CS_DISCONNECTED, 21, true}, {22, CS_DISCONNECTED, 21, true},   {23, CS_DISCONNECTED, 0, true},
        {24, CS_DISCONNECTED, 0, true},  {25, CS_DISCONNECTED, 0, true},    {26, CS_DISCONNECTED, 0, true},
        {27, CS_DISCONNECTED, 21, true},
    };
    for (const c &k : cases) {
        SCOPED_TRACE("connect result " + std::to_string(k.result));
        // One result is enough. The test clock stands still during a round, so neither the
        // reconnect delay nor the idle time can run out and cause a second log-on.
        server.results = {k.result};
        dc.set_disconnect_reason(DR_NONE);
        ASSERT_TRUE(cc.start());
        ASSERT_TRUE(settled_in(k.state)) << "state " << dc.get_status();
        EXPECT_EQ(dc.get_disconnect_reason(), k.reason);
        std::vector<std::string> calls = rec.take();
        if (k.result == 0) {
            // The OS watcher and the peer links start only after a successful connect, in this
            // order.
            EXPECT_EQ(calls, (std::vector<std::string>{"os.start", "dlk.start"}));
            EXPECT_EQ(server.local_info, R"({"lanip":"192.0.2.5","lanport":4135})");
        } else {
            EXPECT_EQ(calls, k.stop_all ? STOP_ALL : std::vector<std::string>{});
        }
        if (k.state == CS_DISCONNECTED) {
            // The raw connect result is kept as well, as several results share one reason: 7, 15
            // and 16 all store 5.
            EXPECT_EQ(dc.get_pre_auth_code(), uint32_t(k.result));
        }
        cc.stop();
        // stop() makes tear-down calls of its own; dropping them here keeps them out of the next
        // round's list.
        rec.take();
        dc.set_cancel(false);
    }
}

TEST_F(controlWorker, reasonRulesAndCancelAfterALogOn)
{
    // Result 13 stores its reason only when none is recorded.
    server.reason_before = DR_USER_REMOVED;
    // On an empty state 13 would store 8, as the table in the case above shows.
    server.results = {13};
    ASSERT_TRUE(cc.start());
    ASSERT_TRUE(settled_in(CS_DISCONNECTED));
    EXPECT_EQ(dc.get_disconnect_reason(), uint32_t(DR_USER_REMOVED));
    cc.stop();
    dc.set_cancel(false);
    rec.take();

    // Result 4 always stores its own.
    server.results = {4};
    ASSERT_TRUE(cc.start());
    ASSERT_TRUE(settled_in(CS_DISCONNECTED));
    // `reason_before` is still set, so a reason is in place when 4 is handled, and it is
    // overwritten.
    EXPECT_EQ(dc.get_disconnect_reason(), uint32_t(DR_LOGON_4));
    cc.stop();
    dc.set_cancel(false);
    rec.take();
    server.reason_before = 0;

    // A cancel during the gateway build, after a log-on: what the log-on
    // started is stopped in the full order.
    server.results = {0};
    // The log-on succeeds and the cancel comes one step later. Unlike result 18 from the log-on
    // itself, this has to run the whole tear-down, because a session is already up.
    gateway.establish_result = CONNECT_CANCELLED;
    ASSERT_TRUE(cc.start());
    ASSERT_TRUE(settled_in(CS_DISCONNECTED));
    EXPECT_EQ(dc.get_disconnect_reason(), uint32_t(DR_USER));
    EXPECT_EQ(rec.take(), STOP_ALL);
    gateway.establish_result = 0;
}

TEST_F(controlWorker, backOffRunsUpToSixtyOneSeconds)
{
    // The clock now moves on by itself whenever the worker waits, so half an hour of delays passes
    // in a moment of real time.
    clock.set_auto(true);
    server.results.clear();
    server.otherwise = 2; // the network fails every time
    ASSERT_TRUE(cc.start());
    // Polled in real time, since with the automatic clock the worker never comes to rest.
    ASSERT_TRUE(until([&] { return server.logons() >= 34; }));
    // Stopped before the times are read, because the loop below goes through them without the
    // lock.
    cc.stop();
    std::vector<uint64_t> gaps;
    // 34 log-ons have 33 gaps between them, turned from milliseconds into seconds.
    for (size_t i = 1; i < 34; ++i)
        gaps.push_back((server.logon_times[i] - server.logon_times[i - 1]) / 1000);
    std::vector<uint64_t> want;
    // 1, 3, 5 and so on up to 61 are 31 delays; the two added after the loop make 33 and show that
    // the delay stays at 61.
    for (uint64_t d = 1; d <= 61; d += 2)
        want.push_back(d);
    want.push_back(61);
    want.push_back(61);
    EXPECT_EQ(gaps, want);
}

TEST_F(controlWorker, networkCheckFailureWaitsAndRetries)
{
    os.network = false;
    ASSERT_TRUE(cc.start());
    ASSERT_TRUE(settled_in(CS_RECONNECT_WAIT));
    EXPECT_EQ(dc.get_disconnect_reason(), uint32_t(DR_NETWORK));
    // The network check comes before the log-on, so a dead network costs no attempt at the server.
    EXPECT_EQ(server.logons(), 0u);
    os.network = true;
    server.results = {0};
    // The first delay is one second, so this is just enough for the retry.
    clock.advance(1000);
    ASSERT_TRUE(settled_in(CS_TUNNEL_BUILT));
    EXPECT_EQ(server.logons(), 1u);
}

TEST_F(controlWorker, logoutHibernationAndIdleAutoConnect)
{
    server.results = {0};
    ASSERT_TRUE(cc.start());
    ASSERT_TRUE(settled_in(CS_TUNNEL_BUILT));
    rec.take();

    // The machine slept for 65 s inside a connected slice: tear-down with
    // reason 3 and a reconnect after the first delay.
    server.results = {0};
    // Anything from 61 s on counts as a sleep, and 65 s is past that.
    clock.advance(65000);
    ASSERT_TRUE(settled_in(CS_RECONNECT_WAIT));
    EXPECT_EQ(dc.get_disconnect_reason(), uint32_t(DR_NETWORK));
    clock.advance(1000);
    ASSERT_TRUE(settled_in(CS_TUNNEL_BUILT));
    EXPECT_EQ(server.logons(), 2u);
    // One full tear-down and then one start, with nothing between or repeated. The list was
    // emptied after the first connect, so it covers exactly the sleep and the recovery.
    EXPECT_EQ(rec.take(), (std::vector<std::string>{
                              "os.stop", "dlk.stop", "server.stop", "gw.tun_read_return_help", "gw.stop",
                              "os.wait_stoped", "dlk.wait_stop", "server.wait_stop", "gw.wait_stop",
                              "gw.destroy_upnp", "reset, dlk.clear", "os.start", "dlk.start"}));

    // A logout while connected (the command records reason 1) waits in 4.
    dc.set_disconnect_reason(DR_USER);
    cc.logout();
    ASSERT_TRUE(settled_in(CS_DISCONNECTED));
    EXPECT_EQ(dc.get_disconnect_reason(), uint32_t(DR_USER));
    // ...and stays there: reason 1 never auto-connects.
    for (int i = 0; i < 31; ++i)
        step(10000);
    EXPECT_EQ(server.logons(), 2u);
    cc.stop();
    dc.set_cancel(false);
    rec.take();

    // A refused log-on (8: reason 6) waits idle, then connects by itself
    // after 300 s because auto-logon is on.
    server.results = {8, 0};
    ASSERT_TRUE(cc.start());
    ASSERT_TRUE(settled_in(CS_DISCONNECTED));
    const uint64_t idle_from = clock.now();
    // 290 s in all. The count of 3 is the two log-ons from the first half plus the refused one.
    for (int i = 0; i < 29; ++i)
        step(10000);
    EXPECT_EQ(server.logons(), 3u) << "not before 300 s";
    step(10000);
    EXPECT_EQ(server.logons(), 4u) << "at 300 s";
    // Measured on the times the server noted, so it also excludes an attempt that came early
    // within the last step.
    EXPECT_GE(server.logon_times.back() - idle_from, 300000u);
}

// A suspend: the boot clock jumps 70 s while the monotonic clock stands
// still. The connected slice that ends next (5 s on the monotonic clock)
// tells the sleep; a slice without the jump tells nothing.
TEST_F(controlWorker, aSuspendSeenOnTheBootClock)
{
    // The log goes into a directory of its own, because the worker's wake-up line is part of what
    // is checked and is read back from the file.
    testutil::tempDir dir{"wake"};
    logger_instance().set_location(dir.path.c_str(), "w");
    logger_instance().set_module_mask(~0u);
    logger_instance().set_threshold(LL_D);
    auto woke = [&] {
        return testutil::read_file(logger_instance().current_file_name())
                   .find("wakeup from hibernate ? try to reconnect.") != std::string::npos;
    };
    server.results = {0};
    ASSERT_TRUE(cc.start());
    ASSERT_TRUE(settled_in(CS_TUNNEL_BUILT));
    // A full slice with both clocks in step: no tear-down, no reason and no line in the log.
    clock.advance(controlTimers::CONNECTED_SLICE_MS);
    ASSERT_TRUE(settled_in(CS_TUNNEL_BUILT));
    EXPECT_FALSE(woke());
    EXPECT_EQ(dc.get_disconnect_reason(), uint32_t(DR_NONE));

    server.results = {0};
    const uint64_t before = clock.now();
    // Only the boot clock moves, by more than the 61 s limit.
    clock.jump_boot(70000);
    clock.advance(controlTimers::CONNECTED_SLICE_MS);
    ASSERT_TRUE(settled_in(CS_RECONNECT_WAIT));
    EXPECT_EQ(dc.get_disconnect_reason(), uint32_t(DR_NETWORK));
    EXPECT_TRUE(woke());
    // The monotonic clock went on by a single slice, so the reconnect can have come only from the
    // jump of the boot clock.
    EXPECT_EQ(clock.now() - before, controlTimers::CONNECTED_SLICE_MS);
    logger_instance().set_threshold(0);
    // The log location must be given up here: the directory is removed when `dir` goes out of
    // scope, and TearDown, which stops the worker, runs after that.
    logger_instance().set_location("", "");
}

TEST_F(controlWorker, stopInAReconnectDelayEndsTheWorker)
{
    server.results = {2};
    ASSERT_TRUE(cc.start());
    ASSERT_TRUE(settled_in(CS_RECONNECT_WAIT));
    auto t0 = std::chrono::steady_clock::now();
    // The delay is measured on a test clock that nobody advances, so the worker ends only if
    // stop() itself wakes it from the wait.
    cc.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(notifier.worker_end.load(), 1);
    EXPECT_EQ(server.logons(), 1u);
}

TEST_F(controlWorker, cancelDuringAReconnectDelayWaitsIdle)
{
    server.results = {2};
    ASSERT_TRUE(cc.start());
    ASSERT_TRUE(settled_in(CS_RECONNECT_WAIT));
    // Setting the flag does not wake the worker. It is noticed when the delay ends, and then leads
    // to the idle state in place of a second log-on.
    dc.set_cancel(true);
    clock.advance(1000);
    ASSERT_TRUE(settled_in(CS_DISCONNECTED));
    EXPECT_EQ(dc.get_disconnect_reason(), uint32_t(DR_USER));
    // The worker has used up the cancel, so a later connect is not refused by it.
    EXPECT_FALSE(dc.is_cancelled());
}

TEST(controlTables, resultsAndRecordCodes)
{
    // The exclusion wins over the code list: 4, 11, 17 and 20 on record nothing.
    const uint8_t want[22] = {9, 10, 8, 9, 0, 6, 7, 12, 13, 14, 11, 0, 15, 16, 12, 17, 18, 0, 20, 21, 0, 0};
    // The index is the disconnect reason. Codes may repeat, so they cannot be mapped back: reasons
    // 0 and 3 both give 9.
    for (uint32_t r = 0; r < 22; ++r)
        EXPECT_EQ(controlCenter::reason_record_code(r), want[r]) << r;
}

TEST(controlTimersTest, deadlinesAndDueTests)
{
    using namespace controlTimers;
    reconnectBackoff b;
    std::vector<uint32_t> seen;
    for (int i = 0; i < 33; ++i) {
        seen.push_back(b.delay);
        // The delay grows only after it has been waited out: 1 + 2 * 29 = 59 at index 29, then 61,
        // where it stays.
        b.waited();
    }
    EXPECT_EQ(seen.front(), 1u);
    EXPECT_EQ(seen[29], 59u);
    EXPECT_EQ(seen[30], 61u);
    EXPECT_EQ(seen[32], 61u);
    EXPECT_EQ(b.deadline(5000), 5000u + 61000u);
    // A delay outside 1 to 61, here 0 and 62, gives the current time as the deadline, which means
    // no wait at all.
    EXPECT_EQ(reconnectBackoff{0}.deadline(7), 7u);
    EXPECT_EQ(reconnectBackoff{62}.deadline(7), 7u);
    // The limit is inclusive: a difference of 60999 ms is a long slice, one of 61000 is a sleep.
    EXPECT_FALSE(hibernated(1000, 61999));
    EXPECT_TRUE(hibernated(1000, 62000));
    // The same edge for the idle time: 299999 ms is not yet due, 300000 is.
    EXPECT_FALSE(idle_auto_connect_due(0, 299999));
    EXPECT_TRUE(idle_auto_connect_due(0, 300000));
    EXPECT_EQ(idle_auto_connect_deadline(10), 300010u);
}

} // namespace
