// Socket classes, in a private network namespace (only lo).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ipLiteral.h"
#include "loopbackUdp.h"
#include "os/communication.h"
#include "privateNetns.h"

namespace {

class sockets : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!enter_private_netns(&why))
            GTEST_SKIP() << "needs a private network namespace: " << why;
    }
};

// A plain UDP socket on 127.0.0.1 to talk to.
struct udpPeer : testutil::loopbackUdp {
    udpPeer() : loopbackUdp(timeval{2, 0}) {}
    ssize_t recv(std::vector<uint8_t> &buf)
    {
        buf.resize(65536);
        ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_TRUNC);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return n;
    }
};

TEST_F(sockets, StateMapsToCallerCode)
{
    const int map[][2] = {{1, 3}, {2, 6}, {3, 0}, {4, 3}, {5, 1}, {0, 3}, {6, 3}, {-1, 3}};
    for (auto &m : map)
        EXPECT_EQ(code_of(communicationBase::_map_result(static_cast<socketState>(m[0]))), m[1])
            << "state " << m[0];
}

TEST_F(sockets, DatagramSizeLimit)
{
    udpPeer peer;
    const ipAddress lo = ip_lit("127.0.0.1");
    std::vector<uint8_t> data(MAX_DATAGRAM_SEND + 1, 0xAB), got;
    struct {
        uint32_t length;
        socketState udp_state;
        commResult gw_code;
    } cases[] = {{MAX_DATAGRAM_SEND, socketState::done, commResult::ok},
                 {MAX_DATAGRAM_SEND + 1, socketState::dgram, commResult::dgram_fail}};
    for (auto &c : cases) {
        communicationUDP udp;
        ASSERT_TRUE(udp.create(IP_FAMILY_V4, false));
        EXPECT_EQ(udp.send_to(data.data(), c.length, {100, 10}, lo, peer.port), c.udp_state);
        communicationGateway gw;
        ASSERT_TRUE(gw.create(IP_FAMILY_V4));
        EXPECT_EQ(gw.send_message(lo, peer.port, data.data(), c.length, {100, 10}), c.gw_code);
        EXPECT_EQ(gw.send_message_ttl(data.data(), c.length, lo, peer.port, {100, 10}, 3), c.gw_code);
        if (c.udp_state == socketState::done) {
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(peer.recv(got), static_cast<ssize_t>(c.length));
        }
    }
    // Nothing of the refused datagrams arrived.
    timeval tv{0, 200000};
    setsockopt(peer.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_LT(peer.recv(got), 0);
}

// A TTL given for one datagram (a hole packet) must never reach a datagram
// another thread sends on the same gateway socket at the same moment (the
// tunnel's data): short-lived datagrams die on the way and are lost.
TEST_F(sockets, OneDatagramsTtlStaysWithIt)
{
    udpPeer peer;
    int on = 1;
    ASSERT_EQ(setsockopt(peer.fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on), 0);
    const int big = 8 << 20;
    setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    communicationGateway gw;
    ASSERT_TRUE(gw.create(IP_FAMILY_V4));
    const ipAddress lo = ip_lit("127.0.0.1");
    constexpr int rounds = 3000;
    constexpr int hole_ttl = 3;
    std::atomic<bool> go{false};
    // The data goes out one at a time and in batches, as the tunnel sends it.
    std::thread data([&] {
        uint8_t d[64] = {'D'};
        datagramSlot batch[4];
        for (datagramSlot &slot : batch) {
            slot.buffer = d;
            slot.length = sizeof d;
            slot.address = lo;
            slot.port = peer.port;
        }
        while (!go.load()) {
        }
        for (int i = 0; i < rounds; i += 5) {
            gw.send_message(lo, peer.port, d, sizeof d, {100, 10});
            gw.send_messages(batch, 4, {100, 10});
        }
    });
    std::thread holes([&] {
        const uint8_t h[21] = {'H'};
        while (!go.load()) {
        }
        for (int i = 0; i < rounds; ++i)
            gw.send_message_ttl(h, sizeof h, lo, peer.port, {100, 10}, hole_ttl);
    });
    go.store(true);
    // Read while they send: every datagram with the TTL it travelled with.
    timeval tv{0, 300000};
    setsockopt(peer.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int data_seen = 0, holes_seen = 0, data_short = 0, holes_wrong = 0, no_ttl = 0;
    for (;;) {
        uint8_t buf[128];
        alignas(cmsghdr) uint8_t control[64];
        iovec iov{buf, sizeof buf};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(peer.fd, &mh, 0);
        if (n <= 0)
            break;
        int ttl = -1;
        for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
        if (ttl < 0) {
            ++no_ttl;
        } else if (buf[0] == 'H') {
            ++holes_seen;
            holes_wrong += ttl != hole_ttl;
        } else {
            ++data_seen;
            data_short += ttl <= hole_ttl;
        }
    }
    data.join();
    holes.join();
    EXPECT_EQ(no_ttl, 0);
    EXPECT_GT(data_seen, rounds / 2);
    EXPECT_GT(holes_seen, rounds / 2);
    EXPECT_EQ(data_short, 0) << "data datagrams sent with the hole packet's TTL";
    EXPECT_EQ(holes_wrong, 0);
}

TEST_F(sockets, FamilyMismatchAndClosedSocket)
{
    communicationUDP udp;
    const char b = 'x';
    EXPECT_EQ(udp.send_to_nowait(&b, 1, ip_lit("127.0.0.1"), htons(9)), socketState::error);
    ASSERT_TRUE(udp.create(IP_FAMILY_V4, false));
    EXPECT_EQ(udp.send_to_nowait(&b, 1, ip_lit("::1"), htons(9)), socketState::family);
    // bind_ip with another family binds nothing and reports success.
    EXPECT_TRUE(udp.bind_ip(ip_lit("::1")));
    udp.close();
    EXPECT_EQ(udp.get_socket(), -1);
    EXPECT_TRUE(udp.is_stopped());
    uint8_t buf[8];
    uint32_t len = sizeof buf;
    ipAddress from{};
    uint16_t port = 0;
    EXPECT_EQ(udp.recv_from(buf, len, {10, 1}, from, port), socketState::error);
}

TEST_F(sockets, WaitWithoutTimeReportsReadyAtOnce)
{
    communicationUDP udp;
    ASSERT_TRUE(udp.create(IP_FAMILY_V4, false));
    for (waitTimeout w : {waitTimeout{0, 5}, waitTimeout{100, 0}})
        EXPECT_EQ(udp._wait_socket(true, w, -1, nullptr), socketState::done);
    EXPECT_EQ(udp._wait_socket(true, {20, 2}, -1, nullptr), socketState::timeout);
    stopFlag outside{true};
    EXPECT_EQ(udp._wait_socket(false, {20, 2}, -1, &outside), socketState::error);
}

TEST_F(sockets, ReceiveAndSourceAddress)
{
    udpPeer peer;
    communicationGateway gw;
    ASSERT_TRUE(gw.create(IP_FAMILY_V4));
    uint16_t local = gw.get_local_port();
    EXPECT_EQ(local, 0); // unbound
    const char *msg = "hello";
    ASSERT_EQ(gw.send_message(ip_lit("127.0.0.1"), peer.port, msg, 5, {100, 10}), commResult::ok);
    local = gw.get_local_port();
    ASSERT_NE(local, 0);
    peer.send_to(local, "reply!", 6);
    uint8_t buf[2048];
    uint32_t len = sizeof buf;
    ipAddress from{};
    uint16_t port = 0;
    ASSERT_EQ(gw.read_message(buf, len, {100, 10}, from, port), commResult::ok);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), len), "reply!");
    EXPECT_TRUE(ipAddress::equal(from, ip_lit("127.0.0.1")));
    EXPECT_EQ(port, peer.port);
    // A datagram longer than the buffer is dropped, not handed up cut.
    std::vector<uint8_t> big(3000, 1);
    peer.send_to(local, big.data(), big.size());
    len = sizeof buf;
    EXPECT_EQ(gw.read_message(buf, len, {100, 10}, from, port), commResult::dgram_fail);
    len = sizeof buf;
    EXPECT_EQ(gw.read_message_nowait(buf, len, from, port), commResult::dgram_fail); // nothing waiting
}

// Batches: one call sends what the socket takes, a datagram it must refuse
// is refused alone (the rest still go, in order); one read takes every
// datagram waiting, marks one too long for its buffer, and says when none is
// left.
TEST_F(sockets, BatchSendAndRead)
{
    udpPeer peer;
    communicationGateway gw;
    ASSERT_TRUE(gw.create(IP_FAMILY_V4));
    const ipAddress lo = ip_lit("127.0.0.1");
    std::vector<uint8_t> big(MAX_DATAGRAM_SEND + 1, 0xEE);
    const char *texts[] = {"one", "two", nullptr, "four", nullptr, "six"};
    datagramSlot out[6];
    for (int i = 0; i < 6; ++i) {
        out[i].address = lo;
        out[i].port = peer.port;
        out[i].ok = true; // cleared by the call for what does not go out
        if (texts[i] != nullptr) {
            out[i].buffer = const_cast<char *>(texts[i]);
            out[i].length = uint32_t(std::strlen(texts[i]));
        }
    }
    out[2].buffer = big.data(); // longer than any datagram sent
    out[2].length = uint32_t(big.size());
    out[4].buffer = const_cast<char *>("v6");
    out[4].length = 2;
    out[4].address = ip_lit("::1"); // not the socket's family
    EXPECT_EQ(gw.send_messages(out, 6, {100, 10}), 4u);
    const bool sent[] = {true, true, false, true, false, true};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(out[i].ok, sent[i]) << "slot " << i;
    std::vector<uint8_t> got;
    for (const char *t : {"one", "two", "four", "six"}) {
        ASSERT_GT(peer.recv(got), 0);
        EXPECT_EQ(std::string(got.begin(), got.end()), t);
    }

    const uint16_t local = gw.get_local_port();
    datagramSlot in[8];
    uint8_t bufs[8][64];
    auto arm = [&] {
        for (int i = 0; i < 8; ++i) {
            in[i] = datagramSlot{};
            in[i].buffer = bufs[i];
            in[i].length = sizeof bufs[i];
        }
    };
    arm();
    EXPECT_EQ(gw.read_messages_nowait(in, 8), -1); // nothing has arrived
    std::vector<uint8_t> long_one(100, 7);
    peer.send_to(local, "a", 1);
    peer.send_to(local, long_one.data(), long_one.size());
    peer.send_to(local, "ccc", 3);
    ASSERT_EQ(gw._wait_socket(true, {100, 10}, -1, nullptr), socketState::done);
    usleep(20000); // all three queued
    ASSERT_EQ(gw.read_messages_nowait(in, 8), 3);
    EXPECT_TRUE(in[0].ok);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(bufs[0]), in[0].length), "a");
    EXPECT_FALSE(in[1].ok); // cut by the buffer: dropped, not passed on
    EXPECT_TRUE(in[2].ok);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(bufs[2]), in[2].length), "ccc");
    for (int i : {0, 2}) {
        EXPECT_TRUE(ipAddress::equal(in[i].address, lo));
        EXPECT_EQ(in[i].port, peer.port);
    }
    // A batch smaller than what waits takes the oldest; the rest stay.
    for (int i = 0; i < 3; ++i)
        peer.send_to(local, "x", 1);
    usleep(20000);
    arm();
    EXPECT_EQ(gw.read_messages_nowait(in, 2), 2);
    EXPECT_EQ(gw.read_messages_nowait(in, 8), 1);
    EXPECT_EQ(gw.read_messages_nowait(in, 8), -1);
    gw.close();
    EXPECT_EQ(gw.read_messages_nowait(in, 8), -1);
    EXPECT_EQ(gw.send_messages(out, 1, {10, 1}), 0u);
}

// What one receive on a socket with receive coalescing got: the bytes and
// the segment size the kernel reported (0: a datagram on its own).
struct coalescedRead {
    std::vector<uint8_t> data;
    int segment = 0;
};

bool read_coalesced(int fd, coalescedRead &r)
{
    r.data.assign(65536, 0);
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))];
    iovec iov{r.data.data(), r.data.size()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &mh, 0);
    if (n < 0)
        return false;
    r.data.resize(size_t(n));
    r.segment = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c))
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO)
            std::memcpy(&r.segment, CMSG_DATA(c), sizeof r.segment);
    return true;
}

// The gateway socket's offloads on loopback (the kernel hands a segmented
// send to a coalescing receiver whole): equal datagrams to one destination
// leave as one segmented send, a read carrying several is handed out one
// datagram a slot in order, across calls; with OSTREL_OFFLOAD=off neither.
TEST_F(sockets, GatewaySocketSegmentsAndCoalesces)
{
    for (const char *setting : {"on", "off"}) {
        SCOPED_TRACE(setting);
        setenv(OFFLOAD_ENV, setting, 1);
        const bool on = std::strcmp(setting, "on") == 0;
        udpPeer peer, other;
        int one = 1;
        ASSERT_EQ(setsockopt(peer.fd, SOL_UDP, UDP_GRO, &one, sizeof one), 0);
        ASSERT_EQ(setsockopt(other.fd, SOL_UDP, UDP_GRO, &one, sizeof one), 0);
        communicationGateway gw;
        ASSERT_TRUE(gw.create(IP_FAMILY_V4));
        const ipAddress lo = ip_lit("127.0.0.1");

        // Sends: five of 40 bytes and one of 10 to the peer, then one to
        // another port, then two more of 40 to the peer.
        std::vector<std::vector<uint8_t>> payloads;
        datagramSlot out[9];
        for (int i = 0; i < 9; ++i) {
            payloads.emplace_back(i == 5 ? 10 : 40, uint8_t('a' + i));
            out[i].buffer = payloads[size_t(i)].data();
            out[i].length = uint32_t(payloads[size_t(i)].size());
            out[i].address = lo;
            out[i].port = i == 6 ? other.port : peer.port;
        }
        ASSERT_EQ(gw.send_messages(out, 9, {100, 10}), 9u);
        std::vector<uint8_t> want;
        for (int i = 0; i < 6; ++i)
            want.insert(want.end(), payloads[size_t(i)].begin(), payloads[size_t(i)].end());
        coalescedRead r;
        if (on) {
            ASSERT_TRUE(read_coalesced(peer.fd, r));
            EXPECT_EQ(r.segment, 40);
            EXPECT_EQ(r.data, want) << "the first six in one send";
            ASSERT_TRUE(read_coalesced(other.fd, r));
            EXPECT_EQ(r.data, payloads[6]);
            ASSERT_TRUE(read_coalesced(peer.fd, r));
            EXPECT_EQ(r.segment, 40);
            EXPECT_EQ(r.data.size(), 80u);
        } else {
            for (int i : {0, 1, 2, 3, 4, 5, 7, 8}) {
                ASSERT_TRUE(read_coalesced(peer.fd, r));
                EXPECT_EQ(r.segment, 0) << "sent alone";
                EXPECT_EQ(r.data, payloads[size_t(i)]) << "datagram " << i;
            }
        }

        // Reads: the first call turns coalescing on.
        datagramSlot in[4];
        uint8_t bufs[4][64];
        auto arm = [&] {
            for (int i = 0; i < 4; ++i) {
                in[i] = datagramSlot{};
                in[i].buffer = bufs[i];
                in[i].length = sizeof bufs[i];
            }
        };
        arm();
        EXPECT_EQ(gw.read_messages_nowait(in, 4), -1);
        // One segmented send of six datagrams (the last shorter), then one
        // alone: seven calls' worth of slots.
        std::vector<uint8_t> joined;
        for (int i = 0; i < 6; ++i)
            joined.insert(joined.end(), i == 5 ? 10 : 40, uint8_t('A' + i));
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
        iovec iov{joined.data(), joined.size()};
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = gw.get_local_port();
        msghdr mh{};
        mh.msg_name = &to;
        mh.msg_namelen = sizeof to;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t segment = 40;
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        ASSERT_EQ(::sendmsg(peer.fd, &mh, 0), ssize_t(joined.size()));
        peer.send_to(gw.get_local_port(), "zz", 2);
        ASSERT_EQ(gw._wait_socket(true, {100, 10}, -1, nullptr), socketState::done);
        usleep(20000);
        std::vector<std::string> got;
        for (int call = 0; call < 5; ++call) {
            arm();
            const int n = gw.read_messages_nowait(in, 4);
            if (n <= 0)
                break;
            for (int i = 0; i < n; ++i) {
                EXPECT_TRUE(in[i].ok);
                EXPECT_TRUE(ipAddress::equal(in[i].address, lo));
                EXPECT_EQ(in[i].port, peer.port);
                got.emplace_back(reinterpret_cast<char *>(bufs[i]), in[i].length);
            }
        }
        ASSERT_EQ(got.size(), 7u);
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(got[size_t(i)], std::string(i == 5 ? 10 : 40, char('A' + i))) << "datagram " << i;
        EXPECT_EQ(got[6], "zz") << "after the datagrams that came before it";
        unsetenv(OFFLOAD_ENV);
    }
}

TEST_F(sockets, CloseFromAnotherThreadEndsTheWaitWithFailure)
{
    for (int round = 0; round < 3; ++round) {
        communicationUDP udp;
        ASSERT_TRUE(udp.create(IP_FAMILY_V4, false));
        ASSERT_TRUE(udp.bind_port(0));
        std::atomic<socketState> state{static_cast<socketState>(0)};
        std::thread waiter([&] {
            uint8_t buf[64];
            uint32_t len = sizeof buf;
            ipAddress from{};
            uint16_t port = 0;
            state = udp.recv_from(buf, len, {100, 30}, from, port);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + 40 * round));
        udp.close();
        waiter.join();
        EXPECT_EQ(state.load(), socketState::error) << "round " << round;
    }
}

// Stands in for a waiter: holds the own descriptor while a new one is taken over.
struct attachingUDP : communicationUDP {
    // Whether the held number was still open while held, and after the hold.
    std::pair<bool, bool> attach_while_held(int next)
    {
        int held;
        bool open_while_held;
        {
            fdHold h(*this, -1);
            held = h.fd();
            _attach_descriptor(next, IP_FAMILY_V4);
            open_while_held = ::fcntl(held, F_GETFD) != -1;
        }
        return {open_while_held, ::fcntl(held, F_GETFD) != -1};
    }
};

TEST_F(sockets, TakingOverADescriptorKeepsTheOldNumberWhileHeld)
{
    // Released at once, the number could go to the next socket opened while
    // a waiter still polls it.
    attachingUDP udp;
    ASSERT_TRUE(udp.create(IP_FAMILY_V4, false));
    int next = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(next, 0);
    auto [while_held, after] = udp.attach_while_held(next);
    EXPECT_TRUE(while_held);
    EXPECT_FALSE(after);
    EXPECT_EQ(udp.get_socket(), next);
    EXPECT_FALSE(udp.is_stopped());
}

void on_signal(int) {}

TEST_F(sockets, InterruptedWaitGoesOn)
{
    struct sigaction sa {};
    sa.sa_handler = on_signal; // no SA_RESTART: poll returns EINTR
    struct sigaction old {};
    sigaction(SIGUSR2, &sa, &old);
    communicationUDP udp;
    ASSERT_TRUE(udp.create(IP_FAMILY_V4, false));
    ASSERT_TRUE(udp.bind_port(0));
    uint16_t port = udp.get_local_port();
    std::atomic<socketState> state{static_cast<socketState>(0)};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        uint8_t buf[64];
        uint32_t len = sizeof buf;
        ipAddress from{};
        uint16_t p = 0;
        state = udp.recv_from(buf, len, {100, 20}, from, p);
        done = true;
    });
    for (int i = 0; i < 10 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pthread_kill(waiter.native_handle(), SIGUSR2);
    }
    udpPeer peer;
    peer.send_to(port, "x", 1);
    waiter.join();
    sigaction(SIGUSR2, &old, nullptr);
    EXPECT_EQ(state.load(), socketState::done);
}

TEST_F(sockets, BindIpTakesTheFirstFreePort)
{
    std::vector<int> held;
    for (uint16_t p = 10000; p <= 10004; ++p) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(p);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << p;
        held.push_back(fd);
    }
    communicationUDP udp;
    ASSERT_TRUE(udp.create(IP_FAMILY_V4, false));
    ASSERT_TRUE(udp.bind_ip(ip_lit("127.0.0.1")));
    EXPECT_EQ(ntohs(udp.get_local_port()), 10005);
    for (int fd : held)
        ::close(fd);
    // An address the host does not have binds nothing.
    communicationUDP other;
    ASSERT_TRUE(other.create(IP_FAMILY_V4, false));
    EXPECT_FALSE(other.bind_ip(ip_lit("198.51.100.7")));
    // An unbound socket gets its port from the probe datagram.
    communicationUDP fresh;
    ASSERT_TRUE(fresh.create(IP_FAMILY_V6, false));
    EXPECT_NE(fresh.get_local_port(), 0);
}

TEST_F(sockets, SocketBuffersGrowAndNeverShrink)
{
    communicationGateway gw;
    ASSERT_TRUE(gw.create(IP_FAMILY_V4));
    auto size = [&](int opt) {
        int v = 0;
        socklen_t l = sizeof v;
        getsockopt(gw.get_socket(), SOL_SOCKET, opt, &v, &l);
        return static_cast<uint32_t>(v);
    };
    if (geteuid() == 0) { // the forcing options need root
        EXPECT_GE(size(SO_SNDBUF), BIG_SOCKET_BUFFER);
        EXPECT_GE(size(SO_RCVBUF), BIG_SOCKET_BUFFER);
    }
    uint32_t snd = size(SO_SNDBUF), rcv = size(SO_RCVBUF);
    gw._set_socket_buffer(4096, 4096);
    EXPECT_EQ(size(SO_SNDBUF), snd);
    EXPECT_EQ(size(SO_RCVBUF), rcv);
}

TEST_F(sockets, DescriptorsCloseOnExec)
{
    communicationUDP udp;
    ASSERT_TRUE(udp.create(IP_FAMILY_V6, false));
    EXPECT_EQ(udp.get_family(), IP_FAMILY_V6);
    EXPECT_TRUE(fcntl(udp.get_socket(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(udp.get_socket(), F_GETFL) & O_NONBLOCK);

    // With standard input closed the kernel hands out descriptor 0, which
    // would read as "no socket": the socket moves above 2.
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    ::close(0);
    communicationUDP low;
    bool created = low.create(IP_FAMILY_V4, false);
    int fd = low.get_socket();
    dup2(saved, 0);
    ::close(saved);
    ASSERT_TRUE(created);
    EXPECT_GT(fd, 2);
    EXPECT_EQ(low.send_to("x", 1, {10, 1}, ip_lit("127.0.0.1"), htons(9)), socketState::done);
}

TEST_F(sockets, ConnectFailures)
{
    struct {
        const char *what, *to;
        bool unreachable;
    } cases[] = {
        {"nobody listens", "127.0.0.1", false},
        {"no route in the namespace", "192.0.2.1", true},
    };
    for (auto &c : cases) {
        communicationTCP tcp;
        ASSERT_TRUE(tcp.create(IP_FAMILY_V4));
        bool unreachable = !c.unreachable;
        EXPECT_FALSE(tcp._connect(ip_lit(c.to), htons(9), {100, 10}, &unreachable)) << c.what;
        EXPECT_EQ(unreachable, c.unreachable) << c.what;
    }
    communicationTCP v4;
    ASSERT_TRUE(v4.create(IP_FAMILY_V4));
    EXPECT_FALSE(v4._connect(ip_lit("::1"), htons(9), {100, 10}, nullptr));
}

// A blocking client for the TCP server tests.
int connect_client(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = port;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

TEST_F(sockets, TcpServerOneClientAtATime)
{
    communicationTCP server;
    ASSERT_TRUE(server.create(IP_FAMILY_V4));
    // A port of the kernel's choice: a fixed one is held in TIME_WAIT by an
    // earlier run of this test in the same namespace (a repeated run).
    ASSERT_TRUE(server.bind_port(0));
    sockaddr_in bound{};
    socklen_t bound_len = sizeof bound;
    ASSERT_EQ(::getsockname(server.get_socket(), reinterpret_cast<sockaddr *>(&bound), &bound_len), 0);
    const uint16_t port = bound.sin_port;

    int c1 = connect_client(port);
    ASSERT_GE(c1, 0);
    ASSERT_TRUE(server.wait_client(nullptr));
    ASSERT_EQ(server.send_data("ping", 4, {100, 10}), commResult::ok);
    char buf[16] = {};
    ASSERT_EQ(::recv(c1, buf, sizeof buf, 0), 4);
    ASSERT_EQ(::send(c1, "pong!", 5, 0), 5);
    uint32_t len = sizeof buf;
    ASSERT_EQ(server.recv_data(buf, len, {100, 10}), commResult::ok);
    EXPECT_EQ(std::string(buf, len), "pong!");
    len = sizeof buf;
    EXPECT_EQ(server.recv_data(buf, len, {20, 2}), commResult::timeout);
    // A length too big for a read is refused with nothing received.
    len = 0x80000000u;
    EXPECT_EQ(server.recv_data(buf, len, {20, 2}), commResult::error);
    EXPECT_EQ(len, 0u);

    // A second wait_client does not leak the first client: it is closed, and
    // the first client sees the end of the stream.
    int c2 = connect_client(port);
    ASSERT_GE(c2, 0);
    ASSERT_TRUE(server.wait_client(nullptr));
    EXPECT_EQ(::recv(c1, buf, sizeof buf, 0), 0);
    ::close(c2);
    len = sizeof buf;
    EXPECT_EQ(server.recv_data(buf, len, {100, 10}), commResult::error); // peer closed
    ::close(c1);

    stopFlag stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = true;
    });
    EXPECT_FALSE(server.wait_client(&stop));
    stopper.join();
}

TEST_F(sockets, TcpBindFailures)
{
    communicationTCP none;
    EXPECT_FALSE(none.bind_port(htons(10401)));
    communicationTCP a, b;
    ASSERT_TRUE(a.create(IP_FAMILY_V4));
    ASSERT_TRUE(a.bind_port(htons(10401)));
    ASSERT_TRUE(b.create(IP_FAMILY_V4));
    EXPECT_FALSE(b.bind_port(htons(10401)));
    EXPECT_EQ(b.get_socket(), -1); // closed on failure
}

} // namespace
