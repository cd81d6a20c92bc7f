// The DNS proxy's client socket and worker in a private network namespace:
// queries reach the upstream server's port 53, its answers come back to the
// tunnel device with their own ids, a spray of forged answers from another
// address reaches nothing, and an unanswered ring re-creates the socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ipFrame.h"
#include "foundation/logger.h"
#include "ipLiteral.h"
#include "logSinks.h"
#include "os/dnsHelper.h"
#include "privateNetns.h"
#include "testUtil.h"
#include "tunnel/dnsProxyClient.h"
#include "tunnel/dnsProxyCore.h"

namespace {

using bytes = std::vector<uint8_t>;

const uint8_t MAC[6] = {2, 0, 0, 0, 0, 1};

struct ctxTable : dnsProxyContext, dnsProxyOutput {
    std::mutex m;
    std::vector<bytes> tun; // m
    bool lookup_domain(const std::string &, ipAddress &) override { return false; }
    bool lookup_srv(const std::string &, dnsSrvRecord &) override { return false; }
    bool lookup_domain_name(const std::string &, std::string &) override { return false; }
    bool has_internet_exit() override { return false; }
    bool exit_dns(ipAddress &, std::vector<ipAddress> &) override { return false; }
    std::vector<ipAddress> upstream_dns() override { return {ip_lit("127.0.0.53")}; }
    void load_upstream_dns() override {}
    uint8_t pattern_match(const std::string &) override { return 0; }
    void macs(uint8_t own[6], uint8_t gw[6]) override { memcpy(own, MAC, 6), memcpy(gw, MAC, 6); }
    ipAddress vgateway_address() override { return ip_lit("10.8.3.1"); }
    uint32_t as_family() override { return IP_FAMILY_V4; }
    bool load_geo_table() override { return false; }
    void route_dns_answers(const uint8_t *, uint32_t) override {}
    bool write_tun(const uint8_t *f, uint32_t n) override
    {
        std::lock_guard<std::mutex> g(m);
        tun.emplace_back(f, f + n);
        return true;
    }
    bool send_via_tunnel(const uint8_t *, uint32_t) override { return true; }
    size_t written()
    {
        std::lock_guard<std::mutex> g(m);
        return tun.size();
    }
};

// A UDP socket bound to address:53 (or any port) in the namespace.
struct udpPeer {
    int fd;
    explicit udpPeer(const char *address, uint16_t port = 53)
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, address, &sa.sin_addr);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        timeval tv{3, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~udpPeer() { close(fd); }
    bytes receive(sockaddr_in &from)
    {
        uint8_t b[2048];
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr *>(&from), &len);
        return n > 0 ? bytes(b, b + n) : bytes();
    }
    void send(const bytes &m, const char *to, uint16_t port_network)
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = port_network;
        inet_pton(AF_INET, to, &sa.sin_addr);
        sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    }
};

bytes query_frame(const char *name, uint16_t id)
{
    uint8_t m[512], f[600];
    uint32_t n = 0;
    size_t fn = 0;
    build_dns_query(name, DNS_TYPE_A, m, sizeof m, n);
    m[0] = uint8_t(id >> 8), m[1] = uint8_t(id);
    build_udp_frame(f, &fn, m, n, sizeof f, MAC, MAC, ip_lit("10.8.3.1"), ip_lit("10.8.3.2"), htons(53),
                    htons(40000));
    return bytes(f, f + fn);
}

bytes answer_of(const bytes &query)
{
    bytes a = query;
    a[2] = 0x81, a[3] = 0x80, a[7] = 1;
    const uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 198, 51, 100, 7};
    a.insert(a.end(), rr, rr + sizeof rr);
    return a;
}

template <typename F>
bool eventually(F f, int ms = 5000)
{
    for (int i = 0; i < ms / 20; ++i) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f();
}

TEST(dnsProxyClient, UpstreamExchangeSprayAndRecreate)
{
    std::string why;
    if (!enter_private_netns(&why))
        GTEST_SKIP() << why;
    testutil::lineSink sink;
    logger &log = logger_instance();
    // The lines reach the sink as they are written to a file: a folder of
    // the test's own, removed at exit.
    static testutil::tempDir logs("dnsclient-log");
    log.set_location(logs.path.c_str(), "dnsclient");
    log.set_sink(&sink);
    log.set_module_mask(~0u);
    log.set_threshold(LL_I);

    udpPeer upstream("127.0.0.53");
    udpPeer sprayer("127.0.0.66");
    ctxTable ctx;
    // The core sends through the client; the client's worker feeds the core.
    struct relay : dnsUpstreamSender {
        dnsUpstreamSender *to = nullptr;
        bool send_upstream(const uint8_t *d, uint32_t n, const ipAddress &s) override
        {
            return to->send_upstream(d, n, s);
        }
    } r;
    dnsProxyCore core(ctx, ctx, r);
    dnsProxyClient client(ctx, core);
    r.to = &client;
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(eventually([&] { return client.local_port() != 0; }));

    // A query goes to the upstream server with the ring's id; its answer
    // comes back with the query's own id.
    bytes f = query_frame("www.example.org", 0x4242);
    const uint32_t n = uint32_t(f.size());
    f.resize(1600);
    core.process_tx(f.data(), n, uint32_t(f.size()));
    sockaddr_in from{};
    bytes q = upstream.receive(from);
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(q[0] << 8 | q[1], 0);
    EXPECT_EQ(from.sin_port, client.local_port());

    // Forged answers for every id from another address, before the real one.
    for (int id = 0; id < 2000; ++id) {
        bytes forged = answer_of(q);
        forged[0] = uint8_t(id >> 8), forged[1] = uint8_t(id);
        forged[forged.size() - 1] = 66;
        sprayer.send(forged, "127.0.0.1", from.sin_port);
        if (id % 100 == 99) // paced, so that the socket's buffer is not simply overrun
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The real answer, sent again while it is not in: on a busy machine the
    // client's worker can still be behind the spray with the socket's buffer
    // full, and the answer dropped there. An id's answer is taken once, so a
    // copy after the first changes nothing.
    bool in = false;
    for (int tries = 0; tries < 10 && !in; ++tries) {
        upstream.send(answer_of(q), "127.0.0.1", from.sin_port);
        in = eventually([&] { return ctx.written() == 1; }, 1000);
    }
    ASSERT_TRUE(in);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard<std::mutex> g(ctx.m);
        ASSERT_EQ(ctx.tun.size(), 1u) << "only the upstream server's answer";
        const bytes &a = ctx.tun[0];
        dnsFrame info;
        ASSERT_TRUE(dns_frame_read(a.data(), uint32_t(a.size()), info));
        EXPECT_EQ(a[info.dns_off] << 8 | a[info.dns_off + 1], 0x4242);
        EXPECT_EQ(a.back(), 7) << "the upstream's address, not the forged one";
        EXPECT_EQ(ntohs(info.dst_port), 40000);
    }

    // 30 unanswered queries: the socket is made anew, the ring caught up,
    // and answers come again.
    const uint16_t old_port = client.local_port();
    for (int i = 0; i < 30; ++i) {
        bytes g = query_frame(("q" + std::to_string(i) + ".example.org").c_str(), uint16_t(i));
        const uint32_t gn = uint32_t(g.size());
        g.resize(1600);
        core.process_tx(g.data(), gn, uint32_t(g.size()));
        upstream.receive(from);
    }
    EXPECT_FALSE(core.proxy_ring().healthy());
    ASSERT_TRUE(eventually([&] { return sink.count("RE CREATE DNS PROXY CLIENT SOCKET") > 0; }, 6000));
    ASSERT_TRUE(eventually([&] { return client.local_port() != 0 && client.local_port() != old_port; }));
    EXPECT_TRUE(core.proxy_ring().healthy());
    bytes h = query_frame("again.example.org", 0x5151);
    const uint32_t hn = uint32_t(h.size());
    h.resize(1600);
    core.process_tx(h.data(), hn, uint32_t(h.size()));
    q = upstream.receive(from);
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(from.sin_port, client.local_port());
    upstream.send(answer_of(q), "127.0.0.1", from.sin_port);
    EXPECT_TRUE(eventually([&] { return ctx.written() == 2; }));

    client.stop();
    client.wait_stop();
    EXPECT_EQ(client.local_port(), 0);
    EXPECT_EQ(sink.count("dns Proxy client worker end."), 1u);
    log.detach_sink(&sink);
    log.set_threshold(0);
}

} // namespace
