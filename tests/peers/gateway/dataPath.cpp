// Data frames (command 1) between the clients and the gateway: ARP, echo,
// routes noted, relayed to the LAN side or to another client.
#include "gateway.h"

namespace gw {

dataStats g_stats;
// (next hop, destination) pairs already noted: the first data frame of each
// goes to the transcript.
std::vector<std::array<uint8_t, 20>> g_routes_seen;

// ---- data frames ----

// The command-1 datagram carrying `frame` to the client, next hop `hop`,
// sealed under its SA into out (room for 2048 + 64 bytes); its length, or 0
// when the frame is too long.
size_t frame_datagram(const client &c, const uint8_t *frame, size_t n, const uint8_t hop[4], uint8_t *out)
{
    if (n > 2000)
        return 0;
    // The header, its next-hop field set, then encryption and trailer.
    size_t plain = HDR + n;
    std::memset(out, 0, plain + 64);
    put16(out, C_DATA);
    put16(out + 2, uint16_t(n));
    out[4] = 0x04;
    std::memcpy(out + 5, hop, 4);
    std::memcpy(out + HDR, frame, n);
    return seal(c, out, plain, true);
}

// Sends a command-1 message with `frame` to the client, next hop `hop`.
void send_frame(client &c, const uint8_t *frame, size_t n, const uint8_t hop[4], const char *what)
{
    if (muted())
        return;
    uint8_t out[2048 + 64];
    const size_t len = frame_datagram(c, frame, n, hop, out);
    if (len == 0)
        return;
    send_raw(c, out, len);
    ++g_stats.out;
    if (what) {
        char extra[160];
        std::snprintf(extra, sizeof extra, "\"frame\":\"%s\",\"frame_len\":%zu", what, n);
        g_wire = len;
        note("out", &c, C_DATA, n, extra);
    }
}

const uint8_t HOP_NONE[4] = {0, 0, 0, 0};

void send_arp(client &c, uint16_t op, const uint8_t *sha, const uint8_t *tha, const uint8_t *tpa,
              const char *what)
{
    uint8_t f[42] = {};
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): six bytes of a MAC, not a string
    std::memcpy(f, op == 1 ? (const uint8_t *)"\xff\xff\xff\xff\xff\xff" : tha, 6);
    std::memcpy(f + 6, GW_MAC, 6);
    put16(f + 12, 0x0806);
    uint8_t *a = f + 14;
    put16(a, 1);
    put16(a + 2, 0x0800);
    a[4] = 6;
    a[5] = 4;
    put16(a + 6, op);
    std::memcpy(a + 8, sha, 6);
    inet_pton(AF_INET, g.gw_vip.c_str(), a + 14);
    if (op == 2)
        std::memcpy(a + 18, tha, 6);
    std::memcpy(a + 24, tpa, 4);
    send_frame(c, f, sizeof f, HOP_NONE, what);
}

std::string ip4_text(const uint8_t *p)
{
    char t[32];
    std::snprintf(t, sizeof t, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
    return t;
}

void on_data(client &c, uint8_t *frame, size_t n, const uint8_t hop[4])
{
    ++g_stats.in;
    if (n < 14)
        return;
    if (!c.have_mac || std::memcmp(c.mac, frame + 6, 6) != 0) {
        std::memcpy(c.mac, frame + 6, 6);
        c.have_mac = true;
    }
    const uint16_t et = be16(frame + 12);
    const uint8_t version = n > 14 ? frame[14] >> 4 : 0;
    if ((et == 0x0800 && version != 4) || (et == 0x86DD && version != 6)) {
        ++g_stats.mismatch;
        char extra[96];
        std::snprintf(extra, sizeof extra, "\"event\":\"mismatch\",\"ethertype\":%u,\"version\":%u", et,
                      version);
        note("in", &c, C_DATA, n, extra);
        return;
    }
    if (et == 0x0806) {
        if (n < 42)
            return;
        const uint8_t *a = frame + 14;
        const uint16_t op = be16(a + 6);
        char extra[200];
        std::snprintf(extra, sizeof extra,
                      "\"arp\":%u,\"sha\":\"%02x:%02x:%02x:%02x:%02x:%02x\",\"spa\":\"%s\",\"tpa\":\"%s\","
                      "\"hop\":\"%s\"",
                      op, a[8], a[9], a[10], a[11], a[12], a[13], ip4_text(a + 14).c_str(),
                      ip4_text(a + 24).c_str(), ip4_text(hop).c_str());
        note("in", &c, C_DATA, n, extra);
        if (op != 1)
            return;
        if (now_s() - c.built_at < g.withhold_arp) {
            note_event(&c, "arp-withheld");
            return;
        }
        send_arp(c, 2, GW_MAC, a + 8, a + 14, "arp-reply");
        if (g.second_arp_mac)
            send_arp(c, 2, OTHER_MAC, a + 8, a + 14, "arp-reply-other-mac");
        c.arp_answered = true;
        return;
    }
    if (!c.arp_answered)
        ++g_stats.before_arp;
    if (std::memcmp(frame, GW_MAC, 6) != 0)
        ++g_stats.wrong_mac;
    if ((et == 0x0800 && n >= 34) || (et == 0x86DD && n >= 54)) {
        std::array<uint8_t, 20> key{};
        std::memcpy(key.data(), hop, 4);
        if (et == 0x0800)
            std::memcpy(key.data() + 4, frame + 14 + 16, 4);
        else
            std::memcpy(key.data() + 4, frame + 14 + 24, 16);
        if (g_routes_seen.size() < 256 &&
            std::find(g_routes_seen.begin(), g_routes_seen.end(), key) == g_routes_seen.end()) {
            g_routes_seen.push_back(key);
            char dst[64] = "";
            inet_ntop(et == 0x0800 ? AF_INET : AF_INET6, key.data() + 4, dst, sizeof dst);
            char extra[160];
            std::snprintf(extra, sizeof extra, "\"route\":{\"hop\":\"%s\",\"dst\":\"%s\",\"ipv\":%d}",
                          ip4_text(hop).c_str(), dst, et == 0x0800 ? 4 : 6);
            note("in", &c, C_DATA, n, extra);
        }
    }
    if (et == 0x0800 && n >= 34) {
        uint8_t *ip = frame + 14;
        const size_t ihl = size_t(ip[0] & 15) * 4;
        // The gateway's vip in bytes, read from its option once.
        static const std::array<uint8_t, 4> gw = [] {
            std::array<uint8_t, 4> a{};
            inet_pton(AF_INET, g.gw_vip.c_str(), a.data());
            return a;
        }();
        if (ip[9] == 1 && std::memcmp(ip + 16, gw.data(), 4) == 0 && n >= 14 + ihl + 12 && ip[ihl] == 8) {
            const uint8_t *icmp = ip + ihl;
            ++g_stats.echo;
            char extra[160];
            std::snprintf(extra, sizeof extra, "\"echo\":{\"id\":%u,\"seq\":%u,\"stamp\":%u},\"hop\":\"%s\"",
                          be16(icmp + 4), be16(icmp + 6), be32(icmp + 8), ip4_text(hop).c_str());
            note("in", &c, C_DATA, n, extra);
            if (g.withhold_echo)
                return;
        }
    }
    if (et == 0x0800 && lab_relay(c, frame, n))
        return;
    if ((et == 0x0800 || et == 0x86DD) && g_tun >= 0) {
        tun_write(frame + 14, n - 14);
    }
}

// A vip's newest session: a client that comes back from a new address
// replaces the one it left behind.
client *client_of_vip(const uint8_t *vip4)
{
    client *found = nullptr;
    for (auto &[k, c] : g_clients)
        if (c.built && std::memcmp(c.vip, vip4, 4) == 0 && (found == nullptr || c.built_at > found->built_at))
            found = &c;
    return found;
}
} // namespace gw
