// The OS worker over a recording fake of the platform primitives: which
// routing-table changes the messages, the fixed protect routes, the exit
// sequence and the default-route switch make, and the message blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipLiteral.h"
#include "os/communicationTunBase.h"
#include "os/osInterfaceBase.h"
#include "plainOsContext.h"
#include "tunnel/gatewayInterface.h"

namespace {

class fakeOs : public osInterfaceBase {
public:
    using osInterfaceBase::_switch_default_route;
    // Guards calls, batches and current_default, which the worker changes while a test reads them.
    std::mutex m;
    std::vector<std::string> calls; // "add 10.1.0.0/16 via 10.8.3.1"
    // What get_default_gateway answers. _route keeps it up to date, so a test can check the
    // resulting default route as well as the calls that led to it.
    ipAddress current_default = ip_lit("192.0.2.1");
    // Refuses just one kind of call, adding a default route through the tunnel's gateway; going
    // back to the real router still works.
    bool fail_virtual_add = false;
    std::atomic<int> restores{0};
    plainOsContext ctx; // what the rest of the daemon would answer

    fakeOs()
    {
        ctx.tun = "utun9";
        ctx.tun_is_open = true;
        ctx.vgateway = ip_lit("10.8.3.1");
        ctx.family = IP_FAMILY_V4;
        ctx.as_v4 = ip_lit("198.51.100.10");
        ctx.gateway = ip_lit("198.51.100.20");
        // Routed, on the local link, loopback, the virtual gateway.
        ctx.dns = {ip_lit("198.51.100.53"), ip_lit("192.0.2.53"), ip_lit("127.0.0.1"), ip_lit("10.8.3.1")};
        ctx.exit = false;
        set_context(&ctx);
        // local_address is part of the base class's cached state, so it is set under that cache's
        // lock.
        std::lock_guard<std::mutex> g(cache_mutex);
        local_address = ip_lit("192.0.2.5"); // no probe datagram from a unit test
    }
    // The call is recorded before its outcome is decided, so refused changes appear in calls too.
    // A prefix of 0 marks the default route, the only kind that changes current_default.
    bool _route(const ipAddress &gw, const ipAddress &dst, const ipAddress &mask, bool remove,
                uint8_t) override
    {
        std::lock_guard<std::mutex> g(m);
        std::string c = std::string(remove ? "remove " : "add ") + ip_to_string(dst) + "/" +
                        std::to_string(prefix_from_netmask(mask)) + " via " + ip_to_string(gw);
        calls.push_back(c);
        bool is_default = prefix_from_netmask(mask) == 0;
        if (is_default && !remove && fail_virtual_add && ip_to_string(gw) == "10.8.3.1")
            return false;
        if (is_default)
            current_default = remove ? ipAddress{} : gw;
        return true;
    }
    std::vector<size_t> batches; // the size of each batch handed to the system
    // The lock is released before the base class runs, because the records then arrive at _route,
    // which takes m again. std::mutex is not recursive, so holding it here would deadlock.
    void _route_batch(const routeInfo *records, size_t count) override
    {
        {
            std::lock_guard<std::mutex> g(m);
            batches.push_back(count);
        }
        osInterfaceBase::_route_batch(records, count);
    }
    // Swapping returns the sizes and empties the list in one step under the lock, so a batch
    // recorded meanwhile is neither lost nor returned twice.
    std::vector<size_t> batches_taken()
    {
        std::lock_guard<std::mutex> g(m);
        std::vector<size_t> out;
        out.swap(batches);
        return out;
    }
    ipAddress get_default_gateway() override
    {
        std::lock_guard<std::mutex> g(m);
        return current_default;
    }
    // Stays the same whatever happens to current_default, as the switch back from the tunnel needs
    // the real router after its route is gone.
    ipAddress get_real_default_gateway() override { return ip_lit("192.0.2.1"); }
    ipAddress router6{}; // the machine's IPv6 router: none unless set
    ipAddress get_real_default_gateway6() override { return router6; }
    bool is_tun_ip_ready() override { return true; }
    void restore_network_info() override { ++restores; }
    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> g(m);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
    // Reads the size without emptying the record, so that wait_count can poll it.
    size_t count()
    {
        std::lock_guard<std::mutex> g(m);
        return calls.size();
    }
    // Takes a message in place of the worker, for tests that have none running. A block taken this
    // way goes back to the pool through give_back.
    osMsg *pop() { return os_msg_queue.pop(); }
    void give_back(osMsg *msg) { os_msg_pool.release(msg); }
};

struct osWorker : ::testing::Test {};

// Waits up to 300 * 10 ms = 3 seconds and returns as soon as n calls are there. It does not wait
// to see whether more follow; the comparison of taken() has to show those.
bool wait_count(fakeOs &os, size_t n)
{
    for (int i = 0; i < 300 && os.count() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return os.count() >= n;
}

TEST_F(osWorker, routeMessagesFixedRoutesAndExitSequence)
{
    fakeOs os;
    const ipAddress m16 = ip_lit("255.255.0.0");
    const ipAddress host = ip_lit("255.255.255.255");
    // Unknown types are dropped without effect.
    os.post_os_msg(0, nullptr, 0, false);
    // Both are posted before start, so any effect they had would show among the first recorded
    // calls.
    os.post_os_msg(10, nullptr, 0, false);
    ASSERT_TRUE(os.start());
    ASSERT_TRUE(wait_count(os, 3));
    // Of the four name servers only the routed one gets a protect route. The others are on the
    // local link, on loopback, or the virtual gateway itself.
    EXPECT_EQ(os.taken(), (std::vector<std::string>{"add 198.51.100.10/32 via 192.0.2.1",
                                                    "add 198.51.100.20/32 via 192.0.2.1",
                                                    "add 198.51.100.53/32 via 192.0.2.1"}));

    os.post_route_msg(OS_MSG_VNET_ROUTE, ip_lit("10.1.0.0"), m16, false, true);
    os.post_route_msg(OS_MSG_VNET_ROUTE, ip_lit("10.1.0.0"), m16, false, true);
    os.post_route_msg(OS_MSG_VNET_ROUTE, ip_lit("10.1.0.0"), m16, true, true);
    os.post_route_msg(OS_MSG_VNET_ROUTE, ip_lit("10.2.0.0"), m16, false, true);
    // A protect route goes through the real router, a proxy route through the tunnel's gateway.
    os.post_route_msg(OS_MSG_PROTECT_ROUTE, ip_lit("203.0.113.7"), host, false, true);
    os.post_route_msg(OS_MSG_PROXY_ROUTE, ip_lit("203.0.113.8"), host, false, true);
    os.post_route_msg(OS_MSG_VNET_ROUTE, ip_lit("10.1.0.0"), m16, true, true);
    EXPECT_FALSE(os.post_route_msg(OS_MSG_FLUSH_DNS, ip_lit("10.3.0.0"), m16, false, true));
    ASSERT_TRUE(wait_count(os, 5));
    EXPECT_EQ(os.taken(),
              (std::vector<std::string>{"add 10.1.0.0/16 via 10.8.3.1", "add 10.2.0.0/16 via 10.8.3.1",
                                        "add 203.0.113.7/32 via 192.0.2.1", "add 203.0.113.8/32 via 10.8.3.1",
                                        "remove 10.1.0.0/16 via 10.8.3.1"}));

    // Routes still listed leave the table at the end, whatever their count.
    os.post_route_msg(OS_MSG_VNET_ROUTE, ip_lit("10.2.0.0"), m16, false, true);
    os.stop();
    os.wait_stoped();
    os.clear();
    EXPECT_EQ(os.restores.load(), 1);
    // The order is part of the check: the protect routes leave first, fixed ones before the posted
    // one, then the proxy route and last the network's own.
    EXPECT_EQ(os.taken(),
              (std::vector<std::string>{
                  "remove 198.51.100.10/32 via 192.0.2.1", "remove 198.51.100.20/32 via 192.0.2.1",
                  "remove 198.51.100.53/32 via 192.0.2.1", "remove 203.0.113.7/32 via 192.0.2.1",
                  "remove 203.0.113.8/32 via 10.8.3.1", "remove 10.2.0.0/16 via 10.8.3.1"}));

    // A second run starts with empty lists.
    ASSERT_TRUE(os.start());
    ASSERT_TRUE(wait_count(os, 3));
    os.taken();
    // With the lists empty this remove matches nothing and makes no call. A count left over from
    // the first run would turn it into a real remove.
    os.post_route_msg(OS_MSG_VNET_ROUTE, ip_lit("10.2.0.0"), m16, true, true);
    os.stop();
    os.wait_stoped();
    for (const std::string &c : os.taken())
        EXPECT_EQ(c.find("10.2.0.0"), std::string::npos) << c;
}

TEST_F(osWorker, fixedProtectRoutesGoThroughTheRouterOfTheirFamily)
{
    // An AS and a gateway on IPv6, a name server of each family: the IPv6
    // ones through the IPv6 router, or none when the machine has none (the
    // IPv4 one is routed either way); they leave again at the end.
    struct row {
        const char *what;
        const char *router6; // "" for none
        std::vector<std::string> added;
    } rows[] = {
        {"IPv6 router",
         "fe80::1",
         {"add 2001:db8::10/128 via fe80::1", "add 2001:db8::20/128 via fe80::1",
          "add 198.51.100.53/32 via 192.0.2.1", "add 2001:db8::53/128 via fe80::1"}},
        {"no IPv6 router", "", {"add 198.51.100.53/32 via 192.0.2.1"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fakeOs os;
        if (*r.router6 != 0)
            os.router6 = ip_lit(r.router6);
        // as_v4 is still set by the constructor, but with the family set to IPv6 no route to it is
        // expected.
        os.ctx.family = IP_FAMILY_V6;
        os.ctx.as_v6 = ip_lit("2001:db8::10");
        os.ctx.gateway = ip_lit("2001:db8::20");
        os.ctx.dns = {ip_lit("198.51.100.53"), ip_lit("2001:db8::53")};
        ASSERT_TRUE(os.start());
        ASSERT_TRUE(wait_count(os, r.added.size()));
        EXPECT_EQ(os.taken(), r.added);
        os.stop();
        os.wait_stoped();
        os.clear();
        // The expected removes are the adds in the same order: substr(4) cuts off "add " and
        // "remove " takes its place.
        std::vector<std::string> removed;
        for (const std::string &c : r.added)
            removed.push_back("remove " + c.substr(4));
        EXPECT_EQ(os.taken(), removed);
    }
}

TEST_F(osWorker, defaultRouteSwitch)
{
    struct c {
        const char *name;
        bool no_exit;
        bool supernode;
        const char *current; // "" for no default route
        bool fail_add;
        // Expected calls in order, refused ones included. In the failed add case the remove leaves
        // no default, the tunnel add is refused, and a third call puts the real router back.
        std::vector<std::string> calls;
        const char *after;
    };
    const std::vector<c> cases = {
        {"exit: real replaced by the tunnel",
         false,
         true,
         "192.0.2.1",
         false,
         {"remove 0.0.0.0/0 via 192.0.2.1", "add 0.0.0.0/0 via 10.8.3.1"},
         "10.8.3.1"},
        {"exit: already via the tunnel", false, true, "10.8.3.1", false, {}, "10.8.3.1"},
        {"exit: failed add puts the real default back",
         false,
         true,
         "192.0.2.1",
         true,
         {"remove 0.0.0.0/0 via 192.0.2.1", "add 0.0.0.0/0 via 10.8.3.1", "add 0.0.0.0/0 via 192.0.2.1"},
         "192.0.2.1"},
        {"no exit: tunnel default replaced by the real one",
         true,
         true,
         "10.8.3.1",
         false,
         {"remove 0.0.0.0/0 via 10.8.3.1", "add 0.0.0.0/0 via 192.0.2.1"},
         "192.0.2.1"},
        {"no exit: real default left alone", true, true, "192.0.2.1", false, {}, "192.0.2.1"},
        {"no exit: no default at all",
         true,
         false,
         "",
         false,
         {"remove 0.0.0.0/0 via 10.8.3.1", "add 0.0.0.0/0 via 192.0.2.1"},
         "192.0.2.1"},
        {"st clear but no supernode: no exit", false, false, "192.0.2.1", false, {}, "192.0.2.1"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        fakeOs os;
        os.current_default = ip_lit(k.current);
        os.fail_virtual_add = k.fail_add;
        // An exit needs both the flag clear and a supernode. The last case has the flag clear but
        // no supernode, so exit is false and the real default stays.
        os.ctx.exit = !k.no_exit && k.supernode;
        // Runs on the test's own thread with no worker started, so the calls are complete when it
        // returns.
        os._switch_default_route();
        EXPECT_EQ(os.taken(), k.calls);
        EXPECT_EQ(ip_to_string(os.get_default_gateway()), k.after);
    }
}

TEST_F(osWorker, messageBlocks)
{
    fakeOs os;
    // The fill byte is not zero, so copied bytes can be told from cleared ones by counting.
    uint8_t payload[OS_MSG_PAYLOAD_SIZE + 1];
    std::memset(payload, 0xAB, sizeof payload);
    struct c {
        const char *name;
        const void *data;
        uint32_t length;
        // Bytes expected in the block. A length of OS_MSG_PAYLOAD_SIZE is already too long:
        // nothing is copied, not a shortened part, yet the message itself is still queued.
        size_t copied;
    };
    const std::vector<c> cases = {
        {"route record", payload, 72, 72},
        {"largest payload", payload, OS_MSG_PAYLOAD_SIZE - 1, OS_MSG_PAYLOAD_SIZE - 1},
        {"payload too long", payload, OS_MSG_PAYLOAD_SIZE, 0},
        {"zero length", payload, 0, 0},
        {"no data", nullptr, 72, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(os.post_os_msg(OS_MSG_FLUSH_DNS, k.data, k.length, false));
        osMsg *msg = os.pop();
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(msg->type, uint32_t(OS_MSG_FLUSH_DNS));
        // Counts over the whole payload and not just the copied length, so bytes left from an
        // earlier use of the block would show up as well.
        size_t nonzero = 0;
        for (uint8_t b : msg->payload)
            nonzero += b != 0;
        EXPECT_EQ(nonzero, k.copied);
        os.give_back(msg);
    }
}

TEST_F(osWorker, aNetworksWholeRouteListIsQueuedAndApplied)
{
    // A switch of a large network posts a route message a subnet before the
    // worker runs: every one is queued, applied, and removed at the end.
    constexpr size_t ROUTES = 10000;
    fakeOs os;
    const ipAddress m24 = ip_lit("255.255.255.0");
    for (size_t i = 0; i < ROUTES; ++i) {
        ipAddress net = ip_lit("10.0.0.0");
        net.addr[1] = uint8_t(i >> 8);
        net.addr[2] = uint8_t(i);
        ASSERT_TRUE(os.post_route_msg(OS_MSG_VNET_ROUTE, net, m24, false, false)) << i;
    }
    ASSERT_TRUE(os.start());
    os.os_msg_notify();
    // 3 fixed protect routes, then every subnet.
    for (int i = 0; i < 6000 && os.count() < ROUTES + 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Also empties the record, so that later only the removes are counted.
    std::vector<std::string> added = os.taken();
    EXPECT_EQ(added.size(), ROUTES + 3);
    // They reach the system in batches, not one exchange a route.
    std::vector<size_t> batches = os.batches_taken();
    // The sum is exactly ROUTES, so the three fixed protect routes do not go through _route_batch.
    size_t batched = 0;
    for (size_t n : batches)
        batched += n;
    EXPECT_EQ(batched, ROUTES);
    // The bound is ROUTES divided by the batch maximum, rounded up. As the whole list was queued
    // before the start, there is room for at most one batch that is not full.
    EXPECT_LE(batches.size(), (ROUTES + OS_ROUTE_BATCH_MAX - 1) / OS_ROUTE_BATCH_MAX);
    os.stop();
    os.wait_stoped();
    os.clear();
    size_t removed = 0;
    // rfind at position 0 tests for a prefix. It leaves out the removes of the fixed protect
    // routes, whose addresses do not begin with 10.
    for (const std::string &c : os.taken())
        removed += c.rfind("remove 10.", 0) == 0;
    EXPECT_EQ(removed, ROUTES);
    // So do the removes at the end.
    EXPECT_EQ(os.batches_taken().size(), 1u);
    // clear drains what is queued; later posts are taken as before.
    os.post_os_msg(OS_MSG_CHECK_DNS, nullptr, 0, false);
    // No worker is running any more, so the message stays queued until clear takes it out.
    os.clear();
    EXPECT_EQ(os.pop(), nullptr);
    EXPECT_TRUE(os.post_os_msg(OS_MSG_CHECK_DNS, nullptr, 0, false));
    os.give_back(os.pop());
}

// A message between route messages keeps its place: the routes before it
// reach the table first, those after it later.
TEST_F(osWorker, otherMessagesKeepTheirPlaceAmongBatchedRoutes)
{
    fakeOs os;
    // Makes the switch message below move the default route to the tunnel, which puts two
    // recognisable calls between the routes.
    os.ctx.exit = true;
    const ipAddress m16 = ip_lit("255.255.0.0");
    os.post_route_msg(OS_MSG_VNET_ROUTE, ip_lit("10.1.0.0"), m16, false, false);
    os.post_route_msg(OS_MSG_VNET_ROUTE, ip_lit("10.2.0.0"), m16, false, false);
    os.post_route_msg(OS_MSG_VNET_ROUTE, ip_lit("10.2.0.0"), m16, false, false); // a count only
    os.post_os_msg(OS_MSG_SWITCH_DEFAULT_ROUTE, nullptr, 0, false);
    os.post_route_msg(OS_MSG_VNET_ROUTE, ip_lit("10.1.0.0"), m16, true, false);
    os.post_route_msg(OS_MSG_VNET_ROUTE, ip_lit("10.3.0.0"), m16, false, false);
    ASSERT_TRUE(os.start());
    // Three fixed routes, two adds, the two calls of the switch, then one remove and one add.
    ASSERT_TRUE(wait_count(os, 3 + 6));
    std::vector<std::string> calls = os.taken();
    calls.erase(calls.begin(), calls.begin() + 3); // the fixed protect routes
    EXPECT_EQ(calls,
              (std::vector<std::string>{"add 10.1.0.0/16 via 10.8.3.1", "add 10.2.0.0/16 via 10.8.3.1",
                                        "remove 0.0.0.0/0 via 192.0.2.1", "add 0.0.0.0/0 via 10.8.3.1",
                                        "remove 10.1.0.0/16 via 10.8.3.1", "add 10.3.0.0/16 via 10.8.3.1"}));
    EXPECT_EQ(os.batches_taken(), (std::vector<size_t>{2, 2}));
    os.stop();
    os.wait_stoped();
}

TEST_F(osWorker, usableDnsLists)
{
    class dnsOs : public fakeOs {
    public:
        bool ok = true;
        std::string system_list;
        // Appends to out and returns ok separately, so a case can model a failed read as well as
        // an empty list.
        bool get_current_dns(std::string &out) override
        {
            out += system_list;
            return ok;
        }
    };
    struct c {
        const char *name;
        bool ok;
        const char *system;
        const char *usable;
    };
    const std::vector<c> cases = {
        {"own servers first, then the fallback", true, "192.168.1.1", "192.168.1.1,114.114.114.114,8.8.8.8"},
        {"exactly the fallback is not doubled", true, "114.114.114.114,8.8.8.8", "114.114.114.114,8.8.8.8"},
        {"no servers", true, "", "114.114.114.114,8.8.8.8"},
        {"unreadable", false, "", "114.114.114.114,8.8.8.8"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        dnsOs os;
        os.ok = k.ok;
        os.system_list = k.system;
        std::string usable, local;
        os.collect_usable_dns(usable, local);
        EXPECT_EQ(usable, k.usable);
        // The second result is the system's own list without the fallback servers, empty when
        // there are none or the read failed.
        EXPECT_EQ(local, k.system);
    }
}

TEST_F(osWorker, clearWhileOtherThreadsPost)
{
    // Posters that are not stopped with the tunnel (control socket, log
    // channel) may be filling a block while the tunnel's end clears the pool:
    // the blocks must stay valid (ASan would report a use after free).
    fakeOs os;
    // Posters still at work. Each counts itself out after its last post, so the loop of clears
    // overlaps the posting for as long as it lasts.
    std::atomic<int> running{3};
    std::vector<std::thread> posters;
    for (int t = 0; t < 3; ++t)
        posters.emplace_back([&] {
            for (int i = 0; i < 3000; ++i)
                os.post_route_msg(OS_MSG_PROTECT_ROUTE, ip_lit("203.0.113.9"), ip_lit("255.255.255.255"),
                                  false, false);
            --running;
        });
    while (running.load() > 0)
        os.clear();
    for (auto &t : posters)
        t.join();
    // A message may have been posted after the loop's last clear. Once the threads are joined
    // nothing more can arrive, so this clear must leave the queue empty.
    os.clear();
    EXPECT_EQ(os.pop(), nullptr);
}

} // namespace
