// The peer-link controller with its real worker and a real UDP socket in a
// test namespace, against the fake peer (tests/peers/dlkPeer.py). The
// gateway tunnel is stood in for by a relay socket: what the controller sends
// through the tunnel, or directly to a vip (which the system would route into
// the tunnel), goes to the relay as
//   kind (1 UDP, 2 ICMP) | vip (4) | destination port (2) | source port (2) | payload
// and the relay hands tunnel packets back as
//   1 | source vip (4) | source port (2) | 0 0 | payload.
// Everything the controller asks of the system is printed on standard output,
// one line each: "route add|remove ADDR", "sa add TYPE VIP ADDR:PORT SECRET",
// "link up|down VIP", "logout VIP", "refused LEN"; at the end one line
// "final sa VIP TYPE" per SA and "final alive".
//
// Usage: e2e_dlkPeer --bind ADDR:PORT --relay-bind ADDR:PORT --relay ADDR:PORT
//        --vip V --peer VIP,PUBIP,PUBPORT,PRIVIP,PRIVPORT --seconds N
//        [--ike-at S] [--ike-every S] [--echo-every-ms MS] [--dlt-off] [--level L]
//        [--log-dir D] [--log-level L]
// --ike-every asks for an attempt every S seconds from --ike-at on, as the
// frame path does while traffic flows; --echo-every-ms queues a keepalive
// echo that often, so the worker's queue is never idle for long.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "control/dataCenter.h"
#include "driverArgs.h"
#include "foundation/clock.h"
#include "foundation/logger.h"
#include "foundation/saTable.h"
#include "logSinks.h"
#include "plainDlkContext.h"
#include "tunnel/CDLKConteroller.h"
#include "tunnel/dlkContext.h"

namespace {

using testutil::arg;
using testutil::flag;

std::mutex g_out;
std::atomic<bool> g_stop{false};

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
    std::lock_guard<std::mutex> g(g_out);
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::printf("\n");
    std::fflush(stdout);
}

// "ADDR:PORT" -> address and port (network order).
bool endpoint(const char *text, ipAddress &a, uint16_t &port)
{
    if (!text)
        return false;
    std::string s(text);
    const size_t c = s.rfind(':');
    if (c == std::string::npos || !ip_from_string(a, s.substr(0, c)))
        return false;
    port = htons(uint16_t(std::atoi(s.c_str() + c + 1)));
    return true;
}

sockaddr_in sockaddr_of(const ipAddress &a, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, a.addr, 4);
    sa.sin_port = port;
    return sa;
}

int bound_socket(const ipAddress &a, uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = sockaddr_of(a, port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        std::perror("bind");
        std::exit(2);
    }
    return fd;
}

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

struct udpContext : plainDlkContext {
    int gw_fd = -1, relay_fd = -1;
    ipAddress vip{}, pub{}, relay{};
    uint16_t port = 0, relay_port = 0;
    bool dlt = true;
    uint32_t level = 2;
    std::mutex send_mutex; // the gateway socket's TTL is set and restored under it

    daemonClock &clock() override { return system_clock(); }
    void pause_ms(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    ipAddress own_vip() override { return vip; }
    void own_public(ipAddress &a, uint16_t &p) override
    {
        a = pub;
        p = port;
    }
    uint16_t own_local_port() override { return port; }
    ipAddress own_local_address() override { return pub; }
    void tun_mac(uint8_t out[6]) override
    {
        const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x11};
        std::memcpy(out, mac, 6);
    }
    ipAddress gateway_address() override { return relay; }
    bool dlt_on() override { return dlt; }
    bool st_on() override { return false; }
    uint32_t account_algo_level() override { return level; }
    void algo_pair_by_level(uint32_t l, uint32_t &a, uint32_t &h) override
    {
        dataCenter::get_algo_pair_by_level(l, a, h);
    }
    void algo_pair(uint32_t &a, uint32_t &h) override { dataCenter::get_algo_pair_by_level(level, a, h); }
    void device_link_changed(const ipAddress &v, bool up) override
    {
        say("link %s %s", up ? "up" : "down", ip_to_string(v).c_str());
    }
    bool add_sa(uint8_t type, const ipAddress &v, const ipAddress &a, uint16_t p, const uint8_t secret[32],
                const uint8_t mac[6], uint32_t algo, uint32_t hmac) override
    {
        saInfo sa = sa_of(type, v, a, p, secret, mac);
        const bool ok = table.add_sa(sa);
        say("sa add %s %s %s:%d %s algo %u hmac %u", sa_type_name(type), ip_to_string(v).c_str(),
            ip_to_string(a).c_str(), ntohs(p), hex(secret, 32).c_str(), algo, hmac);
        return ok;
    }
    void send_logout(const ipAddress &v) override { say("logout %s", ip_to_string(v).c_str()); }

    bool to_relay(uint8_t kind, const ipAddress &v, uint16_t dport, uint16_t sport, const uint8_t *d,
                  uint32_t n)
    {
        uint8_t frame[2048];
        if (n + 9 > sizeof frame)
            return false;
        frame[0] = kind;
        std::memcpy(frame + 1, v.addr, 4);
        std::memcpy(frame + 5, &dport, 2);
        std::memcpy(frame + 7, &sport, 2);
        std::memcpy(frame + 9, d, n);
        sockaddr_in sa = sockaddr_of(relay, relay_port);
        return ::sendto(relay_fd, frame, n + 9, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa) ==
               ssize_t(n + 9);
    }
    bool send_direct(const ipAddress &a, uint16_t p, const uint8_t *d, uint32_t n, int ttl) override
    {
        // A vip is routed into the tunnel by the system.
        if (devices.count(a))
            return to_relay(1, a, p, port, d, n);
        sockaddr_in sa = sockaddr_of(a, p);
        std::lock_guard<std::mutex> g(send_mutex);
        int old = 0;
        socklen_t len = sizeof old;
        if (ttl != 0) {
            getsockopt(gw_fd, IPPROTO_IP, IP_TTL, &old, &len);
            setsockopt(gw_fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
        }
        const bool ok = ::sendto(gw_fd, d, n, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == ssize_t(n);
        if (ttl != 0)
            setsockopt(gw_fd, IPPROTO_IP, IP_TTL, &old, sizeof old);
        return ok;
    }
    bool send_via_tunnel(const uint8_t *d, uint32_t n, const ipAddress &v, uint16_t p,
                         uint16_t sport) override
    {
        return to_relay(1, v, p, sport, d, n);
    }
    bool send_icmp_via_tunnel(const ipAddress &v, const uint8_t *d, uint32_t n, uint16_t id,
                              uint16_t seq) override
    {
        return to_relay(2, v, htons(id), htons(seq), d, n);
    }
    void protect_route(const ipAddress &a, bool remove) override
    {
        say("route %s %s", remove ? "remove" : "add", ip_to_string(a).c_str());
    }
};

void release_block(void *block, void *)
{
    std::free(block);
}

// Reads both sockets and hands every datagram to the controller.
void receiver(udpContext &ctx, CDLKConteroller &dlk)
{
    pollfd fds[2] = {{ctx.gw_fd, POLLIN, 0}, {ctx.relay_fd, POLLIN, 0}};
    uint8_t buf[2048];
    while (!g_stop.load()) {
        if (::poll(fds, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t n =
                ::recvfrom(fds[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n <= 0)
                continue;
            dlkPacket p;
            const uint8_t *data = buf;
            size_t len = size_t(n);
            if (i == 0) {
                p.source = ipv4_from_bytes(&from.sin_addr);
                p.source_port = from.sin_port;
            } else {
                if (len < 9 || buf[0] != 1)
                    continue;
                p.source = ipv4_from_bytes(buf + 1);
                std::memcpy(&p.source_port, buf + 5, 2);
                p.path = dlkPath::tunnel; // the relay stands in for the gateway tunnel
                data += 9;
                len -= 9;
            }
            auto *block = static_cast<uint8_t *>(std::malloc(len ? len : 1));
            std::memcpy(block, data, len);
            p.block = block;
            p.release = release_block;
            p.data = block;
            p.length = uint32_t(len);
            if (dlk.add_dlt_building_msg(p) != 1) {
                say("refused %zu", len);
                std::free(block);
            }
        }
    }
}

void on_signal(int)
{
    g_stop.store(true);
}

} // namespace

int main(int argc, char **argv)
{
    testutil::stderrSink sink;
    logger &log = testutil::driver_log(argc, argv, "dlkpeer", "6");
    log.set_sink(&sink);

    udpContext ctx;
    ipAddress relay_bind;
    uint16_t relay_bind_port = 0;
    if (!endpoint(arg(argc, argv, "--bind"), ctx.pub, ctx.port) ||
        !endpoint(arg(argc, argv, "--relay-bind"), relay_bind, relay_bind_port) ||
        !endpoint(arg(argc, argv, "--relay"), ctx.relay, ctx.relay_port) ||
        !ip_from_string(ctx.vip, arg(argc, argv, "--vip", ""))) {
        std::fprintf(stderr, "usage: see the head of dlkPeer.cpp\n");
        return 2;
    }
    ctx.dlt = !flag(argc, argv, "--dlt-off");
    ctx.level = uint32_t(std::atoi(arg(argc, argv, "--level", "2")));
    ctx.gw_fd = bound_socket(ctx.pub, ctx.port);
    ctx.relay_fd = bound_socket(relay_bind, relay_bind_port);

    // The peer device as the AS lists it: VIP,PUBIP,PUBPORT,PRIVIP,PRIVPORT.
    deviceInfo dev;
    dev.device_type = DEVICE_TYPE_DEVICE;
    {
        char vip[64], pubip[64], privip[64];
        int pubport = 0, privport = 0;
        if (std::sscanf(arg(argc, argv, "--peer", ""), "%63[^,],%63[^,],%d,%63[^,],%d", vip, pubip, &pubport,
                        privip, &privport) != 5 ||
            !ip_from_string(dev.vip, vip) || !ip_from_string(dev.pub_ip, pubip) ||
            !ip_from_string(dev.priv_ip, privip)) {
            std::fprintf(stderr, "bad --peer\n");
            return 2;
        }
        dev.pub_port = htons(uint16_t(pubport));
        dev.priv_port = htons(uint16_t(privport));
    }
    ctx.devices.insert(dev.vip);
    ctx.devices.insert(ctx.vip);

    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    CDLKConteroller dlk;
    dlk.set_context(&ctx);
    dlk.add_peer(dev);
    if (!dlk.start())
        return 1;
    std::thread rx(receiver, std::ref(ctx), std::ref(dlk));
    say("READY %d", int(getpid()));
    const int seconds = std::atoi(arg(argc, argv, "--seconds", "10"));
    const int ike_at = std::atoi(arg(argc, argv, "--ike-at", "-1"));
    const int ike_every = std::atoi(arg(argc, argv, "--ike-every", "0"));
    const int echo_every = std::atoi(arg(argc, argv, "--echo-every-ms", "0"));
    const auto start = std::chrono::steady_clock::now();
    auto next_ike = start + std::chrono::seconds(ike_at);
    auto next_echo = start;
    while (!g_stop.load() && std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
        const auto now = std::chrono::steady_clock::now();
        if (ike_at >= 0 && now >= next_ike) {
            dlk.add_ike_vip(dev.vip);
            next_ike =
                ike_every > 0 ? next_ike + std::chrono::seconds(ike_every) : start + std::chrono::hours(24);
        }
        if (echo_every > 0 && now >= next_echo) {
            dlk.add_dlt_keepalive_echo(dev.vip);
            next_echo += std::chrono::milliseconds(echo_every);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    g_stop.store(true);
    rx.join();
    // The SAs as they stand before the stop tears them down.
    {
        saTable::iteration it = ctx.table.begin_iterate();
        saRef sa;
        while (it.next(sa))
            say("final sa %s %s", ip_to_string(sa->vip).c_str(), sa_type_name(sa->sa_type));
    }
    dlk.stop();
    dlk.wait_stop();
    say("final alive");
    ::close(ctx.gw_fd);
    ::close(ctx.relay_fd);
    return 0;
}
