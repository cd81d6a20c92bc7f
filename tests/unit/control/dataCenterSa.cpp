// The central state's SA builder and own host route: the key and IV of the
// MD5 chain of the secret (checked with OpenSSL), the suite's lengths and
// keyed state, the table's refusal of a taken link pair, and the own vip as a
// /32 prefix with flag 1.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <arpa/inet.h>

#include <cstring>

#include "control/dataCenter.h"
#include "ipLiteral.h"
#include "tunnel/cipherSuite.h"

namespace {

void ossl_md5(const uint8_t *in, size_t n, uint8_t out[16])
{
    unsigned int len = 16;
    EVP_Digest(in, n, out, &len, EVP_md5(), nullptr);
}

} // namespace

TEST(dataCenterSa, AddSaKeysFromTheMd5ChainAndRefusesATakenLink)
{
    dataCenter &dc = dataCenter::instance();
    dc.sas().clear();
    uint8_t secret[32];
    for (int i = 0; i < 32; ++i)
        secret[i] = uint8_t(i * 7 + 1);
    uint8_t chain[4][16];
    ossl_md5(secret, sizeof secret, chain[0]);
    for (int i = 1; i < 4; ++i)
        ossl_md5(chain[i - 1], 16, chain[i]);

    const uint8_t mac[6] = {2, 0, 0, 0, 0, 9};
    ASSERT_TRUE(dc.add_sa(3, ip_lit("10.8.3.1"), ip_lit("198.18.0.1"), htons(4500), ip_lit("198.18.0.1"),
                          htons(4500), secret, mac, 50, 30, 1));
    saRef sa;
    ASSERT_TRUE(dc.sas().get_sa_by_addr(ip_lit("198.18.0.1"), htons(4500), sa, SA_TYPE_TX));
    EXPECT_EQ(std::memcmp(sa->key, chain[0], 16), 0);
    EXPECT_EQ(std::memcmp(sa->key + 16, chain[1], 16), 0);
    EXPECT_EQ(std::memcmp(sa->iv, chain[2], 16), 0);
    EXPECT_EQ(std::memcmp(sa->iv + 16, chain[3], 16), 0);
    EXPECT_EQ(std::memcmp(sa->peer_mac, mac, 6), 0);
    EXPECT_EQ(sa->is_gateway, 1);
    EXPECT_TRUE(sa->cipher != nullptr);
    EXPECT_EQ(sa->block_len, 16);
    EXPECT_EQ(sa->hmac_len, 20);
    sa_ptr_release(sa);

    // Another vip on the same link pair, and the same vip again: refused.
    EXPECT_FALSE(dc.add_sa(3, ip_lit("10.8.3.2"), ip_lit("198.18.0.1"), htons(4500), ip_lit("198.18.0.1"),
                           htons(4500), secret, nullptr, 20, 20, 1));
    EXPECT_FALSE(dc.add_sa(1, ip_lit("10.8.3.1"), ip_lit("198.18.0.2"), htons(4500), ip_lit("198.18.0.2"),
                           htons(4500), secret, nullptr, 20, 20, 0));
    EXPECT_EQ(dc.sas().size(), 1u);
    dc.sas().clear();
}

TEST(dataCenterSa, OwnHostRouteIsTheVipAsAHostPrefix)
{
    dataCenter &dc = dataCenter::instance();
    dc.eroute().clear();
    dc.set_vip_and_mask(ip_lit("10.8.3.17"), ip_lit("255.255.255.0"));
    ASSERT_TRUE(dc.add_own_host_route());
    ipAddress net{}, mask{}, payload{};
    uint32_t flag = 0;
    ASSERT_TRUE(dc.eroute().lookup(ip_lit("10.8.3.17"), &net, &mask, &flag, &payload));
    EXPECT_EQ(ip_to_string(net), "10.8.3.17");
    EXPECT_EQ(ip_to_string(mask), "255.255.255.255");
    EXPECT_EQ(flag, 1u);
    EXPECT_FALSE(dc.eroute().lookup(ip_lit("10.8.3.18"), nullptr, nullptr, nullptr, nullptr));
    dc.eroute().clear();
    dc.set_vip_and_mask(ipAddress{}, ipAddress{});
}
