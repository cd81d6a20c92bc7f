// Timed work: injections, ARP requests, beacons and the stats line.
#include "gateway.h"

namespace gw {

// Keeps only the hex digits, so spaces and line breaks may separate bytes freely. A file that
// can't be opened gives an empty vector, and an odd last digit is dropped: "0a 1b 2" yields 0a,
// 1b.
std::vector<uint8_t> read_hex_file(const std::string &path)
{
    std::vector<uint8_t> v;
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return v;
    std::string digits;
    int ch;
    while ((ch = std::fgetc(f)) != EOF)
        if (std::isxdigit(ch))
            digits += char(ch);
    std::fclose(f);
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        v.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return v;
}

// Runs on each pass of the main loop, whose wait is at most 100 ms, so an idle gateway acts up to
// about that late.
void data_timers(bool final_stats)
{
    static double last_stats = 0;
    static double inject_zero = -1;
    const double t = now_s();
    // The first sighting of the file fixes the zero point; until then it stays negative, which
    // holds back the injections below.
    if (!g.inject_start.empty() && inject_zero < 0 && access(g.inject_start.c_str(), F_OK) == 0)
        inject_zero = t;
    for (auto &[k, c] : g_clients) {
        if (!c.built)
            continue;
        const double since = g.inject_start.empty() ? c.built_at : inject_zero;
        for (auto &inj : g.injects) {
            // The done mark belongs to the option, not the client: an injection goes out once, to
            // the first built client found due.
            if (inj.done || since < 0 || t - since < inj.after)
                continue;
            inj.done = true;
            std::vector<uint8_t> frame = read_hex_file(inj.file);
            uint8_t hop[4];
            std::memcpy(hop, c.vip, 4);
            if (!inj.hop.empty())
                inet_pton(AF_INET, inj.hop.c_str(), hop);
            // Twelve bytes hold both MAC addresses; a shorter frame, or a client whose MAC is
            // unknown, leaves the file's bytes as they are.
            if (frame.size() >= 12 && c.have_mac) {
                std::memcpy(frame.data(), c.mac, 6); // to the client's MAC
                std::memcpy(frame.data() + 6, GW_MAC, 6);
            }
            // Without a slash, rfind gives npos and adding 1 wraps to 0, keeping the whole name.
            std::string what = "inject:" + inj.file.substr(inj.file.rfind('/') + 1);
            send_frame(c, frame.data(), frame.size(), hop, what.c_str());
        }
        if (g.arp_request_after >= 0 && !c.arp_requested && t - c.built_at >= g.arp_request_after) {
            c.arp_requested = true;
            const uint8_t target[4] = {10, 8, 3, 250};
            const uint8_t zero[6] = {};
            send_arp(c, 1, GW_MAC, zero, target, "arp-request");
        }
        if (g.beacon > 0 && c.have_mac && t - c.last_beacon >= g.beacon) {
            // Counted from this pass, so a delayed one causes no burst of overdue beacons.
            c.last_beacon = t;
            send_arp(c, 2, GW_MAC, c.mac, c.vip, nullptr);
        }
    }
    lab_write_counts(final_stats);
    if ((final_stats || t - last_stats >= 1.0) && g_stats.in + g_stats.out > 0) {
        last_stats = t;
        char extra[256];
        std::snprintf(
            extra, sizeof extra,
            "\"event\":\"stats\",\"data_in\":%llu,\"data_out\":%llu,\"mismatch\":%llu,\"to_tun\":%llu,"
            "\"from_tun\":%llu,\"before_arp\":%llu,\"echo\":%llu,\"wrong_mac\":%llu",
            (unsigned long long)g_stats.in, (unsigned long long)g_stats.out,
            (unsigned long long)g_stats.mismatch, (unsigned long long)g_stats.to_tun,
            (unsigned long long)g_stats.from_tun, (unsigned long long)g_stats.before_arp,
            (unsigned long long)g_stats.echo, (unsigned long long)g_stats.wrong_mac);
        note("event", nullptr, 0, 0, extra);
    }
}
} // namespace gw
