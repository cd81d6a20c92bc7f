// The control socket server on a path of its own: framing, client slots,
// events, a client that stops reading, stop; and the replies that depend on
// the connection state, through _process_message.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "control/controlDiscoverContext.h"
#include "control/dataCenter.h"
#include "controlParts.h"
#include "ctlsocket/tubeMessage.h"
#include "ctlsocket/uiAccess.h"
#include "ctlsocket/uiInterfaceBase.h"
#include "foundation/clock.h"
#include "foundation/logger.h"
#include "ipLiteral.h"
#include "logSinks.h"
#include "os/localtionDefsBase.h"
#include "privateNetns.h"
#include "services/eventsCenter.h"
#include "testUtil.h"

namespace {

using clk = std::chrono::steady_clock;

long ms_since(clk::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t).count());
}

using testutil::lineSink;

struct testDefs : localtionDefsBase {
    std::string path;
    std::string get_ctl_socket_path() override { return path; }
};

// A client that frames by hand: 4-byte host-order length, then the text.
struct client {
    int fd = -1;
    std::string buf;
    explicit client(const std::string &path)
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~client()
    {
        if (fd >= 0)
            ::close(fd);
    }
    void raw(const std::string &bytes)
    {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    static std::string header(uint32_t n) { return std::string(reinterpret_cast<const char *>(&n), 4); }
    void send(const std::string &text) { raw(header(uint32_t(text.size())) + text); }
    // The next frame's text; nullopt on time-out; "<eof>" when closed.
    std::optional<std::string> frame(int timeout_ms)
    {
        auto start = clk::now();
        for (;;) {
            if (buf.size() >= 4) {
                uint32_t n;
                std::memcpy(&n, buf.data(), 4);
                if (buf.size() >= 4 + size_t(n)) {
                    std::string t = buf.substr(4, n);
                    buf.erase(0, 4 + size_t(n));
                    return t;
                }
            }
            int left = timeout_ms - int(ms_since(start));
            if (left <= 0)
                return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0)
                return std::nullopt;
            char b[65536];
            ssize_t got = ::recv(fd, b, sizeof b, 0);
            if (got <= 0)
                return std::string("<eof>");
            buf.append(b, size_t(got));
        }
    }
    static FJson parse(const std::string &t)
    {
        FJson v;
        FJsonReader r;
        EXPECT_TRUE(r.parse(t, v)) << t;
        return v;
    }
    // The next reply (events are kept aside); null on time-out or EOF.
    FJson reply(int timeout_ms = 2000)
    {
        auto start = clk::now();
        for (;;) {
            auto f = frame(timeout_ms - int(ms_since(start)));
            if (!f || *f == "<eof>")
                return FJson();
            FJson v = parse(*f);
            if (v.get("event").asInt() != 0) {
                events.push_back(v);
                continue;
            }
            return v;
        }
    }
    FJson request(const std::string &text, int timeout_ms = 2000)
    {
        send(text);
        return reply(timeout_ms);
    }
    // True when the server closes the connection within the time.
    bool eof_within(int timeout_ms)
    {
        auto start = clk::now();
        while (ms_since(start) < timeout_ms) {
            auto f = frame(timeout_ms - int(ms_since(start)));
            if (!f)
                return false;
            if (*f == "<eof>")
                return true;
        }
        return false;
    }
    std::vector<FJson> events;
};

lineSink &sink()
{
    static lineSink s;
    return s;
}

class uiServer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static testutil::tempDir logs("ui-log");
        logger_instance().set_location(logs.path.c_str(), "t");
        testutil::capture_log(sink());
    }
    static void TearDownTestSuite() { testutil::release_log(sink()); }

    void SetUp() override
    {
        std::string why;
        if (!enter_private_netns(&why))
            GTEST_SKIP() << "needs a private network namespace: " << why;
        defs.path = dir.path + "/kqz/ctl.sock"; // the folder does not exist yet
        std::string drop;
        while (eventsCenter::instance().wait_event(drop, 0)) {
        }
        sink().clear();
        server.set_lan_context(&lan_context);
        ASSERT_TRUE(server.start());
    }
    void TearDown() override { server.stop(); }

    // Until the server counts `n` clients (accepts happen one a pass).
    bool clients_become(int n, int timeout_ms = 2000)
    {
        auto start = clk::now();
        while (ms_since(start) < timeout_ms) {
            if (server.client_count() == n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    testutil::tempDir dir{"ui-sock"};
    testDefs defs;
    controlDiscoverContext lan_context{dataCenter::instance(), controlCenter::instance()};
    uiInterfaceBase server{dataCenter::instance(), controlCenter::instance(), eventsCenter::instance(),
                           deviceAutoRegister::instance(), &defs};
};

TEST_F(uiServer, SocketFileAndFolderModes)
{
    struct stat st {};
    ASSERT_EQ(::stat(defs.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    ASSERT_EQ(::stat((dir.path + "/kqz").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    client c(defs.path);
    ASSERT_GE(c.fd, 0);
    ASSERT_TRUE(clients_become(1));
    // The line follows the count: wait for it rather than read too early.
    EXPECT_EQ(sink().count_once(" connected (uid ", 1), 1u);
    EXPECT_EQ(sink().count("(uid " + std::to_string(getuid()) + ", pid " + std::to_string(getpid()) + ")"),
              1u);
}

// Each bad input is followed by {"cmd":1}: requests are answered in order,
// so when the next reply is command 1's the bad one got none.
TEST_F(uiServer, BadInputGetsNoReplyOrClosesOnlyThatClient)
{
    std::string pad_1024 = R"({"cmd":1,"pad":")";
    pad_1024 += std::string(1024 - pad_1024.size() - 2, 'x') + "\"}";
    ASSERT_EQ(pad_1024.size(), 1024u);
    enum outcome {
        NO_REPLY,
        ANSWERED,
        CLOSED,
        TYPE_ERROR
    };
    struct Case {
        const char *what;
        std::string bytes;
        outcome expect;
        int sent_cmd_type; // for TYPE_ERROR: the "cmd" value's JSON type
    } cases[] = {
        {"cmd 0", client::header(9) + R"({"cmd":0})", NO_REPLY, 0},
        {"cmd 23", client::header(10) + R"({"cmd":23})", NO_REPLY, 0},
        {"cmd 24", client::header(10) + R"({"cmd":24})", NO_REPLY, 0},
        {"cmd 27", client::header(10) + R"({"cmd":27})", NO_REPLY, 0},
        {"no cmd", client::header(2) + "{}", NO_REPLY, 0},
        {"not json", client::header(8) + "not json", NO_REPLY, 0},
        {"zero length", client::header(0), NO_REPLY, 0},
        {"1024 bytes", client::header(1024) + pad_1024, ANSWERED, 0},
        {"cmd as text", client::header(11) + R"({"cmd":"1"})", TYPE_ERROR, JT_STRING},
        {"cmd as array", client::header(11) + R"({"cmd":[1]})", TYPE_ERROR, JT_ARRAY},
        {"length 1025", client::header(1025), CLOSED, 0},
        {"10 of 40 body bytes", client::header(40) + R"({"cmd":1,"a)", CLOSED, 0},
        {"2 of 4 header bytes", std::string("\x09\x00", 2), CLOSED, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(clients_become(0)); // the last case's clients are gone
        client c(defs.path);
        ASSERT_GE(c.fd, 0);
        sink().clear();
        c.raw(k.bytes);
        if (k.expect == CLOSED) {
            auto start = clk::now();
            EXPECT_TRUE(c.eof_within(1000));
            // The 100 ms body wait with room for a loaded machine, below the
            // 1 s poll slice a missed close would cost.
            EXPECT_LT(ms_since(start), 900);
            EXPECT_TRUE(clients_become(0));
            EXPECT_EQ(sink().count(" disconnected"), 1u);
            client again(defs.path);
            EXPECT_EQ(again.request(R"({"cmd":1})")["result"].asInt(), 0);
            continue;
        }
        if (k.expect == TYPE_ERROR) {
            FJson r = c.reply();
            EXPECT_EQ(r["result"].asInt(), 1);
            EXPECT_EQ(r["cmd"].type(), FJsonType(k.sent_cmd_type));
            EXPECT_EQ(r.size(), 2u) << r.toString();
            EXPECT_EQ(sink().count("UI message type error: Type can not convert to int."), 1u);
        } else if (k.expect == ANSWERED) {
            FJson r = c.reply();
            EXPECT_EQ(r["cmd"].asInt(), 1);
            EXPECT_EQ(r["result"].asInt(), 0);
        }
        FJson next = c.request(R"({"cmd":1})");
        EXPECT_EQ(next["cmd"].asInt(), 1) << next.toString();
        EXPECT_EQ(next["result"].asInt(), 0);
        EXPECT_FALSE(next.isMember("pad"));
    }
    // Nothing arrives late either.
    client c(defs.path);
    c.send(R"({"cmd":23})");
    EXPECT_FALSE(c.frame(2000).has_value());
}

// A frame that arrives in pieces within the body wait is still one request.
TEST_F(uiServer, FrameInPiecesAndManyFramesInOneWrite)
{
    client c(defs.path);
    std::string f = client::header(9) + R"({"cmd":1})";
    // The pieces come well inside the 100 ms a begun frame is given, also
    // on a loaded machine.
    c.raw(f.substr(0, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c.raw(f.substr(2, 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c.raw(f.substr(9));
    EXPECT_EQ(c.reply()["result"].asInt(), 0);
    c.raw(f + f + f);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(c.reply()["cmd"].asInt(), 1) << i;
}

TEST_F(uiServer, SixthClientIsClosedAndAFreedSlotIsReused)
{
    std::vector<std::unique_ptr<client>> five;
    for (int i = 0; i < 5; ++i) {
        five.push_back(std::make_unique<client>(defs.path));
        ASSERT_TRUE(clients_become(i + 1));
    }
    client sixth(defs.path);
    EXPECT_TRUE(sixth.eof_within(1500));
    for (auto &c : five)
        EXPECT_EQ(c->request(R"({"cmd":1})")["result"].asInt(), 0);
    five[2].reset();
    ASSERT_TRUE(clients_become(4));
    client next(defs.path);
    EXPECT_EQ(next.request(R"({"cmd":1})")["result"].asInt(), 0);
}

// A LAN command waits seconds for devices: only its own client waits for it,
// and that client's requests still come back in the order sent.
TEST_F(uiServer, LanCommandHoldsOnlyItsOwnClient)
{
    client a(defs.path), b(defs.path);
    ASSERT_TRUE(clients_become(2));
    // No device answers on this loopback: the search runs its whole time.
    a.raw(client::header(43) + R"({"cmd":16,"broadcast_ip":"127.0.0.1"      })" + client::header(9) +
          R"({"cmd":1})");
    EXPECT_EQ(b.request(R"({"cmd":1})")["cmd"].asInt(), 1);
    EXPECT_EQ(b.request(R"({"cmd":2})")["cmd"].asInt(), 2);
    // b was answered while a's search still ran.
    EXPECT_FALSE(a.frame(0).has_value());
    FJson first = a.reply(6000);
    EXPECT_EQ(first["cmd"].asInt(), 16) << first.toString();
    EXPECT_EQ(first["result"].asInt(), 0) << first.toString();
    EXPECT_EQ(a.reply()["cmd"].asInt(), 1);
}

TEST_F(uiServer, DeviceListIsBuiltBesideTheRequests)
{
    // A device list (command 6) takes a while to build in a large network;
    // here one record is held busy, so that the build waits as long as the
    // test likes. Another client's status is answered meanwhile; the
    // lister's own next request waits for its list and comes after it.
    dataCenter &data = dataCenter::instance();
    data.set_status(CS_INIT);
    data.set_status(CS_CONNECTED);
    deviceInfo d;
    d.device_type = DEVICE_TYPE_DEVICE;
    d.id = "dev-busy";
    ip_from_string(d.vip, "10.9.0.1");
    ASSERT_TRUE(data.devices().insert(d));
    deviceRef busy;
    ASSERT_TRUE(data.devices().find_by_id("dev-busy", busy));
    client a(defs.path), b(defs.path);
    ASSERT_TRUE(clients_become(2));
    {
        std::unique_lock<std::mutex> hold(busy->mtx);
        a.raw(client::header(9) + R"({"cmd":6})" + client::header(9) + R"({"cmd":1})");
        EXPECT_EQ(b.request(R"({"cmd":1})")["cmd"].asInt(), 1);
        EXPECT_FALSE(a.frame(0).has_value());
    }
    FJson list = a.reply(5000);
    EXPECT_EQ(list["cmd"].asInt(), 6) << list.toString();
    EXPECT_EQ(list["devices"].size(), 1u) << list.toString();
    EXPECT_EQ(a.reply()["cmd"].asInt(), 1);
    busy.release();
    data.devices().clear();
    data.set_status(CS_DISCONNECTED);
}

TEST_F(uiServer, EventsReachEveryConnectedClientOnly)
{
    eventsCenter &events = eventsCenter::instance();
    // Queued with nobody connected: taken and lost.
    events.add_switch_result_event(0, "lost");
    auto start = clk::now();
    while (events.pending() && ms_since(start) < 2000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(events.pending(), 0u);

    client a(defs.path), b(defs.path);
    ASSERT_TRUE(clients_become(2));
    events.add_status_change(3, 4, 1);
    events.add_status_change(2, 5, 0);
    events.add_status_change(3, 3, 0); // no change, no record
    events.add_network_changed_event();
    events.add_switch_result_event(11, "n1");
    events.add_rebuild_tunnel_event();
    const char *expect[][2] = {
        {"1", R"({"dr":1,"from":3,"to":4})"},
        {"1", R"({"from":2,"to":5})"},
        {"5", nullptr},
        {"3", R"({"result":11})"},
        {"7", nullptr},
    };
    for (client *c : {&a, &b}) {
        for (const auto &e : expect) {
            auto f = c->frame(2000);
            ASSERT_TRUE(f.has_value());
            FJson r = client::parse(*f);
            EXPECT_EQ(std::to_string(r["event"].asInt()), e[0]);
            EXPECT_TRUE(r["timestamp"].isMember("seconds") && r["timestamp"].isMember("useconds"));
            if (e[1])
                EXPECT_EQ(r["message"].toString(), e[1]);
            else
                EXPECT_FALSE(r.isMember("message"));
        }
        EXPECT_FALSE(c->frame(300).has_value()); // the lost record never comes
    }
}

// One client connects and never reads while events flow: the others' replies
// and events keep coming, and the stuck client is closed once its buffer is
// full.
TEST_F(uiServer, StuckClientDoesNotStallTheOthers)
{
    // Errors and connections only: a line for every send of every record
    // would measure the logger, not the server.
    logger_instance().set_threshold(LL_I);
    struct restore {
        ~restore() { logger_instance().set_threshold(LL_V); }
    } restore_level;
    client stuck(defs.path);
    std::vector<std::unique_ptr<client>> four;
    for (int i = 0; i < 4; ++i)
        four.push_back(std::make_unique<client>(defs.path));
    ASSERT_TRUE(clients_become(5));

    std::atomic<bool> done{false};
    std::atomic<int> added{0};
    std::thread producer([&] {
        // 100 a second; records of about 500 bytes fill the stuck client
        // within seconds.
        FJson msg(JT_OBJECT);
        msg["pad"] = std::string(500, 'e');
        while (!done.load()) {
            eventsCenter::instance().add_device_event(msg);
            added.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::vector<long> worst(4, 0);
    std::vector<int> answered(4, 0), asked(4, 0);
    std::vector<std::thread> pollers;
    for (int i = 0; i < 4; ++i) {
        pollers.emplace_back([&, i] {
            while (!done.load()) {
                auto t = clk::now();
                asked[size_t(i)]++;
                FJson r = four[size_t(i)]->request(R"({"cmd":1})", 2000);
                long took = ms_since(t);
                if (r["result"].asInt() == 0 && r["cmd"].asInt() == 1)
                    answered[size_t(i)]++;
                worst[size_t(i)] = std::max(worst[size_t(i)], took);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    auto start = clk::now();
    bool stuck_closed = false;
    while (ms_since(start) < 8000) {
        if (server.client_count() == 4) {
            stuck_closed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    done.store(true);
    producer.join();
    for (auto &t : pollers)
        t.join();
    EXPECT_TRUE(stuck_closed);
    for (int i = 0; i < 4; ++i) {
        // Every request answered within its 2 s wait: a stuck client holds a
        // send for its 100 ms grace (1 s for a frame it began), a stalled
        // server would hold them all. The slowest reply is a figure: a
        // loaded machine stretches it.
        EXPECT_EQ(answered[size_t(i)], asked[size_t(i)])
            << "client " << i << " (slowest " << worst[size_t(i)] << " ms)";
        EXPECT_GT(answered[size_t(i)], 5) << "client " << i;
        std::printf("client %d: %d status replies beside the stuck client, the slowest in %ld ms\n", i,
                    answered[size_t(i)], worst[size_t(i)]);
    }
    // Every event reached each of the four (the rest still in flight).
    for (int i = 0; i < 4; ++i) {
        client &c = *four[size_t(i)];
        while (auto f = c.frame(1500)) {
            if (*f == "<eof>")
                break;
            FJson v = client::parse(*f);
            if (v.get("event").asInt())
                c.events.push_back(v);
        }
        EXPECT_EQ(int(c.events.size()), added.load()) << "client " << i;
    }
    EXPECT_GE(sink().count("send to tube["), 1u);
    // The stuck client's slot is free again.
    client next(defs.path);
    EXPECT_EQ(next.request(R"({"cmd":1})")["result"].asInt(), 0);
}

TEST_F(uiServer, StopClosesEveryClientAndLeavesTheSocketFile)
{
    std::vector<std::unique_ptr<client>> five;
    for (int i = 0; i < 5; ++i)
        five.push_back(std::make_unique<client>(defs.path));
    ASSERT_TRUE(clients_become(5));
    auto start = clk::now();
    server.stop();
    EXPECT_LT(ms_since(start), 2000);
    for (auto &c : five)
        EXPECT_TRUE(c->eof_within(500));
    EXPECT_EQ(sink().count("UI interface stopped."), 1u);
    struct stat st {};
    EXPECT_EQ(::stat(defs.path.c_str(), &st), 0);
    ASSERT_TRUE(server.start()); // replaces the file left behind
    client c(defs.path);
    EXPECT_EQ(c.request(R"({"cmd":1})")["result"].asInt(), 0);
}

TEST_F(uiServer, SecretsNeverReachTheLog)
{
    client c(defs.path);
    c.send(R"({"cmd":4,"account":"a","password":"secretpw","auxAuthMode":1,"auxAuthValue":"otp123"})");
    c.send(R"({"cmd":22,"account":"a","password":"secretpw"})");
    c.send(R"({"cmd":"x","password":"secretpw","more":[{"auxAuthValue":"otp123"}]})");
    EXPECT_EQ(c.reply()["cmd"].asInt(), 4);
    EXPECT_EQ(c.reply()["cmd"].asInt(), 22);
    EXPECT_EQ(c.reply()["result"].asInt(), 1);
    EXPECT_EQ(sink().count("secretpw"), 0u);
    EXPECT_EQ(sink().count("otp123"), 0u);
    EXPECT_GE(sink().count("receive UI message :"), 2u);
}

// ---- who may drive the daemon ----

// A descriptor connected to `path` by a process of that uid, gid and groups:
// the kernel records who connected, so a child takes the identity, connects
// and hands the socket back. -1 when that failed.
int connect_as(const std::string &path, uid_t uid, gid_t gid, const std::vector<gid_t> &groups)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    pid_t child = ::fork();
    if (child == 0) {
        int fd = -1;
        if (::setgroups(groups.size(), groups.data()) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0) {
            fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
                fd = -1;
        }
        char byte = fd >= 0 ? 1 : 0;
        iovec io{&byte, 1};
        char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        if (fd >= 0) {
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            cmsghdr *c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
        }
        ::sendmsg(pair[1], &m, 0);
        ::_exit(0);
    }
    ::close(pair[1]);
    char byte = 0;
    iovec io{&byte, 1};
    char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    int fd = -1;
    if (child > 0 && ::recvmsg(pair[0], &m, 0) == 1 && byte == 1) {
        cmsghdr *c = CMSG_FIRSTHDR(&m);
        if (c && c->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    }
    ::close(pair[0]);
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    return fd;
}

constexpr uid_t NOBODY = 65534;

class uiAccessTest : public uiServer {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: clients of other users are made by changing identity";
        // A group every system has stands for the operator group.
        group *g = ::getgrgid(1);
        ASSERT_NE(g, nullptr);
        operators = g->gr_gid;
        group_name = g->gr_name;
        server.set_operator_group(g->gr_name);
        uiServer::SetUp();
        ::chmod(dir.path.c_str(), 0755); // other users reach the socket
    }
    // A client of `uid`, a member of the operator group or not.
    std::unique_ptr<client> as(uid_t uid, bool member)
    {
        auto c = std::make_unique<client>(std::string());
        c->fd =
            connect_as(defs.path, uid, uid, member ? std::vector<gid_t>{operators} : std::vector<gid_t>{});
        return c;
    }
    gid_t operators = 0;
    std::string group_name;
};

// Every command number as a user outside the group: status and speed are
// answered as for anyone; every other command answers "not allowed for this
// user" (32) and nothing else; numbers without a command get no reply, as
// before. The refusal is logged once for the user, however often it asks.
TEST_F(uiAccessTest, OutsideTheGroupOnlyStatusAndSpeed)
{
    auto c = as(NOBODY, false);
    ASSERT_GE(c->fd, 0);
    for (uint32_t cmd = 0; cmd <= 27; ++cmd) {
        const std::string text = R"({"cmd":)" + std::to_string(cmd) +
                                 R"(,"account":"a","password":"p","as_host":"127.0.0.1","del_all":true,)"
                                 R"("broadcast_ip":"127.0.0.1","ip":"127.0.0.1","start":false})";
        FJson r = c->request(text, 2000);
        switch (cmd) {
        case UI_GET_STATUS:
            EXPECT_EQ(r["result"].asInt(), RC_OK) << r.toString();
            break;
        case UI_GET_SPEED:
            EXPECT_EQ(r["result"].asInt(), RC_NOT_ALLOWED) << r.toString(); // not connected
            break;
        default:
            // Numbers without a command too: to a user outside the group
            // the daemon says only that it may not, and names the group.
            EXPECT_EQ(r.toString(),
                      R"({"cmd":)" + std::to_string(cmd) + R"(,"group":")" + group_name + R"(","result":32})")
                << cmd;
        }
    }
    EXPECT_EQ(sink().count("is not allowed command"), 1u);
    // Nothing of a refused request is logged but its refusal, and no
    // handler ran for it.
    EXPECT_EQ(sink().count("receive UI command UI_BUILD_TUNNEL."), 0u);
    EXPECT_EQ(sink().count("init params"), 0u);
}

// A user outside the group cannot fill the log, whatever it sends and
// however often: every request of any shape is answered (32, or status and
// speed as for anyone) and logged once a kind, not once a request, even at
// the most verbose level; its connections likewise.
TEST_F(uiServer, OutsiderRequestsLoggedOnceAKind)
{
    tubePeer outsider;
    outsider.uid = NOBODY;
    outsider.pid = 4242;
    server.set_operator_group("staff-vpn");
    struct row {
        const char *what;
        std::string text;
        const char *reply; // nullptr: answered as for anyone (result 0 or 24)
    } rows[] = {
        {"not JSON", "{\"cmd\":4,", R"({"group":"staff-vpn","result":32})"},
        {"an array", "[4]", R"({"group":"staff-vpn","result":32})"},
        {"cmd a text", R"({"cmd":"4","account":"a"})", R"({"group":"staff-vpn","result":32})"},
        {"cmd an object", R"({"cmd":{"n":4}})", R"({"group":"staff-vpn","result":32})"},
        {"cmd an array", R"({"cmd":[4]})", R"({"group":"staff-vpn","result":32})"},
        {"unknown cmd", R"({"cmd":27})", R"({"cmd":27,"group":"staff-vpn","result":32})"},
        {"cmd 0", R"({"cmd":0})", R"({"cmd":0,"group":"staff-vpn","result":32})"},
        {"an operator's command", R"({"cmd":4,"account":"a","password":"p"})",
         R"({"cmd":4,"group":"staff-vpn","result":32})"},
        {"an operator's command, members of wrong types", R"({"cmd":9,"tunnel":"x","autologin":[1]})",
         R"({"cmd":9,"group":"staff-vpn","result":32})"},
        {"status", R"({"cmd":1,"x":{"y":[1,2]}})", nullptr},
        {"speed", R"({"cmd":10})", nullptr},
    };
    uint32_t uid = NOBODY - 10;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        sink().clear();
        outsider.uid = uid--; // a user of its own: its first line is logged
        for (int i = 0; i < 1000; ++i) {
            uiRequest request = ui_decode_request(r.text);
            std::string reply;
            ASSERT_TRUE(server._process_request(request, outsider, reply));
            if (r.reply) {
                ASSERT_EQ(reply, r.reply);
            } else {
                ASSERT_EQ(client::parse(reply)["cmd"].asInt(), request.cmd);
            }
        }
        // Status and speed may log their request and reply once; every
        // other kind its one refusal.
        EXPECT_LE(sink().lines.size(), r.reply ? 1u : 2u);
        EXPECT_GE(sink().lines.size(), 1u); // positive control: the first is logged
    }
    // The same kind from the first user again: nothing; from another user:
    // its one line (the lines are per user).
    sink().clear();
    outsider.uid = NOBODY - 10;
    uiRequest again = ui_decode_request("{\"cmd\":4,");
    std::string ignored;
    EXPECT_TRUE(server._process_request(again, outsider, ignored));
    EXPECT_EQ(sink().lines.size(), 0u);
    outsider.uid = NOBODY - 1;
    uiRequest request = ui_decode_request(R"({"cmd":4})");
    std::string reply;
    EXPECT_TRUE(server._process_request(request, outsider, reply));
    EXPECT_EQ(sink().count("uid 65533 (pid 4242) is not allowed command 4: not root, not in group staff-vpn"),
              1u);
}

// An operator group that does not exist is said once, when the server
// starts, as a warning; connections after it add nothing.
TEST_F(uiServer, MissingOperatorGroupSaidOnceAtStart)
{
    server.stop();
    sink().clear();
    server.set_operator_group("no-such-group-59");
    ASSERT_TRUE(server.start());
    std::vector<std::unique_ptr<client>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<client>(defs.path));
        EXPECT_EQ(clients.back()->request(R"({"cmd":1})")["cmd"].asInt(), 1);
    }
    size_t warnings = 0;
    for (const std::string &line : sink().lines)
        warnings +=
            line.rfind("W/", 0) == 0 &&
            line.find("operator group no-such-group-59 does not exist: only root may drive the daemon") !=
                std::string::npos;
    EXPECT_EQ(warnings, 1u);
    EXPECT_EQ(sink().count("no-such-group-59"), 1u);
}

// Root's log-on may make its AS the machine's ("machine_as"), through the
// socket as the administrator sends it; a member's may not (its row:
// uiHandlers, MachineAsOnlyForRoot).
TEST_F(uiAccessTest, MachineAsFromRoot)
{
    dataCenter &data = dataCenter::instance();
    localtionDefsBase *before = data.get_local_defs();
    data.set_local_defs(&defs);
    data.set_status(CS_DISCONNECTED);
    data.set_logon_names_stored(false);
    client root(defs.path);
    const char *text =
        R"({"cmd":4,"account":"r@test","password":"pw","as_host":"127.0.0.1","machine_as":true})";
    EXPECT_EQ(root.request(text)["result"].asInt(), RC_ACCEPTED);
    EXPECT_TRUE(data.get_logon_names_stored());
    data.set_status(CS_DISCONNECTED);
    auto member = as(NOBODY, true);
    EXPECT_EQ(member->request(text)["result"].asInt(), RC_ACCEPTED);
    EXPECT_FALSE(data.get_logon_names_stored());
    data.set_status(CS_DISCONNECTED);
    data.set_local_defs(before);
}

// Root and a member of the group (by a supplementary group of the process)
// get every command; so does the daemon's own caller.
TEST_F(uiAccessTest, RootAndMembersGetEveryCommand)
{
    auto member = as(NOBODY, true);
    client root(defs.path);
    ASSERT_GE(member->fd, 0);
    for (client *c : {member.get(), &root}) {
        EXPECT_EQ(c->request(R"({"cmd":2})")["result"].asInt(), RC_OK);
        EXPECT_EQ(c->request(R"({"cmd":15})")["result"].asInt(), RC_NOT_ALLOWED); // nothing named to delete
    }
    std::string reply;
    EXPECT_TRUE(server._process_message(R"({"cmd":11})", reply));
    EXPECT_EQ(client::parse(reply)["result"].asInt(), RC_OK);
    EXPECT_EQ(sink().count("is not allowed command"), 0u);
}

// Events tell of devices and their tokens: a user outside the group gets
// none (it asks for the status), a member gets every one.
TEST_F(uiAccessTest, EventsOnlyToOperators)
{
    auto outsider = as(NOBODY, false), member = as(NOBODY, true);
    ASSERT_TRUE(clients_become(2));
    eventsCenter::instance().add_status_change(3, 4, 1);
    auto f = member->frame(2000);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(client::parse(*f)["event"].asInt(), 1);
    EXPECT_FALSE(outsider->frame(500).has_value());
    // Positive control: the outsider's connection is live.
    EXPECT_EQ(outsider->request(R"({"cmd":1})")["cmd"].asInt(), 1);
}

// One user holds at most two slots; an operator is never the one refused:
// with every slot held by others, the one of a user outside the group idle
// longest gives way at once; a user outside the group never closes an
// operator's.
TEST_F(uiAccessTest, SlotsSharedOutPerUser)
{
    std::vector<std::unique_ptr<client>> held;
    held.push_back(as(NOBODY, false));
    held.push_back(as(NOBODY, false));
    ASSERT_TRUE(clients_become(2));
    auto third = as(NOBODY, false);
    EXPECT_TRUE(third->eof_within(1500));
    for (uid_t uid : {NOBODY - 1, NOBODY - 1, NOBODY - 2})
        held.push_back(as(uid, false));
    ASSERT_TRUE(clients_become(5));
    for (auto &c : held)
        EXPECT_EQ(c->request(R"({"cmd":1})")["cmd"].asInt(), 1);

    client root(defs.path);
    EXPECT_EQ(root.request(R"({"cmd":2})")["result"].asInt(), RC_OK);
    int closed = 0;
    for (auto &c : held)
        closed += c->eof_within(100);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(sink().count("taken for an operator"), 1u);

    auto member = as(NOBODY - 3, true);
    EXPECT_EQ(member->request(R"({"cmd":2})")["result"].asInt(), RC_OK);
    auto late = as(NOBODY - 4, false); // three slots are busy others', two operators'
    EXPECT_TRUE(late->eof_within(1500));
    EXPECT_EQ(root.request(R"({"cmd":1})")["cmd"].asInt(), 1);
    EXPECT_EQ(member->request(R"({"cmd":1})")["cmd"].asInt(), 1);
}

// Operators cannot lock each other out: with root holding three
// connections and a member two, all kept busy, another member and root
// again are served, each taking the oldest connection of the uid holding
// the most.
TEST_F(uiAccessTest, OperatorsHoldingEverySlotLockNoOperatorOut)
{
    std::vector<std::unique_ptr<client>> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(std::make_unique<client>(defs.path));
    held.push_back(as(NOBODY - 5, true));
    held.push_back(as(NOBODY - 5, true));
    ASSERT_TRUE(clients_become(5));
    for (auto &c : held)
        EXPECT_EQ(c->request(R"({"cmd":1})")["cmd"].asInt(), 1);
    auto other = as(NOBODY - 6, true);
    EXPECT_EQ(other->request(R"({"cmd":2})")["result"].asInt(), RC_OK);
    client root(defs.path);
    EXPECT_EQ(root.request(R"({"cmd":2})")["result"].asInt(), RC_OK);
    int closed = 0;
    for (auto &c : held)
        closed += c->eof_within(300);
    EXPECT_EQ(closed, 2);
    EXPECT_EQ(sink().count("taken for an operator from the operator holding the most"), 2u);
}

// A request is parsed once: the command number that routes it (a LAN command
// to its worker, a refusal) comes with the parsed object to the handler.
TEST_F(uiServer, EachRequestIsParsedOnce)
{
    logger_instance().set_threshold(LL_I); // the send log re-reads what it shows
    client c(defs.path);
    ASSERT_EQ(c.request(R"({"cmd":1})")["cmd"].asInt(), 1);
    const uint64_t before = FJsonReader::parse_count();
    for (int i = 0; i < 10; ++i)
        c.send(R"({"cmd":1})");
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(c.reply()["cmd"].asInt(), 1);
    const uint64_t parses = FJsonReader::parse_count() - before - 10; // the client's own
    logger_instance().set_threshold(LL_V);
    EXPECT_EQ(parses, 10u);
}

// ---- replies by connection state, without a socket ----

FJson ask(uiInterfaceBase &s, const char *text)
{
    std::string reply;
    EXPECT_TRUE(s._process_message(text, reply)) << text;
    return client::parse(reply);
}

TEST(uiReplies, StatusMembersFollowTheState)
{
    dataCenter &data = dataCenter::instance();
    testDefs defs;
    uiInterfaceBase s(dataCenter::instance(), controlCenter::instance(), eventsCenter::instance(),
                      deviceAutoRegister::instance(), &defs);
    linkCounters big;
    big.rx_bytes = 5000000000ull;
    big.tx_base = 4294967296ull;
    data.set_counters(true, big);
    data.gateway_speed().clear();
    data.add_speed_sample(data.gateway_speed(), 0, 0, 1, 1700000000000ull);
    data.add_speed_sample(data.gateway_speed(), 3000000, 30000, 2, 1700000003000ull);
    struct Case {
        uint32_t state;
        bool reason, pre, data;
    } cases[] = {
        {CS_CONNECTING, false, true, false},    {CS_CONNECTED, false, false, true},
        {CS_DISCONNECTED, true, true, false},   {CS_RECONNECT_WAIT, true, true, false},
        {CS_WAIT_REGISTER, false, true, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.state);
        data.set_status(k.state);
        FJson r = ask(s, R"({"cmd":1,"extra":1})");
        EXPECT_EQ(r["cmd"].asInt(), 1);
        EXPECT_EQ(r["result"].asInt(), 0);
        EXPECT_EQ(r["status"].asUInt(), k.state);
        EXPECT_FALSE(r.isMember("extra")); // a fresh reply
        EXPECT_EQ(r.isMember("disconnect_reason"), k.reason);
        for (const char *m : {"pre_auth_step", "pre_disconnect_reason", "pre_auth_code"})
            EXPECT_EQ(r.isMember(m), k.pre) << m;
        EXPECT_EQ(r.isMember("data"), k.data);
        if (k.data) {
            const FJson &ns = r["data"]["network_status"];
            EXPECT_EQ(ns["rx_bytes"].asString(), "5000000000");
            EXPECT_EQ(ns["his_tx_bytes"].asString(), "4294967296");
            for (const char *m : {"his_rx_bytes", "dlt_rx_bytes", "his_dlt_rx_bytes", "tx_bytes",
                                  "dlt_tx_bytes", "his_dlt_tx_bytes"})
                EXPECT_EQ(ns[m].type(), JT_STRING) << m;
            for (const char *m : {"dlt_rx_speed", "dlt_tx_speed", "latency"})
                EXPECT_TRUE(ns.isMember(m)) << m;
            EXPECT_EQ(ns["rx_speed"].asUInt(), 1000000u);
            EXPECT_EQ(ns["tx_speed"].asUInt(), 10000u);
            EXPECT_TRUE(r["data"].isMember("duration"));
        }
        FJson speed = ask(s, R"({"cmd":10})");
        if (k.state == CS_CONNECTED) {
            EXPECT_EQ(speed["result"].asInt(), 0);
            for (const char *m : {"rx", "tx", "delay"})
                EXPECT_EQ(speed[m].size(), 2u) << m;
            EXPECT_EQ(speed["rx"].toString(), "[0,1000000]");
        } else {
            EXPECT_EQ(speed.toString(), R"({"cmd":10,"result":24})");
        }
    }
    data.set_counters(true, linkCounters{});
    data.gateway_speed().clear();
}

// How long the gateway has not answered: counted from its last keepalive
// answer on the daemon's clock; nothing while no tunnel runs.
TEST(uiReplies, StatusTellsHowLongTheGatewayIsQuiet)
{
    dataCenter &data = dataCenter::instance();
    testDefs defs;
    uiInterfaceBase s(dataCenter::instance(), controlCenter::instance(), eventsCenter::instance(),
                      deviceAutoRegister::instance(), &defs);
    data.set_status(CS_CONNECTED);
    const uint64_t now = system_clock().now();
    struct Case {
        uint64_t heard;
        uint32_t low, high;
    } cases[] = {
        {0, 0, 0},                 // no tunnel (or its keepalive worker has ended)
        {now, 0, 1000},            // just answered
        {now - 7000, 7000, 60000}, // quiet for 7 s
        {now + 5000, 0, 0},        // stamped after this reading: not negative
    };
    for (const auto &k : cases) {
        linkCounters c;
        c.heard_ms = k.heard;
        data.set_counters(true, c);
        FJson r = ask(s, R"({"cmd":1})");
        const uint32_t quiet = r["data"]["network_status"]["no_answer_ms"].asUInt();
        EXPECT_GE(quiet, k.low) << k.heard;
        EXPECT_LE(quiet, k.high) << k.heard;
    }
    data.set_counters(true, linkCounters{});
    data.set_status(CS_DISCONNECTED);
}

TEST(uiReplies, InformationOutsideASession)
{
    dataCenter &data = dataCenter::instance();
    testDefs defs;
    uiInterfaceBase s(dataCenter::instance(), controlCenter::instance(), eventsCenter::instance(),
                      deviceAutoRegister::instance(), &defs);
    data.set_status(CS_CONNECTING);
    FJson r = ask(s, R"({"cmd":2})");
    EXPECT_EQ(r["cmd"].asInt(), 2);
    EXPECT_EQ(r["result"].asInt(), 0);
    const FJson &info = r["information"];
    EXPECT_EQ(info["version"].asString(), "3.0.0.1839");
    for (const char *m : {"status", "account", "device_id", "as_host", "pre_auth_step",
                          "pre_disconnect_reason", "pre_auth_code"})
        EXPECT_TRUE(info.isMember(m)) << m;
    for (const char *m : {"uid", "vip", "ticket", "netid", "disconnect_reason"})
        EXPECT_FALSE(info.isMember(m)) << m;
    EXPECT_EQ(r["option"].size(), 6u);
    for (const char *m : {"autologin", "dlt", "st", "algo_level", "vip_feature", "dlt_only"})
        EXPECT_TRUE(r["option"].isMember(m)) << m;
    EXPECT_EQ(r["tunnel"].size(), 1u);
    EXPECT_TRUE(r["tunnel"].isMember("mtu"));
    for (const char *m : {"users", "update_info", "server", "gateway", "api_gw_info"})
        EXPECT_FALSE(r.isMember(m)) << m;

    data.set_status(CS_CONNECTED);
    r = ask(s, R"({"cmd":2})");
    for (const char *m : {"server", "gateway", "api_gw_info"})
        EXPECT_TRUE(r.isMember(m)) << m;
    EXPECT_TRUE(r["tunnel"].isMember("interface"));
    for (const char *m : {"uid", "vip", "vmask", "ticket", "netid", "snid", "priv_port", "timestamp"})
        EXPECT_TRUE(r["information"].isMember(m)) << m;
    for (const char *m : {"id", "vip", "ip", "interface", "port", "socket"})
        EXPECT_TRUE(r["gateway"].isMember(m)) << m;
    EXPECT_EQ(r["option"].size(), 9u);

    // The gateway's id is looked up by the virtual gateway once and kept.
    deviceInfo gw;
    gw.id = "gw-7";
    gw.vip = ip_lit("10.8.3.1");
    ASSERT_TRUE(data.devices().insert(gw));
    data.set_virtual_gateway(ip_lit("10.8.3.1"));
    r = ask(s, R"({"cmd":2})");
    EXPECT_EQ(r["gateway"]["id"].asString(), "gw-7");
    EXPECT_EQ(data.get_session().server_devid, "gw-7");
    data.devices().clear();
    data.set_status(CS_DISCONNECTED);
}

TEST(uiReplies, CheckUpdateRaisesTheFlag)
{
    dataCenter &data = dataCenter::instance();
    testDefs defs;
    uiInterfaceBase s(dataCenter::instance(), controlCenter::instance(), eventsCenter::instance(),
                      deviceAutoRegister::instance(), &defs);
    data.set_update_check_now(false);
    EXPECT_EQ(ask(s, R"({"cmd":11,"x":"y"})").toString(), R"({"cmd":11,"result":0,"x":"y"})");
    EXPECT_TRUE(data.get_update_check_now());
    data.set_update_check_now(false);
}

// ---- the frame decoder, fed bytes and times ----

TEST(tubeDecoderTest, SplitsFramesAndRefusesBrokenOnes)
{
    auto hdr = [](uint32_t n) { return std::string(reinterpret_cast<const char *>(&n), 4); };
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, uint64_t>> chunks; // bytes, arrival time
        std::vector<std::string> frames;
        bool too_long;
        size_t held;
        uint64_t check_at; // expired() at this time...
        bool expired;      // ...is this
    } cases[] = {
        {"one frame", {{hdr(2) + "{}", 0}}, {"{}"}, false, 0, 1000, false},
        {"two in one chunk", {{hdr(1) + "a" + hdr(2) + "bc", 0}}, {"a", "bc"}, false, 0, 0, false},
        {"zero length", {{hdr(0), 0}}, {""}, false, 0, 0, false},
        {"byte by byte in time",
         {{hdr(1).substr(0, 1), 0}, {hdr(1).substr(1), 40}, {"z", 99}},
         {"z"},
         false,
         0,
         500,
         false},
        {"header then silence", {{hdr(40) + "0123456789", 0}}, {}, false, 14, 100, true},
        {"partial header", {{std::string("\x05\x00", 2), 10}}, {}, false, 2, 109, false},
        {"frame then partial", {{hdr(1) + "a" + hdr(3), 7}}, {"a"}, false, 4, 107, true},
        {"max length",
         {{hdr(1024) + std::string(1024, 'm'), 0}},
         {std::string(1024, 'm')},
         false,
         0,
         0,
         false},
        {"too long", {{hdr(1025), 0}}, {}, true, 0, 0, false},
        {"too long after a frame", {{hdr(1) + "a" + hdr(0xffffffffu), 0}}, {"a"}, true, 0, 0, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        tubeDecoder d;
        std::vector<std::string> frames;
        bool too_long = false;
        for (const auto &c : k.chunks)
            too_long |= d.feed(reinterpret_cast<const uint8_t *>(c.first.data()), c.first.size(), c.second,
                               frames) == tubeDecoder::TD_TOO_LONG;
        EXPECT_EQ(frames, k.frames);
        EXPECT_EQ(too_long, k.too_long);
        EXPECT_EQ(d.held(), k.held);
        EXPECT_EQ(d.expired(k.check_at), k.expired);
    }
    EXPECT_EQ(tube_encode("{}"), hdr(2) + "{}");
}

TEST(uiMask, SecretsAtAnyDepth)
{
    EXPECT_EQ(ui_masked_text(R"({"a":[{"password":"p"}],"auxAuthValue":"v","password":7,"x":"password"})"),
              R"({"a":[{"password":"******"}],"auxAuthValue":"******","password":"******","x":"password"})");
    EXPECT_EQ(ui_masked_text("secret, not json"), "(16 bytes, not JSON)");
}

} // namespace
