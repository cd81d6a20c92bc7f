// Frame path profile: what one packet of the tunnel costs beyond its own
// floor, counted, not timed. Six kinds of packet go through the gateway
// interface's frame path (route, exit, SA, next hop, peer-link attempt rule,
// traffic counters), each N times, and the program prints per packet:
//   calls  the calls the frame path made into its gateway context (the
//          control plane's side) while the packets ran;
//   locks  mutex and reader-writer lock acquisitions on locks outside the
//          tunnel object (the tables and the control plane's state);
//   own    acquisitions on the tunnel object's own locks (the hand-off
//          ring a received frame is queued on for the tun write, the
//          socket's send lock of a frame sent at once), printed beside them
//          (and the check that the counting sees a lock at all).
// Before the tables were handed down, every packet called into the context
// for its routes, exits, switches, counters and peer-link controller (2 to
// 6 calls, each behind the control plane's locks) and took the SA table's
// lock; with them it makes no call and takes no lock outside the tunnel
// (the first packet after a table changes fetches the new copy once).
// The lock functions of this program are counted by wrappers defined here
// (they forward to the C library's), so nothing is added to the daemon.
// Usage: bench_framepath [N] (10000). Prints figures; asserts nothing.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "foundation/ipFrame.h"
#include "foundation/ipPrefixTable.h"
#include "foundation/saTable.h"
#include "foundation/trafficCounters.h"
#include "tunnel/CDLKConteroller.h"
#include "tunnel/cipherSuite.h"
#include "tunnel/gatewayContext.h"
#include "tunnel/gatewayInterface.h"
#include "tunnel/gwPacket.h"
#include "tunnel/tunnelTables.h"

// ---- lock counting ----

namespace {
thread_local bool t_counting = false;
thread_local long t_locks_outside = 0;
thread_local long t_locks_own = 0;
const void *g_own_begin = nullptr;
const void *g_own_end = nullptr;

void count_lock(const void *lock)
{
    if (!t_counting)
        return;
    if (lock >= g_own_begin && lock < g_own_end)
        ++t_locks_own;
    else
        ++t_locks_outside;
}

template <typename Fn>
Fn next_fn(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
} // namespace

extern "C" {
int pthread_mutex_lock(pthread_mutex_t *m)
{
    static auto real = next_fn<int (*)(pthread_mutex_t *)>("pthread_mutex_lock");
    count_lock(m);
    return real(m);
}
int pthread_mutex_trylock(pthread_mutex_t *m)
{
    static auto real = next_fn<int (*)(pthread_mutex_t *)>("pthread_mutex_trylock");
    count_lock(m);
    return real(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t *l)
{
    static auto real = next_fn<int (*)(pthread_rwlock_t *)>("pthread_rwlock_rdlock");
    count_lock(l);
    return real(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t *l)
{
    static auto real = next_fn<int (*)(pthread_rwlock_t *)>("pthread_rwlock_wrlock");
    count_lock(l);
    return real(l);
}
int pthread_rwlock_tryrdlock(pthread_rwlock_t *l)
{
    static auto real = next_fn<int (*)(pthread_rwlock_t *)>("pthread_rwlock_tryrdlock");
    count_lock(l);
    return real(l);
}
int pthread_rwlock_trywrlock(pthread_rwlock_t *l)
{
    static auto real = next_fn<int (*)(pthread_rwlock_t *)>("pthread_rwlock_trywrlock");
    count_lock(l);
    return real(l);
}
}

namespace {

ipAddress v4(const char *text)
{
    ipAddress a{};
    ip_from_string(a, text);
    return a;
}

// The control plane's side as the daemon gives it: tables and counters
// that outlive the tunnel. Every call the frame path makes into it is
// counted.
struct countingContext : gatewayContext {
    long calls = 0;
    saTable table;
    ipPrefixTable routes{ipPrefixTable::READ_MOSTLY};
    tunnelTables tables;
    flowCounters gw_flow, peer_flow_block;
    speedRing gw_ring, peer_ring;
    CDLKConteroller controller;

    void gateway(ipAddress &address, uint16_t &port) override
    {
        ++calls;
        address = v4("10.200.0.1");
        port = htons(4500);
    }
    void set_mss(uint32_t) override { ++calls; }
    void set_progress(uint32_t) override { ++calls; }
    const std::atomic<bool> *cancel_flag() override
    {
        ++calls;
        return nullptr;
    }
    void credentials(gwLinkInput &) override { ++calls; }
    saTable &sas() override
    {
        ++calls;
        return table;
    }
    bool add_sa(const gatewaySaParams &) override
    {
        ++calls;
        return false;
    }
    void set_local_port(uint16_t) override { ++calls; }
    void apply_config(const gwVipConfig &) override { ++calls; }
    void tunnel_params(tunnelParams &out) override
    {
        ++calls;
        out = tunnelParams{};
    }
    const ipPrefixTable &eroute() override
    {
        ++calls;
        return routes;
    }
    tunnelTables &tunnel_tables() override
    {
        ++calls;
        return tables;
    }
    flowCounters &gateway_flow() override
    {
        ++calls;
        return gw_flow;
    }
    flowCounters &peer_flow() override
    {
        ++calls;
        return peer_flow_block;
    }
    speedRing &gateway_speed() override
    {
        ++calls;
        return gw_ring;
    }
    speedRing &peer_speed() override
    {
        ++calls;
        return peer_ring;
    }
    void load_flow_info(uint64_t &rx, uint64_t &tx, uint64_t &dlt_rx, uint64_t &dlt_tx) override
    {
        ++calls;
        rx = tx = dlt_rx = dlt_tx = 0;
    }
    void save_flow_info(uint64_t, uint64_t, uint64_t, uint64_t) override { ++calls; }
    bool is_tun_ip_ready() override
    {
        ++calls;
        return true;
    }
    bool keepalive_on_tun() override
    {
        ++calls;
        return false;
    }
    void notify_tun_ready() override { ++calls; }
    void record_disconnect_reason(uint32_t) override { ++calls; }
    CDLKConteroller *dlk() override
    {
        ++calls;
        return &controller;
    }
};

const uint8_t MAC_GW[6] = {0x02, 0, 0, 0, 0, 1};
const uint8_t MAC_PEER[6] = {0x02, 0, 0, 0, 0, 2};
const uint8_t MAC_OWN[6] = {0x02, 0, 0, 0, 0, 9};

void add_sa(saTable &table, const char *vip, const char *link, uint16_t port, const uint8_t mac[6],
            bool is_gateway)
{
    saInfo sa;
    sa.sa_type = SA_TYPE_TX | SA_TYPE_RX;
    sa.vip = v4(vip);
    sa.link_addr = sa.send_addr = v4(link);
    sa.link_port = sa.send_port = htons(port);
    std::memcpy(sa.peer_mac, mac, 6);
    sa.is_gateway = is_gateway ? 1 : 0;
    uint8_t secret[32];
    for (int i = 0; i < 32; ++i)
        secret[i] = uint8_t(i * 7 + 1);
    sa_set_cipher(sa, secret, 1, 1);
    table.add_sa(sa);
}

// One packet kind: a TX frame (to `dst`) or an RX datagram (a frame from
// `src` under the SA of `link`).
struct packetKind {
    const char *name;
    bool rx;
    const char *src;
    const char *dst;
    const char *link; // RX: the outer source
    uint16_t port;
};

struct tally {
    long calls = 0, locks = 0, own = 0;
};

// Builds the packet into `m` (a stack block) and runs it through the frame
// path once, counted.
void run_once(gatewayInterface &gi, countingContext &ctx, const packetKind &k, tunnelMsg *m, tally &t)
{
    std::memset(static_cast<void *>(m), 0, TMSG_ZERO_FILL);
    static const uint8_t payload[1200] = {};
    size_t len = 0;
    const ipAddress src = v4(k.src), dst = v4(k.dst);
    build_udp_frame(m->frame(), &len, payload, sizeof payload, TMSG_MAX_FRAME, MAC_OWN, MAC_GW, dst, src,
                    htons(5201), htons(40000));
    m->frame_len = uint32_t(len);
    if (k.rx) {
        static const uint8_t all[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        saRef sa;
        ctx.table.get_sa_by_addr(v4(k.link), htons(k.port), sa, SA_TYPE_RX);
        m->wire_len =
            gw_pack(m->wire, TMSG_WIRE_ROOM, GW_CMD_DATA, m->frame_len, all, sa->cipher.get(), false);
        m->type = TMSG_RX;
        m->outer_addr = v4(k.link);
        m->outer_port = htons(k.port);
    } else {
        m->type = TMSG_TX;
    }
    const long calls0 = ctx.calls;
    t_counting = true;
    t_locks_outside = t_locks_own = 0;
    if (k.rx) {
        gatewayInterface::msgHolder holder = m;
        gi._process_msg(holder);
        // The tun write's count, as the send worker makes it.
        gi._rx_send_msgs(&m, 1);
    } else {
        gi.send_message_via_tunnel(m);
    }
    t_counting = false;
    t.calls += ctx.calls - calls0;
    t.locks += t_locks_outside;
    t.own += t_locks_own;
    m->sa.release();
}

} // namespace

int main(int argc, char **argv)
{
    const long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
    countingContext ctx;
    const ipAddress host = v4("255.255.255.255");
    const ipAddress net24 = v4("255.255.255.0");
    // A gateway's routed LAN, a peer device with a direct link, a peer device
    // reached through the gateway, and one internet exit.
    ctx.routes.insert(v4("192.168.50.0"), net24, v4("10.8.3.1"), 2);
    ctx.routes.insert(v4("10.8.3.30"), host, v4("10.8.3.30"), 1);
    ctx.routes.insert(v4("10.8.3.40"), host, v4("10.8.3.40"), 1);
    tunnelTableInput in;
    in.exits.push_back(v4("10.8.3.20"));
    in.dlt = true;
    in.peers = {v4("10.8.3.30"), v4("10.8.3.40")};
    ctx.tables.publish(in);
    add_sa(ctx.table, "10.8.3.1", "10.200.0.1", 4500, MAC_GW, true);
    add_sa(ctx.table, "10.8.3.30", "10.200.0.30", 4600, MAC_PEER, false);

    static gatewayInterface gi;
    gi.set_context(&ctx);
    g_own_begin = &gi;
    g_own_end = reinterpret_cast<const uint8_t *>(&gi) + sizeof gi;

    const packetKind kinds[] = {
        {"tx to a routed LAN host", false, "10.8.3.7", "192.168.50.10", nullptr, 0},
        {"tx to the internet (exit)", false, "10.8.3.7", "203.0.113.5", nullptr, 0},
        {"tx to a peer, direct link", false, "10.8.3.7", "10.8.3.30", nullptr, 0},
        {"tx to a peer via gateway", false, "10.8.3.7", "10.8.3.40", nullptr, 0},
        {"rx from a routed LAN host", true, "192.168.50.10", "10.8.3.7", "10.200.0.1", 4500},
        {"rx from the internet", true, "203.0.113.5", "10.8.3.7", "10.200.0.1", 4500},
        {"rx from a peer, direct", true, "10.8.3.30", "10.8.3.7", "10.200.0.30", 4600},
    };
    alignas(tunnelMsg) static uint8_t storage[sizeof(tunnelMsg)];
    tunnelMsg *m = new (storage) tunnelMsg;
    std::printf("frame path, %ld packets of each kind: per packet, calls into the gateway context, lock "
                "acquisitions outside the tunnel object, and on its own locks\n",
                n);
    std::printf("  %-28s %8s %8s %8s\n", "kind", "calls", "locks", "own");
    tally all;
    for (const packetKind &k : kinds) {
        // One packet first: the first lookup after a table change may
        // refresh a thread's copy; the steady state is what is counted.
        tally warm;
        run_once(gi, ctx, k, m, warm);
        tally t;
        for (long i = 0; i < n; ++i)
            run_once(gi, ctx, k, m, t);
        std::printf("  %-28s %8.2f %8.2f %8.2f\n", k.name, double(t.calls) / double(n),
                    double(t.locks) / double(n), double(t.own) / double(n));
        all.calls += t.calls, all.locks += t.locks, all.own += t.own;
    }
    const size_t kind_count = std::size(kinds);
    const double total = double(n) * double(kind_count);
    std::printf("  %-28s %8.2f %8.2f %8.2f\n", "all kinds", double(all.calls) / total,
                double(all.locks) / total, double(all.own) / total);
    // The cost of a change: the exits published again every 1000 packets
    // (the first packet after each publish fetches the new set under the
    // table's mutex; the copy made by the control plane is not counted).
    {
        tally t;
        for (long i = 0; i < n; ++i) {
            if (i % 1000 == 0)
                ctx.tables.publish(in);
            run_once(gi, ctx, kinds[1], m, t);
        }
        std::printf("  %-28s %8.2f %8.4f %8.2f\n", "tx to the internet, tables", double(t.calls) / double(n),
                    double(t.locks) / double(n), double(t.own) / double(n));
        std::printf("  %-28s (published again every 1000 packets)\n", "");
    }
    m->~tunnelMsg();
    return 0;
}
