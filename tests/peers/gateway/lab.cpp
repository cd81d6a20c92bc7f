// Several clients (the peer-link lab): the endpoints file and the relay
// between clients, counted.
#include "gateway.h"

namespace gw {

// Writes FILE through a temporary beside it, so a reader sees a whole file.
void write_whole(const std::string &path, const std::string &text)
{
    const std::string tmp = path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return;
    std::fputs(text.c_str(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
}

// With --endpoints, a built client replaces an earlier client of the same
// vip (a restarted daemon comes from a new port), and the file lists the
// built ones. (Without it, clients may share the one vip.)
void lab_client_built(client &c)
{
    if (g.endpoints.empty())
        return;
    for (auto &[k, other] : g_clients)
        if (&other != &c && other.built && std::memcmp(other.vip, c.vip, 4) == 0) {
            other.built = false;
            note_event(&other, "replaced");
        }
    std::string text;
    for (auto &[k, b] : g_clients)
        if (b.built)
            text += ip4_text(b.vip) + " " + b.name + "\n";
    write_whole(g.endpoints, text);
}

struct relayCount {
    uint64_t frames = 0, dlt = 0;
};
std::map<std::pair<std::string, std::string>, relayCount> g_relayed;
bool g_relayed_changed = false;

// An IPv4 frame from one client to another client's vip goes to that client,
// Ethernet rewritten, next hop its vip; counted per (source vip, destination
// vip), and apart those that carry a peer-link control datagram (UDP whose
// payload starts 07 08 20).
bool lab_relay(client &from, uint8_t *frame, size_t n)
{
    if (g.relay_counts.empty() || n < 34)
        return false;
    const uint8_t *ip = frame + 14;
    client *to = client_of_vip(ip + 16);
    if (!to || to == &from || !to->have_mac)
        return false;
    const size_t ihl = size_t(ip[0] & 15) * 4;
    const bool dlt = ip[9] == 17 && n >= 14 + ihl + 8 + 3 && ip[ihl + 8] == 0x07 && ip[ihl + 9] == 0x08 &&
                     ip[ihl + 10] == 0x20;
    std::memcpy(frame, to->mac, 6);
    std::memcpy(frame + 6, GW_MAC, 6);
    send_frame(*to, frame, n, to->vip, nullptr);
    relayCount &rc = g_relayed[{ip4_text(ip + 12), ip4_text(ip + 16)}];
    ++rc.frames;
    rc.dlt += dlt;
    g_relayed_changed = true;
    return true;
}

// A reader that needs the counts as they stand (not up to 0.2 s old) asks
// with SIGUSR1: the next turn of the main loop (within its 100-ms wait)
// writes them, changed or not, with a last line "asked N", N the asks
// answered so far, so the reader knows the file it reads came after its ask.
std::atomic<unsigned> g_counts_asked{0};

void lab_listen()
{
    if (g.relay_counts.empty())
        return;
    struct sigaction act {};
    act.sa_handler = [](int) { g_counts_asked.fetch_add(1, std::memory_order_relaxed); };
    act.sa_flags = SA_RESTART; // the other threads' reads and writes go on
    sigaction(SIGUSR1, &act, nullptr);
}

void lab_write_counts(bool now)
{
    static double last = 0;
    static unsigned answered = 0;
    const double t = now_s();
    const unsigned asked = g_counts_asked.load(std::memory_order_relaxed);
    if (g.relay_counts.empty() || (asked == answered && (!g_relayed_changed || (!now && t - last < 0.2))))
        return;
    last = t;
    answered = asked;
    g_relayed_changed = false;
    std::string text;
    for (auto &[pair, rc] : g_relayed)
        text += pair.first + " " + pair.second + " " + std::to_string(rc.frames) + " " +
                std::to_string(rc.dlt) + "\n";
    text += "asked " + std::to_string(answered) + "\n";
    write_whole(g.relay_counts, text);
}
} // namespace gw
