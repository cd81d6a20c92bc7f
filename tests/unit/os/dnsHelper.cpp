// DNS message functions. Responses are also checked with an independent
// parser (python3-dnspython).
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "ipLiteral.h"
#include "os/dnsHelper.h"
#include "os/dnsMessage.h"
#include "privateNetns.h"
#include "testUtil.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using bytes = std::vector<uint8_t>;

// Puts the high byte first, the order DNS uses on the wire: 0x1234 becomes 0x12, 0x34, whatever
// the byte order of the host.
void put16(bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// Uses the encoder that dnsName.Encode tests, so a fault there also shows up in the message tests.
// ASSERT_EQ returns from this helper alone: after a failed encoding nothing is appended and the
// caller goes on with a message that lacks the name.
void put_name(bytes &b, const std::string &name)
{
    uint8_t tmp[300];
    uint32_t n = 0;
    ASSERT_EQ(encode_dns_name(tmp, sizeof tmp, name.c_str(), n), 0) << name;
    b.insert(b.end(), tmp, tmp + n);
}

// Six 16-bit fields in wire order make the 12 bytes of a DNS header. The counts are written as
// given and not checked against what follows, so callers can build messages whose counts and
// contents disagree.
bytes header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0)
{
    bytes b;
    for (uint16_t v : {id, flags, qd, an, ns, ar})
        put16(b, v);
    return b;
}

// One question of class 1 (IN) with only the recursion-desired flag set. The default id 0x1234 is
// the 4660 that starts the expected dnspython lines.
bytes query(const std::string &name, uint16_t type, uint16_t id = 0x1234)
{
    bytes b = header(id, 0x0100, 1, 0);
    put_name(b, name);
    put16(b, type);
    put16(b, 1);
    return b;
}

// An answer record with a pointer to the question name.
void put_rr(bytes &b, uint16_t type, const bytes &rdata)
{
    // 0xC0 marks a pointer and 0x0C is offset 12, the first byte after the header. The record is
    // valid only in a message whose question name starts there, as answer() lays it out.
    put16(b, 0xC00C);
    put16(b, type);
    put16(b, 1);
    // The TTL, 60 seconds, as four bytes with the highest first.
    for (uint8_t x : {0, 0, 0, 60})
        b.push_back(x);
    // RDLENGTH follows the data really given, so a record of the wrong size for its type, such as
    // a 3-byte A, is still well formed as a message.
    put16(b, static_cast<uint16_t>(rdata.size()));
    b.insert(b.end(), rdata.begin(), rdata.end());
}

// The default flags 0x8180 mean a response with recursion desired and available and rcode 0; the
// low four bits carry the rcode, so 0x8183 is the same answer with rcode 3. The answer count comes
// from the list, and the id is fixed at 0x55AA.
bytes answer(const std::string &name, uint16_t qtype, std::initializer_list<std::pair<uint16_t, bytes>> rrs,
             uint16_t flags = 0x8180)
{
    bytes b = header(0x55AA, flags, 1, static_cast<uint16_t>(rrs.size()));
    put_name(b, name);
    put16(b, qtype);
    put16(b, 1);
    for (auto &rr : rrs)
        put_rr(b, rr.first, rr.second);
    return b;
}

// The encoder skips empty labels, so a doubled or final dot adds nothing, and the empty name
// becomes the single zero of the root. "a.bc.def" needs 2 + 3 + 4 + 1 = 10 bytes, which makes a
// room of 10 the smallest that works.
TEST(dnsName, Encode)
{
    struct {
        const char *name;
        uint32_t room;
        int result;
        bytes wire;
    } cases[] = {
        {"a.bc.def", 64, 0, {1, 'a', 2, 'b', 'c', 3, 'd', 'e', 'f', 0}},
        {"a..b", 64, 0, {1, 'a', 1, 'b', 0}},
        {"host.", 64, 0, {4, 'h', 'o', 's', 't', 0}},
        {"", 64, 0, {0}},
        {"a.bc.def", 10, 0, {1, 'a', 2, 'b', 'c', 3, 'd', 'e', 'f', 0}},
        {"a.bc.def", 9, 1, {}}, // no room for the final zero
        {"a.bc.def", 6, 1, {}}, // no room for a label
        {"", 0, 1, {}},
    };
    for (auto &c : cases) {
        uint8_t out[64];
        uint32_t n = 99;
        EXPECT_EQ(encode_dns_name(out, c.room, c.name, n), c.result) << c.name << " in " << c.room;
        // After a refusal only the return value counts; the buffer and n are not looked at.
        if (c.result == 0) {
            EXPECT_EQ(bytes(out, out + n), c.wire) << c.name;
        }
    }
    // 63 bytes is the longest label; 64 would read as a pointer.
    uint8_t out[200];
    uint32_t n = 0;
    EXPECT_EQ(encode_dns_name(out, sizeof out, (std::string(63, 'x') + ".y").c_str(), n), 0);
    // 1 + 63 for the long label, 1 + 1 for "y" and the closing zero: 67.
    EXPECT_EQ(n, 67u);
    EXPECT_EQ(encode_dns_name(out, sizeof out, (std::string(64, 'x') + ".y").c_str(), n), 1);
}

// Measures the bytes a name takes up where it stands, without following pointers. A pointer ends
// the name and counts as two bytes: "labels then pointer" is 2 + 2 = 4. Its target is not looked
// at, so 0xC0 0x0C passes in a 3-byte buffer that has no offset 12. Bytes after the end of the
// name are not counted.
TEST(dnsName, LengthAsItStands)
{
    struct {
        const char *what;
        bytes wire;
        bool ok;
        uint32_t length;
    } cases[] = {
        {"labels", {1, 'a', 2, 'b', 'c', 0, 9, 9}, true, 6},
        {"pointer first", {0xC0, 0x0C, 1}, true, 2},
        {"labels then pointer", {1, 'a', 0xC0, 0x0C, 7}, true, 4},
        {"root", {0}, true, 1},
        {"label over 63", {64, 'a'}, false, 0},
        {"label past the end", {5, 'a', 'b'}, false, 0},
        {"no terminator", {1, 'a'}, false, 0},
        {"pointer cut", {1, 'a', 0xC0}, false, 0},
        {"not printable", {2, 'a', 0x01, 0}, false, 0},
        {"empty", {}, false, 0},
    };
    for (auto &c : cases) {
        uint32_t n = 0;
        EXPECT_EQ(dns_name_length(c.wire.data(), static_cast<uint32_t>(c.wire.size()), n), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(n, c.length) << c.what;
        }
    }
}

// The offsets in the table depend on the exact size of each piece inserted below. A change to one
// piece moves all later ones, and the pointers to them must move too. consumed is the space used
// at the starting offset, not at the pointer's target: "www" plus a pointer takes 4 + 2 = 6 bytes
// although the text continues at 12.
TEST(dnsName, TextFollowsPointersButNoLoops)
{
    // 12-byte header, "example.com" at 12, "www" + pointer at 25, pointer to 25 at 31.
    bytes m = header(1, 0, 0, 0);
    put_name(m, "example.com");                      // 12..24
    m.insert(m.end(), {3, 'w', 'w', 'w', 0xC0, 12}); // 25..30
    m.insert(m.end(), {0xC0, 25});                   // 31..32
    m.insert(m.end(), {0xC0, 33});                   // 33: points at itself
    m.insert(m.end(), {1, 'a', 0xC0, 35});           // 35: label, then back to 35
    // The name at 41 points back to 39, so following the forward pointer would go round in a loop
    // as well.
    m.insert(m.end(), {0xC0, 41, 1, 'b', 0xC0, 39}); // 39: forward pointer
    m.insert(m.end(), {3, 'a', 0x07, 'b', 0});       // 45: control character
    struct {
        uint32_t offset;
        const char *text;
        uint32_t consumed;
    } cases[] = {
        {12, "example.com", 13},
        {25, "www.example.com", 6},
        {31, "www.example.com", 2},
        {33, "", 2},
        {35, "", 4},
        {39, "", 2},
        {45, "", 0},
        {2000, "", 0},
    };
    for (auto &c : cases) {
        uint32_t consumed = 99;
        std::string t = dns_name_to_text(m.data(), static_cast<uint32_t>(m.size()), c.offset, consumed);
        EXPECT_EQ(t, c.text) << "offset " << c.offset;
        // The consumed count is compared only where a name is expected.
        if (*c.text) {
            EXPECT_EQ(consumed, c.consumed) << "offset " << c.offset;
        }
    }
    // A chain of pointers, each one back to the one before: fine up to the
    // jump bound, refused beyond it.
    for (uint32_t jumps : {10u, DNS_MAX_POINTER_JUMPS + 5}) {
        bytes chain = header(1, 0, 0, 0);
        // "x" takes three bytes at 12..14, so the first pointer lands at 15 and refers to 12, the
        // next at 17 refers to 15, and so on.
        put_name(chain, "x");
        uint32_t prev = 12;
        for (uint32_t i = 0; i < jumps; ++i) {
            uint32_t at = static_cast<uint32_t>(chain.size());
            // A pointer is 14 bits of offset under two set bits. The shift binds tighter than the
            // OR, so the first byte is 0xC0 with the upper offset bits added.
            chain.insert(chain.end(), {static_cast<uint8_t>(0xC0 | prev >> 8), static_cast<uint8_t>(prev)});
            prev = at;
        }
        uint32_t consumed = 0;
        // prev is now the last pointer written, so reaching "x" from it takes exactly `jumps`
        // jumps.
        EXPECT_EQ(dns_name_to_text(chain.data(), static_cast<uint32_t>(chain.size()), prev, consumed),
                  jumps <= DNS_MAX_POINTER_JUMPS ? "x" : "");
    }
}

// One valid answer of 41 bytes serves as the base, and each broken variant changes a copy of it,
// so a refusal comes from that one change.
TEST(dnsMessage, SectionsAndChecks)
{
    bytes q = query("as.test", DNS_TYPE_A);
    bytes a = answer("as.test", DNS_TYPE_A, {{DNS_TYPE_A, {203, 0, 113, 10}}});
    dnsSections s;
    ASSERT_TRUE(dns_section_offsets(a.data(), static_cast<uint32_t>(a.size()), s));
    // Header, then "as.test" as 1 + 2 + 1 + 4 + 1 = 9 bytes, then type and class: the answer
    // section starts at 25.
    EXPECT_EQ(s.answer, 12u + 9 + 4);
    EXPECT_EQ(s.end, a.size());
    EXPECT_TRUE(is_dns_query(q.data(), static_cast<uint32_t>(q.size())));
    EXPECT_FALSE(is_dns_answer(q.data(), static_cast<uint32_t>(q.size())));
    EXPECT_TRUE(is_dns_answer(a.data(), static_cast<uint32_t>(a.size())));
    EXPECT_FALSE(is_dns_query(a.data(), static_cast<uint32_t>(a.size())));

    // A record whose name fits but whose fixed part does not.
    bytes cut = a;
    // Keeps the 2-byte name pointer and 5 of the 10 bytes that hold type, class, TTL and RDLENGTH.
    cut.resize(s.answer + 2 + 5);
    dns_put16(cut.data() + DNS_OFF_ANCOUNT, 1);
    EXPECT_FALSE(dns_section_offsets(cut.data(), static_cast<uint32_t>(cut.size()), s));
    // RDLENGTH beyond the end.
    bytes longer = a;
    // The last four bytes are the address, so the fifth from the end is the low byte of RDLENGTH.
    // It now claims 16 bytes where 4 remain.
    longer[longer.size() - 5] = 0x10;
    EXPECT_FALSE(dns_section_offsets(longer.data(), static_cast<uint32_t>(longer.size()), s));
    // Counts that cannot fit the length.
    bytes counts = a;
    // A record takes at least 11 bytes, a root name and the ten fixed ones, so 100 of them cannot
    // lie in 41 bytes.
    dns_put16(counts.data() + DNS_OFF_ARCOUNT, 100);
    EXPECT_FALSE(dns_size_plausible(counts.data(), static_cast<uint32_t>(counts.size())));
}

// Addresses come out in record order, A and AAAA mixed, and other record types are passed over. In
// the CNAME case the A record is owned by the question name, because put_rr points there, and not
// by the alias target.
TEST(dnsMessage, ResponseAddresses)
{
    const bytes v4{203, 0, 113, 10}, v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    bytes cname;
    put_name(cname, "as.test");
    struct {
        const char *what;
        bytes msg;
        std::vector<std::string> found;
    } cases[] = {
        {"one A", answer("x.test", 1, {{1, v4}}), {"203.0.113.10"}},
        {"CNAME then A", answer("alias.test", 1, {{5, cname}, {1, v4}}), {"203.0.113.10"}},
        {"A and AAAA, duplicates kept",
         answer("x.test", 1, {{1, v4}, {28, v6}, {1, v4}}),
         {"203.0.113.10", "2001:db8::1", "203.0.113.10"}},
        {"A of the wrong size", answer("x.test", 1, {{1, {1, 2, 3}}}), {}},
        {"error rcode", answer("x.test", 1, {{1, v4}}, 0x8183), {}},
        {"a query", query("x.test", 1), {}},
    };
    for (auto &c : cases) {
        std::vector<ipAddress> out;
        bool ok = get_dns_response_ip(c.msg.data(), static_cast<uint32_t>(c.msg.size()), out);
        // Success means at least one address was found: a well-formed answer without a usable one
        // returns false, just like an error rcode or a query.
        EXPECT_EQ(ok, !c.found.empty()) << c.what;
        std::vector<std::string> texts;
        for (auto &a : out)
            texts.push_back(ip_to_string(a));
        EXPECT_EQ(texts, c.found) << c.what;
    }
}

TEST(dnsMessage, RequestDomain)
{
    struct {
        const char *what;
        bytes msg;
        int result;
        const char *name;
        uint16_t type;
    } cases[] = {
        {"A query", query("www.example.test", 1), 1, "www.example.test", 1},
        {"SRV query", query("_sip._udp.example.test", 33), 1, "_sip._udp.example.test", 33},
        {"an answer", answer("x.test", 1, {{1, {1, 2, 3, 4}}}), 0, "", 0},
        {"root name", query("", 1), 0, "", 0},
    };
    for (auto &c : cases) {
        char name[256] = {};
        uint32_t tc = 0;
        EXPECT_EQ(get_dns_request_domain(c.msg.data(), static_cast<uint32_t>(c.msg.size()), name, tc),
                  c.result)
            << c.what;
        if (c.result) {
            EXPECT_STREQ(name, c.name);
            // tc holds the four bytes after the name as they were on the wire, type first and then
            // class. Reading them as bytes gives the same result on hosts of either byte order;
            // comparing tc as a number would not.
            const uint8_t *raw = reinterpret_cast<const uint8_t *>(&tc);
            EXPECT_EQ(dns_get16(raw), c.type);
            EXPECT_EQ(dns_get16(raw + 2), DNS_CLASS_IN);
        }
    }
    // The type and class must lie inside the message.
    bytes cut = query("x.test", 1);
    // Removes the class and leaves the type, so only two of the four bytes wanted for tc are
    // there.
    cut.resize(cut.size() - 2);
    char name[256] = {};
    uint32_t tc = 0;
    EXPECT_EQ(get_dns_request_domain(cut.data(), static_cast<uint32_t>(cut.size()), name, tc), 0);
    // A buffer that held a longer name before: the new one ends where it ends.
    std::memset(name, 'x', sizeof name);
    const bytes shorter = query("a.test", 1);
    ASSERT_EQ(get_dns_request_domain(shorter.data(), static_cast<uint32_t>(shorter.size()), name, tc), 1);
    // The buffer was filled with 'x' and held no zero, so this passes only if the function writes
    // the terminator itself.
    EXPECT_STREQ(name, "a.test");
}

// A reply matches when its id, the QR bit and the question agree with the query, with letter case
// in the name ignored. Each refused row departs from the good answer in one of these, and the last
// has no question to compare.
TEST(dnsMessage, ReplyMatchesQuery)
{
    const bytes q = query("as.test", DNS_TYPE_A, 0x55AA);
    // answer() always writes the same id, so the wanted one is put over the first two bytes
    // afterwards. The record stays an A record even when the question type differs.
    auto a = [](const char *name, uint16_t type, uint16_t id, uint16_t flags) {
        bytes b = answer(name, type, {{1, {1, 2, 3, 4}}}, flags);
        dns_put16(b.data(), id);
        return b;
    };
    struct {
        const char *what;
        bytes reply;
        bool match;
    } cases[] = {
        {"the answer", a("as.test", 1, 0x55AA, 0x8180), true},
        {"letter case", a("AS.Test", 1, 0x55AA, 0x8180), true},
        {"other id", a("as.test", 1, 0x55AB, 0x8180), false},
        {"QR clear", a("as.test", 1, 0x55AA, 0x0180), false},
        {"other name", a("evil.test", 1, 0x55AA, 0x8180), false},
        {"other type", a("as.test", 28, 0x55AA, 0x8180), false},
        {"header only", header(0x55AA, 0x8180, 0, 0), false},
    };
    for (auto &c : cases)
        EXPECT_EQ(dns_reply_matches(q.data(), static_cast<uint32_t>(q.size()), c.reply.data(),
                                    static_cast<uint32_t>(c.reply.size())),
                  c.match)
            << c.what;
}

// The results keep the order of the text, drop repeats and skip entries that are not addresses.
TEST(dnsMessage, ParseIpList)
{
    struct {
        const char *text;
        std::vector<std::string> list;
    } cases[] = {
        {"1.2.3.4,1.2.3.4", {"1.2.3.4"}},
        {"1.2.3.4,::1", {"1.2.3.4"}}, // a rest under 7 characters is dropped
        {"198.51.100.99,198.51.100.53", {"198.51.100.99", "198.51.100.53"}},
        {"2001:db8::53,10.0.0.1", {"2001:db8::53", "10.0.0.1"}},
        {"bogus,10.0.0.1", {"10.0.0.1"}},
        {"::1", {}},
        {"10.0.0.1,", {"10.0.0.1"}},
    };
    for (auto &c : cases) {
        // The list starts with an entry so that the test shows it is replaced, not extended. The
        // "::1" row shows that it is emptied even when the text yields no address.
        std::vector<ipAddress> out{ip_lit("9.9.9.9")};
        parse_ip_list(c.text, out);
        std::vector<std::string> texts;
        for (auto &a : out)
            texts.push_back(ip_to_string(a));
        EXPECT_EQ(texts, c.list) << c.text;
    }
    std::vector<ipAddress> keep{ip_lit("9.9.9.9")};
    parse_ip_list("", keep);
    EXPECT_EQ(keep.size(), 1u); // an empty text leaves the list alone
}

// Every response goes through dnspython; the script prints one line per message.
std::vector<std::string> independent_parse(const std::vector<bytes> &msgs)
{
    // One message per line in hex, which lets the script read them back in order with a plain line
    // loop.
    std::string input;
    for (auto &m : msgs)
        input += testutil::hex(m) + "\n";
    testutil::tempFile file(input, "ostrel-dns");
    // The shell gets the script in single quotes, so the Python code must not contain any.
    // Standard error is merged into the output: if dnspython rejects a message, the traceback
    // lands in the returned lines and the comparison fails with the reason visible. The script
    // stops there, so later messages have no line.
    std::string cmd = "/usr/bin/python3 -c '\n"
                      "import sys, dns.message\n"
                      "for line in open(sys.argv[1]):\n"
                      "    m = dns.message.from_wire(bytes.fromhex(line.strip()))\n"
                      "    rr = [(int(r.rdtype), str(x)) for r in m.answer for x in r]\n"
                      "    print(m.id, int(m.rcode()), int(m.flags), len(m.question), rr)\n"
                      "' " +
                      file.path() + " 2>&1";
    return testutil::lines(testutil::capture(cmd));
}

// The expected lines hold id, rcode, flags, question count and records. The flags are decimal:
// 33152 is 0x8180, and 33155 and 33157 are the same with rcode 3 and 5 in the low bits. The TTL is
// not printed and so is not compared.
TEST(dnsMessage, MakeResponseParsesIndependently)
{
    struct {
        const char *what;
        bytes q;
        uint16_t type;
        uint8_t rcode;
        const char *address;
        const char *name;
        bool ok;
        const char *parsed; // dnspython's view
    } cases[] = {
        {"A", query("dev.test", 1), 1, 0, "10.8.3.17", "", true, "4660 0 33152 1 [(1, '10.8.3.17')]"},
        {"AAAA", query("dev.test", 28), 28, 0, "fd00::17", "", true, "4660 0 33152 1 [(28, 'fd00::17')]"},
        {"PTR", query("17.3.8.10.in-addr.arpa", 12), 12, 0, "0.0.0.0", "dev.net.test", true,
         "4660 0 33152 1 [(12, 'dev.net.test.')]"},
        {"SRV", query("_sip._udp.net.test", 33), 33, 0, "0.0.0.0", "sip.net.test", true,
         "4660 0 33152 1 [(33, '10 20 5060 sip.net.test.')]"},
        {"rcode 3", query("gone.test", 1), 1, 3, "0.0.0.0", "", true, "4660 3 33155 1 []"},
        {"rcode 5 for AAAA", query("dev.test", 28), 28, 5, "0.0.0.0", "", true, "4660 5 33157 1 []"},
        {"MX", query("dev.test", 15), 15, 0, "10.0.0.1", "", false, ""},
        {"A with an IPv6 address", query("dev.test", 1), 1, 0, "fd00::1", "", false, ""},
        {"AAAA with an IPv4 address", query("dev.test", 28), 28, 0, "10.0.0.1", "", false, ""},
        {"PTR name with a long label", query("x.in-addr.arpa", 12), 12, 0, "0.0.0.0",
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.test", false, ""},
    };
    std::vector<bytes> made;
    std::vector<std::string> expected;
    for (auto &c : cases) {
        bytes m = c.q;
        const bytes before = m;
        // The response is built in place over the query, so the buffer must really have the 512
        // bytes that the call is told about.
        m.resize(512);
        uint32_t n = 0;
        // The TTL is passed in network byte order, while 10, 20 and 5060 are plain numbers: SRV
        // priority, weight and port, as the SRV row shows.
        bool ok = make_dns_response(m.data(), static_cast<uint32_t>(c.q.size()), n, c.type, htonl(60),
                                    c.rcode, ip_lit(c.address), 10, 20, 5060, c.name, 512);
        EXPECT_EQ(ok, c.ok) << c.what;
        if (!ok) {
            EXPECT_EQ(bytes(m.begin(), m.begin() + static_cast<long>(before.size())), before)
                << c.what << ": a refusal leaves the message alone";
            continue;
        }
        // Cuts the unused rest of the buffer; dnspython treats bytes after the message as an
        // error.
        m.resize(n);
        made.push_back(m);
        expected.push_back(c.parsed);
    }
    // Refused cases add to neither list, so both have one entry per built response in the same
    // order.
    EXPECT_EQ(independent_parse(made), expected);
}

// A query of `count` questions, each a name of 241 bytes on the wire.
bytes long_query(int count)
{
    // Each name is 3 * 64 + 48 + 1 = 241 bytes and each question 245, so two questions make 12 +
    // 490 = 502 bytes and three make 747. The first label's letter changes with i, so the names
    // differ.
    bytes b = header(0x4242, 0x0100, static_cast<uint16_t>(count), 0);
    for (int i = 0; i < count; ++i) {
        std::string name = std::string(63, 'a' + i) + "." + std::string(63, 'b') + "." +
                           std::string(63, 'c') + "." + std::string(47, 'd');
        put_name(b, name);
        put16(b, 1);
        put16(b, 1);
    }
    return b;
}

TEST(dnsMessage, MakeResponseChecksTheRealRoom)
{
    // A 502-byte query: no record fits in 512 bytes, whatever the type.
    bytes q = long_query(2);
    ASSERT_EQ(q.size(), 502u);
    std::vector<bytes> made;
    // Ten bytes are left in 512. Type, class, TTL and RDLENGTH alone use them up, leaving none for
    // the owner name and the data.
    for (uint16_t type : {DNS_TYPE_A, DNS_TYPE_AAAA, DNS_TYPE_PTR, DNS_TYPE_SRV}) {
        bytes m = q;
        m.resize(512);
        uint32_t n = 0;
        const char *a = type == DNS_TYPE_AAAA ? "fd00::1" : "10.0.0.1";
        EXPECT_FALSE(make_dns_response(m.data(), static_cast<uint32_t>(q.size()), n, type, 0, 0, ip_lit(a), 1,
                                       1, 1, "name.test", 512))
            << type;
        // With the real capacity of a larger buffer it fits, and parses.
        bytes big = q;
        big.resize(1500);
        // The same query and arguments with only the capacity changed, which shows that the
        // refusal above was about room.
        ASSERT_TRUE(make_dns_response(big.data(), static_cast<uint32_t>(q.size()), n, type, 0, 0, ip_lit(a),
                                      1, 1, 1, "name.test", 1500))
            << type;
        big.resize(n);
        made.push_back(big);
    }
    auto lines = independent_parse(made);
    // Checked first because the loop below would pass without testing anything if no lines came
    // back. The loop compares only the start of each line, since the record differs by type: 16962
    // is the id 0x4242, then come two questions and at least one record.
    ASSERT_EQ(lines.size(), made.size());
    for (auto &l : lines)
        EXPECT_EQ(l.rfind("16962 0 33152 2 [(", 0), 0u) << l;
    // A query already longer than 512 bytes, even for an rcode-only answer.
    bytes q3 = long_query(3);
    uint32_t n = 0;
    // Rcode 3 needs no record, yet the 747 bytes of the query alone exceed the stated capacity.
    EXPECT_FALSE(make_dns_response(q3.data(), static_cast<uint32_t>(q3.size()), n, DNS_TYPE_A, 0, 3,
                                   ip_lit("10.0.0.1"), 0, 0, 0, "x", 512));
}

// A name whose encoding (length bytes, labels, the closing zero) is exactly
// `encoded` bytes long: labels of 63 letters, the last one shorter.
std::string name_of_encoded_length(size_t encoded)
{
    // encoded must be 1, which gives the empty name, or at least 3: no name encodes to 2 bytes,
    // and 0 would wrap round in the unsigned subtraction.
    std::string name;
    size_t left = encoded - 1; // the closing zero
    char letter = 'a';
    while (left > 0) {
        size_t label = std::min<size_t>(63, left - 1);
        // For 66 bytes, 65 remain after the closing zero. A label of 63 would take 64 and leave 1,
        // so it becomes 62, and the 2 bytes left hold a label of one letter.
        if (left - (label + 1) == 1) // a 1-byte rest cannot hold a label
            --label;
        if (!name.empty())
            name += '.';
        // A new letter for each label makes a lost or swapped label visible when the text is
        // compared.
        name.append(label, letter++);
        left -= label + 1;
    }
    return name;
}

// Two limits apply separately: a name may have at most 255 encoded bytes, and the message takes 12
// + name + 4. So 255 needs 271 and fails in 270, while 256 is refused although its 272 bytes fit
// in 512. 496 would fill 512 exactly and 497 would go one over; both are refused.
TEST(dnsQuery, BuiltWithinTheMessageAndDnsLimits)
{
    struct {
        size_t encoded;
        uint32_t capacity;
        bool built;
    } cases[] = {
        {3, 512, true},    {255, 512, true}, {256, 512, false}, {496, 512, false}, {497, 512, false},
        {500, 512, false}, {255, 271, true}, {255, 270, false}, {3, 16, false},
    };
    for (auto &c : cases) {
        const std::string name = name_of_encoded_length(c.encoded);
        uint8_t probe[300];
        uint32_t n = 0;
        // Confirms that the helper gives the length the row claims, for names that fit the probe.
        // The encoder itself accepts 256 bytes, so the 255 limit has to come from build_dns_query.
        if (c.encoded < sizeof probe) {
            ASSERT_EQ(encode_dns_name(probe, sizeof probe, name.c_str(), n), 0);
            ASSERT_EQ(n, c.encoded);
        }
        // The call is told only c.capacity, so the fill value behind it must survive.
        std::vector<uint8_t> buf(c.capacity + 16, 0xEE); // 16 guard bytes
        uint32_t len = 0;
        EXPECT_EQ(build_dns_query(name, DNS_TYPE_AAAA, buf.data(), c.capacity, len), c.built)
            << c.encoded << " in " << c.capacity;
        // Runs for refused names too, so a partial write before a refusal is also caught.
        for (size_t i = c.capacity; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], 0xEE) << "wrote past the buffer at " << i;
        if (!c.built)
            continue;
        ASSERT_EQ(len, DNS_HEADER_LEN + c.encoded + DNS_QUESTION_FIXED_LEN);
        EXPECT_EQ(dns_get16(buf.data() + DNS_OFF_ID), DNS_QUERY_ID);
        EXPECT_EQ(dns_get16(buf.data() + DNS_OFF_QDCOUNT), 1);
        // The question ends the message: type in the last four bytes, class in the last two.
        EXPECT_EQ(dns_get16(buf.data() + len - 4), DNS_TYPE_AAAA);
        EXPECT_EQ(dns_get16(buf.data() + len - 2), DNS_CLASS_IN);
        uint32_t consumed = 0;
        EXPECT_EQ(dns_name_to_text(buf.data(), len, DNS_HEADER_LEN, consumed), name);
    }
    uint8_t buf[512];
    uint32_t len = 0;
    // The explicit length 3 keeps the zero inside the string; the literal alone would end at "a".
    // Such a name is refused and not cut short.
    EXPECT_FALSE(build_dns_query(std::string("a\0b", 3), DNS_TYPE_A, buf, sizeof buf, len));
}

// host2ip against a listener on 127.0.0.1:53 in a namespace of the test's
// own: a name of 255 encoded bytes is asked, longer ones never leave.
TEST(dnsQuery, Host2ipSendsOnlyNamesDnsAllows)
{
    std::string why;
    // Port 53 has to be free and open to this process, and a namespace of its own gives that.
    // Where none can be made the test is skipped, not failed.
    if (!enter_private_netns(&why))
        GTEST_SKIP() << "needs a private network namespace: " << why;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    for (size_t encoded : {255, 256, 497, 500}) {
        ipAddress out{};
        // Nobody answers on this socket, so the lookup fails for the permitted name as well. Only
        // what arrives at the listener tells the cases apart.
        EXPECT_FALSE(host2ip(name_of_encoded_length(encoded), "127.0.0.1", out, 0, {20, 2}, nullptr));
        uint8_t got[1024];
        // host2ip has returned, so a datagram it sent over loopback is already queued and there is
        // no need to wait. Each pass reads one datagram; a second one left over from the 255 case
        // would be taken by the next pass and fail it.
        ssize_t n = recv(fd, got, sizeof got, MSG_DONTWAIT);
        if (encoded == 255) {
            EXPECT_EQ(n, ssize_t(DNS_HEADER_LEN + 255 + DNS_QUESTION_FIXED_LEN));
        } else {
            EXPECT_LT(n, 0) << "a query for a name of " << encoded << " bytes was sent";
        }
    }
    close(fd);
}

} // namespace
