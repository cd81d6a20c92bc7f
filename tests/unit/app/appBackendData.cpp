// The desktop application's data centre and result table: byte formatting,
// language tags, the speed-history ring, change flags, constants, the tray
// agent's path and the daemon-result mapping.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "backend/appConstants.h"
#include "backend/dataCenter.h"
#include "backend/serviceInterface.h"

using namespace app;

namespace {

// A text that does not parse marks the test failed but does not stop it; the caller goes on with
// whatever `v` holds.
FJson parse(const std::string &text)
{
    FJson v;
    FJsonReader r;
    EXPECT_TRUE(r.parse(text, v)) << text;
    return v;
}

TEST(AppDataCentre, FormatBytes)
{
    // Steps are of 1024, with at most two decimals and no trailing zeros: 1100 / 1024 = 1.074
    // shows as 1.07, and 1536 / 1024 as 1.5. PB is the last unit, so the largest count, just under
    // 2^64, shows as 2^64 / 2^50 = 16384 PB.
    struct {
        uint64_t count;
        const char *text;
    } cases[] = {
        {0, "0 B"},           {1000, "1000 B"},    {1023, "1023 B"},  {1024, "1 KB"},
        {1536, "1.5 KB"},     {1100, "1.07 KB"},   {1048576, "1 MB"}, {1073741824ull, "1 GB"},
        {1ull << 50, "1 PB"}, {~0ull, "16384 PB"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dataCenter::formatBytes(c.count), c.text) << c.count;
}

// One tag: the language of its texts, 0 where the application has none.
TEST(AppDataCentre, LanguageTags)
{
    // The script outweighs the region: zh-Hans-HK gives 2 although zh_HK gives 3. Encoding and @
    // suffixes, letter case and the choice of - or _ make no difference, and zhx shows that the
    // language part must match as a whole.
    struct {
        const char *tag;
        uint32_t language;
    } cases[] = {
        {"zh_CN", 2},   {"zh_CN.UTF-8", 2}, {"zh-Hans-CN", 2}, {"zh_SG.GB2312", 2},
        {"zh_Hans", 2}, {"zh", 2},          {"zh-Hans-HK", 2}, {"zh_TW", 3},
        {"zh_HK", 3},   {"zh_MO", 3},       {"zh_TW@euro", 3}, {"zh-Hant-TW", 3},
        {"zh_Hant", 3}, {"ZH-hant", 3},     {"en_US", 1},      {"en", 1},
        {"fr_FR", 0},   {"C", 0},           {"", 0},           {"zhx", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dataCenter::languageOf(c.tag), c.language) << c.tag;
}

// The desktop's list (as GLib gives it: each entry then its shorter forms):
// the first language the application has wins; English when none.
TEST(AppDataCentre, LanguageLists)
{
    // Order decides: in the first row fr_FR and fr have no texts, so zh_TW gives 3 before the
    // plain zh, which alone would give 2, is reached.
    struct {
        std::vector<std::string> tags;
        uint32_t language;
    } cases[] = {
        {{"fr_FR", "fr", "zh_TW", "zh", "C"}, 3},
        {{"en_US", "en", "zh_CN", "zh", "C"}, 1},
        {{"de_DE.UTF-8", "de_DE", "de", "C"}, 1},
        {{"zh_HK.UTF-8", "zh_HK", "zh.UTF-8", "zh", "C"}, 3},
        {{"C"}, 1},
        {{}, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dataCenter::languageOfList(c.tags), c.language) << (c.tags.empty() ? "" : c.tags[0]);
}

TEST(AppDataCentre, SpeedHistorySampling)
{
    // With false as the last argument, one call in three is stored. The third goes in with its own
    // values, not the mean, which would be 2.
    speedHistory h;
    h.add(1, 1, 1, false);
    h.add(2, 2, 2, false);
    EXPECT_EQ(h.count(), 0u);
    h.add(3, 3, 3, false);
    EXPECT_EQ(h.count(), 1u);
    FJson out(JT_OBJECT);
    h.toJson(out);
    EXPECT_EQ(out.toString(), R"({"delay":[3],"delay_max":3,"rx":[3],"rx_max":3,"tx":[3],"tx_max":3})");

    // With true, every call is stored, and the ring keeps the newest 99. After i = 0 to 149 the
    // oldest left is 150 - 99 = 51, and the largest tx is 2 * 149 = 298.
    for (uint32_t i = 0; i < 150; i++)
        h.add(i, 2 * i, 7, true);
    EXPECT_EQ(h.count(), 99u);
    FJson full(JT_OBJECT);
    h.toJson(full);
    EXPECT_EQ(full["rx"].size(), 99u);
    EXPECT_EQ(full["rx"][0].asUInt(), 51u);
    EXPECT_EQ(full["tx_max"].asUInt(), 298u);
}

// The rates shown beside the totals are measured from the totals between
// two polls (direct-link bytes included); the daemon's own rates stand in
// where there is nothing to measure from.
TEST(AppDataCentre, TrafficRatesFromTotals)
{
    struct step {
        int64_t at_us;
        uint64_t rx, dlt_rx, tx;
        uint32_t daemon_rx, daemon_tx;
        uint32_t want_rx, want_tx;
        const char *why;
    };
    // The rows build on each other, so their order matters. Row two: (3048 + 1000) - 1000 = 3048
    // received and 1524 - 500 = 1024 sent in one second. Row three is too close to measure, yet
    // its totals become the new base: row four gives (2001000 - 10000) / 2 = 995500, which row
    // two's base would not. In row five the totals fall, so there is no difference to use.
    const step steps[] = {
        {1000000, 1000, 0, 500, 700, 300, 700, 300, "first poll: the daemon's rates"},
        {2000000, 3048, 1000, 1524, 700, 300, 3048, 1024, "one second later: the totals' difference"},
        {2200000, 9000, 1000, 1600, 11, 22, 11, 22, "0.2 s later: too short to measure"},
        {4200000, 2000000, 1000, 1600, 11, 22, 995500, 0, "two seconds later: per second"},
        {5200000, 10, 0, 0, 33, 44, 33, 44, "counters reset (a new session)"},
    };
    // One object serves the whole process, so the first row relies on no earlier test having given
    // it traffic totals.
    dataCenter &d = dataCenter::instance();
    for (const step &s : steps) {
        // Here each total is followed by the daemon's rate for it, unlike the order of the fields
        // in `step`.
        d.setTrafficAt(s.at_us, s.rx, s.daemon_rx, s.tx, s.daemon_tx, s.dlt_rx, 0, 0, 0, 5);
        dataTexts t = d.texts();
        EXPECT_EQ(t.rx_rate, s.want_rx) << s.why;
        EXPECT_EQ(t.tx_rate, s.want_tx) << s.why;
        EXPECT_EQ(t.rx, dataCenter::formatBytes(s.want_rx) + "/s (" +
                            dataCenter::formatBytes(s.rx + s.dlt_rx) + ")")
            << s.why;
    }
}

TEST(AppDataCentre, SpeedHistoryLoad)
{
    struct {
        const char *reply;
        uint32_t samples;
    } cases[] = {
        {R"({"rx":[1,2,3],"tx":[4,5,6],"delay":[7,8,9]})", 3},
        {R"({"rx":[1,2,3],"tx":[4,5],"delay":[7,8,9]})", 0},
        {R"({"rx":[],"tx":[],"delay":[]})", 0},
        {R"({"rx":[1],"tx":[2]})", 0},
        {R"({"rx":"x","tx":[2],"delay":[3]})", 0},
    };
    for (const auto &c : cases) {
        speedHistory h;
        // The sample put in beforehand tells the outcomes apart: an accepted reply replaces it (3,
        // not 4), and a refused one still empties the ring (0, not 1). A reply is accepted only
        // with three arrays of one length.
        h.add(9, 9, 9, true);
        h.load(parse(c.reply));
        EXPECT_EQ(h.count(), c.samples) << c.reply;
    }
    // A wrong-typed element throws and leaves the ring empty, not half filled.
    speedHistory h;
    EXPECT_ANY_THROW(h.load(parse(R"({"rx":[1,"x"],"tx":[1,2],"delay":[1,2]})")));
    EXPECT_EQ(h.count(), 0u);
    FJson out(JT_OBJECT);
    h.toJson(out);
    // An empty ring makes "rx" read as null, not as an empty array.
    EXPECT_EQ(out["rx"].type(), JT_NULL);
}

TEST(AppDataCentre, ChangeFlagsConstantsAndTicket)
{
    dataCenter &dc = dataCenter::instance();
    // Two settings before one take give 1, not 2: this is a flag, not a counter, and taking it
    // clears it.
    dc.setStatusChanged(1);
    dc.setStatusChanged(1);
    EXPECT_EQ(dc.takeStatusChanged(), 1);
    EXPECT_EQ(dc.takeStatusChanged(), 0);
    dc.setDeviceChanged(0);
    EXPECT_EQ(dc.takeDeviceChanged(), 0);

    dc.setConstant("K", "a");
    dc.setConstant("K", "b");
    EXPECT_EQ(dc.getConstant("K"), "b");
    EXPECT_EQ(dc.getConstant("absent"), "");
    dc.setTicket("T 1");
    EXPECT_EQ(dc.getConstant("URL_CONTROL_PANEL"), "https://panel.ostrel.example/?ticket=T 1");

    // Duplicates are kept, and removing a name takes out its first entry only, so the later "a"
    // remains behind "b".
    dc.setUsers({"a", "b", "a"});
    EXPECT_TRUE(dc.removeUser("a"));
    EXPECT_EQ(dc.users(), (std::vector<std::string>{"b", "a"}));
    EXPECT_FALSE(dc.removeUser("zz"));
    EXPECT_FALSE(dc.isSupernodeOnline(""));
}

TEST(AppDataCentre, TrayAgentPath)
{
    setenv("HOME", "/home/u x", 1);
    setenv("XDG_CONFIG_HOME", "", 1);
    EXPECT_EQ(trayAgentPath(), "/home/u x/.config/autostart/example.ostrel.ostrel.agent.desktop");
    // The environment is read at each call, so the new folder shows at once, and it replaces HOME
    // and .config together.
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(trayAgentPath(), "/cfg/autostart/example.ostrel.ostrel.agent.desktop");
    unsetenv("XDG_CONFIG_HOME");
}

TEST(AppCommandLayer, ResultTable)
{
    // In this table 6, 9, 23, 29, 31 and 32 pass unchanged. The other nonzero values become 1,
    // among them the neighbours 5, 22 and 33, a negative one and one far out of range.
    struct {
        int64_t daemon;
        int mapped;
    } cases[] = {{0, 0},   {1, 1},   {5, 1},   {6, 6},  {9, 9},  {22, 1},  {23, 23},
                 {29, 29}, {31, 31}, {32, 32}, {33, 1}, {-1, 1}, {1000, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(serviceInterface::map_result(c.daemon), c.mapped) << c.daemon;
}

TEST(AppCommandLayer, UninitialisedAndBadRequests)
{
    // A request needs a numeric cmd, or it is bad whatever the state. With one, the answer depends
    // on the command even though this test makes no init: 1 reports that, while 14 and 99 fail.
    struct {
        const char *request;
        int result;
    } cases[] = {
        {"", SR_BAD_REQUEST},
        {"not json", SR_BAD_REQUEST},
        {R"({"cmd":"x"})", SR_BAD_REQUEST},
        {R"({"cmd":1})", SR_NOT_INITIALISED},
        {R"({"cmd":14})", SR_FAILED},
        {R"({"cmd":99})", SR_FAILED},
    };
    for (const auto &c : cases) {
        char *reply = nullptr;
        EXPECT_EQ(serviceInterface_request(c.request, &reply), c.result) << c.request;
        // A refused request leaves the reply pointer null, so the caller has nothing to free.
        EXPECT_EQ(reply, nullptr);
    }
    EXPECT_EQ(serviceInterface_request(nullptr, nullptr), SR_BAD_REQUEST);
    EXPECT_EQ(serviceInterface_get_event(0), nullptr);
    // Freeing null and closing down without an init must both simply return.
    serviceInterface_free(nullptr);
    serviceInterface_uninit();
}

// A daemon that refuses this user names the group it uses: the command
// layer keeps it for the page (which tells the user which group to join).
TEST(AppCommandLayer, RefusalKeepsTheDaemonsGroup)
{
    char dir[] = "/tmp/app-refusal-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/ctl.sock";
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // Listening starts before the thread and before init, so a connection made ahead of accept
    // waits in the queue instead of being refused.
    ASSERT_EQ(listen(listener, 1), 0);
    std::thread daemon([listener] {
        int c = accept(listener, nullptr, nullptr);
        uint32_t length = 0;
        // A message is a length of four bytes in host order, then that many bytes of JSON.
        // MSG_WAITALL gathers a message that arrives in pieces, and a length above 1024 gets no
        // answer, only the close.
        if (c >= 0 && recv(c, &length, 4, MSG_WAITALL) == 4 && length <= 1024) {
            std::string request(length, '\0');
            recv(c, request.data(), length, MSG_WAITALL);
            const std::string reply = R"({"cmd":13,"group":"staff-vpn","result":32})";
            const uint32_t n = static_cast<uint32_t>(reply.size());
            // MSG_NOSIGNAL turns a send to a client that has gone into an error; SIGPIPE would end
            // the whole test process.
            send(c, &n, 4, MSG_NOSIGNAL);
            send(c, reply.data(), n, MSG_NOSIGNAL);
        }
        if (c >= 0)
            close(c);
    });
    // The path enters the JSON text unescaped, so it must hold no quote or backslash; the fixed
    // parts and mkdtemp's letters and digits do not.
    const std::string init = R"({"partner_id":"p","app_id":"a","device_class":3,"sync_mode":false,)"
                             R"("ctl_unix_socket_path":")" +
                             path + R"("})";
    // The refusal must be known when init returns, as both its result and the group are checked
    // straight after.
    EXPECT_EQ(serviceInterface_init(init.c_str()), SR_NOT_OPERATOR);
    EXPECT_EQ(serviceInterface::instance().refused_group(), "staff-vpn");
    // Joined before the listener closes, because the thread accepts on that descriptor.
    daemon.join();
    serviceInterface_uninit();
    close(listener);
    // Closing a Unix socket leaves its file in place, and rmdir removes only an empty folder.
    unlink(path.c_str());
    rmdir(dir);
}

} // namespace
