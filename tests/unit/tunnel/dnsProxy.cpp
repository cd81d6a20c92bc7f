// The DNS proxy fed frames and messages, with its context and its upstream
// socket answered from tables: local answers, the way each query goes, the
// matching of answers (only from the servers asked, port 53, the same
// question), the two rings and their health, address rewriting.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "foundation/ipFrame.h"
#include "ipLiteral.h"
#include "os/dnsHelper.h"
#include "tunnel/dnsProxyCore.h"

namespace {

using bytes = std::vector<uint8_t>;

// These are the addresses the fake context hands to the core. Both start with 02, which marks them
// as locally administered unicast addresses.
const uint8_t OWN_MAC[6] = {2, 0, 0, 0, 0, 1};
const uint8_t GW_MAC[6] = {2, 0, 0, 0, 0, 0xfe};

// One's-complement sum of 16-bit words (the test's own).
uint32_t ones_sum(const uint8_t *p, size_t n, uint32_t sum = 0)
{
    // Stops before an odd last byte, which is added below as the high half of a word whose low
    // half is zero.
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1)
        sum += uint32_t(p[n - 1] << 8);
    return sum;
}
uint16_t fold(uint32_t sum)
{
    // One pass may not be enough: 0x1FFFF gives 0x10000, which has to be folded again to 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}

// True when the IPv4 header and UDP checksums (and lengths) of a frame hold.
bool frame_sound(const bytes &f)
{
    // Whatever is not EtherType 0x0800 is read as IPv6 with its fixed 40-byte header and no
    // extension headers.
    const bool v4 = f[12] == 0x08 && f[13] == 0x00;
    const uint8_t *ip = f.data() + 14;
    // The IPv4 header length counts 32-bit words, so the usual 5 means 20 bytes.
    uint32_t ihl = v4 ? (ip[0] & 15) * 4u : 40u;
    const uint8_t *udp = ip + ihl;
    uint32_t udp_len = uint32_t(udp[4] << 8 | udp[5]);
    // The frame must end exactly where UDP ends; a forgotten length update or stray bytes at the
    // end fail here.
    if (14 + ihl + udp_len != f.size())
        return false;
    uint32_t sum = 0;
    if (v4) {
        // A header summed together with its own correct checksum folds to 0xFFFF, so nothing has
        // to be zeroed first.
        if (uint32_t(ip[2] << 8 | ip[3]) != f.size() - 14 || fold(ones_sum(ip, ihl)) != 0xFFFF)
            return false;
        // Starts the UDP sum with the pseudo-header: both addresses (8 bytes at offset 12),
        // protocol 17 and the UDP length. An address rewritten without a checksum update is caught
        // through this.
        sum = ones_sum(ip + 12, 8) + 17 + udp_len;
    } else {
        if (uint32_t(ip[4] << 8 | ip[5]) != udp_len)
            return false;
        // The same for IPv6, where the two addresses take 32 bytes at offset 8.
        sum = ones_sum(ip + 8, 32) + 17 + udp_len;
    }
    return fold(ones_sum(udp, udp_len, sum)) == 0xFFFF;
}

// Takes the message from the production builder and overwrites its first two bytes, so a test
// knows the ID it has to get back.
bytes dns_query(const char *name, uint16_t type, uint16_t id)
{
    uint8_t m[512];
    uint32_t n = 0;
    EXPECT_TRUE(build_dns_query(name, type, m, sizeof m, n));
    m[0] = uint8_t(id >> 8), m[1] = uint8_t(id);
    return bytes(m, m + n);
}

// An answer to `query` with one A record.
bytes dns_answer(const bytes &query, uint16_t id, const char *address = "198.51.100.7")
{
    bytes a = query;
    a[0] = uint8_t(id >> 8), a[1] = uint8_t(id);
    // 0x8180 marks a response with recursion desired and available and no error.
    a[2] = 0x81, a[3] = 0x80;
    a[7] = 1;
    // The record's name C0 0C points back to offset 12, the question's name right after the
    // header. Then come type A, class IN, a TTL of 60 and the data length 4, so the four address
    // bytes must follow.
    const uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    a.insert(a.end(), rr, rr + sizeof rr);
    ipAddress v = ip_lit(address);
    a.insert(a.end(), v.addr, v.addr + 4);
    return a;
}

// Takes ports in host order and source before destination; build_udp_frame wants network order and
// the destination first. The MAC addresses stay the same whichever way the frame is meant to
// travel.
bytes udp_frame(const bytes &payload, const char *src, uint16_t sport, const char *dst, uint16_t dport)
{
    uint8_t f[1600];
    size_t n = 0;
    EXPECT_TRUE(build_udp_frame(f, &n, payload.data(), payload.size(), sizeof f, GW_MAC, OWN_MAC, ip_lit(dst),
                                ip_lit(src), htons(dport), htons(sport)));
    return bytes(f, f + n);
}

// A frame unpacked for comparison: numbers in host order and addresses as text, so a failed check
// prints readable values.
struct dnsView {
    uint16_t id = 0, flags = 0, ancount = 0;
    std::string src, dst;
    uint16_t sport = 0, dport = 0;
    bytes dns;
};
dnsView view(const bytes &frame)
{
    dnsView v;
    dnsFrame f;
    EXPECT_TRUE(dns_frame_read(frame.data(), uint32_t(frame.size()), f));
    v.src = ip_to_string(f.src), v.dst = ip_to_string(f.dst);
    v.sport = ntohs(f.src_port), v.dport = ntohs(f.dst_port);
    v.dns.assign(frame.begin() + f.dns_off, frame.begin() + f.dns_off + f.dns_len);
    v.id = uint16_t(v.dns[0] << 8 | v.dns[1]);
    v.flags = uint16_t(v.dns[2] << 8 | v.dns[3]);
    v.ancount = uint16_t(v.dns[6] << 8 | v.dns[7]);
    return v;
}

// Stands in for the three interfaces the core is given, which is why tests pass the same object
// three times. Lookups are answered from the maps and flags, which a test sets before it feeds a
// frame, and whatever the core sends is recorded in tun, tunnel or sent.
struct fakeContext : dnsProxyContext, dnsProxyOutput, dnsUpstreamSender {
    std::map<std::string, ipAddress> names{{"peer1.net.test", ip_lit("10.8.3.18")},
                                           {"v6.net.test", ip_lit("fd00:8::18")}};
    std::map<std::string, std::string> ptr{{"18.3.8.10.in-addr.arpa", "peer1.net.test"}};
    bool exit = false, vip_known = true;
    ipAddress exit_vip = ip_lit("10.8.3.40");
    // When this stays empty, the core is expected to ask the exit's own address, exit_vip.
    std::vector<ipAddress> exit_servers;
    std::vector<ipAddress> upstream{ip_lit("10.1.1.1"), ip_lit("10.1.1.53")};
    uint8_t listed = 1;
    // What write_tun returns; the frame is recorded whatever the value.
    bool tun_ok = true;
    std::vector<bytes> tun, tunnel;
    // Each message sent through the proxy client, with the server it went to.
    std::vector<std::pair<bytes, std::string>> sent;
    int routed = 0;

    bool lookup_domain(const std::string &n, ipAddress &a) override
    {
        auto it = names.find(n);
        if (it == names.end())
            return false;
        a = it->second;
        return true;
    }
    bool lookup_srv(const std::string &n, dnsSrvRecord &s) override
    {
        if (n != "_svc._udp.net.test")
            return false;
        s.address = ip_lit("10.8.3.18"), s.host = "peer1.net.test", s.priority = 1, s.weight = 2,
        s.port = 5060;
        return true;
    }
    bool lookup_domain_name(const std::string &n, std::string &h) override
    {
        auto it = ptr.find(n);
        if (it == ptr.end())
            return false;
        h = it->second;
        return true;
    }
    bool has_internet_exit() override { return exit; }
    bool exit_dns(ipAddress &v, std::vector<ipAddress> &s) override
    {
        // The outputs are filled even when vip_known is false, so the core has to go by the return
        // value.
        v = exit_vip, s = exit_servers;
        return vip_known;
    }
    std::vector<ipAddress> upstream_dns() override { return upstream; }
    void load_upstream_dns() override {}
    // One verdict for whatever name is asked; 0 keeps a query away from the exit.
    uint8_t pattern_match(const std::string &) override { return listed; }
    void macs(uint8_t own[6], uint8_t gw[6]) override { memcpy(own, OWN_MAC, 6), memcpy(gw, GW_MAC, 6); }
    ipAddress vgateway_address() override { return ip_lit("10.8.3.1"); }
    uint32_t as_family() override { return IP_FAMILY_V4; }
    bool load_geo_table() override { return true; }
    void route_dns_answers(const uint8_t *, uint32_t) override { ++routed; }
    bool write_tun(const uint8_t *f, uint32_t n) override
    {
        // Copies the bytes, since the pointer belongs to the caller and its buffer may be reused
        // after the call.
        tun.emplace_back(f, f + n);
        return tun_ok;
    }
    bool send_via_tunnel(const uint8_t *f, uint32_t n) override
    {
        tunnel.emplace_back(f, f + n);
        return true;
    }
    bool send_upstream(const uint8_t *d, uint32_t n, const ipAddress &s) override
    {
        sent.emplace_back(bytes(d, d + n), ip_to_string(s));
        return true;
    }
};

// Feeds a frame the way the sender side does. The frame is taken by value, so the core can rewrite
// it in place without touching the caller's copy.
void tx(dnsProxyCore &core, bytes frame)
{
    frame.resize(frame.size()); // the caller's buffer: room for the answer
    // The real length has to be taken before the buffer grows to 1600; the core gets both, the
    // length of the frame and the room it may write into.
    const uint32_t n = uint32_t(frame.size());
    frame.resize(1600);
    core.process_tx(frame.data(), n, uint32_t(frame.size()));
}

TEST(dnsProxyRing, IdsWrapAndHealth)
{
    auto ring = std::make_unique<dnsQueryRing>();
    dnsPendingQuery q;
    // Uses up IDs 0 to 1998, so the next call gets 1999, the last one, and the call after that
    // wraps to 0.
    for (int i = 0; i < 1999; ++i)
        ring->alloc(q, ipAddress{}, nullptr, 0, nullptr, 0);
    EXPECT_EQ(ring->alloc(q, ipAddress{}, nullptr, 0, nullptr, 0), 1999);
    EXPECT_EQ(ring->alloc(q, ipAddress{}, nullptr, 0, nullptr, 0), 0);
    struct c {
        // The number outstanding is write minus answered, modulo 2000: 35 and 5 give 30, and 10
        // and 1980 give -1970 + 2000 = 30 too. The ring is healthy up to 29 and unhealthy from 30
        // on, on both sides of the wrap.
        uint16_t write, answered;
        uint32_t outstanding;
        bool healthy;
    } cases[] = {{35, 5, 30, false}, {10, 1980, 30, false},  {34, 5, 29, true}, {9, 1980, 29, true},
                 {0, 0, 0, true},    {1999, 0, 1999, false}, {0, 1999, 1, true}};
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.write) + "/" + std::to_string(k.answered));
        ring->set_indexes(k.write, k.answered);
        EXPECT_EQ(ring->outstanding(), k.outstanding);
        EXPECT_EQ(ring->healthy(), k.healthy);
    }
    // 40 and 3 leave 37 outstanding, an unhealthy ring, which catch_up has to bring back.
    ring->set_indexes(40, 3);
    ring->catch_up();
    EXPECT_TRUE(ring->healthy());
    ring->reset();
    // The write index stood at 40, so getting ID 0 shows that reset starts the numbering again.
    EXPECT_EQ(ring->alloc(q, ipAddress{}, nullptr, 0, nullptr, 0), 0);
}

TEST(dnsProxyRing, AnswerChecks)
{
    const bytes query = dns_query("www.example.org", DNS_TYPE_A, 0x1234);
    uint32_t qlen = 0;
    // qlen covers the question section without the 12-byte header, which is why alloc below gets
    // query.data() + 12.
    ASSERT_TRUE(dns_question_span(query.data(), uint32_t(query.size()), qlen));
    const ipAddress servers[] = {ip_lit("10.1.1.1"), ip_lit("10.1.1.53")};
    // Each row changes one thing about an answer to the query in slot 0. Names are compared
    // without regard to letter case, and the row whose name points to itself checks that reading
    // such a name comes to an end.
    struct c {
        const char *name;
        bytes answer;
        const char *from;
        uint16_t port;
        dnsAnswerCheck want;
    } cases[] = {
        {"second server", dns_answer(query, 0), "10.1.1.53", 53, DNS_ANSWER_TAKEN},
        {"a third address", dns_answer(query, 0), "10.1.1.66", 53, DNS_ANSWER_FOREIGN},
        {"not port 53", dns_answer(query, 0), "10.1.1.1", 5353, DNS_ANSWER_FOREIGN},
        {"other question", dns_answer(dns_query("www.example.com", DNS_TYPE_A, 0), 0), "10.1.1.1", 53,
         DNS_ANSWER_OTHER_QUESTION},
        {"other type", dns_answer(dns_query("www.example.org", DNS_TYPE_AAAA, 0), 0), "10.1.1.1", 53,
         DNS_ANSWER_OTHER_QUESTION},
        {"letters in other case", dns_answer(dns_query("WWW.Example.ORG", DNS_TYPE_A, 0), 0), "10.1.1.1", 53,
         DNS_ANSWER_TAKEN},
        {"id 2000", dns_answer(query, 2000), "10.1.1.1", 53, DNS_ANSWER_OUT_OF_RANGE},
        {"id of an unused slot", dns_answer(query, 7), "10.1.1.1", 53, DNS_ANSWER_NO_QUERY},
        {"header only", bytes(12, 0), "10.1.1.1", 53, DNS_ANSWER_OTHER_QUESTION},
        {"question name a pointer to itself",
         bytes{0, 0,    0x81, 0x80, 0, 1, 0, 1, 0, 0, 0,  0, 0xC0, 0x0C, 0, 1, 0,
               1, 0xC0, 0x0C, 0,    1, 0, 1, 0, 0, 0, 60, 0, 4,    192,  0, 2, 66},
         "10.1.1.1", 53, DNS_ANSWER_OTHER_QUESTION},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // A new ring for each row, so that the query lands in slot 0, the ID the matching answers
        // carry.
        auto ring = std::make_unique<dnsQueryRing>();
        dnsPendingQuery q;
        // The asker's own ID is kept in the slot in network order, while the query itself travels
        // under the slot number.
        q.id = htons(0x1234);
        ASSERT_EQ(ring->alloc(q, ip_lit("10.8.3.2"), query.data() + 12, qlen, servers, 2), 0);
        dnsPendingQuery slot;
        dnsQueryCheck check;
        EXPECT_EQ(ring->take_answer(k.answer.data(), uint32_t(k.answer.size()), ip_lit(k.from), htons(k.port),
                                    false, slot, check),
                  k.want);
        // Nothing but a taken answer moves the health.
        EXPECT_EQ(ring->outstanding(), 1u);
        if (k.want == DNS_ANSWER_TAKEN) {
            EXPECT_EQ(ntohs(slot.id), 0x1234);
            // Taking an answer leaves the count at 1; the caller has to mark it as a second step.
            // After that the same bytes are a duplicate.
            ring->mark_answered(0, true);
            EXPECT_EQ(ring->take_answer(k.answer.data(), uint32_t(k.answer.size()), ip_lit(k.from),
                                        htons(k.port), false, slot, check),
                      DNS_ANSWER_DUPLICATE);
        }
    }
}

// Names the context knows are answered straight to the tun, with nothing forwarded. A known name
// without an address of the family asked for gets code 5 (refused) and no record, in both
// directions. The family of the answer's frame follows the asker and not the record: the last row
// asks for an A record over IPv6.
TEST(dnsProxyCore, LocalAnswers)
{
    struct c {
        const char *name;
        uint16_t type;
        const char *src, *dst;
        uint16_t rcode;
        uint16_t ancount;
        bytes rdata_tail; // the record's last bytes
    } cases[] = {
        {"peer1.net.test", DNS_TYPE_A, "10.8.3.2", "10.8.3.1", 0, 1, {10, 8, 3, 18}},
        {"peer1.net.test", DNS_TYPE_AAAA, "10.8.3.2", "10.8.3.1", 5, 0, {}},
        {"v6.net.test", DNS_TYPE_A, "10.8.3.2", "10.8.3.1", 5, 0, {}},
        {"v6.net.test", DNS_TYPE_AAAA, "10.8.3.2", "10.8.3.1", 0, 1, {0, 0, 0, 0x18}},
        {"18.3.8.10.in-addr.arpa", DNS_TYPE_PTR, "10.8.3.2", "10.8.3.1", 0, 1, {4, 't', 'e', 's', 't', 0}},
        {"_svc._udp.net.test", DNS_TYPE_SRV, "10.8.3.2", "10.8.3.1", 0, 1, {4, 't', 'e', 's', 't', 0}},
        {"peer1.net.test", DNS_TYPE_A, "fd00:8::2", "fd00:53::1", 0, 1, {10, 8, 3, 18}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.name) + " " + std::to_string(k.type) + " " + k.src);
        fakeContext ctx;
        dnsProxyCore core(ctx, ctx, ctx);
        tx(core, udp_frame(dns_query(k.name, k.type, 0x4242), k.src, 40000, k.dst, 53));
        // ASSERT rather than EXPECT, since the checks below index the first frame.
        ASSERT_EQ(ctx.tun.size(), 1u);
        EXPECT_TRUE(ctx.sent.empty() && ctx.tunnel.empty()) << "answered locally, not forwarded";
        const bytes &f = ctx.tun[0];
        EXPECT_TRUE(frame_sound(f));
        EXPECT_EQ(f[12] == 0x86, std::string(k.src).find(':') != std::string::npos)
            << "IPv6 leaves as 0x86DD";
        dnsView v = view(f);
        // The answer swaps both ends, so it seems to come from the very address and port the query
        // was sent to.
        EXPECT_EQ(v.src, k.dst);
        EXPECT_EQ(v.dst, k.src);
        EXPECT_EQ(v.sport, 53);
        EXPECT_EQ(v.dport, 40000);
        EXPECT_EQ(v.id, 0x4242);
        // The top bit marks a response; the low four bits, checked next, are the response code.
        EXPECT_TRUE(v.flags & 0x8000);
        EXPECT_EQ(v.flags & 15, k.rcode);
        EXPECT_EQ(v.ancount, k.ancount);
        if (k.ancount) {
            // Six bytes stand before the record's data, a 4-byte TTL and a 2-byte data length, so
            // this also keeps the TTL read below in bounds.
            ASSERT_GE(v.dns.size(), k.rdata_tail.size() + 6);
            // The names in PTR and SRV data are compared by their last label: a length byte 4,
            // "test" and the closing zero.
            EXPECT_EQ(bytes(v.dns.end() - long(k.rdata_tail.size()), v.dns.end()), k.rdata_tail);
            if (k.type == DNS_TYPE_A) {
                // Counted from the end: 4 address bytes, 2 length bytes and 4 TTL bytes make 10.
                // The value checked, also 10, is the TTL in seconds.
                const uint8_t *ttl = v.dns.data() + v.dns.size() - 10;
                EXPECT_EQ(uint32_t(ttl[0] << 24 | ttl[1] << 16 | ttl[2] << 8 | ttl[3]), 10u);
            }
        }
    }
}

// Decides by exit, listing and health where a query goes. Without an exit or a listing it goes to
// the upstream servers, otherwise through the tunnel to the exit's servers, or to its address when
// it names none. Servers of another family than the query's frame are passed over. From 30
// unanswered tunnel queries on, both ways are used at once.
TEST(dnsProxyCore, ForwardingTable)
{
    struct c {
        const char *name;
        bool exit, vip_known;
        uint8_t listed;
        std::vector<const char *> exit_servers;
        uint32_t tunnel_outstanding;
        std::vector<std::string> upstream; // servers sent to through the proxy client
        std::vector<std::string> tunnel;   // destinations of the frames through the tunnel
    } cases[] = {
        {"no exit", false, true, 1, {}, 0, {"10.1.1.1", "10.1.1.53"}, {}},
        {"exit, name not listed", true, true, 0, {"10.8.3.41"}, 0, {"10.1.1.1", "10.1.1.53"}, {}},
        {"exit with two servers",
         true,
         true,
         1,
         {"10.8.3.41", "10.8.3.42"},
         0,
         {},
         {"10.8.3.41", "10.8.3.42"}},
        {"exit without servers: its vip", true, true, 1, {}, 0, {}, {"10.8.3.40"}},
        {"exit server of the other family", true, true, 1, {"fd00::53", "10.8.3.42"}, 0, {}, {"10.8.3.42"}},
        {"exit vip unknown: dropped", true, false, 1, {"10.8.3.41"}, 0, {}, {}},
        {"29 unanswered: still the tunnel", true, true, 1, {"10.8.3.41"}, 29, {}, {"10.8.3.41"}},
        {"30 unanswered: both ways",
         true,
         true,
         1,
         {"10.8.3.41"},
         30,
         {"10.1.1.1", "10.1.1.53"},
         {"10.8.3.41"}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        fakeContext ctx;
        ctx.exit = k.exit, ctx.vip_known = k.vip_known, ctx.listed = k.listed;
        for (const char *s : k.exit_servers)
            ctx.exit_servers.push_back(ip_lit(s));
        dnsProxyCore core(ctx, ctx, ctx);
        // With the answered index at 0, the write index is both the number outstanding and the
        // next ID, so the 30 row expects ID 30 in its frame.
        core.tunnel_ring().set_indexes(uint16_t(k.tunnel_outstanding), 0);
        const bytes query = dns_query("www.example.org", DNS_TYPE_A, 0x4242);
        tx(core, udp_frame(query, "10.8.3.2", 40000, "10.8.3.1", 53));
        EXPECT_TRUE(ctx.tun.empty());
        std::vector<std::string> up, tun;
        for (const auto &s : ctx.sent) {
            up.push_back(s.second);
            // Apart from the two ID bytes the message must arrive unchanged. Both servers get the
            // same ID, so one slot covers the query whichever of them answers.
            EXPECT_EQ(s.first.size(), query.size());
            EXPECT_EQ(s.first[0] << 8 | s.first[1], 0) << "the proxy ring's first slot";
            EXPECT_TRUE(std::equal(query.begin() + 2, query.end(), s.first.begin() + 2));
        }
        for (const auto &f : ctx.tunnel) {
            dnsView v = view(f);
            tun.push_back(v.dst);
            // The destination was rewritten, so both checksums had to be brought up to date.
            EXPECT_TRUE(frame_sound(f));
            // The asker's address and port stay in the tunnel frame, which lets the exit's answer
            // come straight back to them.
            EXPECT_EQ(v.src, "10.8.3.2");
            EXPECT_EQ(v.sport, 40000);
            EXPECT_EQ(v.id, k.tunnel_outstanding) << "the tunnel ring's next slot";
        }
        EXPECT_EQ(up, k.upstream);
        EXPECT_EQ(tun, k.tunnel);
    }
}

// 2100 queries through each way: both rings wrap and every answer comes back
// with its own id, to its own port; a repeated answer is dropped.
TEST(dnsProxyCore, AnswersMatchedThroughBothRings)
{
    // Both rounds run the same 2100 queries and differ in the ring used and in the way the answer
    // is fed back.
    for (bool through_tunnel : {false, true}) {
        SCOPED_TRACE(through_tunnel ? "tunnel" : "proxy client");
        fakeContext ctx;
        ctx.exit = through_tunnel;
        ctx.exit_servers = {ip_lit("10.8.3.41")};
        dnsProxyCore core(ctx, ctx, ctx);
        for (int i = 0; i < 2100; ++i) {
            const std::string name = "n" + std::to_string(i) + ".example.org";
            // The askers' IDs start at 36864, far above the ring's 0 to 1999, so an ID that was
            // not restored cannot pass by chance. The highest are 38963 and port 22099, and both
            // fit in 16 bits.
            const uint16_t id = uint16_t(0x9000 + i), port = uint16_t(20000 + i);
            tx(core, udp_frame(dns_query(name.c_str(), DNS_TYPE_A, id), "10.8.3.2", port, "10.8.3.1", 53));
            ctx.tun.clear();
            if (through_tunnel) {
                ASSERT_EQ(ctx.tunnel.size(), 1u);
                dnsView q = view(ctx.tunnel[0]);
                // Query 2000 gets ID 0 again. That works because the earlier query in that slot
                // has been answered by then.
                ASSERT_EQ(q.id, i % 2000);
                bytes answer = udp_frame(dns_answer(q.dns, q.id), "10.8.3.41", 53, "10.8.3.2", port);
                // The copy has to be made before the first call, since the core gets a writable
                // buffer and may change it.
                bytes again = answer;
                core.process_rx(answer.data(), uint32_t(answer.size()));
                core.process_rx(again.data(), uint32_t(again.size()));
                ctx.tunnel.clear();
            } else {
                // The query goes to both upstream servers, and either copy can be answered because
                // they share one ID.
                ASSERT_EQ(ctx.sent.size(), 2u);
                bytes m = ctx.sent[0].first;
                ASSERT_EQ(m[0] << 8 | m[1], i % 2000);
                bytes answer = dns_answer(m, uint16_t(i % 2000)), again = answer;
                // The second server answers first, and the repeat then comes from the first
                // server. Both were asked, so the repeat is dropped because the query is already
                // answered and not because of its sender.
                core.process_proxy_answer(answer.data(), uint32_t(answer.size()), ip_lit("10.1.1.53"),
                                          htons(53));
                core.process_proxy_answer(again.data(), uint32_t(again.size()), ip_lit("10.1.1.1"),
                                          htons(53));
                ctx.sent.clear();
            }
            ASSERT_EQ(ctx.tun.size(), 1u) << "one answer written, the repeat dropped";
            dnsView a = view(ctx.tun[0]);
            EXPECT_EQ(a.id, id);
            EXPECT_EQ(a.dport, port);
            EXPECT_EQ(a.src, "10.8.3.1") << "from the server the computer asked";
            EXPECT_EQ(a.dst, "10.8.3.2");
            EXPECT_TRUE(frame_sound(ctx.tun[0]));
            ctx.tun.clear();
        }
        // If answers did not move the answered index along, 2100 queries would have left the ring
        // far beyond 29 outstanding.
        EXPECT_TRUE((through_tunnel ? core.tunnel_ring() : core.proxy_ring()).healthy());
        EXPECT_EQ(ctx.routed, 0) << "no geo table loaded";
    }
}

// A query whose question section holds `a`, then `b` (QDCOUNT 2).
bytes two_questions(const char *a, const char *b, uint16_t id)
{
    bytes q = dns_query(a, DNS_TYPE_A, id);
    const bytes second = dns_query(b, DNS_TYPE_A, 0);
    // Skips the second message's header and appends just its question.
    q.insert(q.end(), second.begin() + DNS_HEADER_LEN, second.end());
    // Sets QDCOUNT to 2; without this the appended bytes would be trailing data and not a
    // question.
    q[4] = 0, q[5] = 2;
    return q;
}

TEST(dnsProxyCore, QuestionCountTable)
{
    // Only a query of one question is answered here; one of several goes
    // to the DNS servers, and their answer comes back to the asker.
    struct c {
        const char *name;
        bytes query;
        bool exit;
        // How many frames or messages are expected on each way; two upstream means one per server,
        // not one per question.
        size_t local, upstream, tunnel;
    } cases[] = {
        {"one question for a device", dns_query("peer1.net.test", DNS_TYPE_A, 0x4242), false, 1, 0, 0},
        {"two questions for a device", two_questions("peer1.net.test", "peer1.net.test", 0x4242), false, 0, 2,
         0},
        {"two questions, to the proxy client", two_questions("www.example.org", "example.net", 0x4242), false,
         0, 2, 0},
        {"two questions, through the tunnel", two_questions("www.example.org", "example.net", 0x4242), true,
         0, 0, 1},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        fakeContext ctx;
        ctx.exit = k.exit;
        ctx.exit_servers = {ip_lit("10.8.3.41")};
        dnsProxyCore core(ctx, ctx, ctx);
        tx(core, udp_frame(k.query, "10.8.3.2", 40000, "10.8.3.1", 53));
        EXPECT_EQ(ctx.tun.size(), k.local);
        EXPECT_EQ(ctx.sent.size(), k.upstream);
        EXPECT_EQ(ctx.tunnel.size(), k.tunnel);
        // A row answered here is finished; the others go on to feed back an answer.
        if (k.local)
            continue;
        ctx.tun.clear();
        if (!ctx.sent.empty()) {
            // ID 0 is the first slot of a new ring. The answer repeats both questions, so the
            // match has to hold over the whole question section.
            bytes answer = dns_answer(ctx.sent[0].first, 0);
            core.process_proxy_answer(answer.data(), uint32_t(answer.size()), ip_lit("10.1.1.1"), htons(53));
        } else if (!ctx.tunnel.empty()) {
            dnsView q = view(ctx.tunnel[0]);
            bytes answer = udp_frame(dns_answer(q.dns, q.id), "10.8.3.41", 53, "10.8.3.2", 40000);
            core.process_rx(answer.data(), uint32_t(answer.size()));
        }
        ASSERT_EQ(ctx.tun.size(), 1u) << "the answer reaches the asker";
        dnsView a = view(ctx.tun[0]);
        EXPECT_EQ(a.id, 0x4242);
        EXPECT_EQ(a.dport, 40000);
    }
}

// Each row changes one property of the answer that the first row of its way, proxy client or
// tunnel, shows to be accepted. What reaches the tun is therefore decided by that property.
TEST(dnsProxyCore, HostileAnswersTable)
{
    struct c {
        const char *name;
        bool through_tunnel;
        int size;    // message size to cut or pad to (0: as built)
        uint16_t id; // id to put (0xFFFF: the query's)
        const char *from;
        uint16_t port;
        const char *question; // other question (nullptr: the query's)
        bool reaches_tun;
    } cases[] = {
        {"the right answer", false, 0, 0xFFFF, "10.1.1.1", 53, nullptr, true},
        {"15 bytes", false, 15, 0xFFFF, "10.1.1.1", 53, nullptr, false},
        {"513 bytes", false, 513, 0xFFFF, "10.1.1.1", 53, nullptr, false},
        {"id 2000", false, 0, 2000, "10.1.1.1", 53, nullptr, false},
        {"sprayed from 10.1.1.66", false, 0, 0xFFFF, "10.1.1.66", 53, nullptr, false},
        {"from port 54", false, 0, 0xFFFF, "10.1.1.1", 54, nullptr, false},
        {"wrong question", false, 0, 0xFFFF, "10.1.1.1", 53, "evil.example.org", false},
        {"tunnel: the right answer", true, 0, 0xFFFF, "10.8.3.41", 53, nullptr, true},
        {"tunnel: from another device", true, 0, 0xFFFF, "10.8.3.18", 53, nullptr, false},
        {"tunnel: id 2000", true, 0, 2000, "10.8.3.41", 53, nullptr, false},
        {"tunnel: wrong question", true, 0, 0xFFFF, "10.8.3.41", 53, "evil.example.org", false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        fakeContext ctx;
        ctx.exit = k.through_tunnel;
        ctx.exit_servers = {ip_lit("10.8.3.41")};
        dnsProxyCore core(ctx, ctx, ctx);
        const bytes query = dns_query("www.example.org", DNS_TYPE_A, 0x4242);
        tx(core, udp_frame(query, "10.8.3.2", 40000, "10.8.3.1", 53));
        // Built with ID 0, the slot the query has just taken; the wrong-question rows carry this
        // right ID, so the question alone refuses them.
        bytes answer = dns_answer(k.question ? dns_query(k.question, DNS_TYPE_A, 0) : query, 0);
        if (k.id != 0xFFFF)
            answer[0] = uint8_t(k.id >> 8), answer[1] = uint8_t(k.id);
        // Cutting to 15 leaves the header and three bytes of the question; growing to 513 adds
        // zeros after a complete answer, one byte over the classic 512-byte limit for DNS over
        // UDP.
        if (k.size)
            answer.resize(size_t(k.size));
        // The tunnel delivers a whole frame, so sender and port are read from its headers; the
        // proxy client passes the bare message and names them as arguments.
        if (k.through_tunnel) {
            bytes f = udp_frame(answer, k.from, k.port, "10.8.3.2", 40000);
            core.process_rx(f.data(), uint32_t(f.size()));
        } else {
            core.process_proxy_answer(answer.data(), uint32_t(answer.size()), ip_lit(k.from), htons(k.port));
        }
        EXPECT_EQ(ctx.tun.size(), k.reaches_tun ? 1u : 0u);
    }
}

// Port 53 alone does not make a frame the proxy's business. DNS between this computer and another
// device passes through in either direction, while malformed or oversized frames, and responses
// where a query is expected, produce no output.
TEST(dnsProxyCore, FramesOutsideTheRulesTable)
{
    const bytes query = dns_query("www.example.org", DNS_TYPE_A, 0x4242);
    struct c {
        const char *name;
        bytes frame;
        bool rx;
        // The number of frames or messages expected at each outlet; three zeros mean that the core
        // sends nothing.
        size_t tun, tunnel, sent;
    } cases[] = {
        {"query from a device to this computer", udp_frame(query, "10.8.3.18", 4000, "10.8.3.2", 53), true, 1,
         0, 0},
        {"this computer answering a device",
         udp_frame(dns_answer(query, 1), "10.8.3.2", 53, "10.8.3.18", 4000), false, 0, 1, 0},
        {"neither port 53", udp_frame(query, "10.8.3.2", 4000, "10.8.3.1", 54), false, 0, 0, 0},
        {"a response read from the tun (QR set) is not a query",
         udp_frame(dns_answer(query, 1), "10.8.3.2", 4000, "10.8.3.1", 53), false, 0, 0, 0},
        {"over 546 bytes", udp_frame(bytes(600, 0), "10.8.3.2", 4000, "10.8.3.1", 53), false, 0, 0, 0},
        {"a cut frame", bytes(30, 0x45), false, 0, 0, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        fakeContext ctx;
        dnsProxyCore core(ctx, ctx, ctx);
        // process_rx needs a writable buffer, and the table row is const.
        bytes f = k.frame;
        if (k.rx)
            core.process_rx(f.data(), uint32_t(f.size()));
        else
            tx(core, f);
        EXPECT_EQ(ctx.tun.size(), k.tun);
        EXPECT_EQ(ctx.tunnel.size(), k.tunnel);
        EXPECT_EQ(ctx.sent.size(), k.sent);
    }
}

// Rewrites one end of a frame, the destination or the source. A new address of the other family
// cannot fit into the header, so the call must refuse it.
TEST(dnsProxySteps, ChangeIpTable)
{
    struct c {
        const char *src, *dst, *to;
        bool destination, ok;
    } cases[] = {
        {"10.8.3.2", "10.8.3.1", "10.8.3.41", true, true},
        {"10.8.3.41", "10.8.3.2", "10.8.3.1", false, true},
        {"fd00:8::2", "fd00:53::1", "fd00:53::2", true, true},
        {"10.8.3.2", "10.8.3.1", "fd00::1", true, false},
        {"fd00:8::2", "fd00:53::1", "10.0.0.1", false, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.src) + " " + k.to);
        bytes f = udp_frame(dns_query("a.example", DNS_TYPE_A, 1), k.src, 4000, k.dst, 53);
        // Kept to show that a refused change leaves the frame as it was, byte for byte, so the
        // family has to be checked before anything is written.
        const bytes before = f;
        dnsFrame info;
        // The rewrite works from the frame description read here, so this has to succeed first.
        ASSERT_TRUE(dns_frame_read(f.data(), uint32_t(f.size()), info));
        EXPECT_EQ(dns_pkg_change_ip(f.data(), info, ip_lit(k.to), k.destination), k.ok);
        if (!k.ok) {
            EXPECT_EQ(f, before);
            continue;
        }
        EXPECT_TRUE(frame_sound(f));
        dnsView v = view(f);
        EXPECT_EQ(k.destination ? v.dst : v.src, k.to);
        // The end that was not chosen must keep its old address.
        EXPECT_EQ(k.destination ? v.src : v.dst, k.destination ? k.src : k.dst);
    }
}

} // namespace
