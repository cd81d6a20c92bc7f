// DNS message functions and the DNS lookup client.
#include "os/dnsHelper.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>

#include "foundation/logger.h"
#include "os/dnsMessage.h"

namespace {

// Space to tilde. Both name readers below reject a label holding any other byte, such as 0x00 or
// 0xC3.
bool printable(uint8_t c)
{
    return c >= 0x20 && c < 0x7f;
}

// DNS names compare without regard to case, and a server may return the question in another case.
// Only A to Z are folded, whatever the locale.
bool ascii_iequal(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

// A cheap test of the header's counts before anything is parsed: 4 bytes are demanded per question
// and 16 per record of any section. One question and two answers need 4 + 32 = 36 bytes, so a
// 30-byte message claiming them is refused.
bool dns_size_plausible(const uint8_t *message, uint32_t length)
{
    if (!message || length < DNS_HEADER_LEN)
        return false;
    uint64_t need = 4ull * dns_get16(message + DNS_OFF_QDCOUNT) +
                    16ull * (static_cast<uint64_t>(dns_get16(message + DNS_OFF_ANCOUNT)) +
                             dns_get16(message + DNS_OFF_NSCOUNT) + dns_get16(message + DNS_OFF_ARCOUNT));
    return need <= length;
}

bool is_dns_query(const uint8_t *message, uint32_t length)
{
    return dns_size_plausible(message, length) && !(dns_get16(message + DNS_OFF_FLAGS) & DNS_FLAG_QR) &&
           dns_get16(message + DNS_OFF_QDCOUNT) != 0;
}

bool is_dns_answer(const uint8_t *message, uint32_t length)
{
    if (!dns_size_plausible(message, length))
        return false;
    uint16_t flags = dns_get16(message + DNS_OFF_FLAGS);
    // An error reply or one with no answer record is not an answer here, even though it is a valid
    // response.
    return (flags & DNS_FLAG_QR) && (flags & DNS_RCODE_MASK) == 0 &&
           dns_get16(message + DNS_OFF_ANCOUNT) != 0;
}

int encode_dns_name(uint8_t *out, uint32_t room, const char *name, uint32_t &out_length)
{
    out_length = 0;
    if (!out || !name)
        return 1;
    uint32_t len = 0;
    const char *p = name;
    while (*p) {
        const char *dot = std::strchr(p, '.');
        size_t piece = dot ? static_cast<size_t>(dot - p) : std::strlen(p);
        // Empty pieces are dropped, so a trailing or doubled dot changes nothing and an empty name
        // becomes the single zero byte of the root.
        if (piece != 0) {
            // A longer label's length byte would read as a pointer.
            if (piece > DNS_MAX_LABEL || static_cast<uint64_t>(len) + piece + 1 > room)
                return 1;
            out[len++] = static_cast<uint8_t>(piece);
            std::memcpy(out + len, p, piece);
            len += static_cast<uint32_t>(piece);
        }
        if (!dot)
            break;
        p = dot + 1;
    }
    // The label test above does not count the closing zero, so a name whose labels fill the room
    // exactly fails here.
    if (len + 1 > room)
        return 1;
    out[len++] = 0;
    out_length = len;
    return 0;
}

// Measures the bytes a name occupies at p without following pointers, which is what is needed to
// step to the field behind it. A pointer ends the name: 3 www C0 0C measures 4 + 2 = 6. out_length
// is set only on success.
bool dns_name_length(const uint8_t *p, uint32_t remaining, uint32_t &out_length)
{
    if (!p || remaining == 0)
        return false;
    uint32_t pos = 0;
    for (;;) {
        if (pos >= remaining)
            return false;
        uint8_t l = p[pos];
        if (l == 0) {
            out_length = pos + 1;
            return true;
        }
        if ((l & DNS_POINTER_MARK) == DNS_POINTER_MARK) {
            if (pos + 2 > remaining)
                return false;
            out_length = pos + 2;
            return true;
        }
        // This also refuses length bytes with just one of the two top bits set, since they exceed
        // the longest label.
        if (l > DNS_MAX_LABEL || pos + 1 + l > remaining)
            return false;
        for (uint32_t i = 1; i <= l; ++i)
            if (!printable(p[pos + i]))
                return false;
        pos += 1 + l;
    }
}

// Reads the name at offset as dotted text, following pointers. consumed counts only the bytes at
// offset itself, up to the first pointer or the ending zero. An empty result stands for the root
// name as well as for a failure, and consumed may already be set when a later step fails after a
// pointer.
std::string dns_name_to_text(const uint8_t *message, uint32_t length, uint32_t offset, uint32_t &consumed)
{
    consumed = 0;
    if (!message || offset >= length)
        return {};
    std::string text;
    uint32_t pos = offset;
    uint32_t segment_start = offset; // every pointer must lead before this
    uint32_t jumps = 0;
    bool jumped = false;
    for (;;) {
        if (pos >= length)
            return {};
        uint8_t l = message[pos];
        if (l == 0) {
            if (!jumped)
                consumed = pos + 1 - offset;
            break;
        }
        if ((l & DNS_POINTER_MARK) == DNS_POINTER_MARK) {
            if (pos + 2 > length)
                return {};
            // The low 14 bits are an offset from the start of the message: C0 0C leads to 12, the
            // first byte behind the header.
            uint32_t target = static_cast<uint32_t>(l & 0x3F) << 8 | message[pos + 1];
            if (!jumped)
                consumed = pos + 2 - offset;
            // Pointers lead to earlier names only, so a loop cannot form.
            if (target >= segment_start || ++jumps > DNS_MAX_POINTER_JUMPS)
                return {};
            jumped = true;
            // Moving segment_start along makes the next pointer lead before this target, so
            // targets keep falling and the walk must end.
            pos = segment_start = target;
            continue;
        }
        if (l > DNS_MAX_LABEL || pos + 1 + l > length)
            return {};
        for (uint32_t i = 1; i <= l; ++i)
            if (!printable(message[pos + i]))
                return {};
        text.append(reinterpret_cast<const char *>(message + pos + 1), l);
        text.push_back('.');
        // The text still carries a dot after its last label, hence the one extra character; that
        // dot is removed after the loop.
        if (text.size() > DNS_MAX_NAME_TEXT + 1)
            return {};
        pos += 1 + l;
    }
    if (!text.empty())
        text.pop_back();
    return text;
}

// Steps over count records from offset and gives the position behind the last. end is written only
// on success, and a count of 0 succeeds at once with end equal to offset, even at the end of the
// message.
bool dns_rr_section_walk(const uint8_t *message, uint32_t length, uint32_t offset, uint32_t count,
                         uint32_t &end)
{
    // The position is kept in 64 bits so that adding a name, the fixed part and the data length
    // cannot wrap past the checks against length.
    uint64_t pos = offset;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t n = 0;
        if (pos >= length || !dns_name_length(message + pos, length - static_cast<uint32_t>(pos), n))
            return false;
        if (pos + n + DNS_RR_FIXED_LEN > length)
            return false;
        // The data length follows type (2), class (2) and TTL (4). An A record named by a pointer
        // therefore takes 2 + 10 + 4 = 16 bytes.
        uint16_t rdlength = dns_get16(message + pos + n + 8);
        pos += n + DNS_RR_FIXED_LEN + rdlength;
        if (pos > length)
            return false;
    }
    end = static_cast<uint32_t>(pos);
    return true;
}

// Finds where each section starts by walking all of them in message order, each walk beginning
// where the one before ended. An empty section has the same start as the next. On false, out may
// be partly filled and must not be used.
bool dns_section_offsets(const uint8_t *message, uint32_t length, dnsSections &out)
{
    if (!message || length < DNS_HEADER_LEN)
        return false;
    uint32_t pos = DNS_HEADER_LEN;
    const uint16_t qd = dns_get16(message + DNS_OFF_QDCOUNT);
    for (uint16_t i = 0; i < qd; ++i) {
        uint32_t n = 0;
        if (pos >= length || !dns_name_length(message + pos, length - pos, n))
            return false;
        if (static_cast<uint64_t>(pos) + n + DNS_QUESTION_FIXED_LEN > length)
            return false;
        pos += n + DNS_QUESTION_FIXED_LEN;
    }
    out.question = DNS_HEADER_LEN;
    out.answer = pos;
    return dns_rr_section_walk(message, length, out.answer, dns_get16(message + DNS_OFF_ANCOUNT),
                               out.authority) &&
           dns_rr_section_walk(message, length, out.authority, dns_get16(message + DNS_OFF_NSCOUNT),
                               out.additional) &&
           dns_rr_section_walk(message, length, out.additional, dns_get16(message + DNS_OFF_ARCOUNT),
                               out.end);
}

// Appends the address of each A and AAAA record in the answer section to out, without clearing it
// first; true means at least one was added. Other types, such as CNAME, are stepped over. The
// whole message has to parse before any address is taken.
bool get_dns_response_ip(const uint8_t *message, uint32_t length, std::vector<ipAddress> &out)
{
    dnsSections s;
    // An answer section that starts right behind the header means there is no question, and so no
    // name to read below.
    if (!is_dns_answer(message, length) || !dns_section_offsets(message, length, s) ||
        s.answer <= DNS_HEADER_LEN)
        return false;
    uint32_t consumed = 0;
    const std::string domain = dns_name_to_text(message, length, DNS_HEADER_LEN, consumed);
    size_t taken = 0;
    uint32_t pos = s.answer;
    const uint16_t an = dns_get16(message + DNS_OFF_ANCOUNT);
    for (uint16_t i = 0; i < an; ++i) {
        uint32_t n = 0;
        if (pos >= length || !dns_name_length(message + pos, length - pos, n) || n == 0)
            break;
        if (static_cast<uint64_t>(pos) + n + DNS_RR_FIXED_LEN > length)
            break;
        const uint8_t *rr = message + pos + n;
        uint16_t type = dns_get16(rr);
        uint16_t rdlength = dns_get16(rr + 8);
        if (static_cast<uint64_t>(pos) + n + DNS_RR_FIXED_LEN + rdlength > length)
            break;
        const uint8_t *rdata = rr + DNS_RR_FIXED_LEN;
        ipAddress a{};
        // Type and data length must agree before the bytes are copied; a record where they do not
        // leaves the family unset and is skipped.
        if (type == DNS_TYPE_A && rdlength == 4) {
            a.family = IP_FAMILY_V4;
            std::memcpy(a.addr, rdata, 4);
        } else if (type == DNS_TYPE_AAAA && rdlength == 16) {
            a.family = IP_FAMILY_V6;
            std::memcpy(a.addr, rdata, 16);
        }
        if (a.family != IP_FAMILY_NONE) {
            OLOG(LL_O, LM_DNS, "domain to ip %s -> %s", domain.c_str(), ip_to_string(a).c_str());
            out.push_back(a);
            ++taken;
        }
        pos += n + DNS_RR_FIXED_LEN + rdlength;
    }
    return taken != 0;
}

// Returns 1 with the first question's name and its type and class, or 0. name must have room for
// 256 bytes: 255 characters and the zero. It may already be written when 0 is returned, so look at
// the result first.
int get_dns_request_domain(const uint8_t *message, uint32_t length, char *name, uint32_t &type_and_class)
{
    if (!message || !name || length < DNS_HEADER_LEN || !is_dns_query(message, length))
        return 0;
    uint32_t consumed = 0;
    const std::string text = dns_name_to_text(message, length, DNS_HEADER_LEN, consumed);
    if (text.empty() || text.size() >= 256)
        return 0;
    std::memcpy(name, text.c_str(), text.size() + 1); // with its zero: a reused buffer ends here too
    // The 16 stands for the 12-byte header plus the 4 bytes of type and class that are copied
    // next.
    if (static_cast<uint64_t>(consumed) + 16 > length)
        return 0;
    // Copied as they lie in the message, so both halves are in network byte order.
    std::memcpy(&type_and_class, message + DNS_HEADER_LEN + consumed, 4);
    return 1;
}

// Turns the query in message into its response in place. The questions stay, everything behind
// them is replaced, and either one answer record is added (rcode 0) or the error code is set with
// no record. new_length is written only on success, and capacity is the full size of the buffer.
bool make_dns_response(uint8_t *message, uint32_t length, uint32_t &new_length, uint16_t query_type,
                       uint32_t ttl, uint8_t rcode, const ipAddress &address, uint16_t priority,
                       uint16_t weight, uint16_t port, const std::string &name, uint32_t capacity)
{
    if (!message || length == 0)
        return false;
    dnsSections s;
    if (!dns_section_offsets(message, length, s) || dns_get16(message + DNS_OFF_QDCOUNT) == 0 ||
        s.answer <= DNS_HEADER_LEN || s.answer > capacity)
        return false;
    const uint32_t base = s.answer;

    // The record is built aside, so a failure leaves the message as it was.
    uint8_t rec[DNS_RR_FIXED_LEN + 2 + 6 + DNS_MAX_NAME_TEXT + 2];
    uint32_t size = 0;
    if (rcode == 0) {
        const uint32_t room = capacity - base;
        // The record names its owner by a two-byte pointer to the question's name, which keeps it
        // short and the name the same as the one asked for.
        dns_put16(rec, DNS_NAME_POINTER_QUESTION);
        dns_put16(rec + 2, query_type);
        dns_put16(rec + 4, DNS_CLASS_IN);
        // The TTL is copied as it stands, while the fields around it go through dns_put16, so the
        // caller passes it in network byte order.
        std::memcpy(rec + 6, &ttl, 4);
        uint8_t *rdata = rec + 2 + DNS_RR_FIXED_LEN;
        const uint32_t fixed = 2 + DNS_RR_FIXED_LEN;
        uint32_t rdlength = 0;
        switch (query_type) {
        case DNS_TYPE_A:
            if (address.family != IP_FAMILY_V4)
                return false;
            std::memcpy(rdata, address.addr, 4);
            rdlength = 4;
            break;
        case DNS_TYPE_AAAA:
            if (address.family != IP_FAMILY_V6)
                return false;
            std::memcpy(rdata, address.addr, 16);
            rdlength = 16;
            break;
        case DNS_TYPE_PTR:
        case DNS_TYPE_SRV: {
            // An SRV record has priority, weight and port, 6 bytes, in front of its target name; a
            // PTR record has the name alone.
            uint32_t head = query_type == DNS_TYPE_SRV ? 6 : 0;
            if (query_type == DNS_TYPE_SRV) {
                dns_put16(rdata, priority);
                dns_put16(rdata + 2, weight);
                dns_put16(rdata + 4, port);
            }
            uint32_t name_room = static_cast<uint32_t>(sizeof rec) - fixed - head;
            // Without this test the subtraction below would wrap for a small room. With room 40 an
            // SRV name gets 40 - 12 - 6 = 22 bytes, or less if rec itself has less left.
            if (room < fixed + head)
                return false;
            if (room - fixed - head < name_room)
                name_room = room - fixed - head;
            uint32_t n = 0;
            if (encode_dns_name(rdata + head, name_room, name.c_str(), n) != 0)
                return false;
            rdlength = head + n;
            break;
        }
        default:
            return false;
        }
        dns_put16(rec + 10, static_cast<uint16_t>(rdlength));
        size = fixed + rdlength;
        // An A record takes 12 + 4 = 16 bytes, so a room of 15 fails here, with the message still
        // unchanged.
        if (size > room)
            return false;
    }

    // Nothing below can fail, so the message is changed completely or not at all.
    uint8_t *flags = message + DNS_OFF_FLAGS;
    flags[0] |= static_cast<uint8_t>(DNS_FLAG_QR >> 8);
    flags[1] |= static_cast<uint8_t>(DNS_FLAG_RA);
    dns_put16(message + DNS_OFF_NSCOUNT, 0);
    dns_put16(message + DNS_OFF_ARCOUNT, 0);
    if (rcode != 0) {
        // Only the low four bits are replaced: 0x80 with rcode 3 becomes 0x83.
        flags[1] = static_cast<uint8_t>((flags[1] & 0xF0) | (rcode & DNS_RCODE_MASK));
        flags[0] |= static_cast<uint8_t>(DNS_FLAG_RD >> 8);
        dns_put16(message + DNS_OFF_ANCOUNT, 0);
        new_length = base;
        return true;
    }
    dns_put16(message + DNS_OFF_ANCOUNT, 1);
    std::memcpy(message + base, rec, size);
    new_length = base + size;
    return true;
}

// Splits at commas and drops empty items, so "a,,b," gives a and b. Spaces are kept as part of an
// item.
std::vector<std::string> split_dns_list(const std::string &list)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (!item.empty())
            out.push_back(item);
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return out;
}

// An empty text leaves out as it was; any other text replaces its contents, possibly with nothing.
// Pieces that are not addresses are skipped.
void parse_ip_list(const std::string &text, std::vector<ipAddress> &out)
{
    if (text.empty())
        return;
    out.clear();
    // Seven characters is the length of the shortest dotted IPv4 text. The same limit ends the
    // loop below when less than that remains behind a comma.
    if (text.size() < 7)
        return;
    auto add = [&out](const std::string &piece) {
        ipAddress a = ip_address_from_text(piece.c_str());
        if (a.family == IP_FAMILY_NONE)
            return;
        // Duplicates are dropped and the first occurrence keeps its place, which matters because
        // host2ip asks the servers in this order.
        for (const ipAddress &b : out)
            if (ipAddress::equal(a, b))
                return;
        out.push_back(a);
    };
    std::string rest = text;
    for (;;) {
        size_t comma = rest.find(',');
        if (comma == std::string::npos) {
            add(rest);
            break;
        }
        add(rest.substr(0, comma));
        rest.erase(0, comma + 1);
        if (rest.size() < 7)
            break;
    }
}

// A reply belongs to a query if the ID, the first question's name, type and class agree and it is
// marked as a response. The response code is not looked at, so a server's error reply matches as
// well.
bool dns_reply_matches(const uint8_t *query, uint32_t query_length, const uint8_t *reply,
                       uint32_t reply_length)
{
    if (!query || !reply || query_length < DNS_HEADER_LEN || reply_length < DNS_HEADER_LEN)
        return false;
    if (std::memcmp(query + DNS_OFF_ID, reply + DNS_OFF_ID, 2) != 0 ||
        !(dns_get16(reply + DNS_OFF_FLAGS) & DNS_FLAG_QR) || dns_get16(reply + DNS_OFF_QDCOUNT) == 0)
        return false;
    uint32_t qc = 0, rc = 0;
    const std::string qn = dns_name_to_text(query, query_length, DNS_HEADER_LEN, qc);
    const std::string rn = dns_name_to_text(reply, reply_length, DNS_HEADER_LEN, rc);
    // A count of 0 means that the name could not be read; without this test two unreadable names
    // would compare as equal empty texts.
    if (qc == 0 || rc == 0 || !ascii_iequal(qn, rn))
        return false;
    if (static_cast<uint64_t>(DNS_HEADER_LEN) + qc + 4 > query_length ||
        static_cast<uint64_t>(DNS_HEADER_LEN) + rc + 4 > reply_length)
        return false;
    return std::memcmp(query + DNS_HEADER_LEN + qc, reply + DNS_HEADER_LEN + rc, 4) == 0;
}

bool build_dns_query(const std::string &host, uint16_t qtype, uint8_t *out, uint32_t capacity,
                     uint32_t &length)
{
    length = 0;
    // The capacity test keeps the subtraction for room from wrapping. A zero byte inside host is
    // refused because the encoder would stop there and ask for a shorter name.
    if (!out || capacity < DNS_HEADER_LEN + 1 + DNS_QUESTION_FIXED_LEN ||
        host.find('\0') != std::string::npos)
        return false;
    // The name gets what is left after the header and QTYPE/QCLASS, and never
    // more than DNS allows a name.
    const uint32_t room = std::min(capacity - DNS_HEADER_LEN - DNS_QUESTION_FIXED_LEN, DNS_MAX_NAME_WIRE);
    uint32_t n = 0;
    if (encode_dns_name(out + DNS_HEADER_LEN, room, host.c_str(), n) != 0)
        return false;
    std::memset(out, 0, DNS_HEADER_LEN);
    dns_put16(out + DNS_OFF_ID, DNS_QUERY_ID);
    dns_put16(out + DNS_OFF_FLAGS, DNS_QUERY_FLAGS);
    dns_put16(out + DNS_OFF_QDCOUNT, 1);
    dns_put16(out + DNS_HEADER_LEN + n, qtype);
    dns_put16(out + DNS_HEADER_LEN + n + 2, DNS_CLASS_IN);
    length = DNS_HEADER_LEN + n + DNS_QUESTION_FIXED_LEN;
    return true;
}

// An address given as text is returned at once, whatever family was asked for. Otherwise each
// server in the list is asked in turn, on a socket of its own, until one returns an address; the
// first address of that reply is taken. out is written only when true is returned.
bool host2ip(const std::string &host, const std::string &dns_list, ipAddress &out, uint32_t family,
             waitTimeout wait, const stopFlag *stop)
{
    OLOG(LL_O, LM_DNS, "host to ip : host = %s, dns = %s", host.c_str(), dns_list.c_str());
    if (host.empty()) {
        OLOG(LL_E, LM_DNS, "host ip is empty");
        return false;
    }
    ipAddress literal = ip_address_from_text(host.c_str());
    if (literal.family != IP_FAMILY_NONE) {
        out = literal;
        OLOG(LL_O, LM_DNS, "host is string %s:%s", literal.family == IP_FAMILY_V4 ? "ipv4" : "ipv6",
             host.c_str());
        return true;
    }
    if (dns_list.empty()) {
        OLOG(LL_E, LM_DNS, "dns ip is empty");
        return false;
    }
    uint8_t query[DNS_UDP_MESSAGE_MAX] = {};
    uint32_t query_len = 0;
    // The query is built once, with A as a provisional type. Each server's round rewrites just
    // that two-byte field, so the length stays the same.
    if (!build_dns_query(host, DNS_TYPE_A, query, sizeof query, query_len)) {
        OLOG(LL_E, LM_DNS, "host name too long for a DNS query");
        return false;
    }
    // QTYPE sits just before QCLASS at the end of the question.
    uint8_t *const qtype_field = query + query_len - DNS_QUESTION_FIXED_LEN;

    std::vector<ipAddress> servers;
    parse_ip_list(dns_list, servers);
    OLOG(LL_O, LM_DNS, "dns string verctor size=%d", static_cast<int>(servers.size()));

    using clock = std::chrono::steady_clock;
    for (const ipAddress &server : servers) {
        if (stop && stop->load())
            break;
        // The requested family decides the record type; if it is neither IPv4 nor IPv6, the type
        // follows the family of the server being asked.
        uint16_t qtype = family == IP_FAMILY_V4          ? DNS_TYPE_A
                         : family == IP_FAMILY_V6        ? DNS_TYPE_AAAA
                         : server.family == IP_FAMILY_V4 ? DNS_TYPE_A
                                                         : DNS_TYPE_AAAA;
        dns_put16(qtype_field, qtype);
        communicationUDP sock;
        // A server that cannot be reached, for example for lack of its address family on this
        // host, only costs its own turn.
        if (!sock.create(server.family, false))
            continue;
        const std::string server_text = ip_to_string(server);
        socketState st = sock.send_to(query, query_len, wait, server, htons(DNS_PORT));
        OLOG(LL_O, LM_DNS, "send dns requset to %s %s rtStatus = %d", server_text.c_str(),
             st == socketState::done ? "succ" : "fail", code_of(st));
        if (st != socketState::done)
            continue;
        // A datagram that is not the answer does not end the wait for it.
        const uint64_t budget_ms = static_cast<uint64_t>(wait.interval) * wait.slices;
        const auto deadline = clock::now() + std::chrono::milliseconds(budget_ms);
        waitTimeout left = wait;
        for (;;) {
            uint8_t reply[DNS_REPLY_BUFFER];
            uint32_t len = sizeof reply;
            ipAddress from{};
            uint16_t from_port = 0;
            st = sock.recv_from(reply, len, left, from, from_port, stop);
            if (st != socketState::done) {
                OLOG(LL_W, LM_DNS, "read dns response fail rtStatus = %d", code_of(st));
                break;
            }
            OLOG(LL_O, LM_DNS, "read dns response from %s , rcv_len = %d", ip_to_string(from).c_str(),
                 static_cast<int>(len));
            std::vector<ipAddress> found;
            // Sender address and port are compared before the content, so a datagram from
            // elsewhere is ignored even if its ID and question fit.
            if (ipAddress::equal(from, server) && from_port == htons(DNS_PORT) &&
                dns_reply_matches(query, query_len, reply, len)) {
                if (get_dns_response_ip(reply, len, found)) {
                    out = found.front();
                    return true;
                }
                break; // the server's answer, without an address
            }
            OLOG(LL_W, LM_DNS, "ignored a datagram from %s that does not answer the query",
                 ip_to_string(from).c_str());
            // With no time to wait, one datagram is looked at and no more; this also keeps the
            // division below from having a zero interval.
            if (wait.interval == 0 || wait.slices == 0)
                break;
            auto now = clock::now();
            // An endless wait has no deadline to keep, so left stays as the caller gave it.
            if (wait.slices != WAIT_SLICES_FOREVER) {
                if (now >= deadline)
                    break;
                uint64_t ms = static_cast<uint64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
                // Rounded up so that the rest of the time is not cut short: 1200 ms at 500 ms a
                // slice gives (1200 + 499) / 500 = 3 slices. Less than a millisecond left gives 0
                // and ends the wait for this server.
                left.slices = static_cast<uint32_t>((ms + wait.interval - 1) / wait.interval);
                if (left.slices == 0)
                    break;
            }
        }
    }
    return false;
}
