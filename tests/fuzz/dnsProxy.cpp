// The DNS proxy's steps on any bytes: a frame read from the tunnel device or
// received through the tunnel, or a message at the proxy client answering a
// query that is pending. Every frame the proxy writes or sends must read back
// as a sound frame of its buffer; nothing is read or written outside.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ipFrame.h"
#include "os/dnsHelper.h"
#include "tunnel/dnsProxyCore.h"

namespace {

ipAddress ip(const char *text)
{
    ipAddress a{};
    ip_from_string(a, text);
    return a;
}

struct sink : dnsProxyContext, dnsProxyOutput, dnsUpstreamSender {
    bool exit = false;
    bool lookup_domain(const std::string &n, ipAddress &a) override
    {
        if (n.size() % 3 == 0)
            return false;
        a = ip(n.size() % 3 == 1 ? "10.8.3.18" : "fd00::18");
        return true;
    }
    bool lookup_srv(const std::string &n, dnsSrvRecord &s) override
    {
        s.address = ip("10.8.3.18"), s.host = n, s.port = 1;
        return !n.empty();
    }
    bool lookup_domain_name(const std::string &n, std::string &h) override
    {
        h = n + ".x";
        return n.size() % 2 == 0;
    }
    bool has_internet_exit() override { return exit; }
    bool exit_dns(ipAddress &v, std::vector<ipAddress> &s) override
    {
        v = ip("10.8.3.40");
        s = {ip("10.8.3.41"), ip("fd00::53")};
        return true;
    }
    std::vector<ipAddress> upstream_dns() override { return {ip("10.1.1.1")}; }
    void load_upstream_dns() override {}
    uint8_t pattern_match(const std::string &) override { return 1; }
    void macs(uint8_t own[6], uint8_t gw[6]) override { memset(own, 2, 6), memset(gw, 4, 6); }
    ipAddress vgateway_address() override { return ip("10.8.3.1"); }
    uint32_t as_family() override { return IP_FAMILY_V4; }
    bool load_geo_table() override { return true; }
    void route_dns_answers(const uint8_t *d, uint32_t n) override
    {
        std::vector<ipAddress> out;
        get_dns_response_ip(d, n, out);
    }
    static void check(const uint8_t *f, uint32_t n)
    {
        dnsFrame info;
        if (n > 1514 || !dns_frame_read(f, n, info))
            std::abort();
    }
    bool write_tun(const uint8_t *f, uint32_t n) override
    {
        check(f, n);
        return true;
    }
    bool send_via_tunnel(const uint8_t *f, uint32_t n) override
    {
        check(f, n);
        return true;
    }
    bool send_upstream(const uint8_t *, uint32_t n, const ipAddress &) override
    {
        if (n > DNS_PROXY_ANSWER_MAX)
            std::abort();
        return true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 2048)
        return 0;
    const uint8_t mode = data[0];
    static sink ctx;
    static dnsProxyCore core(ctx, ctx, ctx);
    ctx.exit = mode & 4;
    const uint32_t n = uint32_t(size - 1);
    // Exactly the bytes given (plus the room the caller's block would have).
    std::unique_ptr<uint8_t[]> buf(new uint8_t[n + 64]);
    memcpy(buf.get(), data + 1, n);
    switch (mode & 3) {
    case 0:
        core.process_tx(buf.get(), n, n + 64);
        break;
    case 1:
        core.process_rx(buf.get(), n);
        break;
    default: {
        // A pending query first, so that an answer can reach the matching.
        uint8_t q[512], f[600];
        uint32_t qn = 0;
        size_t fn = 0;
        const uint8_t mac[6] = {2, 2, 2, 2, 2, 2};
        if (build_dns_query("www.example.org", DNS_TYPE_A, q, sizeof q, qn) &&
            build_udp_frame(f, &fn, q, qn, sizeof f, mac, mac, ip("10.8.3.1"), ip("10.8.3.2"), htons(53),
                            htons(4000)))
            core.process_tx(f, uint32_t(fn), sizeof f);
        if ((mode & 3) == 2) {
            core.process_proxy_answer(buf.get(), n, ip("10.1.1.1"), htons(53));
        } else {
            dnsFrame info;
            if (dns_frame_read(buf.get(), n, info)) {
                uint32_t qlen = 0;
                dns_question_span(buf.get() + info.dns_off, info.dns_len, qlen);
                dns_pkg_change_ip(buf.get(), info, ip(info.family == IP_FAMILY_V4 ? "10.0.0.1" : "fd00::1"),
                                  mode & 8);
            }
        }
        break;
    }
    }
    return 0;
}
