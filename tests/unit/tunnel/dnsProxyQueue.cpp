// The DNS proxy's queue and handle worker: every block handed over comes back
// to its owner exactly once (processed, of a wrong kind, queued at the stop,
// or handed over while stopped), and a local answer leaves through the
// owner's tun write.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "foundation/ipFrame.h"
#include "ipLiteral.h"
#include "os/dnsHelper.h"
#include "tunnel/dnsProxy.h"

namespace {

// Stands in for the blocks' owner. Handing a block back only records its pointer and does not
// delete it, so the tests can count the returns and delete the blocks themselves.
struct owner final : tunnelMsgOwner {
    virtual ~owner() = default;
    std::mutex m;
    // A multiset keeps repeated returns of the same pointer, so a block given back twice shows up
    // as a count of 2.
    std::multiset<tunnelMsg *> freed;          // m
    std::vector<std::vector<uint8_t>> written; // m
    void msg_free(tunnelMsg *message) override
    {
        std::lock_guard<std::mutex> g(m);
        freed.insert(message);
    }
    bool dns_write_tun(const uint8_t *f, uint32_t n) override
    {
        std::lock_guard<std::mutex> g(m);
        written.emplace_back(f, f + n);
        return true;
    }
    size_t freed_count()
    {
        std::lock_guard<std::mutex> g(m);
        return freed.size();
    }
};

struct names : dnsProxyContext {
    // The address is filled in even when the answer is false; only the return value says whether
    // the name is known, and that is so for peer1.net.test alone.
    bool lookup_domain(const std::string &n, ipAddress &a) override
    {
        a = ip_lit("10.8.3.18");
        return n == "peer1.net.test";
    }
    bool lookup_srv(const std::string &, dnsSrvRecord &) override { return false; }
    bool lookup_domain_name(const std::string &, std::string &) override { return false; }
    bool has_internet_exit() override { return false; }
    bool exit_dns(ipAddress &, std::vector<ipAddress> &) override { return false; }
    std::vector<ipAddress> upstream_dns() override { return {}; } // nothing is sent anywhere
    void load_upstream_dns() override {}
    uint8_t pattern_match(const std::string &) override { return 0; }
    void macs(uint8_t own[6], uint8_t gw[6]) override { memset(own, 2, 6), memset(gw, 4, 6); }
    ipAddress vgateway_address() override { return ip_lit("10.8.3.1"); }
    uint32_t as_family() override { return IP_FAMILY_V4; }
    bool load_geo_table() override { return false; }
    void route_dns_answers(const uint8_t *, uint32_t) override {}
};

// Builds an A query for the name, from port 40000 to port 53, directly in the message's own frame
// storage. The block comes from new, and the test that asked for it must delete it.
tunnelMsg *block(uint8_t type, const char *name)
{
    tunnelMsg *m = new tunnelMsg; // fields value-initialised by their own initialisers
    m->type = type;
    uint8_t q[512];
    uint32_t n = 0;
    build_dns_query(name, DNS_TYPE_A, q, sizeof q, n);
    size_t len = 0;
    const uint8_t mac[6] = {2, 2, 2, 2, 2, 2};
    build_udp_frame(m->frame(), &len, q, n, TMSG_MAX_FRAME, mac, mac, ip_lit("10.8.3.1"), ip_lit("10.8.3.2"),
                    htons(53), htons(40000));
    m->frame_len = uint32_t(len);
    return m;
}

// Polls for at most 250 times 20 ms, about 5 seconds. It accepts more returns than asked for;
// surplus ones are caught by the per-pointer count at the end of the test.
bool eventually(owner &o, size_t n)
{
    for (int i = 0; i < 250 && o.freed_count() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return o.freed_count() >= n;
}

TEST(dnsProxyQueue, EveryBlockComesBackOnce)
{
    owner o;
    names ctx;
    std::vector<tunnelMsg *> all;
    {
        // Declared after the owner and the context, in an inner scope, so the proxy is gone before
        // the blocks are deleted and before the objects it points to go away.
        dnsProxy proxy;
        proxy.set_owner(&o);
        proxy.set_context(&ctx);
        ASSERT_TRUE(proxy.start());
        for (int i = 0; i < 50; ++i) {
            // Odd values of i ask for the device's name: 1, 3, up to 49, which makes 25 of the 50
            // queries. The even ones have neither a local answer nor an upstream server.
            all.push_back(block(TMSG_TX, i % 2 ? "peer1.net.test" : "other.example"));
            EXPECT_TRUE(proxy.add_dns_msg_to_queue(all.back()));
        }
        all.push_back(block(TMSG_DNS_QUERY, "peer1.net.test")); // a kind the proxy does not take
        proxy.add_dns_msg_to_queue(all.back());
        ASSERT_TRUE(eventually(o, all.size()));
        {
            // The proxy is still running, so the list is read under the mutex. The scope ends the
            // lock before the later freed_count(), which takes the same non-recursive mutex.
            std::lock_guard<std::mutex> g(o.m);
            EXPECT_EQ(o.written.size(), 25u) << "one local answer per query for the device's name";
        }
        proxy.stop();
        proxy.wait_stop();
        all.push_back(block(TMSG_TX, "peer1.net.test")); // handed over while stopped
        proxy.add_dns_msg_to_queue(all.back());
        // Checked without waiting: with the worker stopped, the block must already be back when
        // the call returns.
        EXPECT_EQ(o.freed_count(), all.size());
        ASSERT_TRUE(proxy.start()); // a stop and a new start
        all.push_back(block(TMSG_TX, "peer1.net.test"));
        proxy.add_dns_msg_to_queue(all.back());
        ASSERT_TRUE(eventually(o, all.size()));
    } // destroyed running: stopped and joined
    std::lock_guard<std::mutex> g(o.m);
    // All blocks stay allocated until this loop. Deleting one earlier could let new hand out its
    // address again, and two blocks would then share one count.
    for (tunnelMsg *m : all) {
        EXPECT_EQ(o.freed.count(m), 1u);
        delete m;
    }
}

TEST(dnsProxyQueue, WithoutContextFramesComeBackAtOnce)
{
    owner o;
    dnsProxy proxy;
    proxy.set_owner(&o);
    ASSERT_TRUE(proxy.start());
    tunnelMsg *m = block(TMSG_TX, "peer1.net.test");
    proxy.add_dns_msg_to_queue(m);
    // No polling here, since without a context the block has to come back within the call that
    // hands it over.
    EXPECT_EQ(o.freed_count(), 1u);
    proxy.stop();
    proxy.wait_stop();
    delete m;
}

} // namespace
