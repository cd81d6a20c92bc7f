// The AS choice and retry loop with scripted hooks on a test clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "control/asAuthLoop.h"

namespace {

asCandidate addr(const char *text, uint16_t port)
{
    asCandidate c;
    c.address = ip_address_from_text(text);
    c.port = htons(port);
    return c;
}

asCandidate name(const char *host, uint16_t port)
{
    asCandidate c;
    c.is_name = 1;
    c.host = host;
    c.port = htons(port);
    return c;
}

// Records every call as a line; connects succeed for the listed targets.
struct scripted : asAuthHooks {
    std::vector<std::string> calls;
    std::vector<std::string> reachable;   // "address:port" that accept
    std::vector<std::string> unreachable; // "address:port" that report unreachable
    std::string resolves_to;              // for every name; empty: fails
    std::deque<int> step1_results;        // then 0
    asCandidate redirect_to;
    int step2_result = 0;
    // A test clock in auto mode that records each sleep in seconds.
    struct recordingClock : testClock {
        std::vector<uint32_t> *sleeps = nullptr;
        void sleep_until(uint64_t deadline) override
        {
            sleeps->push_back(uint32_t((deadline - now()) / 1000));
            testClock::sleep_until(deadline);
        }
    } clk;
    scripted()
    {
        clk.sleeps = &sleeps;
        clk.set_auto(true);
    }
    // Seconds on the clock (it starts at 1000).
    uint64_t secs() { return clk.now() / 1000; }
    std::function<bool()> cancel = [] { return false; };
    std::vector<uint32_t> sleeps;
    std::vector<uint64_t> step1_at; // seconds since the start
    std::string stored;

    bool cancelled() override { return cancel(); }
    std::function<bool()> uplink = [] { return true; };
    bool uplink_present() override { return uplink(); }
    bool resolve(const asCandidate &c, uint32_t family, uint32_t tries, ipAddress &out) override
    {
        calls.push_back("resolve " + c.host + " family=" + std::to_string(family) +
                        " tries=" + std::to_string(tries));
        if (resolves_to.empty())
            return false;
        out = ip_address_from_text(resolves_to);
        return true;
    }
    bool connect(const ipAddress &a, uint16_t port, bool &unreach) override
    {
        std::string t = ip_to_string(a) + ":" + std::to_string(ntohs(port));
        calls.push_back("connect " + t);
        for (auto &u : unreachable)
            unreach = unreach || u == t;
        for (auto &r : reachable)
            if (r == t)
                return true;
        return false;
    }
    int step1(asCandidate &redirect) override
    {
        int r = 0;
        if (!step1_results.empty()) {
            r = step1_results.front();
            step1_results.pop_front();
        }
        calls.push_back("step1 " + std::to_string(r));
        step1_at.push_back(secs() - 1000);
        if (r == LR_REDIRECT)
            redirect = redirect_to;
        return r;
    }
    int step2() override
    {
        calls.push_back("step2");
        return step2_result;
    }
    void store_connected(const ipAddress &a, uint16_t port) override
    {
        stored = ip_to_string(a) + ":" + std::to_string(ntohs(port));
    }
    void set_auth_step(uint32_t) override {}
};

TEST(asAuthLoop, FirstReachableCandidate)
{
    scripted h;
    h.reachable = {"10.200.0.2:8200"};
    int r =
        as_auth_loop({addr("10.200.0.1", 8100), addr("10.200.0.2", 8200), name("as.test", 8100)}, h, h.clk);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(h.stored, "10.200.0.2:8200");
    EXPECT_EQ(h.calls, (std::vector<std::string>{"connect 10.200.0.1:8100", "connect 10.200.0.2:8200",
                                                 "step1 0", "step2"}));
}

TEST(asAuthLoop, FamilyPreferenceAndNames)
{
    // An unreachable IPv6 address skips the other IPv6 candidates of the
    // pass; the name is then resolved as IPv4.
    scripted h;
    h.unreachable = {"fd00::1:8100"};
    h.resolves_to = "10.200.0.1";
    h.reachable = {"10.200.0.1:8100"};
    int r = as_auth_loop({addr("fd00::1", 8100), addr("fd00::2", 8100), name("as.test", 8100)}, h, h.clk);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(h.calls, (std::vector<std::string>{"connect fd00::1:8100", "resolve as.test family=2 tries=1",
                                                 "connect 10.200.0.1:8100", "step1 0", "step2"}));

    // A failing name makes the DNS wait grow: tries 1, 2, 3, 3; between
    // passes one second.
    scripted n;
    n.cancel = [&] { return n.sleeps.size() >= 4; };
    EXPECT_EQ(as_auth_loop({name("as.test", 8100)}, n, n.clk), LR_CANCELLED);
    EXPECT_EQ(n.calls, (std::vector<std::string>{
                           "resolve as.test family=0 tries=1", "resolve as.test family=0 tries=2",
                           "resolve as.test family=0 tries=3", "resolve as.test family=0 tries=3"}));
    EXPECT_EQ(n.sleeps, (std::vector<uint32_t>{1, 1, 1, 1}));
}

TEST(asAuthLoop, RetriesAndBackOff)
{
    scripted h;
    h.reachable = {"10.200.0.1:8100"};
    h.step1_results = {5, 5, 5, 5, 5, 3, 5};
    int r = as_auth_loop({addr("10.200.0.1", 8100)}, h, h.clk);
    EXPECT_EQ(r, 0);
    // 1, 3, 5, 7, 9 seconds after result 5, one second after 3, then 11.
    EXPECT_EQ(h.sleeps, std::vector<uint32_t>(37, 1));
    EXPECT_EQ(h.secs() - 1000, 1u + 3 + 5 + 7 + 9 + 1 + 11);
}

TEST(asAuthLoop, BackOffEndsWhenTheLinkComesBack)
{
    // Step 1 at 0, 1, 4 s (results 5): the 5-s wait from 4 s finds the link
    // gone at 5 s and back at 7 s, and ends there; the next waits run in
    // full. A link that was there throughout shortens nothing.
    struct row {
        const char *what;
        uint64_t gone_from, back_at; // seconds since the start
        std::vector<uint64_t> step1_at;
    } rows[] = {
        {"link gone 5-7 s", 5, 7, {0, 1, 4, 7, 14}},
        {"link there", 0, 0, {0, 1, 4, 9, 16}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        scripted h;
        h.reachable = {"10.200.0.1:8100"};
        h.step1_results = {5, 5, 5, 5};
        h.uplink = [&] { return !(h.secs() - 1000 >= r.gone_from && h.secs() - 1000 < r.back_at); };
        EXPECT_EQ(as_auth_loop({addr("10.200.0.1", 8100)}, h, h.clk), 0);
        EXPECT_EQ(h.step1_at, r.step1_at);
    }
}

TEST(asAuthLoop, RedirectAndRefusal)
{
    scripted h;
    h.reachable = {"10.200.0.1:8100", "10.200.0.2:8200"};
    h.step1_results = {LR_REDIRECT};
    h.redirect_to = addr("10.200.0.2", 8200);
    EXPECT_EQ(as_auth_loop({addr("10.200.0.1", 8100)}, h, h.clk), 0);
    EXPECT_EQ(h.calls, (std::vector<std::string>{"connect 10.200.0.1:8100", "step1 19",
                                                 "connect 10.200.0.2:8200", "step1 0", "step2"}));
    EXPECT_EQ(h.stored, "10.200.0.2:8200");
    EXPECT_TRUE(h.sleeps.empty());

    // A redirect by name is not followed: the candidates are walked again.
    scripted byname;
    byname.reachable = {"10.200.0.1:8100"};
    byname.step1_results = {LR_REDIRECT};
    byname.redirect_to = name("as2.test", 8200);
    EXPECT_EQ(as_auth_loop({addr("10.200.0.1", 8100)}, byname, byname.clk), 0);
    EXPECT_EQ(byname.calls, (std::vector<std::string>{"connect 10.200.0.1:8100", "step1 19",
                                                      "connect 10.200.0.1:8100", "step1 0", "step2"}));

    for (int refusal : {8, 13, 1, 4}) {
        scripted f;
        f.reachable = {"10.200.0.1:8100"};
        f.step1_results = {refusal};
        EXPECT_EQ(as_auth_loop({addr("10.200.0.1", 8100)}, f, f.clk), refusal);
        EXPECT_EQ(f.calls.back(), "step1 " + std::to_string(refusal));
    }
    scripted s2;
    s2.reachable = {"10.200.0.1:8100"};
    s2.step2_result = LR_BAD_REPLY;
    EXPECT_EQ(as_auth_loop({addr("10.200.0.1", 8100)}, s2, s2.clk), LR_BAD_REPLY);
}

// Servers that keep redirecting: three redirects are followed back to back,
// the fourth takes the back-off (1 s, then 3 s), and the count starts again.
TEST(asAuthLoop, RedirectLoopBackOff)
{
    for (bool by_name : {false, true}) {
        SCOPED_TRACE(by_name ? "redirect by name" : "redirect by address");
        scripted h;
        h.reachable = {"10.200.0.1:8100", "10.200.0.2:8200"};
        h.step1_results = std::deque<int>(10, LR_REDIRECT);
        h.redirect_to = by_name ? name("as2.test", 8200) : addr("10.200.0.2", 8200);
        EXPECT_EQ(as_auth_loop({addr("10.200.0.1", 8100)}, h, h.clk), 0);
        EXPECT_EQ(h.step1_at, (std::vector<uint64_t>{0, 0, 0, 0, 1, 1, 1, 1, 4, 4, 4}));
        EXPECT_EQ(h.calls.back(), "step2");
    }
}

// A redirect whose target does not answer ends that chain of redirects: a
// server that keeps pointing at a dead target is asked again after the 1 s
// pause each time and never takes the redirect loop's back-off.
TEST(asAuthLoop, RedirectToDeadTargetEndsTheChain)
{
    scripted h;
    h.reachable = {"10.200.0.1:8100"};
    h.step1_results = std::deque<int>(10, LR_REDIRECT);
    h.redirect_to = addr("10.200.0.2", 8200);
    EXPECT_EQ(as_auth_loop({addr("10.200.0.1", 8100)}, h, h.clk), 0);
    EXPECT_EQ(h.step1_at, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "connect 10.200.0.2:8200"), 10);
}

TEST(asAuthLoop, CancelEndsWaitsWithinASecond)
{
    // Cancelled 4 seconds into the back-off after the fourth result 5.
    scripted h;
    h.reachable = {"10.200.0.1:8100"};
    h.step1_results = {5, 5, 5, 5, 5};
    h.cancel = [&] { return h.secs() >= 1000 + 1 + 3 + 5 + 4; };
    EXPECT_EQ(as_auth_loop({addr("10.200.0.1", 8100)}, h, h.clk), LR_CANCELLED);
    EXPECT_EQ(h.secs() - 1000, 1u + 3 + 5 + 4);

    // Nothing reachable: one pass a second until cancelled.
    scripted none;
    none.cancel = [&] { return none.secs() >= 1003; };
    EXPECT_EQ(as_auth_loop({addr("10.200.0.1", 8100)}, none, none.clk), LR_CANCELLED);
    EXPECT_EQ(none.calls.size(), 3u);
}

} // namespace
