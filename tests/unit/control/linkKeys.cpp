// Link keys, the upstream DNS list and the speed history of the central
// state, each against python3 (hashlib, ipaddress; linkKeysOracle.py): the
// key and IV of the MD5 chain for every cipher suite, the virtual and
// loopback servers left out, and the 99 newest samples with their rates.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "FJson.h"
#include "control/dataCenter.h"
#include "ipLiteral.h"
#include "testUtil.h"

namespace {

struct dnsCase {
    const char *list;
    const char *usable;
    std::vector<const char *> kept; // as the daemon should keep them
};

// The DNS cases: 10.8.0.0/24 virtual, virtual gateway 10.8.0.1.
const std::vector<dnsCase> &dns_cases()
{
    static const std::vector<dnsCase> cases = {
        {"10.8.0.9,127.0.0.1,9.9.9.9,fd00::53", "", {"9.9.9.9", "fd00::53"}},
        {"", "10.8.0.53,127.0.0.53,114.114.114.114,8.8.8.8", {"114.114.114.114", "8.8.8.8"}},
        {"10.8.0.1,1.1.1.1", "", {"1.1.1.1"}},
        {"9.9.9.9,9.9.9.9,10.8.1.1", "", {"9.9.9.9", "10.8.1.1"}},
        {"127.1.2.3", "9.9.9.9", {}},
        {"", "", {}},
    };
    return cases;
}

// Samples 3 s apart with steady traffic, then an instant repeated, a
// counter gone backwards (a reset between samples) and a pause.
std::vector<std::vector<uint64_t>> speed_samples()
{
    std::vector<std::vector<uint64_t>> s;
    uint64_t t = 1700000000000ull, rx = 0, tx = 0;
    for (uint64_t i = 0; i < 150; ++i) {
        s.push_back({t, rx, tx, i % 7});
        t += 3000;
        rx += 3000000 + i;
        tx += 1500 * i;
    }
    s.push_back({t - 3000, rx, tx, 9}); // the previous instant again: no sample
    s.push_back({t, 1000, 500, 8});     // counters reset: rate 0
    s.push_back({t + 7000, 8001000, 500, 7});
    return s;
}

std::string oracle(const std::vector<std::string> &secrets)
{
    FJson req(JT_OBJECT);
    FJson &sec = req["secrets"];
    sec = JT_ARRAY;
    for (const std::string &h : secrets)
        sec.push_back(FJson(h));
    FJson &dns = req["dns"];
    dns = JT_ARRAY;
    for (const dnsCase &c : dns_cases()) {
        FJson e(JT_OBJECT);
        e["list"] = c.list;
        e["usable"] = c.usable;
        FJson nets(JT_ARRAY);
        nets.push_back(FJson("10.8.0.0/24"));
        e["virtual"] = nets;
        e["vgw"] = "10.8.0.1";
        dns.push_back(e);
    }
    // Big counters do not fit the JSON writer's 32-bit numbers: as text.
    std::string samples = "[";
    for (const auto &s : speed_samples())
        samples += (samples.size() > 1 ? ",[" : "[") + std::to_string(s[0]) + "," + std::to_string(s[1]) +
                   "," + std::to_string(s[2]) + "," + std::to_string(s[3]) + "]";
    samples += "]";
    std::string text = req.toString();
    text.insert(text.size() - 1, ",\"speed\":" + samples);
    testutil::tempFile in(text, "linkkeys");
    std::string out;
    EXPECT_EQ(testutil::run(std::string("/usr/bin/python3 ") + OSTREL_SOURCE_DIR +
                                "/tests/unit/control/linkKeysOracle.py < " + in.path(),
                            out),
              0);
    return out;
}

class linkKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::vector<std::string> secrets = {std::string(64, '0'), std::string(64, 'f')};
        std::string h;
        for (int i = 0; i < 32; ++i)
            h += testutil::hex(std::vector<uint8_t>{uint8_t(i * 37 + 11)});
        secrets.push_back(h);
        secrets_ = secrets;
        FJsonReader r;
        ASSERT_TRUE(r.parse(oracle(secrets_), expected_)) << r.error();
    }
    std::vector<std::string> secrets_;
    FJson expected_;
    dataCenter &data = dataCenter::instance();
};

} // namespace

TEST_F(linkKeys, AddSaKeysFromTheMd5ChainForEverySuite)
{
    const uint32_t suites[][2] = {{10, 10}, {20, 20}, {50, 30}, {7, 99}};
    for (size_t s = 0; s < secrets_.size(); ++s) {
        const std::vector<uint8_t> secret = testutil::unhex(secrets_[s]);
        ASSERT_EQ(secret.size(), 32u);
        for (const auto &suite : suites) {
            SCOPED_TRACE(secrets_[s] + " suite " + std::to_string(suite[0]));
            data.sas().clear();
            ASSERT_TRUE(data.add_sa(3, ip_lit("10.8.0.5"), ip_lit("198.51.100.5"), htons(4500),
                                    ip_lit("198.51.100.5"), htons(4500), secret.data(), nullptr, suite[0],
                                    suite[1], 0));
            saRef sa;
            ASSERT_TRUE(data.sas().get_sa_by_vip(ip_lit("10.8.0.5"), sa));
            EXPECT_EQ(testutil::hex(sa->key, 32), expected_["sa"][s][0].asString());
            EXPECT_EQ(testutil::hex(sa->iv, 32), expected_["sa"][s][1].asString());
            sa_ptr_release(sa);
        }
    }
    data.sas().clear();
}

TEST_F(linkKeys, UpstreamDnsLeavesOutVirtualAndLoopbackServers)
{
    data.set_vip(ip_lit("10.8.0.2"));
    data.set_virtual_gateway(ip_lit("10.8.0.1"));
    vnetworks::add(data.vnet(), ip_lit("10.8.0.0"), ip_lit("255.255.255.0"), ipAddress{}, 1);
    for (size_t i = 0; i < dns_cases().size(); ++i) {
        const dnsCase &c = dns_cases()[i];
        SCOPED_TRACE(std::string(c.list) + " / " + c.usable);
        data.set_usable_dns(c.usable);
        data.set_upstream_dns({ip_lit("203.0.113.1")}); // replaced, never appended to
        data.set_dns_servers(c.list);
        std::vector<std::string> got;
        for (const ipAddress &a : data.get_upstream_dns())
            got.push_back(ip_to_string(a));
        std::vector<std::string> want(c.kept.begin(), c.kept.end());
        EXPECT_EQ(got, want);
        std::vector<std::string> oracle_kept;
        for (const FJson &a : expected_["dns"][i].elements())
            oracle_kept.push_back(a.asString());
        EXPECT_EQ(got, oracle_kept);
    }
    EXPECT_TRUE(data.has_virtual_address("9.9.9.9,10.8.0.200"));
    EXPECT_TRUE(data.has_virtual_address("10.8.0.1,9.9.9.9"));
    EXPECT_FALSE(data.has_virtual_address("9.9.9.9,10.8.1.200"));
    EXPECT_FALSE(data.has_virtual_address(""));
    // The own address counts only through a virtual network that holds it.
    data.set_vip(ip_lit("10.77.0.2"));
    EXPECT_FALSE(data.is_virtual_address(ip_lit("10.77.0.2")));
    data.set_dns_servers("10.77.0.2,9.9.9.9");
    ASSERT_EQ(data.get_upstream_dns().size(), 2u);
    EXPECT_EQ(ip_to_string(data.get_upstream_dns()[0]), "10.77.0.2");
}

TEST_F(linkKeys, SpeedHistoryKeepsTheNewest99)
{
    speedRing &ring = data.gateway_speed();
    ring.clear();
    FJson empty(JT_OBJECT);
    data.get_speed_history(ring, empty);
    EXPECT_EQ(empty.toString(), R"({"delay":null,"rx":null,"tx":null})");

    // 3 000 000 bytes more in 3 s: 1 000 000 bytes a second.
    data.add_speed_sample(ring, 500, 0, 1, 1700000000000ull);
    data.add_speed_sample(ring, 3000500, 0, 1, 1700000003000ull);
    EXPECT_EQ(ring.current_rx_rate(), 1000000u);
    EXPECT_EQ(ring.current_tx_rate(), 0u);

    ring.clear();
    for (const auto &s : speed_samples())
        data.add_speed_sample(ring, s[1], s[2], uint32_t(s[3]), s[0]);
    FJson history(JT_OBJECT);
    data.get_speed_history(ring, history);
    EXPECT_EQ(history["rx"].size(), 99u);
    EXPECT_EQ(history.toString(), expected_["speed"].toString());

    // The clock's own time: a first sample has rates 0.
    ring.clear();
    data.add_speed_sample(ring, 100, 100, 5);
    FJson one(JT_OBJECT);
    data.get_speed_history(ring, one);
    EXPECT_EQ(one.toString(), R"({"delay":[5],"rx":[0],"tx":[0]})");
    ring.clear();
}
