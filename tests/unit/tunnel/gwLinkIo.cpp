// The steps' link over a real UDP socket on the loopback of a private network
// namespace: packing under the gateway SA, the payload limit, whole-block
// reads, and a read window that stray and malformed datagrams do not cut
// short.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "foundation/saTable.h"
#include "loopbackUdp.h"
#include "os/communication.h"
#include "privateNetns.h"
#include "tunnel/cipherSuite.h"
#include "tunnel/gwLinkIo.h"
#include "tunnel/gwPacket.h"

namespace {

struct udpPeer : testutil::loopbackUdp {
    udpPeer() : loopbackUdp(timeval{0, 300000}) {}
    // The next datagram and where it came from; empty on time-out.
    std::vector<uint8_t> recv(uint16_t *from_port = nullptr)
    {
        std::vector<uint8_t> buf(65536);
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&sa), &len);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (from_port)
            *from_port = sa.sin_port;
        return buf;
    }
};

class gwLink : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!enter_private_netns(&why))
            GTEST_SKIP() << "needs a private network namespace: " << why;
        peer_holder = std::make_unique<udpPeer>(); // inside the namespace
        ASSERT_TRUE(sock.create(IP_FAMILY_V4));
        ip_from_string(lo, "127.0.0.1");
        // The gateway SA of the peer's address and port, suite (50, 30).
        saInfo sa;
        sa.sa_type = SA_TYPE_TX | SA_TYPE_RX;
        sa.link_addr = lo;
        sa.link_port = peer_holder->port;
        sa.send_addr = lo;
        sa.send_port = peer_holder->port;
        uint8_t secret[32];
        for (int i = 0; i < 32; ++i)
            secret[i] = static_cast<uint8_t>(i);
        sa_set_cipher(sa, secret, 50, 30);
        cipher = sa.cipher;
        ASSERT_TRUE(table.add_sa(sa));
        // Our own port, learnt from a first datagram.
        io = std::make_unique<gwLinkIo>(sock, table, lo, peer_holder->port, &cancel, nullptr);
        ASSERT_EQ(io->send_message(GW_CMD_LOGOUT, nullptr, 0), gatewayResult::ok);
        ASSERT_FALSE(peer_holder->recv(&own_port).empty());
    }

    // A datagram as the gateway would send it.
    std::vector<uint8_t> gateway_message(uint16_t command, const std::vector<uint8_t> &payload, bool built)
    {
        std::vector<uint8_t> block(GW_READ_CAPACITY);
        std::memcpy(block.data() + GW_HEADER_LEN, payload.data(), payload.size());
        const uint8_t hop[4] = {};
        block.resize(gw_pack(block.data(), GW_READ_CAPACITY, command, static_cast<uint32_t>(payload.size()),
                             hop, cipher.get(), built));
        return block;
    }

    // The same without any SA (plain text).
    static std::vector<uint8_t> plain_message(uint16_t command, const std::vector<uint8_t> &payload)
    {
        std::vector<uint8_t> block(GW_READ_CAPACITY);
        std::memcpy(block.data() + GW_HEADER_LEN, payload.data(), payload.size());
        const uint8_t hop[4] = {};
        block.resize(gw_pack(block.data(), GW_READ_CAPACITY, command, static_cast<uint32_t>(payload.size()),
                             hop, nullptr, false));
        return block;
    }

    std::unique_ptr<udpPeer> peer_holder; // the gateway's end
    communicationGateway sock;
    saTable table;
    ipAddress lo{};
    std::shared_ptr<const saCipher> cipher;
    std::atomic<bool> cancel{false};
    std::unique_ptr<gwLinkIo> io;
    uint16_t own_port = 0;
};

TEST_F(gwLink, sendsPackedUnderTheSa)
{
    for (bool built : {false, true}) {
        io->built = built;
        std::vector<uint8_t> payload(100, 0x42);
        ASSERT_EQ(io->send_message(GW_CMD_DATA, payload.data(), 100), gatewayResult::ok);
        auto got = peer_holder->recv();
        ASSERT_EQ(got.size(), built ? 133u : 112u);
        gwHeader h;
        ASSERT_EQ(
            gw_unpack(got.data(), static_cast<uint32_t>(got.size()), cipher.get(), built, GW_CMD_DATA, h),
            GW_RX_OK);
        EXPECT_EQ(h.length, 100);
    }
    std::vector<uint8_t> big(1501, 1);
    EXPECT_EQ(io->send_message(GW_CMD_DATA, big.data(), 1501), gatewayResult::fail);
    EXPECT_TRUE(peer_holder->recv().empty()); // nothing sent
}

TEST_F(gwLink, readsWholeDatagramsPastStrayOnes)
{
    io->built = true;
    std::mt19937 rng(5);
    // Malformed, cut and foreign datagrams first, then the reply.
    const auto reply = gateway_message(GW_CMD_DATA, std::vector<uint8_t>(1500, 0x33), true);
    ASSERT_EQ(reply.size(), 1541u); // over the old 1509-byte read
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> junk =
            i % 2 ? std::vector<uint8_t>(reply.begin(), reply.begin() + rng() % reply.size())
                  : std::vector<uint8_t>(rng() % 1600);
        for (auto &b : junk)
            if (i % 2 == 0)
                b = static_cast<uint8_t>(rng());
        peer_holder->send_to(own_port, junk.data(), junk.size());
    }
    peer_holder->send_to(own_port, reply.data(), reply.size());
    std::vector<uint8_t> buf(1500);
    uint16_t command = GW_CMD_DATA;
    uint32_t length = 1500;
    // The window is 31 x 20 ms: 300 datagrams in it do not end it.
    ASSERT_EQ(io->read_with(command, buf.data(), length, {20, 30}), gatewayResult::ok);
    EXPECT_EQ(length, 1500u);
    EXPECT_EQ(buf[1499], 0x33);
    // A payload larger than the caller's buffer is passed over.
    auto too_big = gateway_message(GW_CMD_DATA, std::vector<uint8_t>(600, 1), true);
    peer_holder->send_to(own_port, too_big.data(), too_big.size());
    length = 500;
    EXPECT_EQ(io->read_with(command, buf.data(), length, {20, 5}), gatewayResult::timeout);
}

TEST_F(gwLink, stepRepliesOnlyFromTheGatewaysAddressAndPort)
{
    // A stranger on the same host answers first: a plain-text error 97 and a
    // plain-text configuration header, then the same under the gateway's SA.
    // None of them is a reply; the gateway's own one, after them, is.
    udpPeer stranger;
    std::vector<uint8_t> error(4);
    error[3] = 97;
    const std::vector<uint8_t> header = {0, 0, 0x10, 0, 0, 0, 0, 0, 0x03, 0xe8};
    const std::vector<std::vector<uint8_t>> forged = {
        plain_message(GW_CMD_ERROR, error),
        plain_message(GW_CMD_CONFIG_GET, header),
        gateway_message(GW_CMD_ERROR, error, false),
        gateway_message(GW_CMD_CONFIG_GET, header, false),
    };
    for (const auto &d : forged)
        stranger.send_to(own_port, d.data(), d.size());
    std::vector<uint8_t> buf(64);
    uint16_t command = GW_CMD_CONFIG_GET;
    uint32_t length = 64;
    EXPECT_EQ(io->read_with(command, buf.data(), length, {20, 5}), gatewayResult::timeout);
    for (const auto &d : forged)
        stranger.send_to(own_port, d.data(), d.size());
    const auto reply = gateway_message(GW_CMD_CONFIG_GET, {0, 0, 0, 9, 0, 0, 0, 0, 0, 4}, false);
    peer_holder->send_to(own_port, reply.data(), reply.size());
    command = GW_CMD_CONFIG_GET;
    length = 64;
    ASSERT_EQ(io->read_with(command, buf.data(), length, {20, 10}), gatewayResult::ok);
    EXPECT_EQ(command, GW_CMD_CONFIG_GET);
    ASSERT_EQ(length, 10u);
    EXPECT_EQ(buf[3], 9); // the gateway's total, not the stranger's
}

TEST_F(gwLink, sendUnderTheSaInHandWhereverItGoes)
{
    // The link SA's packets come from the gateway's port, its send-to address
    // is another one: the message is packed under the SA in hand, never in
    // plain text, and without a cipher it is not sent at all.
    udpPeer elsewhere;
    io->built = true;
    gwLinkIo to_elsewhere(sock, table, lo, elsewhere.port, nullptr, nullptr);
    to_elsewhere.built = true;
    const std::vector<uint8_t> arp(42, 0x0a);
    ASSERT_EQ(to_elsewhere.send_under(cipher.get(), GW_CMD_DATA, arp.data(), 42, {10, 1}), gatewayResult::ok);
    auto got = elsewhere.recv();
    ASSERT_FALSE(got.empty());
    gwHeader h;
    EXPECT_EQ(gw_unpack(got.data(), uint32_t(got.size()), cipher.get(), true, GW_CMD_DATA, h), GW_RX_OK);
    EXPECT_EQ(h.length, 42);
    EXPECT_EQ(to_elsewhere.send_under(nullptr, GW_CMD_LOGOUT, nullptr, 0, {10, 1}), gatewayResult::fail);
    EXPECT_TRUE(elsewhere.recv().empty());
}

TEST_F(gwLink, windowEndsOnTimeOrCancel)
{
    uint8_t buf[64];
    uint16_t command = GW_CMD_BUILD;
    uint32_t length = sizeof buf;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(io->read_with(command, buf, length, {20, 9}), gatewayResult::timeout);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(s, 0.19);
    EXPECT_LT(s, 1.0);
    cancel = true;
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(io->read_message(command, buf, length), gatewayResult::timeout);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.5);
}

} // namespace
