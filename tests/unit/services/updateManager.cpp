#include "services/updateManagerBase.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "foundation/logger.h"
#include "foundation/md5.h"
#include "os/localtionDefsBase.h"
#include "services/eventsCenter.h"
#include "testUtil.h"

namespace {

// ---------------------------------------------------------------- fixtures

struct recordingSink : logOutPutBase {
    std::mutex mutex;
    std::vector<std::string> lines;
    void output(const std::string &line) override
    {
        std::lock_guard<std::mutex> g(mutex);
        lines.push_back(line);
    }
    bool enabled(int, int, const char *, const char *) override { return true; }
    size_t count(const std::string &needle)
    {
        std::lock_guard<std::mutex> g(mutex);
        size_t n = 0;
        for (const auto &l : lines)
            n += l.find(needle) != std::string::npos;
        return n;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(mutex);
        lines.clear();
    }
};

class testDefs : public localtionDefsBase {
public:
    std::string update_host = "update.test";
    std::string get_update_host() override { return update_host; }
};

// The updater with every way out replaced: names, probes and the check POST
// come from tables, the central-state values are members.
class testUpdater : public updateManagerBase {
public:
    testDefs defs;
    std::map<std::string, uint32_t> rtt;      // resolvable names and their round trip
    std::map<std::string, std::string> reply; // domain -> response body ("" = none)
    std::vector<std::string> asked;           // domains POSTed to, in order
    std::vector<std::string> bodies;
    std::vector<std::string> resolved; // names looked up, in order
    std::vector<uint64_t> resolve_times;
    std::function<void()> on_post;
    std::function<void()> on_check;
    std::atomic<bool> check_now{false};
    std::string new_version = "unset", weburl = "unset";
    uint32_t allowed = 0;
    uint32_t random = 0;
    std::vector<uint64_t> checks; // clock of each check_update

    using updateManagerBase::_build_request;
    using updateManagerBase::_work_dir_ok;
    using updateManagerBase::files;
    using updateManagerBase::ready;
    using updateManagerBase::stop_flag;
    using updateManagerBase::update_time;
    using updateManagerBase::wake_event;
    using updateManagerBase::work_dir;

    uint64_t now() { return _now_ms(); }
    std::string post_real(const std::string &url)
    {
        return updateManagerBase::_httpsession_post_msg(url, "{}", std::string());
    }
    void check_update() override
    {
        checks.push_back(_now_ms());
        if (on_check)
            on_check();
        else
            updateManagerBase::check_update();
    }
    uint32_t get_allowed_size() override { return allowed; }

protected:
    uint32_t _random32() override { return random; }
    std::string _usable_dns() override { return "10.0.0.53"; }
    bool _resolve(const std::string &host, const std::string &, waitTimeout, ipAddress &out) override
    {
        resolved.push_back(host);
        resolve_times.push_back(_now_ms());
        if (!rtt.count(host))
            return false;
        out = ipAddress{};
        out.family = IP_FAMILY_V4;
        return true;
    }
    uint32_t _probe_rtt(const ipAddress &) override { return rtt[resolved.back()]; }
    std::string _httpsession_post_msg(const std::string &url, const std::string &body,
                                      const std::string &) override
    {
        std::smatch m;
        std::regex_match(url, m, std::regex(R"(https://(.*):8447/v2/updatesrv/checkupdate)"));
        asked.push_back(m[1]);
        bodies.push_back(body);
        if (on_post)
            on_post();
        return reply.count(m[1]) ? reply[m[1]] : std::string();
    }
    localtionDefsBase *_defs() override { return &defs; }
    osInterfaceBase *_os() override { return nullptr; }
    void _ids(std::string &partner, std::string &app) override
    {
        partner = "K7QW2MTR9PZL4XV8NB3D";
        app = "R4TJ8WQ2LMX6ZP9KD3VA";
    }
    bool _check_now() override { return check_now.load(); }
    void _clear_check_now() override { check_now = false; }
    std::string _account_devid() override { return "dev\"1"; }
    void _set_new_version(const std::string &v) override { new_version = v; }
    void _set_weburl(const std::string &w) override { weburl = w; }
    // The daemon's context posts to the events center; so does this one.
    void _post_update_event(const std::string &version, const std::string &changelog, const std::string &web,
                            updateOutcome outcome) override
    {
        eventsCenter::instance().add_update_event(version, changelog, web, outcome);
    }
};

std::vector<std::string> drain_events()
{
    std::vector<std::string> out;
    std::string text;
    while (eventsCenter::instance().wait_event(text, 0)) {
        FJson record;
        FJsonReader reader;
        EXPECT_TRUE(reader.parse(text, record));
        EXPECT_EQ(record["event"].asInt(), 4);
        out.push_back(record["message"].toString());
    }
    return out;
}

// A clock the test drives: a sleep or a wait that no event ends moves the
// clock to its deadline at once, so hours of worker time pass in
// microseconds and every step lands on an exact millisecond.
class jumpClock : public daemonClock {
public:
    uint64_t now() override { return now_.load(); }
    int wait_any_until(pevent **events, int count, uint64_t deadline, int &index) override
    {
        ++waits;
        index = -1;
        if (count > 0 && WaitForMultipleEvents(events, count, false, 0, index) == 0)
            return 0;
        // Something the test does while the worker waits: the wait reaches
        // its moment, then sees what it signalled.
        if (action_ && action_at_ <= deadline) {
            jump_to(action_at_);
            std::function<void()> act = std::move(action_);
            action_ = nullptr;
            act();
            if (count > 0 && WaitForMultipleEvents(events, count, false, 0, index) == 0)
                return 0;
        }
        jump_to(deadline);
        return WAIT_TIMEOUT;
    }
    void sleep_until(uint64_t deadline) override
    {
        ++waits;
        jump_to(deadline);
    }

    // Runs `act` at `when` during the wait that reaches it (one at a time).
    void at(uint64_t when, std::function<void()> act)
    {
        action_at_ = when;
        action_ = std::move(act);
    }

    // Waits and sleeps so far: each is a wake-up of the thread.
    std::atomic<uint64_t> waits{0};

private:
    void jump_to(uint64_t deadline)
    {
        uint64_t t = now_.load();
        while (t < deadline && !now_.compare_exchange_weak(t, deadline)) {
        }
    }

    std::atomic<uint64_t> now_{5000000};
    uint64_t action_at_ = 0;
    std::function<void()> action_;
};

// Event 4 of a check that a service answered with nothing newer, and of one
// that no service answered.
const char *const UP_TO_DATE_EVENT = R"({"changelog":"","outcome":2,"version":"","weburl":""})";
const char *const NO_ANSWER_EVENT = R"({"changelog":"","outcome":3,"version":"","weburl":""})";

class updateManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log = &logger_instance();
        log->set_threshold(LL_D);
        log->set_module_mask(0xFFFFFFFFu);
        log->set_location(dir.path.c_str(), "ostrel");
        log->set_sink(&sink);
        u.defs.config_dir = dir.path;
        u.defs.tmp_dir = dir.path;
        u.set_clock(&clock);
        u.stop_flag = false;
        u.ready = true;
        drain_events();
    }
    void TearDown() override
    {
        log->detach_sink(&sink);
        log->set_location("", "");
        drain_events();
    }
    std::string domains_file() { return dir.path + "/update.domains"; }

    logger *log = nullptr;
    recordingSink sink;
    testutil::tempDir dir{"ostrel-update"};
    jumpClock clock;
    testUpdater u;
};

// ---------------------------------------------------------------- timing

// The check worker on a clock the test drives: the first check comes after
// more than 1000 s (the update host resolving) or at once on check-now, even
// when the host does not resolve; then every 28800 s or on check-now.
TEST_F(updateManagerTest, CheckWorkerSchedule)
{
    struct Case {
        const char *what;
        bool host_resolves;
        int64_t check_now_at_s; // -1: never
        uint64_t first_at_least_s, first_at_most_s;
    } cases[] = {
        {"host resolves, no request", true, -1, 1000, 1002},
        {"request at the start, host silent", false, 0, 0, 0},
        {"request at 500 s, host silent", false, 500, 500, 501},
        {"request at 1200 s, host silent", false, 1200, 1200, 1201},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testUpdater w;
        w.set_clock(&clock);
        w.stop_flag = false;
        if (c.host_resolves)
            w.rtt["update.test"] = 1;
        const uint64_t t0 = clock.now();
        // A request sets the flag and wakes the worker, as the control
        // socket's command does through the central state.
        if (c.check_now_at_s == 0)
            w.check_now = true;
        else if (c.check_now_at_s > 0)
            clock.at(t0 + uint64_t(c.check_now_at_s) * 1000, [&] {
                w.check_now = true;
                w.check_now_wake();
            });
        std::vector<uint64_t> waits_at_check;
        w.on_check = [&] {
            waits_at_check.push_back(clock.waits.load());
            if (w.checks.size() == 2)
                w.stop_flag = true;
        };
        w.update_check_worker();
        ASSERT_EQ(w.checks.size(), 2u);
        // Between two checks an idle worker sleeps until the next one is due:
        // a look each second would be 28800 wake-ups a period.
        EXPECT_LE(waits_at_check[1] - waits_at_check[0], 2u);
        uint64_t first = w.checks[0] - t0;
        EXPECT_GE(first, c.first_at_least_s * 1000);
        EXPECT_LE(first, c.first_at_most_s * 1000);
        // Nobody asked again: the next check waits out the period.
        uint64_t gap = w.checks[1] - w.checks[0];
        EXPECT_GT(gap, 28800u * 1000);
        EXPECT_LE(gap, 28801u * 1000);
        EXPECT_FALSE(w.check_now.load()) << "the request is cleared by the check";
        // Before 1000 s the host is never looked up; a request does not
        // look it up at all.
        for (uint64_t t : w.resolve_times)
            EXPECT_GT(t - t0, 1000u * 1000);
    }
}

TEST_F(updateManagerTest, CheckNowDuringPeriodStartsOneAtOnce)
{
    const uint64_t t0 = clock.now();
    u.check_now = true;
    u.on_check = [&] {
        if (u.checks.size() == 1) {
            // Asked again 2 hours later.
            clock.at(t0 + 7200u * 1000, [&] {
                u.check_now = true;
                u.check_now_wake();
            });
        }
        if (u.checks.size() == 2)
            u.stop_flag = true;
    };
    u.update_check_worker();
    ASSERT_EQ(u.checks.size(), 2u);
    EXPECT_EQ(u.checks[0], t0);
    EXPECT_GE(u.checks[1] - t0, 7200u * 1000);
    EXPECT_LE(u.checks[1] - t0, 7201u * 1000);
}

TEST_F(updateManagerTest, NoCheckBefore1000sAndStopEndsTheWait)
{
    u.rtt["update.test"] = 1;
    const uint64_t t0 = clock.now();
    // Stop at 999 s: no check has run, and nothing was resolved.
    clock.at(t0 + 999u * 1000, [&] { u.stop(); });
    u.update_check_worker();
    EXPECT_TRUE(u.checks.empty());
    EXPECT_TRUE(u.resolved.empty());
    EXPECT_LE(clock.now() - t0, 1000u * 1000);
}

TEST_F(updateManagerTest, DownloadDelay)
{
    struct Case {
        int32_t update_time;
        uint32_t random;
        uint32_t delay;
    } cases[] = {
        {0, 7, 5},     {-1, 7, 5},         {-86000, 7, 5},     {85999, 57333, 0},       {85999, 57332, 57332},
        {86000, 7, 5}, {0x7FFFFFFF, 7, 5}, {1, 0xFFFFFFFF, 0}, {1, 12345, 0},           {3, 0, 0},
        {3, 1, 1},     {3, 0x08080809, 1}, {3, 0xFFFFFFFF, 1}, {300, 1000, 1000 % 200},
    };
    for (const auto &c : cases)
        EXPECT_EQ(updateManagerBase::download_delay(c.update_time, c.random), c.delay)
            << c.update_time << " " << c.random;
}

// The handle worker's wait, timed on the test clock: it sleeps in 1 s steps
// until more than the delay has passed, then tries the (empty) file list.
TEST_F(updateManagerTest, UpdateWaitsTheDelay)
{
    struct Case {
        int32_t update_time;
        uint32_t random;
        uint64_t waited_s;
    } cases[] = {{0, 99, 6}, {1, 99, 1}, {3, 5, 2}, {3, 4, 1}, {9000, 100, 101}};
    for (const auto &c : cases) {
        u.update_time = c.update_time;
        u.random = c.random;
        uint64_t t0 = clock.now();
        sink.clear();
        EXPECT_FALSE(u._update());
        EXPECT_EQ(clock.now() - t0, c.waited_s * 1000) << c.update_time;
        EXPECT_EQ(sink.count("do update after " + std::to_string(c.waited_s - 1) + " s"), 1u);
    }
}

// ---------------------------------------------------------------- the check

TEST_F(updateManagerTest, RequestBodyKeysInServiceOrder)
{
    EXPECT_EQ(u._build_request(),
              R"({"cmd":1,"partnerid":"K7QW2MTR9PZL4XV8NB3D","appid":"R4TJ8WQ2LMX6ZP9KD3VA",)"
              R"("version":"3.0.0.1839","deviceclass":0,"devicesn":"","deviceid":"dev\"1"})");
    FJson parsed;
    FJsonReader reader;
    EXPECT_TRUE(reader.parse(u._build_request(), parsed));
    EXPECT_EQ(parsed["deviceid"].asString(), "dev\"1");
}

// Every reply the service might send, good or malformed: none throws, the
// domains file only ever holds an array of host-name strings, and the event
// and stored values use only members of the right type.
TEST_F(updateManagerTest, RepliesAsOneTable)
{
    std::string long_name(254, 'a');
    std::string many = "[";
    for (int i = 0; i < 40; ++i)
        many += std::string(i ? "," : "") + "\"h" + std::to_string(i) + ".test\"";
    many += "]";
    std::string kept32 = "[";
    for (int i = 0; i < 32; ++i)
        kept32 += std::string(i ? "," : "") + "\"h" + std::to_string(i) + ".test\"";
    kept32 += "]";
    struct Case {
        std::string reply;
        int answered;
        std::string domains; // file text afterwards ("" while there is none)
        std::vector<std::string> events;
        const char *version; // stored new version, nullptr: untouched
        const char *weburl;  // stored web address, nullptr: untouched
    } cases[] = {
        {R"({"enabled":true,"domains":["u2.test"],"ver":"3.0.1","files":{"autoupdate":false,"weburl":"http://w.test/"}})",
         1,
         R"({"domains":["u2.test"]})",
         {R"({"changelog":"","outcome":0,"version":"3.0.1","weburl":"http://w.test/"})"},
         "3.0.1",
         "http://w.test/"},
        {R"({"enabled":false})", 1, "", {UP_TO_DATE_EVENT}, nullptr, nullptr},
        {R"({"enabled":"true","ver":"9"})", 1, "", {UP_TO_DATE_EVENT}, nullptr, nullptr},
        {R"({"enabled":1})", 1, "", {UP_TO_DATE_EVENT}, nullptr, nullptr},
        {"not json", 0, "", {}, nullptr, nullptr},
        {R"(["enabled",true])", 0, "", {}, nullptr, nullptr},
        {"", 0, "", {}, nullptr, nullptr}, // silent: the check's end tells it, once
        {R"({"enabled":true,"domains":[{}]})", 1, R"({"domains":[]})", {UP_TO_DATE_EVENT}, "", nullptr},
        {R"({"enabled":true,"domains":"x"})", 1, R"({"domains":[]})", {UP_TO_DATE_EVENT}, "", nullptr},
        {R"({"enabled":true,"domains":["a.test",5,null,["b"],"","../x","a b","a/b",")" + long_name +
             R"(","c_d.test"]})",
         1,
         R"({"domains":["a.test","c_d.test"]})",
         {UP_TO_DATE_EVENT},
         "",
         nullptr},
        {R"({"enabled":true,"domains":)" + many + "}",
         1,
         R"({"domains":)" + kept32 + "}",
         {UP_TO_DATE_EVENT},
         "",
         nullptr},
        {R"({"enabled":true,"files":"x","ver":"2"})",
         1,
         R"({"domains":[]})",
         {R"({"changelog":"","outcome":0,"version":"2","weburl":""})"},
         "2",
         nullptr},
        {R"({"enabled":true,"files":{"weburl":7},"ver":5})",
         1,
         R"({"domains":[]})",
         {UP_TO_DATE_EVENT},
         "",
         nullptr},
        {R"({"enabled":true,"type":"1","ver":"4","version":"4.1"})",
         1,
         R"({"domains":[]})",
         {R"({"changelog":"","outcome":0,"version":"4.1","weburl":""})"},
         "4.1",
         nullptr},
        {R"({"enabled":true,"files":{"autoupdate":true,"files":[{"filesize":"a"}]}})",
         1,
         R"({"domains":[]})",
         {},
         "",
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        ::unlink(domains_file().c_str());
        u.new_version = u.weburl = "unset";
        u.ready = true;
        u.reply["x.test"] = c.reply;
        EXPECT_EQ(u._askforUpdate("x.test"), c.answered);
        std::string file = testutil::read_file(domains_file());
        EXPECT_EQ(file, c.domains);
        EXPECT_EQ(drain_events(), c.events);
        EXPECT_EQ(u.new_version, c.version ? c.version : "unset");
        EXPECT_EQ(u.weburl, c.weburl ? c.weburl : "unset");
        // The next check reads the file back without trouble.
        std::vector<std::string> list = u._load_update_domains();
        ASSERT_GE(list.size(), 1u);
        EXPECT_EQ(list[0], "update.test");
    }
}

TEST_F(updateManagerTest, DescriptionMembersOfTheWrongTypeCountAsMissing)
{
    FJsonReader reader;
    FJson d;
    ASSERT_TRUE(
        reader.parse(R"({"type":"1","taskid":4,"files":{"autoupdate":true,"updatetime":"9",)"
                     R"("files":[{"downloadurl":"http://f/1","filename":"a.bin","hash":"h","filesize":"a"},)"
                     R"(7,"x",[],{"filename":5,"filesize":-3},{"filesize":4294967295}]}})",
                     d));
    u.setUpdateInfo(d, "");
    EXPECT_EQ(u.get_package_type(), 0u);
    EXPECT_EQ(u.get_task_id(), "");
    EXPECT_TRUE(u.get_autoupdate());
    EXPECT_EQ(u.get_update_time(), 0);
    EXPECT_EQ(u.get_working_dir(), "/tmp/.update");
    ASSERT_EQ(u.get_files().size(), 3u);
    EXPECT_EQ(u.get_files()[0].filename, "a.bin");
    EXPECT_EQ(u.get_files()[0].filesize, 0u);
    EXPECT_EQ(u.get_files()[1].filename, "");
    EXPECT_EQ(u.get_files()[1].filesize, 4294967293u) << "too big for any allowed size";
    EXPECT_EQ(u.get_files()[2].filesize, 4294967295u);
    EXPECT_TRUE(drain_events().empty()) << "an automatic update queues no event";

    struct Dir {
        const char *given, *used;
    } dirs[] = {{"", "/tmp/.update"}, {"/var/x/.update", "/var/x/.update"}, {"/var/x", "/var/x/.update"}};
    for (const auto &c : dirs)
        EXPECT_EQ(updateManagerBase::working_dir_for(c.given), c.used);

    // Busy: the description is ignored.
    u.ready = false;
    FJson other;
    ASSERT_TRUE(reader.parse(R"({"type":2})", other));
    u.setUpdateInfo(other, "");
    EXPECT_EQ(u.get_package_type(), 0u);
    EXPECT_EQ(sink.count("update modle busy"), 1u);
}

TEST_F(updateManagerTest, DomainsFileKeptWhenUnchangedAndReadBackTyped)
{
    u.reply["x.test"] = R"({"enabled":true,"domains":["u2.test","u3.test"]})";
    EXPECT_EQ(u._askforUpdate("x.test"), 1);
    struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, domains_file().c_str(), old, 0), 0);
    EXPECT_EQ(u._askforUpdate("x.test"), 1);
    struct stat st {};
    ASSERT_EQ(stat(domains_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000);
    std::string text = R"({"domains":["u2.test","u3.test"]})";
    EXPECT_EQ(testutil::read_file(domains_file()), text);
    EXPECT_EQ(sink.count("do not write update domains file length = " + std::to_string(text.size())), 1u);
    EXPECT_EQ(u._load_update_domains(), (std::vector<std::string>{"update.test", "u2.test", "u3.test"}));

    // Files left by an older build or by hand: only usable names are taken.
    struct Case {
        const char *text;
        std::vector<std::string> list;
    } cases[] = {
        {R"({"domains":[{}]})", {"update.test"}},
        {R"({"domains":[{},"ok.test",1]})", {"update.test", "ok.test"}},
        {R"({"domains":"x"})", {"update.test"}},
        {R"({"domains":null})", {"update.test"}},
        {"garbage", {"update.test"}},
        {"", {"update.test"}},
    };
    for (const auto &c : cases) {
        testutil::write_file(domains_file(), c.text);
        EXPECT_EQ(u._load_update_domains(), c.list) << c.text;
    }
    EXPECT_EQ(sink.count("can not parse update domains."), 1u);
    EXPECT_EQ(sink.count("update domains file size is zero."), 1u);
}

// The preferred domain (smallest round trip, failed probes never) is asked
// first, then every domain in list order until one answers. One check, one
// event, queued where it ends: a silent domain is followed by the next, so
// it tells the client nothing of its own.
TEST_F(updateManagerTest, CheckAsksPreferredThenInOrder)
{
    testutil::write_file(domains_file(), R"({"domains":["a.test","b.test","c.test","d.test"]})");
    const std::vector<std::string> all = {"update.test", "a.test", "b.test", "c.test", "d.test"};
    struct Case {
        const char *what;
        std::map<std::string, uint32_t> rtt;
        std::map<std::string, std::string> reply;
        std::vector<std::string> asked;
        const char *event;
    } cases[] = {
        {"b fastest answers",
         {{"a.test", 50}, {"b.test", 20}, {"c.test", UPDATE_PROBE_FAILED}},
         {{"b.test", R"({"enabled":false})"}},
         {"b.test"},
         UP_TO_DATE_EVENT},
        {"b silent, then in order",
         {{"a.test", 50}, {"b.test", 20}},
         {{"a.test", R"({"enabled":false})"}},
         {"b.test", "update.test", "a.test"},
         UP_TO_DATE_EVENT},
        {"first of equal times",
         {{"c.test", 7}, {"d.test", 7}},
         {{"c.test", R"({"enabled":false})"}},
         {"c.test"},
         UP_TO_DATE_EVENT},
        {"nothing resolves, nobody answers", {}, {}, all, NO_ANSWER_EVENT},
        {"not JSON is no answer",
         {},
         {{"update.test", "<html>"}, {"a.test", R"({"enabled":false})"}},
         {"update.test", "a.test"},
         UP_TO_DATE_EVENT},
        {"not JSON from every domain: no service answered",
         {},
         {{"update.test", "<html>"}, {"a.test", "<"}, {"b.test", "x"}, {"c.test", "[]"}, {"d.test", "1"}},
         all,
         NO_ANSWER_EVENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        u.rtt = c.rtt;
        u.reply = c.reply;
        u.asked.clear();
        u.check_update();
        EXPECT_EQ(u.asked, c.asked);
        EXPECT_EQ(drain_events(), std::vector<std::string>{c.event});
    }
    EXPECT_EQ(sink.count("Ask(https://d.test:8447/v2/updatesrv/checkupdate) for Update FAIL!"), 1u);
}

TEST_F(updateManagerTest, StopEndsCheckBetweenDomains)
{
    testutil::write_file(domains_file(), R"({"domains":["a.test","b.test","c.test"]})");
    u.on_post = [&] { u.stop_flag = true; };
    u.check_update();
    EXPECT_EQ(u.asked, std::vector<std::string>{"update.test"});
    u.stop_flag = false;
    u.resolved.clear();
    u.rtt = {{"update.test", 1}, {"a.test", 1}};
    u.on_post = nullptr;
    // A stop during the probing: nothing more is resolved or asked.
    u.asked.clear();
    u.stop_flag = true;
    u.check_update();
    EXPECT_TRUE(u.asked.empty());
    EXPECT_TRUE(u.resolved.empty());
    EXPECT_TRUE(drain_events().empty()) << "a stopped check tells the client nothing";
}

// ---------------------------------------------------------------- files

TEST_F(updateManagerTest, FileNamesAndDigests)
{
    struct Name {
        std::string name;
        bool ok;
    } names[] = {{"a.bin", true},
                 {"..a", true},
                 {".hidden", true},
                 {"", false},
                 {".", false},
                 {"..", false},
                 {"a/b", false},
                 {"/tmp/victim", false},
                 {"../victim", false},
                 {std::string("a\0b", 3), false},
                 {std::string(256, 'x'), false}};
    for (const auto &c : names)
        EXPECT_EQ(updateManagerBase::valid_file_name(c.name), c.ok) << c.name;

    std::string path = dir.write("f.bin", "update payload");
    std::string lower = md5("update payload").hexdigest();
    std::string upper = lower;
    for (char &ch : upper)
        ch = static_cast<char>(toupper(ch));
    struct Hash {
        std::string hash;
        std::string path;
        bool valid;
    } hashes[] = {
        {lower, path, true},
        {upper, path, true},
        {lower + "trailing", path, true},
        {lower.substr(0, 31), path, false},
        {"", path, false},
        {std::string(32, '0'), path, false},
        {lower, dir.path + "/missing", false},
    };
    for (const auto &c : hashes)
        EXPECT_EQ(u._valid_file(c.hash, c.path), c.valid) << c.hash;
}

// A tiny HTTP server on the loopback: GET /<name> answers the body of that
// name (404 otherwise) and counts the requests; /hang is never answered.
class fileServer {
public:
    std::map<std::string, std::string> bodies;
    std::atomic<int> gets{0};

    // Blocks until `n` requests have been read whole or give_up(n) is
    // called; true in the first case.
    bool wait_gets(int n)
    {
        std::unique_lock<std::mutex> lock(m_);
        seen_.wait(lock, [&] { return gets.load() >= n || gave_up_ >= n; });
        return gets.load() >= n;
    }
    void give_up(int n)
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            gave_up_ = n;
        }
        seen_.notify_all();
    }

    fileServer()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a); // port 0: any free one
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        ::listen(fd_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    ~fileServer()
    {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        for (int c : held_)
            ::close(c);
    }
    std::string url(const std::string &name) const
    {
        return "http://127.0.0.1:" + std::to_string(port) + "/" + name;
    }
    uint16_t port = 0;

private:
    void serve()
    {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            std::string req;
            char buf[2048];
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                req.append(buf, static_cast<size_t>(n));
            }
            {
                std::lock_guard<std::mutex> lock(m_);
                ++gets;
            }
            seen_.notify_all();
            if (req.find(" /hang ") != std::string::npos) {
                held_.push_back(c);
                continue;
            }
            std::smatch m;
            std::string out;
            if (std::regex_search(req, m, std::regex(R"(^GET /(\S*) )")) && bodies.count(m[1]))
                out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodies[m[1]].size()) +
                      "\r\nConnection: close\r\n\r\n" + bodies[m[1]];
            else
                out = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }
    int fd_ = -1;
    std::thread thread_;
    std::vector<int> held_;
    std::mutex m_;
    std::condition_variable seen_;
    int gave_up_ = 0;
};

// A stop reaches a transfer in progress: the check POST and a download to a
// server that never answers end soon after the stop flag is set, not at
// their time-outs (10 s and 300 s).
TEST_F(updateManagerTest, StopAbortsTransfers)
{
    fileServer server;
    u.work_dir = dir.path + "/.update";
    u.allowed = 1 << 20;
    ASSERT_TRUE(u._work_dir_ok(true));
    struct Case {
        const char *what;
        std::function<bool()> run;
    } cases[] = {
        {"check POST", [&] { return !u.post_real(server.url("hang")).empty(); }},
        {"download GET",
         [&] {
             return u._download_file({server.url("hang"), "h.bin", std::string(32, '0'), 1});
         }},
    };
    int held = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        u.stop_flag = false;
        // The stop comes once the server holds the request: the transfer is
        // in progress, whatever the machine's speed.
        const int expected = ++held;
        std::thread stopper([&] {
            if (server.wait_gets(expected))
                u.stop_flag = true;
        });
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(c.run());
        auto took = std::chrono::steady_clock::now() - t0;
        server.give_up(expected); // a run that never reached the server
        stopper.join();
        EXPECT_TRUE(u.stop_flag.load()) << "ended before the stop";
        // Ended by the stop, not by the shorter of the two time-outs.
        EXPECT_LT(took, std::chrono::seconds(UPDATE_POST_TOTAL_TIMEOUT));
    }
    EXPECT_EQ(server.gets.load(), 2);
}

// Downloads with the allowed size raised (a platform's hook): a file whose
// digest matches lands in the working directory; a wrong digest deletes it
// after three tries; a file over the allowed size is not fetched.
TEST_F(updateManagerTest, DownloadsIntoThePrivateDirectory)
{
    fileServer server;
    std::string payload(100000, 'p');
    server.bodies["good.bin"] = payload;
    server.bodies["bad.bin"] = payload;
    std::string digest = md5(payload).hexdigest();
    std::string upper = digest;
    for (char &ch : upper)
        ch = static_cast<char>(toupper(ch));
    u.work_dir = dir.path + "/.update";
    u.allowed = 1 << 20;

    struct Case {
        const char *what;
        updateFileEntry entry;
        bool ok;
        int gets;
        bool file_left;
        const char *log;
    } cases[] = {
        {"digest matches (upper case)",
         {server.url("good.bin"), "good.bin", upper, 100000},
         true,
         1,
         true,
         "valid file "},
        {"wrong digest",
         {server.url("bad.bin"), "bad.bin", std::string(32, 'a'), 100000},
         false,
         3,
         false,
         "download files finished [FAIL]"},
        {"31-character digest",
         {server.url("bad.bin"), "bad.bin", digest.substr(0, 31), 100000},
         false,
         3,
         false,
         "vaulid file bad.bin [FAIL]"},
        {"too big",
         {server.url("bad.bin"), "big.bin", digest, (1 << 20) + 1},
         false,
         0,
         false,
         "file is too big big.bin:1048577"},
        {"larger than announced and allowed",
         {server.url("bad.bin"), "over.bin", digest, 10},
         false,
         3,
         false,
         "download file over.bin [FAIL]"},
        {"not found",
         {server.url("nothing"), "none.bin", digest, 10},
         false,
         3,
         false,
         "download file none.bin [FAIL]"},
        {"not http",
         {"file:///etc/hostname", "host.bin", digest, 10},
         false,
         0,
         false,
         "update file address refused"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "larger than announced and allowed")
            u.allowed = 1000;
        sink.clear();
        server.gets = 0;
        u.files = {c.entry};
        EXPECT_EQ(u._download_files(), c.ok);
        EXPECT_EQ(server.gets.load(), c.gets);
        std::string path = u.work_dir + "/" + c.entry.filename;
        EXPECT_EQ(::access(path.c_str(), F_OK) == 0, c.file_left);
        EXPECT_GE(sink.count(c.log), 1u);
        if (c.file_left) {
            EXPECT_EQ(testutil::read_file(path), payload);
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(sink.count("valid file " + path + " [SUCC]"), 1u);
        }
    }
    struct stat st {};
    ASSERT_EQ(::lstat(u.work_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Names from the service never reach outside the working directory, and
// the base hooks (allowed size 0, failing upgrades) end every automatic
// update with "do update [FAIL]" and a cleared description.
TEST_F(updateManagerTest, AutomaticUpdateWithBaseHooksFailsSafely)
{
    fileServer server;
    server.bodies["victim"] = "x";
    std::string victim = dir.write("victim", "keep me");
    std::vector<std::string> bad = {victim, "../victim", "", "a/b", ".", ".."};
    u.work_dir = dir.path + "/.update";
    for (const auto &name : bad) {
        SCOPED_TRACE(name);
        u.files = {{server.url("victim"), name, md5("x").hexdigest(), 0}};
        server.gets = 0;
        EXPECT_FALSE(u._download_files());
        EXPECT_EQ(server.gets.load(), 0);
        EXPECT_EQ(testutil::read_file(victim), "keep me");
    }

    // The whole handle worker: allowed size 0, a file announced with size 0.
    testUpdater w;
    testClock manual;
    w.set_clock(&manual);
    w.defs.tmp_dir = dir.path;
    ASSERT_TRUE(w.start());
    for (int i = 0; i < 500 && !w.is_ready(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    FJsonReader reader;
    FJson d;
    ASSERT_TRUE(
        reader.parse(R"({"type":1,"files":{"autoupdate":true,"updatetime":0,"files":[{"downloadurl":")" +
                         server.url("victim") + R"(","filename":"victim","hash":")" + md5("x").hexdigest() +
                         R"(","filesize":0}]}})",
                     d));
    sink.clear();
    w.setUpdateInfo(d, dir.path);
    for (int i = 0; i < 1000 && sink.count("do update [FAIL]") == 0; ++i) {
        manual.advance(1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(server.gets.load(), 3) << "three tries, each cut off at its first byte";
    EXPECT_EQ(sink.count("do update [FAIL]"), 1u);
    for (int i = 0; i < 500 && !w.is_ready(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(w.get_files().empty());
    EXPECT_EQ(w.get_working_dir(), "");
    EXPECT_EQ(testutil::read_file(victim), "keep me");
    EXPECT_EQ(testutil::capture("ls -A " + dir.path + "/.update"), "");
    w.stop();
    manual.set_auto(true); // the check worker's sleep ends
    w.wait_stop();
    EXPECT_EQ(sink.count("updateManager stopped."), 1u);
}

// The working directory is used and emptied only while it is a real
// directory of this process's user with mode 0700; emptying follows no link.
TEST_F(updateManagerTest, WorkingDirectoryChecks)
{
    testutil::tempDir scratch{"ostrel-scratch"};
    scratch.write("precious", "data");
    std::string wd = dir.path + "/.update";
    struct Case {
        const char *what;
        std::function<void()> plant;
        bool usable;
    } cases[] = {
        {"missing: created 0700", [] {}, true},
        {"link to a scratch directory", [&] { ASSERT_EQ(::symlink(scratch.path.c_str(), wd.c_str()), 0); },
         false},
        {"mode 0755",
         [&] {
             ASSERT_EQ(::mkdir(wd.c_str(), 0700), 0);
             ::chmod(wd.c_str(), 0755);
         },
         false},
        {"a plain file", [&] { testutil::write_file(wd, "x"); }, false},
        {"another owner",
         [&] {
             ASSERT_EQ(::mkdir(wd.c_str(), 0700), 0);
             if (::geteuid() == 0)
                 ASSERT_EQ(::chown(wd.c_str(), 65534, 65534), 0);
             else
                 ::chmod(wd.c_str(), 0750);
         },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testutil::run("rm -rf " + wd);
        c.plant();
        u.work_dir = wd;
        EXPECT_EQ(u._work_dir_ok(true), c.usable);
        u.files = {{"http://127.0.0.1:9/x", "x", std::string(32, '0'), 0}};
        sink.clear();
        EXPECT_FALSE(u._download_files());
        u._clear_update();
        EXPECT_EQ(testutil::read_file(scratch.path + "/precious"), "data");
        if (!c.usable) {
            EXPECT_GE(sink.count("is not a private directory of this service"), 1u);
        }
    }

    // Emptying: nested entries go, a link inside goes without its target.
    testutil::run("rm -rf " + wd);
    u.work_dir = wd;
    ASSERT_TRUE(u._work_dir_ok(true));
    testutil::run("mkdir -p " + wd + "/sub/deeper && touch " + wd + "/a " + wd + "/sub/deeper/b && ln -s " +
                  scratch.path + " " + wd + "/link");
    u._clear_update();
    EXPECT_EQ(testutil::capture("ls -A " + wd), "");
    EXPECT_EQ(testutil::read_file(scratch.path + "/precious"), "data");
    EXPECT_EQ(u.get_working_dir(), "");
}

} // namespace
