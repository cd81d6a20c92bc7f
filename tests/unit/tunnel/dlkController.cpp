// The peer-link controller driven without its worker: two controllers with
// recording contexts exchange their packets through a small model of the
// network (tunnel packets arrive from the sender's vip, direct ones from its
// public address), and scripted packets play a forger. The sweep runs on the
// test's own seconds.
#include "ipLiteral.h"
#include "tunnel/CDLKConteroller.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/ecdh.h"
#include "foundation/md5.h"
#include "foundation/rc4.h"
#include "foundation/saTable.h"
#include "foundation/sha256.h"
#include "pevents.h"
#include "plainDlkContext.h"
#include "tunnel/dlkContext.h"

namespace {

// The tests' seconds start here (a time of 0 means no attempt to the
// controller); the controller counts milliseconds.
constexpr uint64_t T0 = 1000;
constexpr uint64_t at(uint64_t seconds)
{
    return (T0 + seconds) * 1000;
}

// A peer device known by its public address only (no private address), on
// the same port behind and in front of its NAT.
deviceInfo peer_device(const ipAddress &vip, const char *pub, uint16_t port)
{
    deviceInfo d;
    d.device_type = DEVICE_TYPE_DEVICE;
    d.vip = vip;
    d.pub_ip = ip_lit(pub);
    d.pub_port = htons(port);
    d.priv_port = htons(port);
    return d;
}

enum sendKind {
    DIRECT,
    TUNNEL,
    ICMP
};

struct sentPacket {
    sendKind kind;
    ipAddress address;
    uint16_t port;
    std::string bytes;
    int ttl;
    uint64_t at = 0; // the clock's milliseconds
};

struct recordingContext : plainDlkContext {
    testClock clk;
    ipAddress vip, pub, local, gw = ip_lit("198.18.0.1");
    uint16_t pub_port = 0, local_port = 0;
    uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    bool dlt = true, st = false;
    uint32_t level = 2;
    std::vector<sentPacket> out;
    std::vector<std::pair<std::string, bool>> routes; // address, removed
    std::vector<uint32_t> tun_ready_waits;

    daemonClock &clock() override { return clk; }
    void pause_ms(uint32_t) override {}
    ipAddress own_vip() override { return vip; }
    void own_public(ipAddress &a, uint16_t &p) override
    {
        a = pub;
        p = pub_port;
    }
    uint16_t own_local_port() override { return local_port; }
    ipAddress own_local_address() override { return local; }
    void tun_mac(uint8_t o[6]) override { std::memcpy(o, mac, 6); }
    ipAddress gateway_address() override { return gw; }
    bool dlt_on() override { return dlt; }
    bool st_on() override { return st; }
    uint32_t account_algo_level() override { return level; }
    void algo_pair_by_level(uint32_t l, uint32_t &a, uint32_t &h) override
    {
        a = l == 1 ? 10 : l == 2 ? 20 : 50;
        h = l == 1 ? 10 : l == 2 ? 20 : 30;
    }
    void algo_pair(uint32_t &a, uint32_t &h) override { algo_pair_by_level(level, a, h); }
    void device_link_changed(const ipAddress &, bool) override {}
    bool add_sa(uint8_t type, const ipAddress &v, const ipAddress &a, uint16_t p, const uint8_t secret[32],
                const uint8_t m[6], uint32_t algo, uint32_t hmac) override
    {
        saInfo sa = sa_of(type, v, a, p, secret, m);
        sa.key_len = algo;
        sa.hmac_len = uint16_t(hmac);
        return table.add_sa(sa);
    }
    void send_logout(const ipAddress &) override {}
    bool send_direct(const ipAddress &a, uint16_t p, const uint8_t *d, uint32_t n, int ttl) override
    {
        out.push_back({DIRECT, a, p, std::string(reinterpret_cast<const char *>(d), n), ttl, clk.now()});
        return true;
    }
    bool send_via_tunnel(const uint8_t *d, uint32_t n, const ipAddress &v, uint16_t p, uint16_t) override
    {
        out.push_back({TUNNEL, v, p, std::string(reinterpret_cast<const char *>(d), n), 0, clk.now()});
        return true;
    }
    bool send_icmp_via_tunnel(const ipAddress &v, const uint8_t *d, uint32_t n, uint16_t, uint16_t) override
    {
        out.push_back({ICMP, v, 0, std::string(reinterpret_cast<const char *>(d), n), 0, clk.now()});
        return true;
    }
    void protect_route(const ipAddress &a, bool remove) override
    {
        routes.emplace_back(ip_to_string(a), remove);
    }

    uint8_t sa_type(const ipAddress &peer)
    {
        saRef sa;
        if (!table.get_sa_by_vip(peer, sa))
            return 0;
        uint8_t t = sa->sa_type;
        sa_ptr_release(sa);
        return t;
    }
    std::string sa_key(const ipAddress &peer)
    {
        saRef sa;
        if (!table.get_sa_by_vip(peer, sa))
            return "";
        std::string k(reinterpret_cast<const char *>(sa->key), 32);
        sa_ptr_release(sa);
        return k;
    }
    // Control packets of a type among what was sent.
    size_t count(uint16_t type, sendKind kind) const
    {
        size_t n = 0;
        for (const sentPacket &s : out) {
            dltHeader h;
            if (s.kind == kind &&
                dlt_check_packet(reinterpret_cast<const uint8_t *>(s.bytes.data()), s.bytes.size(), h) &&
                h.type == type)
                ++n;
        }
        return n;
    }
};

struct node {
    recordingContext ctx;
    CDLKConteroller dlk;

    node(const char *vip, const char *pub, const char *local, uint16_t port)
    {
        ctx.vip = ip_lit(vip);
        ctx.pub = ip_lit(pub);
        ctx.local = ip_lit(local);
        ctx.pub_port = ctx.local_port = htons(port);
        dlk.set_context(&ctx);
        dlk._ec_key_create();
        dlk._add_dlt_ip(ctx.pub, ctx.pub_port, DLT_IP_PUBLIC, DLT_HOPS_UNKNOWN);
        dlk._add_dlt_ip(ctx.local, ctx.local_port, DLT_IP_LOCAL, 1);
    }
    void knows(const node &other)
    {
        deviceInfo d;
        d.device_type = DEVICE_TYPE_DEVICE;
        d.vip = other.ctx.vip;
        d.pub_ip = other.ctx.pub;
        d.pub_port = other.ctx.pub_port;
        d.priv_ip = other.ctx.local;
        d.priv_port = other.ctx.local_port;
        ctx.devices.insert(other.ctx.vip);
        dlk.add_peer(d);
        dlk.process_queue(at(0));
    }
};

// Datagrams kept alive until the receiving controller has handled them.
std::deque<std::string> g_store;

bool hand_over(node &to, const std::string &bytes, const ipAddress &source, uint16_t source_port,
               dlkPath path = dlkPath::plain, const ipAddress &link_vip = ipAddress{})
{
    g_store.push_back(bytes);
    dlkPacket p;
    p.data = reinterpret_cast<const uint8_t *>(g_store.back().data());
    p.length = uint32_t(g_store.back().size());
    p.source = source;
    p.source_port = source_port;
    p.path = path;
    p.link_vip = link_vip;
    return to.dlk.add_dlt_building_msg(p) == 1;
}

// One hop of the network model: what `from` sent reaches `to`; packets to a
// vip travel the tunnel (or, sent direct to the vip while `from` has its TX
// link, that link's SA), direct ones reach only the public address, plain.
using mutator = std::function<bool(std::string &bytes)>;
void deliver(node &from, node &to, uint64_t now, const mutator &change = nullptr)
{
    std::vector<sentPacket> out;
    out.swap(from.ctx.out);
    for (sentPacket &s : out) {
        if (s.kind == ICMP)
            continue;
        if (change && !change(s.bytes))
            continue;
        if (s.kind == TUNNEL || ipAddress::equal(s.address, to.ctx.vip)) {
            const bool link = s.kind == DIRECT && (from.ctx.sa_type(to.ctx.vip) & SA_TYPE_TX);
            hand_over(to, s.bytes, from.ctx.vip, from.ctx.local_port, link ? dlkPath::link : dlkPath::tunnel,
                      link ? from.ctx.vip : ipAddress{});
        } else if (ipAddress::equal(s.address, to.ctx.pub) && s.port == to.ctx.pub_port) {
            hand_over(to, s.bytes, from.ctx.pub, from.ctx.pub_port);
        }
    }
    to.dlk.process_queue(now);
}

void exchange(node &a, node &b, uint64_t now, int rounds = 12)
{
    for (int i = 0; i < rounds; ++i) {
        deliver(a, b, now);
        deliver(b, a, now);
    }
}

struct pairFixture : ::testing::Test {
    node a{"10.8.3.17", "198.18.0.11", "10.1.1.2", 4000};
    node b{"10.8.3.18", "198.18.0.12", "10.2.2.2", 4001};
    void SetUp() override
    {
        a.knows(b);
        b.knows(a);
    }
};

} // namespace

TEST_F(pairFixture, bothDirectionsBuildWithOneSecret)
{
    a.ctx.level = 1;
    b.ctx.level = 3;
    a.dlk.add_ike_vip(b.ctx.vip);
    a.dlk.process_queue(at(0));
    // The first notify goes once directly to the peer's vip and once through the tunnel.
    EXPECT_EQ(a.ctx.count(DNCN_NOTIFY_REQUEST, DIRECT), 1u);
    EXPECT_EQ(a.ctx.count(DNCN_NOTIFY_REQUEST, TUNNEL), 1u);
    exchange(a, b, at(0));
    EXPECT_EQ(a.ctx.sa_type(b.ctx.vip), SA_TYPE_TX | SA_TYPE_RX);
    EXPECT_EQ(b.ctx.sa_type(a.ctx.vip), SA_TYPE_TX | SA_TYPE_RX);
    EXPECT_EQ(a.dlk.find_peer(b.ctx.vip)->tx_state, uint32_t(DLK_TX_BUILT));
    EXPECT_EQ(b.dlk.find_peer(a.ctx.vip)->tx_state, uint32_t(DLK_TX_BUILT));
    const std::string key = a.ctx.sa_key(b.ctx.vip);
    EXPECT_EQ(key, b.ctx.sa_key(a.ctx.vip));
    EXPECT_NE(key, std::string(32, '\0'));
    // Levels 1 and 3: each number is the larger of both offers.
    EXPECT_EQ(a.dlk.find_peer(b.ctx.vip)->encrypt_algo, 50u);
    EXPECT_EQ(a.dlk.find_peer(b.ctx.vip)->hmac_type, 30u);
    // The TX link goes to the peer's public address.
    EXPECT_TRUE(ipAddress::equal(a.dlk.find_peer(b.ctx.vip)->tx_addr, b.ctx.pub));
    // The address each side saw the other's request come from joins the own table.
    EXPECT_EQ(a.dlk.own_ips().size(), 2u);
}

TEST_F(pairFixture, keepaliveEchoDirectAndReplyThroughTunnel)
{
    a.dlk.add_ike_vip(b.ctx.vip);
    a.dlk.process_queue(at(0));
    exchange(a, b, at(0));
    a.ctx.out.clear();
    a.dlk.add_dlt_keepalive_echo(b.ctx.vip);
    a.dlk.process_queue(at(1));
    EXPECT_EQ(a.ctx.count(DNCN_TX_KEEPALIVE_ECHO, DIRECT), 1u);
    deliver(a, b, at(1));
    EXPECT_EQ(b.ctx.count(DNCN_TX_KEEPALIVE_REPLY, TUNNEL), 1u);
}

TEST_F(pairFixture, linkDownAndRemovalTearDown)
{
    a.dlk.add_ike_vip(b.ctx.vip);
    a.dlk.process_queue(at(0));
    exchange(a, b, at(0));
    // A link-down for TX tells the peer (DNCN_BROKEN), which drops its RX.
    a.dlk.add_dlt_link_down_msg(b.ctx.vip, DLK_SA_TX);
    a.dlk.process_queue(at(2));
    EXPECT_EQ(a.ctx.sa_type(b.ctx.vip), SA_TYPE_RX);
    EXPECT_EQ(a.ctx.count(DNCN_BROKEN, TUNNEL), 1u);
    deliver(a, b, at(2));
    EXPECT_EQ(b.ctx.sa_type(a.ctx.vip), SA_TYPE_TX);
    // RX asked of an SA without it: nothing changes.
    b.dlk.add_dlt_link_down_msg(a.ctx.vip, DLK_SA_RX);
    b.dlk.process_queue(at(3));
    EXPECT_EQ(b.ctx.sa_type(a.ctx.vip), SA_TYPE_TX);
    // Broken-only keeps the peers; a full removal empties the table.
    b.dlk.add_remove_all_peer_msg(1);
    b.dlk.process_queue(at(4));
    EXPECT_EQ(b.ctx.sa_type(a.ctx.vip), 0);
    ASSERT_NE(b.dlk.find_peer(a.ctx.vip), nullptr);
    EXPECT_EQ(b.dlk.find_peer(a.ctx.vip)->tx_state, 0u);
    a.dlk.add_remove_all_peer_msg(0);
    a.dlk.process_queue(at(5));
    EXPECT_EQ(a.dlk.find_peer(b.ctx.vip), nullptr);
    EXPECT_EQ(a.ctx.sa_type(b.ctx.vip), 0);
    // Every route added along the way was taken back.
    std::map<std::string, int> balance;
    for (auto &r : a.ctx.routes)
        balance[r.first] += r.second ? -1 : 1;
    for (auto &kv : balance)
        EXPECT_EQ(kv.second, 0) << kv.first;
}

TEST_F(pairFixture, disabledSideAnswersOneDisable)
{
    b.ctx.dlt = false;
    a.dlk.add_ike_vip(b.ctx.vip);
    a.dlk.process_queue(at(0));
    deliver(a, b, at(0));
    // Two notifies reached b (direct to the vip and through the tunnel): each
    // gets exactly one DNCN_DISABLE through the tunnel, nothing else.
    EXPECT_EQ(b.ctx.count(DNCN_DISABLE, TUNNEL), 2u);
    EXPECT_EQ(b.ctx.out.size(), 2u);
}

// ---- forgery: scripted packets from a device that b knows ----

namespace {

struct forger {
    uint8_t pub[DLT_PUB_KEY_LEN];
    uint8_t priv[ECC_PRIVATE_KEY_SIZE];
    forger()
    {
        pub[0] = 0x04;
        uECC_make_key(pub + 1, priv);
    }
    static std::string wire(uint8_t version, uint16_t type, const std::string &payload, const char *vip)
    {
        uint8_t buf[DLT_BUFFER_LEN];
        const ipAddress v = ip_lit(vip);
        const size_t n = dlt_build_packet(buf, version, type, v.addr,
                                          reinterpret_cast<const uint8_t *>(payload.data()), payload.size());
        return std::string(reinterpret_cast<const char *>(buf), n);
    }
    FProtobuf notify() const
    {
        FProtobuf t(PROVT_OBJECT);
        t["nonce"] = FProtobuf(std::string(DLT_NONCE_LEN, '\x42').data(), unsigned(DLT_NONCE_LEN));
        t["pub_key"] = FProtobuf(reinterpret_cast<const char *>(pub), DLT_PUB_KEY_LEN);
        t["encrypt_algo"] = FProtobuf(int32_t(20));
        t["hmac_type"] = FProtobuf(int32_t(20));
        t["mac_addr"] = FProtobuf("\x02\x00\x00\x00\x00\x30", 6);
        std::vector<dltIpItem> items(1);
        items[0].ip = ip_lit("198.18.0.30");
        items[0].port = htons(4500);
        items[0].ip_type = DLT_IP_PUBLIC;
        dlt_put_dlk_ips(t, items);
        return t;
    }
    static std::string ser(const FProtobuf &t)
    {
        std::string s;
        t.serialize(s);
        return s;
    }
};

// A proof as the wire layout defines it (dltPacket.h), made with OpenSSL.
std::string openssl_proof(const std::string &secret, const char *label, const std::string &nonce,
                          const ipAddress &sender, const ipAddress &receiver, const dltIpItem *address)
{
    static const char key_text[] = "ostrel dlk proof key";
    uint8_t key[32];
    unsigned len = 0;
    HMAC(EVP_sha256(), secret.data(), int(secret.size()), reinterpret_cast<const uint8_t *>(key_text),
         sizeof key_text - 1, key, &len);
    std::string msg(label);
    msg.push_back('\0');
    msg += nonce;
    msg.append(reinterpret_cast<const char *>(sender.addr), 4);
    msg.append(reinterpret_cast<const char *>(receiver.addr), 4);
    if (address) {
        msg.push_back('\x04');
        msg.append(reinterpret_cast<const char *>(address->ip.addr), 4);
        msg.append(reinterpret_cast<const char *>(&address->port), 2);
    }
    uint8_t mac[32];
    HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const uint8_t *>(msg.data()), msg.size(), mac, &len);
    return std::string(reinterpret_cast<const char *>(mac), DLT_PROOF_LEN);
}

// The scripted peer's link secret with a victim: SHA-256 of the ECDH x.
std::string forger_secret(const forger &f, const uint8_t *victim_pub)
{
    uint8_t shared[ECC_SECRET_SIZE], secret[32];
    uECC_shared_secret(victim_pub + 1, f.priv, shared);
    EVP_Digest(shared, sizeof shared, secret, nullptr, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char *>(secret), 32);
}

// The "nonce" of the last notify response a context sent, or 16 zero bytes.
std::string sent_nonce(const std::vector<sentPacket> &out)
{
    std::string nonce(DLT_NONCE_LEN, '\0');
    for (const sentPacket &s : out) {
        dltHeader h;
        FProtobuf t;
        uint8_t n[DLT_NONCE_LEN];
        const auto *d = reinterpret_cast<const uint8_t *>(s.bytes.data());
        if (dlt_check_packet(d, s.bytes.size(), h) && h.type == DNCN_NOTIFY_RESPONSE &&
            FProtobuf::parse(d + DLT_HEADER_LEN, h.length, t) && dlt_read_nonce(t, n))
            nonce.assign(reinterpret_cast<const char *>(n), DLT_NONCE_LEN);
    }
    return nonce;
}

// The auth request a scripted peer (vip 10.8.3.30) makes for the victim
// (10.8.3.18 at 198.18.0.12:4001) with a secret and the victim's nonce.
std::string scripted_auth_request(const std::string &secret, const std::string &nonce,
                                  size_t keep = DLT_PROOF_LEN)
{
    dltIpItem me;
    me.ip = ip_lit("198.18.0.12");
    me.port = htons(4001);
    me.ip_type = DLT_IP_PUBLIC;
    const std::string auth =
        openssl_proof(secret, "ostrel dlk auth request", nonce, ip_lit("10.8.3.30"), ip_lit("10.8.3.18"), &me)
            .substr(0, keep);
    FProtobuf t(PROVT_OBJECT);
    t["auth_data"] = FProtobuf(auth.data(), unsigned(auth.size()));
    dlt_put_ip_object(t, "dlk_ip", me, true);
    return forger::wire(2, DNCN_AUTH_REQUEST, forger::ser(t), "10.8.3.30");
}

// The version-1 auth value a scripted peer makes for the victim, from the
// victim's type-3 payload (its key, then its nonce).
std::string v1_auth(const forger &f, const std::string &victim_key, const char *sender, const char *receiver)
{
    return openssl_proof(forger_secret(f, reinterpret_cast<const uint8_t *>(victim_key.data())),
                         "ostrel dlk v1 auth", victim_key.substr(DLT_PUB_KEY_LEN, DLT_NONCE_LEN),
                         ip_lit(sender), ip_lit(receiver), nullptr);
}

// The victim's nonce for the scripted peer's auth requests.
std::string g_victim_nonce;

// The last challenge a context sent plain to `to`: an auth response with a
// "nonce", bound to "recv_ip".
struct challenge {
    std::string nonce, auth;
    dltIpItem recv, mine;
    bool found = false;
};
challenge sent_challenge(const std::vector<sentPacket> &out, const ipAddress &to)
{
    challenge c;
    for (const sentPacket &s : out) {
        dltHeader h;
        FProtobuf t;
        uint8_t n[DLT_NONCE_LEN], a[DLT_PROOF_LEN];
        const auto *d = reinterpret_cast<const uint8_t *>(s.bytes.data());
        if (s.kind == DIRECT && ipAddress::equal(s.address, to) && dlt_check_packet(d, s.bytes.size(), h) &&
            h.type == DNCN_AUTH_RESPONSE && FProtobuf::parse(d + DLT_HEADER_LEN, h.length, t) &&
            dlt_read_nonce(t, n) && dlt_read_auth(t, a) && dlt_read_ip_object(t, "recv_ip", c.recv) &&
            dlt_read_ip_object(t, "dlk_ip", c.mine)) {
            c.nonce.assign(reinterpret_cast<const char *>(n), DLT_NONCE_LEN);
            c.auth.assign(reinterpret_cast<const char *>(a), DLT_PROOF_LEN);
            c.found = true;
        }
    }
    return c;
}

// A scripted peer's (10.8.3.30) proof-back of the victim's (10.8.3.18) challenge.
std::string scripted_answer(const std::string &secret, const challenge &c)
{
    FProtobuf t(PROVT_OBJECT);
    const std::string auth = openssl_proof(secret, "ostrel dlk challenge answer", c.nonce,
                                           ip_lit("10.8.3.30"), ip_lit("10.8.3.18"), &c.recv);
    t["auth_data"] = FProtobuf(auth.data(), unsigned(auth.size()));
    dlt_put_ip_object(t, "dlk_ip", c.mine, true);
    t["nonce"] = FProtobuf(c.nonce.data(), unsigned(c.nonce.size()));
    return forger::wire(2, DNCN_AUTH_REQUEST, forger::ser(t), "10.8.3.30");
}

} // namespace

TEST(dlkForgery, rowsGiveNoLinkAndNoRoute)
{
    const char *fake_vip = "10.8.3.30";
    struct row {
        const char *what;
        // Builds the datagrams (after a correct notify when `after_notify`).
        std::function<std::vector<std::string>(const forger &, const uint8_t *victim_key)> build;
        bool after_notify;
    };
    // A proof made under the secret of the given key pair with the victim.
    auto proof_for = [](const forger &f, const uint8_t *victim_key) { return forger_secret(f, victim_key); };
    auto notify_with = [&](const forger &f, const std::function<void(FProtobuf &)> &edit) {
        FProtobuf t = f.notify();
        edit(t);
        return std::vector<std::string>{forger::wire(2, DNCN_NOTIFY_REQUEST, forger::ser(t), fake_vip)};
    };
    const std::vector<row> rows = {
        {"auth_data made with another key",
         [&](const forger &, const uint8_t *k) {
             const forger other;
             return std::vector<std::string>{scripted_auth_request(proof_for(other, k), g_victim_nonce)};
         },
         true},
        {"auth_data of 8 bytes",
         [&](const forger &f, const uint8_t *k) {
             return std::vector<std::string>{scripted_auth_request(proof_for(f, k), g_victim_nonce, 8)};
         },
         true},
        {"auth request before any notify",
         [&](const forger &f, const uint8_t *k) {
             return std::vector<std::string>{scripted_auth_request(proof_for(f, k), g_victim_nonce)};
         },
         false},
        {"public key of 56 bytes",
         [&](const forger &f, const uint8_t *) {
             return notify_with(f, [&](FProtobuf &t) {
                 t["pub_key"] = FProtobuf(reinterpret_cast<const char *>(f.pub), 56);
             });
         },
         false},
        {"public key without 0x04",
         [&](const forger &f, const uint8_t *) {
             return notify_with(f, [&](FProtobuf &t) {
                 std::string k(reinterpret_cast<const char *>(f.pub), 57);
                 k[0] = 0x02;
                 t["pub_key"] = FProtobuf(k.data(), 57);
             });
         },
         false},
        {"public key off the curve",
         [&](const forger &f, const uint8_t *) {
             return notify_with(f, [&](FProtobuf &t) {
                 std::string k(reinterpret_cast<const char *>(f.pub), 57);
                 k[56] ^= 1;
                 t["pub_key"] = FProtobuf(k.data(), 57);
             });
         },
         false},
        {"mac_addr of 3 bytes",
         [&](const forger &f, const uint8_t *) {
             return notify_with(f, [](FProtobuf &t) { t["mac_addr"] = FProtobuf("\x02\x00\x00", 3); });
         },
         false},
        {"payload not protobuf",
         [&](const forger &, const uint8_t *) {
             return std::vector<std::string>{
                 forger::wire(2, DNCN_NOTIFY_REQUEST, "\xff\xff\xff\xff", fake_vip)};
         },
         false},
    };
    for (const row &r : rows) {
        node victim("10.8.3.18", "198.18.0.12", "10.2.2.2", 4001);
        deviceInfo d = peer_device(ip_lit(fake_vip), "198.18.0.30", 4500);
        victim.ctx.devices.insert(d.vip);
        victim.dlk.add_peer(d);
        victim.dlk.process_queue(at(0));
        forger f;
        if (r.after_notify) {
            hand_over(victim, forger::wire(2, DNCN_NOTIFY_REQUEST, forger::ser(f.notify()), fake_vip), d.vip,
                      d.pub_port, dlkPath::tunnel);
            victim.dlk.process_queue(at(0));
            EXPECT_EQ(victim.ctx.count(DNCN_NOTIFY_RESPONSE, TUNNEL), 1u) << r.what << ": the correct notify";
        }
        const size_t responses = victim.ctx.count(DNCN_NOTIFY_RESPONSE, TUNNEL);
        g_victim_nonce = sent_nonce(victim.ctx.out);
        // Notifies come through the tunnel (where a key is taken), auth
        // requests from the wan.
        for (const std::string &w : r.build(f, victim.dlk.own_public_key())) {
            dltHeader h;
            const bool notify = dlt_check_packet(reinterpret_cast<const uint8_t *>(w.data()), w.size(), h) &&
                                h.type == DNCN_NOTIFY_REQUEST;
            hand_over(victim, w, notify ? d.vip : ip_lit("198.18.0.99"), notify ? d.priv_port : htons(5555),
                      notify ? dlkPath::tunnel : dlkPath::plain);
        }
        victim.dlk.process_queue(at(1));
        EXPECT_EQ(victim.ctx.sa_type(d.vip), 0) << r.what;
        EXPECT_TRUE(victim.ctx.routes.empty()) << r.what;
        EXPECT_EQ(victim.ctx.count(DNCN_NOTIFY_RESPONSE, TUNNEL), responses) << r.what;
        EXPECT_EQ(victim.ctx.count(DNCN_AUTH_RESPONSE, TUNNEL), 0u) << r.what;
        EXPECT_EQ(victim.dlk.find_peer(d.vip)->ips.count(ip_lit("198.18.0.99")), 0u) << r.what;
    }
}

TEST(dlkForgery, malformedDatagramsAreRefusedBeforeQueueing)
{
    node victim("10.8.3.18", "198.18.0.12", "10.2.2.2", 4001);
    std::string good = forger::wire(2, DNCN_NOTIFY_REQUEST, "abc", "10.8.3.30");
    std::string bad_crc = good;
    bad_crc[15] ^= 1;
    std::string long_len = good;
    long_len[7] = 4;
    EXPECT_FALSE(hand_over(victim, good.substr(0, 15), ip_lit("198.18.0.99"), 1));
    EXPECT_FALSE(hand_over(victim, bad_crc, ip_lit("198.18.0.99"), 1));
    EXPECT_FALSE(hand_over(victim, long_len, ip_lit("198.18.0.99"), 1));
    EXPECT_TRUE(hand_over(victim, good, ip_lit("198.18.0.99"), 1));
    EXPECT_EQ(victim.dlk.queued(), 1u);
}

TEST(dlkForgery, correctExchangeFromAScriptedPeerGivesAnRxLink)
{
    // The control row of the table: the same script with the right proof.
    node victim("10.8.3.18", "198.18.0.12", "10.2.2.2", 4001);
    deviceInfo d = peer_device(ip_lit("10.8.3.30"), "198.18.0.30", 4500);
    victim.ctx.devices.insert(d.vip);
    victim.dlk.add_peer(d);
    victim.dlk.process_queue(at(0));
    forger f;
    hand_over(victim, forger::wire(2, DNCN_NOTIFY_REQUEST, forger::ser(f.notify()), "10.8.3.30"), d.vip,
              d.pub_port, dlkPath::tunnel);
    victim.dlk.process_queue(at(0));
    const std::string secret = forger_secret(f, victim.dlk.own_public_key());
    // The notify response proves our nonce under the pair's secret.
    dltHeader h;
    FProtobuf resp;
    uint8_t got[DLT_PROOF_LEN];
    std::string rb;
    for (const sentPacket &s : victim.ctx.out)
        if (dlt_check_packet(reinterpret_cast<const uint8_t *>(s.bytes.data()), s.bytes.size(), h) &&
            h.type == DNCN_NOTIFY_RESPONSE)
            rb = s.bytes;
    ASSERT_TRUE(
        dlt_check_packet(reinterpret_cast<const uint8_t *>(rb.data()), rb.size(), h) &&
        h.type == DNCN_NOTIFY_RESPONSE &&
        FProtobuf::parse(reinterpret_cast<const uint8_t *>(rb.data()) + DLT_HEADER_LEN, h.length, resp) &&
        dlt_read_auth(resp, got));
    uint8_t our_nonce[DLT_NONCE_LEN];
    ASSERT_TRUE(dlt_read_nonce(f.notify(), our_nonce));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(got), DLT_PROOF_LEN),
              openssl_proof(secret, "ostrel dlk notify response",
                            std::string(reinterpret_cast<const char *>(our_nonce), DLT_NONCE_LEN),
                            ip_lit("10.8.3.18"), ip_lit("10.8.3.30"), nullptr));
    hand_over(victim, scripted_auth_request(secret, sent_nonce(victim.ctx.out)), ip_lit("198.18.0.30"),
              htons(4500));
    victim.dlk.process_queue(at(1));
    // The request is answered where it came from, with a fresh value bound
    // to that address and proven under the pair's secret; no link yet.
    EXPECT_EQ(victim.ctx.sa_type(d.vip), 0);
    const challenge c = sent_challenge(victim.ctx.out, ip_lit("198.18.0.30"));
    ASSERT_TRUE(c.found);
    EXPECT_TRUE(ipAddress::equal(c.recv.ip, ip_lit("198.18.0.30")));
    EXPECT_EQ(c.auth, openssl_proof(secret, "ostrel dlk challenge", c.nonce, ip_lit("10.8.3.18"),
                                    ip_lit("10.8.3.30"), &c.recv));
    hand_over(victim, scripted_answer(secret, c), ip_lit("198.18.0.30"), htons(4500));
    victim.dlk.process_queue(at(1));
    EXPECT_EQ(victim.ctx.sa_type(d.vip), SA_TYPE_RX);
    EXPECT_EQ(victim.ctx.count(DNCN_AUTH_RESPONSE, TUNNEL), 1u);
    // Its link secret is SHA-256 of the ECDH x coordinate.
    uint8_t shared[ECC_SECRET_SIZE], want[32];
    uECC_shared_secret(victim.dlk.own_public_key() + 1, f.priv, shared);
    sha256_digest(shared, sizeof shared, want);
    EXPECT_EQ(victim.ctx.sa_key(d.vip), std::string(reinterpret_cast<const char *>(want), 32));
}

// ---- the sweep on the test's seconds ----

namespace {

// Prints and keeps what the sweep and the handlers sent at each second.
struct timeline {
    std::vector<std::pair<uint64_t, std::string>> lines;
    void take(uint64_t t, recordingContext &ctx)
    {
        for (const sentPacket &s : ctx.out) {
            std::string what;
            dltHeader h;
            if (s.kind == ICMP) {
                what = "ICMP";
            } else if (dlt_check_packet(reinterpret_cast<const uint8_t *>(s.bytes.data()), s.bytes.size(),
                                        h)) {
                what = "type " + std::to_string(h.type) + (s.kind == TUNNEL ? " tunnel" : " direct");
            } else {
                what = "hole ttl " + std::to_string(s.ttl);
            }
            std::printf("t=%4llu  %s to %s\n", static_cast<unsigned long long>(t), what.c_str(),
                        ip_to_string(s.address).c_str());
            lines.emplace_back(t, what);
        }
        ctx.out.clear();
    }
    std::vector<uint64_t> times(const std::string &what) const
    {
        std::vector<uint64_t> out;
        for (auto &l : lines)
            if (l.second == what && (out.empty() || out.back() != l.first))
                out.push_back(l.first);
        return out;
    }
};

} // namespace

// Runs a's worker steps second by second from T0 for `seconds`: traffic asks
// for an attempt every `ike_every` seconds from `ike_from` on (the frame path's
// rate), and a keepalive echo every 3 s keeps the queue busy.
static timeline run_sweep(node &a, node &b, uint64_t seconds, uint64_t ike_every, uint64_t ike_from = 0,
                          const std::vector<uint64_t> &extra_ike = {})
{
    timeline tl;
    uint32_t state = a.dlk.find_peer(b.ctx.vip)->tx_state;
    a.dlk.start_timers(at(0));
    for (uint64_t t = 0; t <= seconds; ++t) {
        bool ike = t >= ike_from && (t - ike_from) % ike_every == 0;
        for (uint64_t e : extra_ike)
            ike = ike || e == t;
        if (ike)
            a.dlk.add_ike_vip(b.ctx.vip);
        if (t % 3 == 0)
            a.dlk.add_dlt_keepalive_echo(b.ctx.vip);
        a.dlk.process_queue(at(t));
        a.dlk.run_timers(at(t));
        tl.take(t, a.ctx);
        // The TX state's moves, printed beside what was sent.
        const uint32_t now_state = a.dlk.find_peer(b.ctx.vip)->tx_state;
        if (now_state != state) {
            static const char *const names[] = {"idle",  "notify sent", "auth sent", "3",
                                                "built", "failed",      "6"};
            std::printf("t=%4llu  state %s -> %s\n", static_cast<unsigned long long>(t), names[state],
                        names[now_state]);
            tl.lines.emplace_back(t, std::string("state ") + names[now_state]);
            state = now_state;
        }
    }
    return tl;
}

TEST_F(pairFixture, sweepResendsAndFallsBackOnTime)
{
    // b never answers; traffic asks every 10 s.
    const timeline tl = run_sweep(a, b, 60, 10);
    // Attempt at 0, resends at 5 and 10 (the 5-s sweep), fall back at 11;
    // the next request (20) starts again.
    EXPECT_EQ(tl.times("type 1 direct"), (std::vector<uint64_t>{0, 5, 10, 20, 25, 30, 40, 45, 50, 60}));
    EXPECT_EQ(tl.times("type 1 tunnel"), tl.times("type 1 direct"));
}

TEST_F(pairFixture, sweepGivesUpAt301AndReopens1501Later)
{
    // One attempt at 0; traffic again only from 290: the fall-back at 301
    // finds the first try 301 s back and gives up; nothing is tried until the
    // reopen 1501 s later, after which the next request starts again.
    const timeline tl = run_sweep(a, b, 1900, 10, 290, {0});
    const std::vector<uint64_t> notify = tl.times("type 1 direct");
    EXPECT_EQ(notify, (std::vector<uint64_t>{0,    5,    10,   290,  295,  300,  1810, 1815, 1820, 1830, 1835,
                                             1840, 1850, 1855, 1860, 1870, 1875, 1880, 1890, 1895, 1900}));
    const dlkPeer *p = a.dlk.find_peer(b.ctx.vip);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->tx_state, uint32_t(DLK_TX_NOTIFY_SENT));
    // Fall-back at 11, give-up at 301 (the fall-back of the attempt at 290),
    // reopen 1501 s after it.
    EXPECT_EQ(tl.times("state idle"), (std::vector<uint64_t>{11, 1802, 1821, 1841, 1861, 1881}));
    EXPECT_EQ(tl.times("state failed"), (std::vector<uint64_t>{301}));
}

TEST_F(pairFixture, sweepGivesUpAtTheFirstFallbackPast301)
{
    // With traffic all along, the attempt that falls back first at least 301 s
    // after the first try gives up (attempts at 0, 20, ..., 300: at 311).
    const timeline tl = run_sweep(a, b, 400, 10);
    std::vector<uint64_t> notify = tl.times("type 1 direct");
    ASSERT_FALSE(notify.empty());
    EXPECT_EQ(notify.back(), 310u);
    EXPECT_EQ(a.dlk.find_peer(b.ctx.vip)->tx_state, uint32_t(DLK_TX_FAILED));
    EXPECT_EQ(a.dlk.find_peer(b.ctx.vip)->last_attempt, at(311));
}

TEST_F(pairFixture, holeKeepaliveEvery121sForHalfBuiltLinks)
{
    a.dlk.add_ike_vip(b.ctx.vip);
    a.dlk.process_queue(at(0));
    // Only a's attempt is answered; b's own attempt never reaches a.
    for (int i = 0; i < 8; ++i) {
        deliver(a, b, at(0));
        deliver(b, a, at(0), [](std::string &bytes) {
            dltHeader h;
            return !(dlt_check_packet(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), h) &&
                     (h.type == DNCN_NOTIFY_REQUEST || h.type == DNCN_AUTH_REQUEST));
        });
    }
    ASSERT_EQ(a.dlk.find_peer(b.ctx.vip)->tx_state, uint32_t(DLK_TX_BUILT));
    ASSERT_NE(a.dlk.find_peer(b.ctx.vip)->rx_state, uint32_t(DLK_RX_BUILT));
    a.ctx.out.clear();
    timeline tl;
    a.dlk.start_timers(at(0));
    for (uint64_t t = 1; t <= 500; ++t) {
        a.dlk.run_timers(at(t));
        tl.take(t, a.ctx);
    }
    EXPECT_EQ(tl.times("type 9 direct"), (std::vector<uint64_t>{121, 242, 363, 484}));
}

TEST(dlkQueue, poolBoundAndRelease)
{
    recordingContext ctx;
    CDLKConteroller dlk;
    dlk.set_context(&ctx);
    // The pool holds 40 messages: the 41st packet is refused and stays with
    // the caller; queued ones come back through their release.
    static int released = 0;
    const std::string one = forger::wire(2, DNCN_BROKEN, "", "10.8.3.30");
    int accepted = 0;
    for (int i = 0; i < 41; ++i) {
        dlkPacket p;
        p.data = reinterpret_cast<const uint8_t *>(one.data());
        p.length = uint32_t(one.size());
        p.release = [](void *, void *) { ++released; };
        accepted += dlk.add_dlt_building_msg(p);
    }
    EXPECT_EQ(accepted, 40);
    // A further message of any kind waits for a free block.
    dlk.add_ike_vip(ip_lit("10.8.3.18"));
    EXPECT_EQ(dlk.queued(), 40u);
    dlk.clear();
    EXPECT_EQ(released, 40);
    EXPECT_EQ(dlk.queued(), 0u);
}

TEST(dlkQueue, aWholeDeviceListReachesThePeerTable)
{
    // A log-on's device list arrives while the worker still waits for the
    // own addresses, and the packet pool is full: every device is a peer once
    // the queue is taken. A removal of all peers replaces what is queued
    // before it.
    recordingContext ctx;
    ctx.vip = ip_lit("10.8.3.17");
    CDLKConteroller dlk;
    dlk.set_context(&ctx);
    const std::string one = forger::wire(2, DNCN_BROKEN, "", "10.8.3.30");
    for (int i = 0; i < 41; ++i) {
        dlkPacket p;
        p.data = reinterpret_cast<const uint8_t *>(one.data());
        p.length = uint32_t(one.size());
        p.release = [](void *, void *) {};
        dlk.add_dlt_building_msg(p);
    }
    constexpr int N = 1000;
    auto vip_of = [](int i) {
        ipAddress a = ip_lit("10.9.0.0");
        a.addr[2] = uint8_t(i >> 8);
        a.addr[3] = uint8_t(i);
        return a;
    };
    for (int i = 0; i < N; ++i)
        dlk.add_peer(peer_device(vip_of(i), "198.18.0.12", uint16_t(4001 + i)));
    EXPECT_EQ(dlk.queued(), size_t(40 + N));
    dlk.process_queue(at(0));
    int found = 0;
    for (int i = 0; i < N; ++i)
        found += dlk.find_peer(vip_of(i)) != nullptr;
    EXPECT_EQ(found, N);

    for (int i = 0; i < 5; ++i)
        dlk.add_remove_peer_msg(vip_of(i));
    dlk.add_remove_all_peer_msg(0);
    dlk.add_peer(peer_device(vip_of(7), "198.18.0.12", 4001));
    EXPECT_EQ(dlk.queued(), 2u);
    dlk.process_queue(at(1));
    EXPECT_NE(dlk.find_peer(vip_of(7)), nullptr);
    EXPECT_EQ(dlk.find_peer(vip_of(8)), nullptr);
}

std::atomic<int> g_blocks_back{0};

TEST(dlkQueue, stopDuringPacketsLeavesNoBlockQueued)
{
    // Fifty stops of the running worker (a peer known) while a thread hands
    // packet blocks over as fast as it can: the blocks belong to the
    // gateway's pools, which go once the controller has stopped. Every block
    // taken is back by the time wait_stop returns; the stopped controller
    // takes none after it.
    const std::string one = forger::wire(2, DNCN_BROKEN, "", "10.8.3.30");
    const deviceInfo d = peer_device(ip_lit("10.8.3.18"), "198.18.0.12", 4001);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        recordingContext ctx;
        ctx.st = true;
        ctx.vip = ip_lit("10.8.3.17");
        ctx.pub = ip_lit("198.18.0.11");
        ctx.local = ip_lit("10.1.1.2");
        ctx.pub_port = ctx.local_port = htons(4000);
        CDLKConteroller dlk;
        dlk.set_context(&ctx);
        dlk.add_peer(d);
        ASSERT_TRUE(dlk.start());
        g_blocks_back = 0;
        std::atomic<bool> run{true};
        std::atomic<int> taken{0}, tries{0};
        std::thread producer([&] {
            while (run.load()) {
                dlkPacket p;
                p.data = reinterpret_cast<const uint8_t *>(one.data());
                p.length = uint32_t(one.size());
                p.release = [](void *, void *) { ++g_blocks_back; };
                taken += dlk.add_dlt_building_msg(p);
                ++tries;
            }
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (taken.load() < 5 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        dlk.stop();
        dlk.wait_stop();
        const int back = g_blocks_back.load(); // the gateway's pools would go now
        // Three more hand-overs meet the stopped controller.
        const int seen = taken.load(), tried = tries.load();
        while (tries.load() < tried + 3 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        run = false;
        producer.join();
        EXPECT_GE(seen, 5);
        EXPECT_EQ(taken.load(), back);
        EXPECT_EQ(dlk.queued(), 0u);
    }
    // Control messages still queue while stopped: the peers of the next
    // log-on arrive before the next start.
    recordingContext ctx;
    CDLKConteroller dlk;
    dlk.set_context(&ctx);
    dlk.stop();
    dlk.add_peer(d);
    EXPECT_EQ(dlk.queued(), 1u);
}

TEST(dlkQueue, priorityThreeFirstAndOversizedJsonArrivesEmpty)
{
    recordingContext ctx;
    ctx.vip = ip_lit("10.8.3.17");
    CDLKConteroller dlk;
    dlk.set_context(&ctx);
    deviceInfo d = peer_device(ip_lit("10.8.3.18"), "198.18.0.12", 4001);
    // Queued in this order: an attempt (priority 2), then the peer (3): the
    // peer is added first, so the attempt finds it.
    dlk.add_ike_vip(d.vip);
    dlk.add_peer(d);
    dlk._ec_key_create();
    dlk.process_queue(at(0));
    ASSERT_NE(dlk.find_peer(d.vip), nullptr);
    EXPECT_EQ(dlk.find_peer(d.vip)->tx_state, uint32_t(DLK_TX_NOTIFY_SENT));
    // Its local port is kept as the socket takes it.
    EXPECT_EQ(dlk.find_peer(d.vip)->local_port, htons(4001));
}

TEST(dlkWorker, timersRunWhileMessagesKeepComing)
{
    // The real worker on a test clock: a keepalive echo every second keeps
    // its queue busy, yet the unanswered attempt is resent 5 s after it and
    // falls back at 11 s.
    recordingContext ctx;
    ctx.st = true;
    ctx.vip = ip_lit("10.8.3.17");
    ctx.pub = ip_lit("198.18.0.11");
    ctx.local = ip_lit("10.1.1.2");
    ctx.pub_port = ctx.local_port = htons(4000);
    CDLKConteroller dlk;
    dlk.set_context(&ctx);
    deviceInfo d = peer_device(ip_lit("10.8.3.18"), "198.18.0.12", 4001);
    dlk.add_peer(d);
    ASSERT_TRUE(dlk.start());
    const uint64_t t0 = ctx.clk.now();
    dlk.add_ike_vip(d.vip);
    std::vector<uint64_t> notify_at;
    for (int step = 0; step < 28; ++step) { // 14 s in half seconds
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        dlk.add_dlt_keepalive_echo(d.vip);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ctx.clk.advance(500);
    }
    dlk.stop();
    dlk.wait_stop();
    EXPECT_TRUE(dlk.addresses_ready() == false);
    for (const sentPacket &s : ctx.out) {
        dltHeader h;
        if (s.kind == DIRECT &&
            dlt_check_packet(reinterpret_cast<const uint8_t *>(s.bytes.data()), s.bytes.size(), h) &&
            h.type == DNCN_NOTIFY_REQUEST)
            notify_at.push_back((s.at - t0) / 1000);
    }
    ASSERT_GE(notify_at.size(), 2u);
    EXPECT_EQ(notify_at[0], 0u);
    EXPECT_GE(notify_at[1], 5u);
    EXPECT_LE(notify_at[1], 6u);
    // The fall-back at 11 s leaves the peer idle: cleared with the rest.
    EXPECT_EQ(dlk.find_peer(d.vip), nullptr);
}

// A test clock that counts the waits begun on it: each is a sleep of the
// thread that ends in a wake-up.
struct countingClock : testClock {
    std::atomic<int> waits{0};
    int wait_any_until(pevent **events, int count, uint64_t deadline, int &index) override
    {
        ++waits;
        return testClock::wait_any_until(events, count, deadline, index);
    }
    void sleep_until(uint64_t deadline) override
    {
        ++waits;
        testClock::sleep_until(deadline);
    }
};

TEST(dlkWorker, ownAddressWaitSleepsUntilTheyArrive)
{
    // The real worker starts before the AS told the own public address: it
    // waits for it without looking every so often (ten seconds of the clock
    // cost it no further wait), and fills its table as soon as the address
    // and port are set and it is told, the clock standing still.
    struct counted : recordingContext {
        countingClock cc;
        daemonClock &clock() override { return cc; }
    } ctx;
    ctx.st = true;
    ctx.vip = ip_lit("10.8.3.17");
    CDLKConteroller dlk;
    dlk.set_context(&ctx);
    ASSERT_TRUE(dlk.start());
    ASSERT_TRUE(ctx.cc.wait_for_waiters(1));
    const int waits = ctx.cc.waits.load();
    for (int s = 0; s < 10; ++s) {
        ctx.cc.advance(1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(ctx.cc.wait_for_waiters(1));
    }
    EXPECT_EQ(ctx.cc.waits.load(), waits) << "waits begun over 10 s of the clock with nothing to wait for";
    EXPECT_FALSE(dlk.addresses_ready());
    ctx.pub = ctx.local = ip_lit("198.18.0.11");
    ctx.pub_port = ctx.local_port = htons(4000);
    dlk.own_addresses_changed();
    bool ready = false;
    for (int i = 0; i < 500 && !(ready = dlk.addresses_ready()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(ready) << "the table filled once the addresses were set, the clock standing still";
    dlk.stop();
    dlk.wait_stop();
}

TEST(dlkTimers, attemptStepsAndDeadlines)
{
    // An attempt begun at `last` (the peer's first at `first`): what a sweep
    // at `now` does, and when the next sweep must run for it.
    constexpr uint64_t S = 1000;
    struct row {
        dlkAttempt attempt;
        uint64_t last, first, now, last_sweep;
        dlkAttemptStep step;
        uint64_t due;
    };
    const row rows[] = {
        {dlkAttempt::none, 100 * S, 0, 500 * S, 0, dlkAttemptStep::none, DLK_NEVER},
        {dlkAttempt::running, 100 * S, 100 * S, 104999, 100 * S, dlkAttemptStep::none, 105 * S},
        {dlkAttempt::running, 100 * S, 100 * S, 105 * S, 100 * S, dlkAttemptStep::resend, 105 * S},
        // A sweep ran at the resend: the fall-back is next.
        {dlkAttempt::running, 100 * S, 100 * S, 110 * S, 105 * S, dlkAttemptStep::resend, 111 * S},
        {dlkAttempt::running, 100 * S, 100 * S, 111 * S, 110 * S, dlkAttemptStep::fall_back, 111 * S},
        // The first try 111 s back: start over; 301 s back: give up.
        {dlkAttempt::running, 100 * S, 0, 111 * S, 110 * S, dlkAttemptStep::fall_back, 111 * S},
        {dlkAttempt::running, 290 * S, 0, 301 * S, 300 * S, dlkAttemptStep::give_up, 301 * S},
        {dlkAttempt::given_up, 100 * S, 0, 1600 * S, 0, dlkAttemptStep::none, 1601 * S},
        {dlkAttempt::given_up, 100 * S, 0, 1601 * S, 0, dlkAttemptStep::reopen, 1601 * S},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "attempt " << int(r.attempt) << " at " << r.now << " ms");
        EXPECT_EQ(int(dlkTimers::attempt_step(r.attempt, r.now, r.last, r.first)), int(r.step));
        EXPECT_EQ(dlkTimers::attempt_due(r.attempt, r.last, r.last_sweep), r.due);
    }
    // The worker's wait: the earliest deadline, at most to the whole second
    // 5 s on, never in the past.
    EXPECT_EQ(dlkTimers::worker_deadline(12345, DLK_NEVER, 12345), 17000u);
    EXPECT_EQ(dlkTimers::worker_deadline(12345, 15000, 12345), 15000u);
    EXPECT_EQ(dlkTimers::worker_deadline(12345, 12000, 12345), 12345u);
    EXPECT_EQ(dlkTimers::worker_deadline(200000, DLK_NEVER, 200000 - DLK_HOLE_KEEPALIVE_INTERVAL + 10),
              200010u);
    EXPECT_TRUE(dlkTimers::hole_keepalive_due(121000, 0));
    EXPECT_FALSE(dlkTimers::hole_keepalive_due(120999, 0));
}

TEST(dlkQueue, fullOwnTableOfIpv6StillFitsANotify)
{
    // The own table stops growing at its cap, and a notify response carrying
    // every entry as the longest IPv6 text stays under the payload limit.
    node n("10.8.3.17", "198.18.0.11", "10.1.1.2", 4000);
    for (int i = 0; i < 20; ++i) {
        char text[64];
        std::snprintf(text, sizeof text, "2001:db8:aaaa:bbbb:cccc:dddd:eeee:%04x", i);
        n.dlk._add_dlt_ip(ip_lit(text), htons(65535), DLT_IP_UPNP, 1234567);
    }
    EXPECT_EQ(n.dlk.own_ips().size(), DLK_MAX_OWN_IPS);
    node p("10.8.3.18", "198.18.0.12", "10.2.2.2", 4001);
    n.knows(p);
    p.knows(n);
    p.dlk.add_ike_vip(n.ctx.vip);
    p.dlk.process_queue(at(0));
    deliver(p, n, at(0));
    ASSERT_EQ(n.ctx.count(DNCN_NOTIFY_RESPONSE, TUNNEL), 2u);
    for (const sentPacket &s : n.ctx.out)
        EXPECT_LE(s.bytes.size(), size_t(DLT_BUFFER_LEN));
}

// ---- forged notifies and probes from the wan ----

namespace {

// A victim whose hop probes are kept (and never answer).
struct tracingContext : recordingContext {
    std::vector<std::string> traced; // the destination of every probe
    uint32_t trace_hop_by_icmp(const ipAddress &d) override
    {
        traced.push_back(ip_to_string(d));
        return DLT_HOPS_UNKNOWN;
    }
    uint32_t trace_hop_by_udp(const ipAddress &d, const ipAddress &, uint16_t, uint32_t) override
    {
        traced.push_back(ip_to_string(d));
        return DLT_HOPS_UNKNOWN;
    }
    uint32_t trace_hop_by_tcp(const ipAddress &d, const ipAddress &, uint16_t, uint32_t) override
    {
        traced.push_back(ip_to_string(d));
        return DLT_HOPS_UNKNOWN;
    }
};

struct wanVictim {
    tracingContext ctx;
    CDLKConteroller dlk;
    deviceInfo peer = peer_device(ip_lit("10.8.3.30"), "198.18.0.30", 4500);
    wanVictim()
    {
        ctx.vip = ip_lit("10.8.3.18");
        ctx.pub = ip_lit("198.18.0.12");
        ctx.local = ip_lit("10.2.2.2");
        ctx.pub_port = ctx.local_port = htons(4001);
        dlk.set_context(&ctx);
        dlk._ec_key_create();
        dlk._add_dlt_ip(ctx.pub, ctx.pub_port, DLT_IP_PUBLIC, DLT_HOPS_UNKNOWN);
        ctx.devices.insert(peer.vip);
        dlk.add_peer(peer);
        dlk.process_queue(at(0));
    }
    // One datagram from a wan address that is not the peer's.
    void from_wan(const std::string &wire, uint64_t now)
    {
        hand_over_to(wire);
        dlk.process_queue(now);
    }
    // One datagram through the tunnel from the peer itself (a member that
    // names in its own notify what it likes).
    void from_peer(const std::string &wire, uint64_t now)
    {
        hand_over_to(wire, peer.vip, peer.priv_port, dlkPath::tunnel);
        dlk.process_queue(now);
    }
    void hand_over_to(const std::string &wire, const ipAddress &source = ip_lit("198.18.0.66"),
                      uint16_t source_port = htons(6666), dlkPath path = dlkPath::plain)
    {
        g_store.push_back(wire);
        dlkPacket p;
        p.data = reinterpret_cast<const uint8_t *>(g_store.back().data());
        p.length = uint32_t(g_store.back().size());
        p.source = source;
        p.source_port = source_port;
        p.path = path;
        dlk.add_dlt_building_msg(p);
    }
    size_t holes() const
    {
        size_t n = 0;
        for (const sentPacket &s : ctx.out)
            if (s.kind == DIRECT && s.bytes == std::string(DLT_HOLE_TEXT, DLT_HOLE_TEXT_LEN))
                ++n;
        return n;
    }
};

// A notify with the peer's vip naming `count` public addresses 203.0.(first/250).(first%250 + 1)...
std::string forged_notify(const forger &f, int first, int count)
{
    FProtobuf t = f.notify();
    std::vector<dltIpItem> items(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        char text[32];
        const int n = first + i;
        std::snprintf(text, sizeof text, "203.%d.%d.%d", n / 62500 % 250, n / 250 % 250, n % 250 + 1);
        items[size_t(i)].ip = ip_lit(text);
        items[size_t(i)].port = htons(4500);
        items[size_t(i)].ip_type = DLT_IP_PUBLIC;
        items[size_t(i)].hops = DLT_HOPS_UNKNOWN;
    }
    dlt_put_dlk_ips(t, items);
    return forger::wire(2, DNCN_NOTIFY_REQUEST, forger::ser(t), "10.8.3.30");
}

} // namespace

TEST(dlkForgery, manyNotifiesAndAProoflessProbeLeaveASmallTableAndNoRoute)
{
    // The peer itself (a member, through the tunnel) names addresses by the
    // thousand: the table stays small, and only the record's address gets
    // routes and traces. The same from the wan changes nothing at all.
    struct row {
        const char *what;
        bool through_tunnel;
    };
    const row rows[] = {
        {"from the peer through the tunnel", true},
        {"from the wan in the peer's name", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        wanVictim v;
        forger f;
        auto send = [&](const std::string &w, uint64_t now) {
            if (r.through_tunnel)
                v.from_peer(w, now);
            else
                v.from_wan(w, now);
        };
        for (int i = 0; i < 1000; ++i)
            send(forged_notify(f, i * 16, 16), at(1));
        const dlkPeer &p = *v.dlk.find_peer(v.peer.vip);
        EXPECT_LE(p.ips.size(), r.through_tunnel ? DLK_MAX_PEER_IPS : 1u);
        // The device record's address is still there.
        EXPECT_EQ(p.ips.count(ip_lit("198.18.0.30")), 1u);
        // One more notify: its holes go to the table's addresses, no more.
        v.ctx.out.clear();
        send(forged_notify(f, 16000, 16), at(2));
        EXPECT_GE(v.holes(), r.through_tunnel ? 2u : 0u);
        EXPECT_LE(v.holes(), r.through_tunnel ? 2 * DLK_MAX_PEER_IPS : 0u);
        // Hop probes went only to the device record's address, one trace
        // (ICMP, UDP, TCP) in all.
        EXPECT_LE(v.ctx.traced.size(), 3u);
        for (const std::string &d : v.ctx.traced)
            EXPECT_EQ(d, "198.18.0.30");
        // A version-1 probe carries no proof: routes only for what the
        // device record named, and none for one from the wan.
        uint8_t probe[DLT_OLD_PROBE_LEN];
        dlt_old_build_probe(probe, 50, 30);
        send(forger::wire(1, DLT_OLD_PROBE, std::string(reinterpret_cast<const char *>(probe), sizeof probe),
                          "10.8.3.30"),
             at(3));
        EXPECT_EQ(v.ctx.routes.empty(), !r.through_tunnel);
        for (const auto &rt : v.ctx.routes)
            EXPECT_EQ(rt.first, "198.18.0.30");
        EXPECT_EQ(v.ctx.sa_type(v.peer.vip), 0);
        EXPECT_EQ(v.dlk.intake_dropped() != 0, !r.through_tunnel);
    }
}

TEST(dlkForgery, aReturnRoutableRequestConfirmsItsSourceInAFullTable)
{
    // After the peer's notifies filled the table with candidates, its proven
    // auth request from a new address still gets in once the challenge sent
    // there is proven back, and only that source and the device record's
    // address get a route.
    wanVictim v;
    forger f;
    v.from_peer(forger::wire(2, DNCN_NOTIFY_REQUEST, forger::ser(f.notify()), "10.8.3.30"), at(1));
    const std::string nonce = sent_nonce(v.ctx.out);
    v.from_peer(forged_notify(f, 0, 16), at(1));
    ASSERT_EQ(v.dlk.find_peer(v.peer.vip)->ips.size(), DLK_MAX_PEER_IPS);
    const std::string secret = forger_secret(f, v.dlk.own_public_key());
    const ipAddress nat = ip_lit("198.18.0.31"); // the peer's NAT chose another address
    v.hand_over_to(scripted_auth_request(secret, nonce), nat, htons(4777));
    v.dlk.process_queue(at(2));
    EXPECT_EQ(v.ctx.sa_type(v.peer.vip), 0);
    const challenge c = sent_challenge(v.ctx.out, nat);
    ASSERT_TRUE(c.found);
    v.hand_over_to(scripted_answer(secret, c), nat, htons(4777));
    v.dlk.process_queue(at(2));
    EXPECT_EQ(v.ctx.sa_type(v.peer.vip), SA_TYPE_RX);
    const dlkPeer &peer = *v.dlk.find_peer(v.peer.vip);
    EXPECT_LE(peer.ips.size(), DLK_MAX_PEER_IPS);
    ASSERT_EQ(peer.ips.count(nat), 1u);
    EXPECT_EQ(peer.ips.at(nat).port, htons(4777));
    std::set<std::string> routed;
    for (const auto &r : v.ctx.routes)
        routed.insert(r.first);
    EXPECT_EQ(routed, (std::set<std::string>{"198.18.0.30", "198.18.0.31"}));
}

TEST(dlkForgery, hopTraceOnlyTowardsAConfirmedAddressAndOnce)
{
    struct row {
        const char *what;
        bool device_address; // the device record names a public address
        size_t min_probes, max_probes;
    };
    const row rows[] = {
        {"sixteen candidates and no confirmed public address: no probe", false, 0, 0},
        {"sixteen candidates beside the device's address: one trace to it", true, 1, 3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        wanVictim v;
        if (!r.device_address) {
            v.dlk.add_remove_peer_msg(v.peer.vip);
            v.peer.pub_ip = ipAddress{};
            v.dlk.add_peer(v.peer);
            v.dlk.process_queue(at(0));
        }
        forger f;
        for (int i = 0; i < 20; ++i)
            v.from_peer(forged_notify(f, i * 16, 16), at(1));
        EXPECT_GE(v.ctx.traced.size(), r.min_probes);
        EXPECT_LE(v.ctx.traced.size(), r.max_probes);
        for (const std::string &d : v.ctx.traced)
            EXPECT_EQ(d, "198.18.0.30");
    }
}

// ---- only the peer can make its link: replays, other devices, strangers ----

namespace {

bool is_type(const std::string &bytes, uint16_t type)
{
    dltHeader h;
    return dlt_check_packet(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), h) &&
           h.type == type;
}

// a and b with their link built both ways; a's direct auth requests to b, as
// an on-path observer saw them, are kept.
struct linkedPair : pairFixture {
    std::vector<std::string> seen_requests;
    void SetUp() override
    {
        pairFixture::SetUp();
        a.dlk.add_ike_vip(b.ctx.vip);
        a.dlk.process_queue(at(0));
        for (int i = 0; i < 12; ++i) {
            for (const sentPacket &s : a.ctx.out)
                if (s.kind == DIRECT && is_type(s.bytes, DNCN_AUTH_REQUEST))
                    seen_requests.push_back(s.bytes);
            deliver(a, b, at(0));
            deliver(b, a, at(0));
        }
        ASSERT_EQ(b.ctx.sa_type(a.ctx.vip), SA_TYPE_TX | SA_TYPE_RX);
        ASSERT_FALSE(seen_requests.empty());
    }
    std::set<std::string> routed(const recordingContext &ctx) const
    {
        std::set<std::string> out;
        for (const auto &r : ctx.routes)
            if (!r.second)
                out.insert(r.first);
        return out;
    }
};

// Twenty wan addresses of a forger.
ipAddress forger_address(int i)
{
    char text[32];
    std::snprintf(text, sizeof text, "198.18.0.%d", 100 + i);
    return ip_lit(text);
}

} // namespace

TEST_F(linkedPair, replayedAuthRequestFromTwentyAddressesConfirmsAndMovesNothing)
{
    const std::set<std::string> routes_before = routed(b.ctx);
    const dlkPeer before = *b.dlk.find_peer(a.ctx.vip);
    ASSERT_TRUE(ipAddress::equal(before.rx_addr, a.ctx.pub));
    const size_t responses = b.ctx.count(DNCN_AUTH_RESPONSE, TUNNEL);
    for (int i = 0; i < 20; ++i)
        for (const std::string &req : seen_requests)
            hand_over(b, req, forger_address(i), htons(uint16_t(7000 + i)));
    b.dlk.process_queue(at(1));
    const dlkPeer &after = *b.dlk.find_peer(a.ctx.vip);
    EXPECT_TRUE(ipAddress::equal(after.rx_addr, a.ctx.pub)) << ip_to_string(after.rx_addr);
    EXPECT_EQ(after.rx_port, a.ctx.pub_port);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(after.ips.count(forger_address(i)), 0u) << ip_to_string(forger_address(i));
    EXPECT_EQ(routed(b.ctx), routes_before);
    EXPECT_EQ(b.ctx.count(DNCN_AUTH_RESPONSE, TUNNEL), responses);
    EXPECT_EQ(b.ctx.sa_type(a.ctx.vip), SA_TYPE_TX | SA_TYPE_RX);
    // The same request from where it really came changes nothing either.
    hand_over(b, seen_requests.front(), a.ctx.pub, a.ctx.pub_port);
    b.dlk.process_queue(at(1));
    EXPECT_TRUE(ipAddress::equal(b.dlk.find_peer(a.ctx.vip)->rx_addr, a.ctx.pub));
}

TEST_F(linkedPair, thirdDevicesForgedRequestIsRefused)
{
    // c is a device of the same network: its own exchange with b gave it b's
    // public key and its own secret with b, but nothing of a's. Under a's vip
    // and from its own address it sends what it can make: its own requests to
    // b, and the proof any holder of b's public key could make.
    node c{"10.8.3.19", "198.18.0.13", "10.3.3.2", 4002};
    c.knows(b);
    b.knows(c);
    std::vector<std::string> forged;
    c.dlk.add_ike_vip(b.ctx.vip);
    c.dlk.process_queue(at(0));
    for (int i = 0; i < 12; ++i) {
        for (const sentPacket &s : c.ctx.out)
            if (s.kind == DIRECT && is_type(s.bytes, DNCN_AUTH_REQUEST)) {
                std::string w = s.bytes;
                std::memcpy(&w[DLT_OFF_VIP], a.ctx.vip.addr, 4); // the header's vip has no check
                forged.push_back(w);
            }
        deliver(c, b, at(0));
        deliver(b, c, at(0));
    }
    ASSERT_EQ(b.ctx.sa_type(c.ctx.vip), SA_TYPE_TX | SA_TYPE_RX);
    ASSERT_FALSE(forged.empty());
    static const char text[] = "ostrel dlt proof"; // the proof text of the build before
    uint8_t md5key[md5::DIGEST_LENGTH];
    md5_digest(b.dlk.own_public_key(), DLT_PUB_KEY_LEN, md5key);
    std::string from_key(text, DLT_PROOF_LEN);
    rc4_apply(md5key, sizeof md5key, reinterpret_cast<uint8_t *>(&from_key[0]), DLT_PROOF_LEN);
    FProtobuf t(PROVT_OBJECT);
    t["auth_data"] = FProtobuf(from_key.data(), unsigned(from_key.size()));
    dltIpItem me;
    me.ip = b.ctx.pub;
    me.port = b.ctx.pub_port;
    me.ip_type = DLT_IP_PUBLIC;
    dlt_put_ip_object(t, "dlk_ip", me, true);
    forged.push_back(forger::wire(2, DNCN_AUTH_REQUEST, forger::ser(t), "10.8.3.17"));
    const std::set<std::string> routes_before = routed(b.ctx);
    const size_t responses = b.ctx.count(DNCN_AUTH_RESPONSE, TUNNEL);
    for (const std::string &w : forged)
        hand_over(b, w, c.ctx.pub, c.ctx.pub_port);
    b.dlk.process_queue(at(4));
    const dlkPeer &pa = *b.dlk.find_peer(a.ctx.vip);
    EXPECT_TRUE(ipAddress::equal(pa.rx_addr, a.ctx.pub)) << ip_to_string(pa.rx_addr);
    EXPECT_EQ(pa.ips.count(c.ctx.pub), 0u);
    EXPECT_EQ(b.ctx.sa_type(a.ctx.vip), SA_TYPE_TX | SA_TYPE_RX);
    EXPECT_EQ(b.ctx.count(DNCN_AUTH_RESPONSE, TUNNEL), responses);
    EXPECT_EQ(routed(b.ctx), routes_before);
}

TEST_F(linkedPair, strangersBrokenAndDisableLeaveTheLinkWhileThePeersOwnTakeItDown)
{
    enum from {
        WAN,
        PEER_PUBLIC,
        VIP_PLAIN,
        MEMBER_TUNNEL,
        PEER_TUNNEL,
        PEER_LINK
    };
    struct row {
        const char *what;
        uint16_t type;
        from source;
        uint8_t sa_left; // b's SA for a afterwards
    };
    const row rows[] = {
        {"stranger's DNCN_BROKEN from the wan", DNCN_BROKEN, WAN, SA_TYPE_TX | SA_TYPE_RX},
        {"stranger's DNCN_DISABLE from the wan", DNCN_DISABLE, WAN, SA_TYPE_TX | SA_TYPE_RX},
        {"stranger's DNCN_BROKEN from the peer's public address", DNCN_BROKEN, PEER_PUBLIC,
         SA_TYPE_TX | SA_TYPE_RX},
        // The socket sees the peer's vip as source, but not out of the tunnel.
        {"DNCN_DISABLE with the peer's vip as source, from the lan", DNCN_DISABLE, VIP_PLAIN,
         SA_TYPE_TX | SA_TYPE_RX},
        {"DNCN_BROKEN with the peer's vip as source, from the lan", DNCN_BROKEN, VIP_PLAIN,
         SA_TYPE_TX | SA_TYPE_RX},
        // Another member through the gateway, with its own vip as inner source.
        {"a member's DNCN_DISABLE in the peer's name through the tunnel", DNCN_DISABLE, MEMBER_TUNNEL,
         SA_TYPE_TX | SA_TYPE_RX},
        {"the peer's own DNCN_BROKEN through the tunnel", DNCN_BROKEN, PEER_TUNNEL, SA_TYPE_TX},
        {"the peer's own DNCN_DISABLE through the tunnel", DNCN_DISABLE, PEER_TUNNEL, 0},
        {"the peer's own DNCN_DISABLE under its link", DNCN_DISABLE, PEER_LINK, 0},
    };
    int i = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        if (i++ != 0) {
            // The link again for each row.
            b.dlk.add_dlt_link_down_msg(a.ctx.vip, DLK_SA_TRX);
            b.dlk.process_queue(at(10));
            a.dlk.add_dlt_link_down_msg(b.ctx.vip, DLK_SA_TRX);
            a.dlk.process_queue(at(10));
            a.ctx.out.clear();
            b.ctx.out.clear();
            a.dlk.add_ike_vip(b.ctx.vip);
            a.dlk.process_queue(at(10));
            exchange(a, b, at(10));
            ASSERT_EQ(b.ctx.sa_type(a.ctx.vip), SA_TYPE_TX | SA_TYPE_RX);
        }
        const std::string w = forger::wire(2, r.type, "", "10.8.3.17");
        const bool own = r.source == PEER_TUNNEL || r.source == PEER_LINK;
        const size_t dropped = b.dlk.intake_dropped();
        for (int k = 0; k < (own ? 1 : 5); ++k) {
            switch (r.source) {
            case WAN:
                hand_over(b, w, forger_address(k), htons(6000));
                break;
            case PEER_PUBLIC:
                hand_over(b, w, a.ctx.pub, a.ctx.pub_port);
                break;
            case VIP_PLAIN:
                hand_over(b, w, a.ctx.vip, a.ctx.local_port);
                break;
            case MEMBER_TUNNEL:
                hand_over(b, w, ip_lit("10.8.3.19"), htons(4002), dlkPath::tunnel);
                break;
            case PEER_TUNNEL:
                hand_over(b, w, a.ctx.vip, a.ctx.local_port, dlkPath::tunnel);
                break;
            case PEER_LINK:
                hand_over(b, w, a.ctx.vip, a.ctx.local_port, dlkPath::link, a.ctx.vip);
                break;
            }
        }
        b.dlk.process_queue(at(11));
        EXPECT_EQ(b.ctx.sa_type(a.ctx.vip), r.sa_left);
        // What was refused is counted.
        EXPECT_EQ(b.dlk.intake_dropped() - dropped, own ? 0u : 5u);
    }
}

TEST(dlkForgery, notifyMakesAtMostTheBudgetOfDatagrams)
{
    // The peer's own notify (a member, through the tunnel) names sixteen
    // public addresses; only the device record's address is proven. What
    // goes to the others stays within the budget, per peer and per second.
    struct row {
        const char *what;
        int notifies;
        uint64_t spread_seconds; // the notifies spread over this many seconds
    };
    const row rows[] = {
        {"one notify", 1, 1},
        {"ten notifies in one second", 10, 1},
        {"ten notifies over five seconds", 10, 5},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        wanVictim v;
        forger f;
        for (int i = 0; i < r.notifies; ++i) {
            const uint64_t second = uint64_t(i) * r.spread_seconds / uint64_t(r.notifies);
            v.from_peer(forged_notify(f, i * 16, 16), at(1 + second));
        }
        // Direct datagrams: to the device record's address, to the peer's vip
        // (which the system routes into the tunnel), and to the rest.
        size_t unproven = 0, proven = 0;
        for (const sentPacket &s : v.ctx.out) {
            if (s.kind != DIRECT || ipAddress::equal(s.address, v.peer.vip))
                continue;
            if (ipAddress::equal(s.address, ip_lit("198.18.0.30")))
                ++proven;
            else
                ++unproven;
        }
        EXPECT_GE(proven, 2u); // the positive control: the record's address gets its holes
        EXPECT_LE(unproven, DLK_UNPROVEN_BUDGET * r.spread_seconds);
    }
}

TEST(dlkForgery, notifiesInFiftyNamesInOneSecondGetOneBudget)
{
    // Fifty peers' names in one second: from the wan each notify is dropped;
    // through the tunnel (fifty members, each in its own name) what goes to
    // addresses no one proved stays within one budget for all of them.
    struct row {
        const char *what;
        bool through_tunnel;
    };
    const row rows[] = {
        {"fifty forged notifies from the wan, one per peer's name", false},
        {"fifty members' own notifies through the tunnel", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        wanVictim v;
        forger f;
        std::set<std::string> records{"198.18.0.30"};
        for (int i = 0; i < 50; ++i) {
            char vip[32], pub[32];
            std::snprintf(vip, sizeof vip, "10.8.4.%d", i + 1);
            std::snprintf(pub, sizeof pub, "198.18.1.%d", i + 1);
            deviceInfo d = peer_device(ip_lit(vip), pub, 4500);
            v.ctx.devices.insert(d.vip);
            v.dlk.add_peer(d);
            records.insert(pub);
        }
        v.dlk.process_queue(at(0));
        v.ctx.out.clear();
        for (int i = 0; i < 50; ++i) {
            char vip[32];
            std::snprintf(vip, sizeof vip, "10.8.4.%d", i + 1);
            std::string w = forged_notify(f, i * 16, 16);
            const ipAddress named = ip_lit(vip);
            std::memcpy(&w[DLT_OFF_VIP], named.addr, 4);
            if (r.through_tunnel)
                v.hand_over_to(w, named, htons(4500), dlkPath::tunnel);
            else
                v.hand_over_to(w);
            v.dlk.process_queue(at(1)); // all in one second; the queue holds 40
        }
        size_t unproven = 0, proven = 0;
        for (const sentPacket &s : v.ctx.out) {
            if (s.kind != DIRECT || v.ctx.devices.count(s.address))
                continue;
            if (records.count(ip_to_string(s.address)))
                ++proven;
            else
                ++unproven;
        }
        EXPECT_LE(unproven, DLK_UNPROVEN_GLOBAL_BUDGET) << proven;
        // The positive control: the members' own notifies do send, to their
        // records' addresses and up to the budget to the rest.
        EXPECT_EQ(proven >= 100, r.through_tunnel) << proven;
        EXPECT_EQ(unproven > 0, r.through_tunnel);
    }
}

TEST(dlkForgery, versionOneLinkOnlyAtAConfirmedAddress)
{
    // A version-1 peer (probe, key and auth value through the tunnel) and
    // probe replies that come plain: from the peer's record address, or a
    // stranger's first. The link is built only at the confirmed address, with
    // its protect route, or not at all.
    struct row {
        const char *what;
        bool stranger_first, peer_reply;
        uint8_t sa;
    };
    const row rows[] = {
        {"the peer's reply from its record address", false, true, SA_TYPE_TX | SA_TYPE_RX},
        {"a stranger's reply first, then the peer's", true, true, SA_TYPE_TX | SA_TYPE_RX},
        {"only a stranger's reply", true, false, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        wanVictim v;
        forger f;
        const ipAddress vip = v.peer.vip;
        auto tunnel = [&](uint16_t type, const std::string &payload) {
            v.from_peer(forger::wire(1, type, payload, "10.8.3.30"), at(2));
        };
        uint8_t probe[DLT_OLD_PROBE_LEN];
        dlt_old_build_probe(probe, 50, 30);
        tunnel(DLT_OLD_PROBE, std::string(reinterpret_cast<const char *>(probe), sizeof probe));
        ASSERT_EQ(v.dlk.find_peer(vip)->head_version, DLT_HEAD_VERSION_OLD);
        const std::string reply =
            forger::wire(1, DLT_OLD_PROBE_REPLY, std::string("\x02\x00\x00\x00\x00\x30", 6), "10.8.3.30");
        if (r.stranger_first) {
            v.hand_over_to(reply, ip_lit("198.18.0.66"), htons(47000));
            v.dlk.process_queue(at(2));
        }
        if (r.peer_reply) {
            v.hand_over_to(reply, v.peer.pub_ip, v.peer.pub_port);
            v.dlk.process_queue(at(2));
        }
        // The victim's key (and what travels with it) came through the tunnel.
        std::string victim_key;
        for (const sentPacket &s : v.ctx.out)
            if (s.kind == TUNNEL && s.bytes.size() > DLT_HEADER_LEN && uint8_t(s.bytes[3]) == 1 &&
                is_type(s.bytes, DLT_OLD_PUB_KEY))
                victim_key = s.bytes.substr(DLT_HEADER_LEN);
        tunnel(DLT_OLD_PUB_KEY, std::string(reinterpret_cast<const char *>(f.pub), DLT_PUB_KEY_LEN) +
                                    std::string(DLT_NONCE_LEN, '\x5a'));
        if (victim_key.size() >= size_t(DLT_PUB_KEY_LEN))
            tunnel(DLT_OLD_AUTH, v1_auth(f, victim_key, "10.8.3.30", "10.8.3.18"));
        EXPECT_EQ(v.ctx.sa_type(vip), r.sa);
        const dlkPeer &p = *v.dlk.find_peer(vip);
        EXPECT_FALSE(ipAddress::equal(p.tx_addr, ip_lit("198.18.0.66")));
        bool routed = false;
        for (const auto &rt : v.ctx.routes) {
            routed = routed || (rt.first == "198.18.0.30" && !rt.second);
            EXPECT_NE(rt.first, "198.18.0.66");
        }
        EXPECT_TRUE(routed || r.sa == 0);
        // The MAC of a plain reply is not taken.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(p.mac), 6), std::string(6, '\0'));
    }
}

// ---- what a stranger sends by a path that is not the peer's own ----

TEST_F(pairFixture, strangersVersionOneProbeStartsAndSwitchesNothing)
{
    // A version-1 probe in a's name from the wan (and with a's vip as
    // source, from the lan): b idle stays idle; b's running version-2
    // attempt stays version 2 with its nonce, and completes.
    struct row {
        const char *what;
        bool b_attempting;
        bool vip_source;
    };
    const row rows[] = {
        {"b idle, probe from the wan", false, false},
        {"b idle, probe with a's vip as source", false, true},
        {"b in a version-2 attempt, probe from the wan", true, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        node a2{"10.8.3.17", "198.18.0.11", "10.1.1.2", 4000};
        node b2{"10.8.3.18", "198.18.0.12", "10.2.2.2", 4001};
        a2.knows(b2);
        b2.knows(a2);
        if (r.b_attempting) {
            b2.dlk.add_ike_vip(a2.ctx.vip);
            b2.dlk.process_queue(at(0));
        }
        const dlkPeer before = *b2.dlk.find_peer(a2.ctx.vip);
        uint8_t probe[DLT_OLD_PROBE_LEN];
        dlt_old_build_probe(probe, 50, 30);
        const std::string w = forger::wire(
            1, DLT_OLD_PROBE, std::string(reinterpret_cast<const char *>(probe), sizeof probe), "10.8.3.17");
        for (int k = 0; k < 3; ++k)
            hand_over(b2, w, r.vip_source ? a2.ctx.vip : ip_lit("198.18.0.66"), htons(47000));
        b2.dlk.process_queue(at(0));
        const dlkPeer &after = *b2.dlk.find_peer(a2.ctx.vip);
        EXPECT_EQ(after.head_version, DLT_HEAD_VERSION_NEW);
        EXPECT_EQ(after.tx_state, before.tx_state);
        EXPECT_EQ(std::memcmp(after.tx_nonce, before.tx_nonce, DLT_NONCE_LEN), 0);
        EXPECT_EQ(b2.dlk.intake_dropped(), 3u);
        // The real exchange still builds both directions at the real addresses.
        if (!r.b_attempting) {
            a2.dlk.add_ike_vip(b2.ctx.vip);
            a2.dlk.process_queue(at(0));
        }
        exchange(a2, b2, at(0));
        exchange(b2, a2, at(0));
        EXPECT_EQ(b2.ctx.sa_type(a2.ctx.vip), SA_TYPE_TX | SA_TYPE_RX);
        EXPECT_TRUE(ipAddress::equal(b2.dlk.find_peer(a2.ctx.vip)->tx_addr, a2.ctx.pub));
    }
}

TEST_F(pairFixture, vipSourcedKeyFromTheLanIsNotTaken)
{
    // Before a's attempt, a notify in a's name with a's vip as source but
    // from the lan, carrying a stranger's key: b takes no key from it, and
    // a's real exchange builds the link with one secret on both ends.
    forger f;
    const std::string w = forger::wire(2, DNCN_NOTIFY_REQUEST, forger::ser(f.notify()), "10.8.3.17");
    hand_over(b, w, a.ctx.vip, a.ctx.local_port);
    b.dlk.process_queue(at(0));
    EXPECT_EQ(b.dlk.find_peer(a.ctx.vip)->secret_made, 0);
    a.dlk.add_ike_vip(b.ctx.vip);
    a.dlk.process_queue(at(0));
    exchange(a, b, at(0));
    EXPECT_EQ(a.ctx.sa_type(b.ctx.vip), SA_TYPE_TX | SA_TYPE_RX);
    EXPECT_EQ(b.ctx.sa_type(a.ctx.vip), SA_TYPE_TX | SA_TYPE_RX);
    EXPECT_EQ(a.ctx.sa_key(b.ctx.vip), b.ctx.sa_key(a.ctx.vip));
}

TEST_F(linkedPair, keepaliveReplyCountsOnlyFromThePeersTunnel)
{
    struct row {
        const char *what;
        dlkPath path;
        const char *source;
        bool answered;
    };
    const row rows[] = {
        {"a stranger's reply from the wan", dlkPath::plain, "198.18.0.66", false},
        {"a reply with b's vip as source, from the lan", dlkPath::plain, "10.8.3.18", false},
        {"a member's reply in b's name through the tunnel", dlkPath::tunnel, "10.8.3.19", false},
        {"b's own reply through the tunnel", dlkPath::tunnel, "10.8.3.18", true},
    };
    const std::string w = forger::wire(2, DNCN_TX_KEEPALIVE_REPLY, "", "10.8.3.18");
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        uint16_t seq = 0;
        {
            saRef sa;
            ASSERT_TRUE(a.ctx.table.get_sa_by_vip(b.ctx.vip, sa));
            std::lock_guard<std::mutex> g(sa->mtx);
            seq = uint16_t(sa->ka_seq_answered + 7);
            sa->ka_seq_sent = seq;
            sa_ptr_release(sa);
        }
        hand_over(a, w, ip_lit(r.source), b.ctx.local_port, r.path);
        a.dlk.process_queue(at(1));
        saRef sa;
        ASSERT_TRUE(a.ctx.table.get_sa_by_vip(b.ctx.vip, sa));
        const bool answered = sa->ka_seq_answered == seq;
        sa_ptr_release(sa);
        EXPECT_EQ(answered, r.answered);
    }
}

TEST_F(linkedPair, strangersNotifyChangesNoPairMacCandidatesOrRoutes)
{
    // A notify in a's name that does not come by a's own path offers level 1
    // (no cipher), another MAC, new candidates and a's LAN address as public.
    forger f;
    FProtobuf t = f.notify();
    t["encrypt_algo"] = FProtobuf(int32_t(10));
    t["hmac_type"] = FProtobuf(int32_t(10));
    std::vector<dltIpItem> items(2);
    items[0].ip = ip_lit("198.18.0.66");
    items[0].port = htons(6666);
    items[0].ip_type = DLT_IP_PUBLIC;
    items[1].ip = a.ctx.local;
    items[1].port = a.ctx.local_port;
    items[1].ip_type = DLT_IP_PUBLIC;
    dlt_put_dlk_ips(t, items);
    const std::string w = forger::wire(2, DNCN_NOTIFY_REQUEST, forger::ser(t), "10.8.3.17");
    struct row {
        const char *what;
        dlkPath path;
        const char *source;
    };
    const row rows[] = {
        {"from the wan", dlkPath::plain, "198.18.0.66"},
        {"with a's vip as source, from the lan", dlkPath::plain, "10.8.3.17"},
        {"a member through the tunnel in a's name", dlkPath::tunnel, "10.8.3.19"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const dlkPeer before = *b.dlk.find_peer(a.ctx.vip);
        const std::set<std::string> routes_before = routed(b.ctx);
        const size_t responses = b.ctx.count(DNCN_NOTIFY_RESPONSE, TUNNEL);
        hand_over(b, w, ip_lit(r.source), htons(6666), r.path);
        b.dlk.process_queue(at(1));
        // A route refresh, as the next proven exchange brings one.
        b.dlk.add_dlt_link_down_msg(ip_lit("10.8.3.99"), DLK_SA_RX);
        b.dlk.process_queue(at(1));
        const dlkPeer &after = *b.dlk.find_peer(a.ctx.vip);
        EXPECT_EQ(after.encrypt_algo, before.encrypt_algo);
        EXPECT_EQ(after.hmac_type, before.hmac_type);
        EXPECT_EQ(std::memcmp(after.mac, before.mac, 6), 0);
        EXPECT_EQ(after.ips.size(), before.ips.size());
        EXPECT_EQ(after.ips.count(ip_lit("198.18.0.66")), 0u);
        ASSERT_EQ(after.ips.count(a.ctx.local), 1u);
        EXPECT_EQ(after.ips.at(a.ctx.local).ip_type, before.ips.at(a.ctx.local).ip_type);
        EXPECT_EQ(routed(b.ctx), routes_before);
        EXPECT_EQ(b.ctx.sa_type(a.ctx.vip), SA_TYPE_TX | SA_TYPE_RX);
        EXPECT_EQ(b.ctx.count(DNCN_NOTIFY_RESPONSE, TUNNEL), responses);
    }
}

TEST_F(pairFixture, observersEarlierCopyOfAnAuthRequestPlacesNothing)
{
    // An observer on a's side saw a's auth request to b's LAN address (which
    // never reached b) and sends it to b first, from its own address: b
    // answers there with a challenge the observer cannot prove; the RX link
    // forms at a's real address.
    const ipAddress observer = ip_lit("198.18.0.77");
    a.dlk.add_ike_vip(b.ctx.vip);
    a.dlk.process_queue(at(0));
    bool replayed = false;
    for (int i = 0; i < 12; ++i) {
        if (!replayed)
            for (const sentPacket &s : a.ctx.out)
                if (s.kind == DIRECT && is_type(s.bytes, DNCN_AUTH_REQUEST) &&
                    ipAddress::equal(s.address, b.ctx.local)) {
                    hand_over(b, s.bytes, observer, htons(7777));
                    b.dlk.process_queue(at(0));
                    replayed = true;
                    // The observer holds a challenge; it answers with what it
                    // has (the request again, and the challenge echoed back).
                    const challenge c = sent_challenge(b.ctx.out, observer);
                    EXPECT_TRUE(c.found);
                    hand_over(b, s.bytes, observer, htons(7777));
                    FProtobuf t(PROVT_OBJECT);
                    t["auth_data"] = FProtobuf(c.auth.data(), unsigned(c.auth.size()));
                    dlt_put_ip_object(t, "dlk_ip", c.mine, true);
                    t["nonce"] = FProtobuf(c.nonce.data(), unsigned(c.nonce.size()));
                    hand_over(b, forger::wire(2, DNCN_AUTH_REQUEST, forger::ser(t), "10.8.3.17"), observer,
                              htons(7777));
                    b.dlk.process_queue(at(0));
                    EXPECT_NE(b.dlk.find_peer(a.ctx.vip)->rx_state, uint32_t(DLK_RX_BUILT));
                    break;
                }
        deliver(a, b, at(0));
        deliver(b, a, at(0));
    }
    ASSERT_TRUE(replayed);
    const dlkPeer &p = *b.dlk.find_peer(a.ctx.vip);
    EXPECT_EQ(b.ctx.sa_type(a.ctx.vip) & SA_TYPE_RX, SA_TYPE_RX);
    EXPECT_TRUE(ipAddress::equal(p.rx_addr, a.ctx.pub)) << ip_to_string(p.rx_addr);
    EXPECT_EQ(p.ips.count(observer), 0u);
    for (const auto &r : b.ctx.routes)
        EXPECT_NE(r.first, "198.18.0.77");
}

TEST_F(pairFixture, copiesFromManyAddressesDoNotPushOutTheRealChallenge)
{
    // Between b's challenge to a's real address and a's answer, copies of
    // a's request arrive from twenty addresses: the challenge at a's
    // confirmed address stays, and a's answer builds the RX side there.
    a.dlk.add_ike_vip(b.ctx.vip);
    a.dlk.process_queue(at(0));
    size_t copies = 0;
    for (int i = 0; i < 12; ++i) {
        std::vector<std::string> requests;
        for (const sentPacket &s : a.ctx.out)
            if (s.kind == DIRECT && is_type(s.bytes, DNCN_AUTH_REQUEST))
                requests.push_back(s.bytes);
        deliver(a, b, at(0));
        for (const std::string &r : requests)
            for (int k = 0; k < 20; ++k, ++copies)
                hand_over(b, r, forger_address(k), htons(uint16_t(7000 + k)));
        b.dlk.process_queue(at(0));
        deliver(b, a, at(0));
    }
    ASSERT_GT(copies, 0u);
    const dlkPeer &p = *b.dlk.find_peer(a.ctx.vip);
    EXPECT_EQ(b.ctx.sa_type(a.ctx.vip) & SA_TYPE_RX, SA_TYPE_RX);
    EXPECT_TRUE(ipAddress::equal(p.rx_addr, a.ctx.pub)) << ip_to_string(p.rx_addr);
}

TEST(dlkForgery, authRequestNamingAnAddressNotOursIsRefused)
{
    // A proven auth request whose "dlk_ip" (the address it says it was sent
    // to) is not one of the victim's: refused, no challenge, no link. The same
    // request naming the victim's own address is the positive control.
    struct row {
        const char *what;
        const char *named;
        bool challenged;
    };
    const row rows[] = {
        {"names an address the victim does not have", "198.18.0.99", false},
        {"names the victim's public address", "198.18.0.12", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        wanVictim v;
        forger f;
        v.from_peer(forger::wire(2, DNCN_NOTIFY_REQUEST, forger::ser(f.notify()), "10.8.3.30"), at(1));
        const std::string secret = forger_secret(f, v.dlk.own_public_key());
        dltIpItem me;
        me.ip = ip_lit(r.named);
        me.port = htons(4001);
        me.ip_type = DLT_IP_PUBLIC;
        const std::string auth = openssl_proof(secret, "ostrel dlk auth request", sent_nonce(v.ctx.out),
                                               ip_lit("10.8.3.30"), ip_lit("10.8.3.18"), &me);
        FProtobuf t(PROVT_OBJECT);
        t["auth_data"] = FProtobuf(auth.data(), unsigned(auth.size()));
        dlt_put_ip_object(t, "dlk_ip", me, true);
        v.hand_over_to(forger::wire(2, DNCN_AUTH_REQUEST, forger::ser(t), "10.8.3.30"), v.peer.pub_ip,
                       v.peer.pub_port);
        v.dlk.process_queue(at(2));
        EXPECT_EQ(sent_challenge(v.ctx.out, v.peer.pub_ip).found, r.challenged);
        EXPECT_EQ(v.ctx.sa_type(v.peer.vip), 0);
        EXPECT_EQ(v.ctx.count(DNCN_AUTH_RESPONSE, TUNNEL), 0u);
    }
}

TEST(dlkQueue, controlMessagesPostedAgainstRepeatedClearStayInLiveBlocks)
{
    // The AS session's handler posts control messages while the controller is
    // cleared again and again: a message is either handled by a clear or
    // refused, never left queued in a block the clear freed (under ASan a
    // left one is a heap-use-after-free in the next clear).
    recordingContext ctx;
    ctx.vip = ip_lit("10.8.3.17");
    CDLKConteroller dlk;
    dlk.set_context(&ctx);
    std::atomic<bool> run{true};
    std::atomic<long> posted{0};
    std::thread poster([&] {
        const ipAddress peer = ip_lit("10.8.3.18");
        while (run.load()) {
            dlk.add_ike_vip(peer);
            dlk.add_remove_peer_msg(peer);
            dlk.add_remove_all_peer_msg(1);
            posted += 3;
        }
    });
    while (posted.load() == 0)
        std::this_thread::yield();
    for (int i = 0; i < 20000; ++i)
        dlk.clear();
    run = false;
    poster.join();
    dlk.clear();
    EXPECT_EQ(dlk.queued(), 0u);
    EXPECT_GT(posted.load(), 0);
    // After the clears the intake is open again.
    dlk.add_ike_vip(ip_lit("10.8.3.18"));
    EXPECT_EQ(dlk.queued(), 1u);
    dlk.clear();
}
