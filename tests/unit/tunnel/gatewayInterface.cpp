// The gateway interface's establish, close and stop against a scripted peer
// on the loopback of a private network namespace: the result and progress of
// an early end, the MSS by family, the own port after HELO, the logout of
// every failed establish, the payload limit of _send_message, and wait_stop
// after a failed establish.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/saTable.h"
#include "ipLiteral.h"
#include "pevents.h"
#include "plainGatewayContext.h"
#include "privateNetns.h"
#include "tunnel/gatewayContext.h"
#include "tunnel/gatewayInterface.h"
#include "tunnel/gwConfig.h"
#include "tunnel/gwHandshake.h"
#include "tunnel/gwPacket.h"

namespace {

// A UDP peer on the loopback of either family; port in network order.
struct udpPeer {
    int fd = -1;
    int family = AF_INET;
    uint16_t port = 0;
    explicit udpPeer(int fam) : family(fam)
    {
        fd = ::socket(fam, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        socklen_t len = fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (fam == AF_INET) {
            auto *sa = reinterpret_cast<sockaddr_in *>(&ss);
            sa->sin_family = AF_INET;
            sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        } else {
            auto *sa = reinterpret_cast<sockaddr_in6 *>(&ss);
            sa->sin6_family = AF_INET6;
            sa->sin6_addr = in6addr_loopback;
        }
        if (::bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
        port = fam == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                              : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port;
        timeval tv{0, 300000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~udpPeer()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // The next datagram and the sender; empty on time-out.
    std::vector<uint8_t> recv(sockaddr_storage *from = nullptr)
    {
        std::vector<uint8_t> buf(65536);
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&ss), &len);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (from)
            *from = ss;
        return buf;
    }
    void reply(const sockaddr_storage &to, const std::vector<uint8_t> &bytes)
    {
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                 to.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    }
};

uint16_t command_of(const std::vector<uint8_t> &d)
{
    return d.size() >= 2 ? uint16_t(d[0] << 8 | d[1]) : 0;
}

uint16_t port_of(const sockaddr_storage &ss)
{
    return ss.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in *>(&ss)->sin_port
                                   : reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_port;
}

// The central state as the interface sees it, kept in the test.
struct fakeContext : plainDataPathContext {
    ipAddress gw{};
    uint16_t gw_port = 0;
    uint32_t mss = 0;
    std::vector<uint32_t> progress;
    std::atomic<bool> cancel{false};
    uint16_t local_port = 0;
    saTable table;
    int add_sa_calls = 0;
    int configs = 0;

    void gateway(ipAddress &address, uint16_t &port) override
    {
        address = gw;
        port = gw_port;
    }
    void set_mss(uint32_t m) override { mss = m; }
    void set_progress(uint32_t step) override { progress.push_back(step); }
    const std::atomic<bool> *cancel_flag() override { return &cancel; }
    void credentials(gwLinkInput &in) override
    {
        in.devdomain = "dev1.example";
        in.password = "secret1";
        in.hashed = false;
        in.algo_type = 20;
        in.hmac_type = 20;
    }
    saTable &sas() override { return table; }
    bool add_sa(const gatewaySaParams &) override
    {
        ++add_sa_calls;
        return false;
    }
    void set_local_port(uint16_t port) override { local_port = port; }
    void apply_config(const gwVipConfig &) override { ++configs; }
};

class gatewayIf : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!enter_private_netns(&why))
            GTEST_SKIP() << "needs a private network namespace: " << why;
        gw.set_context(&ctx);
    }
    // The peer's address for the context.
    bool aim_at(const udpPeer &peer)
    {
        if (peer.fd < 0)
            return false;
        ip_from_string(ctx.gw, peer.family == AF_INET ? "127.0.0.1" : "::1");
        ctx.gw_port = peer.port;
        return true;
    }
    // Runs establish while the peer script answers on its own thread.
    gatewayResult run(const std::function<void()> &script)
    {
        std::thread t(script);
        const gatewayResult r = gw.establish();
        t.join();
        return r;
    }

    fakeContext ctx;
    gatewayInterface gw;
};

TEST_F(gatewayIf, EarlyEndsSendOneLogoutAndKeepTheProgress)
{
    struct row {
        const char *name;
        int family;
        bool answer_helo; // else the cancel flag is set at once
        gatewayResult want;
        std::vector<uint32_t> progress;
        uint32_t mss;
        uint16_t want_after_logout; // commands before the logout
    };
    const row rows[] = {
        {"cancel during HELO, IPv4", AF_INET, false, gatewayResult::cancel, {8}, 1350, GW_CMD_HELO},
        {"cancel during HELO, IPv6", AF_INET6, false, gatewayResult::cancel, {8}, 1300, GW_CMD_HELO},
        {"HELO answered, cancel during I1", AF_INET, true, gatewayResult::cancel, {8, 9}, 1350, GW_CMD_I1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        udpPeer peer(r.family);
        if (!aim_at(peer)) {
            ADD_FAILURE() << "no loopback socket of this family";
            continue;
        }
        ctx.progress.clear();
        ctx.local_port = 0;
        ctx.cancel = false;
        std::vector<uint16_t> seen;
        uint16_t helo_from = 0;
        const gatewayResult got = run([&] {
            sockaddr_storage from{};
            std::vector<uint8_t> d = peer.recv(&from);
            seen.push_back(command_of(d));
            helo_from = port_of(from);
            if (r.answer_helo) {
                peer.reply(from, d); // a HELO back: the suite is taken
                d = peer.recv();
                seen.push_back(command_of(d));
            }
            ctx.cancel = true;
            for (d = peer.recv(); !d.empty(); d = peer.recv()) {
                seen.push_back(command_of(d));
                if (command_of(d) == GW_CMD_LOGOUT) {
                    EXPECT_EQ(d.size(), GW_SHORT_WIRE_LEN); // plain, padded
                }
            }
        });
        EXPECT_EQ(got, r.want);
        EXPECT_EQ(ctx.progress, r.progress);
        EXPECT_EQ(ctx.mss, r.mss);
        EXPECT_EQ(ctx.local_port, r.answer_helo ? helo_from : 0); // stored after HELO only
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen[seen.size() - 2], r.want_after_logout);
        EXPECT_EQ(seen.back(), GW_CMD_LOGOUT);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), GW_CMD_LOGOUT), 1);
        EXPECT_EQ(ctx.add_sa_calls, 0);

        // The stop sequence after the failed establish: no second logout,
        // nothing to join, no wait.
        const auto t0 = std::chrono::steady_clock::now();
        gw.stop();
        gw.wait_stop();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
        EXPECT_TRUE(peer.recv().empty());
        EXPECT_FALSE(gw.is_stopping());
        EXPECT_FALSE(gw.is_tunnel_built());
    }
}

TEST_F(gatewayIf, NoSocketForAnUnknownFamily)
{
    ctx.gw = ipAddress{}; // family 0
    EXPECT_EQ(gw.establish(), gatewayResult::no_socket);
    EXPECT_TRUE(ctx.progress.empty());
    EXPECT_EQ(ctx.mss, 0u);
    gw.stop();
    gw.wait_stop();
}

TEST_F(gatewayIf, WithoutAContextNothingIsSent)
{
    gatewayInterface bare;
    EXPECT_EQ(bare.establish(), gatewayResult::fail);
    ipAddress lo;
    ip_from_string(lo, "127.0.0.1");
    const uint8_t byte = 1;
    EXPECT_EQ(bare._send_message(GW_CMD_DATA, &byte, 1, {0, 0}, lo, htons(9), nullptr), gatewayResult::fail);
}

TEST_F(gatewayIf, SendMessageRefusesMoreThan1500Bytes)
{
    udpPeer peer(AF_INET);
    ASSERT_TRUE(aim_at(peer));
    // Open the socket through an establish the peer cancels right away.
    ctx.cancel = true;
    std::thread t([&] { peer.recv(); });
    gw.establish();
    t.join();
    while (!peer.recv().empty()) {
    }
    std::vector<uint8_t> big(GW_MAX_PAYLOAD + 1, 0x55);
    EXPECT_EQ(gw._send_message(GW_CMD_DATA, big.data(), uint32_t(big.size()), {10, 1}, ctx.gw, ctx.gw_port,
                               nullptr),
              gatewayResult::fail);
    EXPECT_TRUE(peer.recv().empty());
}

// The keepalive worker on a test clock that jumps to each wait's end: one SA
// that received a datagram before the first pass and nothing after it.
struct linkDownRecorder : CDLKConteroller {
    daemonClock *clk = nullptr;
    std::mutex m;
    std::vector<std::pair<uint64_t, int>> downs; // clock time, kind
    void add_dlt_link_down_msg(const ipAddress &, int kind) override
    {
        std::lock_guard<std::mutex> g(m);
        downs.emplace_back(clk->now(), kind);
    }
    void add_dlt_keepalive_echo(const ipAddress &) override {}
};

// A clock whose every wait that begins before `send_until` first hands the
// gateway a datagram's worth of data: traffic going out between the passes.
struct sendingClock : testClock {
    flowCounters *flow = nullptr;
    std::atomic<uint64_t> send_until{0};
    int wait_any_until(pevent **events, int count, uint64_t deadline, int &index) override
    {
        if (now() < send_until.load())
            flow->add_tx(1400);
        return testClock::wait_any_until(events, count, deadline, index);
    }
};

struct clockedContext : fakeContext {
    sendingClock clk;
    linkDownRecorder recorder;
    std::atomic<uint64_t> lost_at{0};
    clockedContext()
    {
        recorder.clk = &clk;
        clk.flow = &gw_flow;
    }
    daemonClock &clock() override { return clk; }
    CDLKConteroller *dlk() override { return &recorder; }
    void record_disconnect_reason(uint32_t r) override
    {
        fakeContext::record_disconnect_reason(r);
        uint64_t none = 0;
        lost_at.compare_exchange_strong(none, clk.now());
    }
};

TEST_F(gatewayIf, KeepalivePassesOnTheTestClock)
{
    // Passes run at 0, 3, 6 ... s. The gateway is lost at the first silent
    // pass with at least tuntimeout / 3 keepalives unanswered (none needed
    // under 3 s), or, while data goes to it, at the fourth silent pass (a
    // gateway that lost the session: 12 s, not 60); data sent once and then
    // a quiet link keeps the 60 s. A receive link goes down at the pass that
    // follows four idle ones; a send link at 4 unanswered keepalives, and
    // both at once as kind 3.
    enum traffic {
        quiet,
        sending,
        sent_once
    };
    struct row {
        const char *what;
        bool gateway;
        uint8_t type;
        uint32_t tuntimeout;
        traffic out;
        uint64_t lost_ms;                            // 0: never within 75 s
        std::vector<std::pair<uint64_t, int>> downs; // the first of each kind
    } rows[] = {
        {"gateway, tuntimeout 1", true, SA_TYPE_TX | SA_TYPE_RX, 1, quiet, 3000, {}},
        {"gateway, tuntimeout 2", true, SA_TYPE_TX | SA_TYPE_RX, 2, quiet, 3000, {}},
        {"gateway, tuntimeout 3", true, SA_TYPE_TX | SA_TYPE_RX, 3, quiet, 3000, {}},
        {"gateway, tuntimeout 60", true, SA_TYPE_TX | SA_TYPE_RX, 60, quiet, 60000, {}},
        {"gateway, tuntimeout 60, data going out", true, SA_TYPE_TX | SA_TYPE_RX, 60, sending, 12000, {}},
        {"gateway, tuntimeout 60, data once, then quiet",
         true,
         SA_TYPE_TX | SA_TYPE_RX,
         60,
         sent_once,
         60000,
         {}},
        {"peer, receive link only", false, SA_TYPE_RX, 60, quiet, 0, {{15000, 2}}},
        {"peer, both links, data going out",
         false,
         SA_TYPE_TX | SA_TYPE_RX,
         60,
         sending,
         0,
         {{12000, 1}, {15000, 3}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        clockedContext c;
        c.params.tuntimeout = r.tuntimeout;
        const uint64_t t0 = c.clk.now();
        // Data in the first pass's interval only: from then on the link is
        // quiet.
        c.clk.send_until = r.out == sending ? UINT64_MAX : r.out == sent_once ? t0 + 3000 : 0;
        saInfo sa;
        sa.vip = ip_lit(r.gateway ? "10.8.3.1" : "10.8.3.18");
        sa.sa_type = r.type;
        sa.is_gateway = r.gateway ? 1 : 0;
        sa.peer_mac[0] = 2; // known: keepalives, no ARP
        sa.rx_packets = 1;
        ASSERT_TRUE(c.table.add_sa(sa));
        pevent *broken = CreateEvent(true, false);
        gatewayInterface g;
        g.set_context(&c);
        g.set_broken_event(broken);
        c.clk.set_auto(true);
        std::thread worker([&] { g._keepalive_worker(); });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (c.clk.now() - t0 < 75000 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        g.stop();
        worker.join();
        DestroyEvent(broken);
        ASSERT_GE(c.clk.now() - t0, 75000u) << "the worker's passes stalled";
        const uint64_t lost = c.lost_at.load();
        EXPECT_EQ(lost == 0 ? 0 : lost - t0, r.lost_ms);
        std::vector<std::pair<uint64_t, int>> firsts;
        for (const auto &[at, kind] : c.recorder.downs)
            if (std::none_of(firsts.begin(), firsts.end(),
                             [k = kind](const auto &f) { return f.second == k; }))
                firsts.emplace_back(at - t0, kind);
        EXPECT_EQ(firsts, r.downs);
    }
}

} // namespace
