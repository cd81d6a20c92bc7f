/*
 * Decides for each DNS frame whether it is answered on the spot, forwarded or delivered. A query
 * from this computer is answered from the names of the virtual network when possible; otherwise it
 * is stored in a ring and sent on under the ring's id, through the tunnel or to the upstream
 * servers. The answer is matched in the ring of the way it came by, gets its first id back and is
 * written to the tunnel device as if the server first asked had sent it. Queries and tunnel
 * answers run on the handle worker, upstream answers on the client's worker, so the proxy ring is
 * used from both.
 */
#include "tunnel/dnsProxyCore.h"

#include <arpa/inet.h>

#include <cstring>

#include "foundation/ipFrame.h"
#include "foundation/logger.h"
#include "os/dnsHelper.h"
#include "os/dnsMessage.h"

namespace {

// Answers that fail the checks are dropped; a sender can make them at will,
// so their log lines are budgeted.
logRateLimit g_drop_log(5, 1000);

// The default covers the results that the callers deal with before they ask for a text.
const char *check_text(dnsAnswerCheck c)
{
    switch (c) {
    case DNS_ANSWER_FOREIGN:
        return "not from a server the query went to";
    case DNS_ANSWER_OTHER_QUESTION:
        return "not the question asked";
    case DNS_ANSWER_NO_QUERY:
        return "no query sent with this id";
    default:
        return "";
    }
}

// The length is tested first because the flags lie inside the header; a message too short to hold
// one counts as no query.
bool qr_clear(const uint8_t *dns, uint32_t length)
{
    return length >= DNS_HEADER_LEN && (dns_get16(dns + DNS_OFF_FLAGS) & DNS_FLAG_QR) == 0;
}

// An IPv4 or IPv6 packet by its EtherType and version.
bool ip_frame(const uint8_t *frame, uint32_t length)
{
    if (length <= ETH_HDR_LEN)
        return false;
    const uint16_t ether = static_cast<uint16_t>(frame[ETH_TYPE_OFF] << 8 | frame[ETH_TYPE_OFF + 1]);
    // The version is the high half of the first byte after the Ethernet header: 0x45 gives 4, 0x60
    // gives 6. The length test above makes that byte readable.
    const uint8_t version = frame[ETH_HDR_LEN] >> 4;
    return (ether == ETHERTYPE_IPV4 && version == 4) || (ether == ETHERTYPE_IPV6 && version == 6);
}

} // namespace

// Each way out has a ring of its own. The same id may be in use in both, which does no harm
// because an answer is looked up only in the ring of its own way.
dnsProxyCore::dnsProxyCore(dnsProxyContext &context, dnsProxyOutput &output, dnsUpstreamSender &upstream)
    : context_(context),
      output_(output),
      upstream_(upstream),
      tunnel_ring_(std::make_unique<dnsQueryRing>()),
      proxy_ring_(std::make_unique<dnsQueryRing>())
{}

// The destination port is tested first, so a frame from port 53 to port 53 counts as a query.
// Ports in dnsFrame stay in network byte order, hence the htons on the constant.
void dnsProxyCore::process_tx(uint8_t *frame, uint32_t length, uint32_t capacity)
{
    dnsFrame f;
    if (length > DNS_PROXY_FRAME_MAX)
        return;
    if (!dns_frame_read(frame, length, f)) {
        if (!ip_frame(frame, length))
            OLOG(LL_V, LM_DNS, "not a ipv4 or ipv6 pkg");
        return;
    }
    if (f.dst_port == htons(DNS_PROXY_PORT)) {
        _process_tx_dns_request(frame, length, capacity, f);
    } else if (f.src_port == htons(DNS_PROXY_PORT)) {
        // This computer answering a device of the virtual network.
        OLOG(LL_O, LM_DNS, "send dns response via tunnel [%s]:%d -> [%s]:%d ", ip_to_string(f.src).c_str(),
             ntohs(f.src_port), ip_to_string(f.dst).c_str(), ntohs(f.dst_port));
        output_.send_via_tunnel(frame, length);
    } else {
        OLOG(LL_V, LM_DNS, "not a dns pkg");
    }
}

// Mirror of process_tx for frames out of the tunnel: a query is written to the device unchanged,
// while an answer must first be matched to a query stored in the tunnel ring.
void dnsProxyCore::process_rx(uint8_t *frame, uint32_t length)
{
    dnsFrame f;
    if (length > DNS_PROXY_FRAME_MAX || !dns_frame_read(frame, length, f))
        return;
    if (f.dst_port == htons(DNS_PROXY_PORT)) {
        // A device of the virtual network asking a DNS server on this computer.
        OLOG(LL_O, LM_DNS, "write dns request from RX [%s]:%d -> [%s]:%d to Tun Deivce",
             ip_to_string(f.src).c_str(), ntohs(f.src_port), ip_to_string(f.dst).c_str(), ntohs(f.dst_port));
        output_.write_tun(frame, length);
    } else if (f.src_port == htons(DNS_PROXY_PORT)) {
        _process_rx_dns_response(frame, length, f);
    } else {
        OLOG(LL_V, LM_DNS, "not a dns pkg");
    }
}

void dnsProxyCore::_process_tx_dns_request(uint8_t *frame, uint32_t length, uint32_t capacity, dnsFrame &f)
{
    const uint8_t *dns = frame + f.dns_off;
    if (!qr_clear(dns, f.dns_len))
        return;
    dnsPendingQuery query;
    // The server the computer addressed is kept because the query may go to others. The answer has
    // to carry this address as its source, or the asking program would not recognise it.
    query.asked = f.dst;
    query.port = f.src_port;
    // Copied as raw bytes and later put back the same way, so the id stays in wire order
    // throughout; only the log lines convert it.
    std::memcpy(&query.id, dns + DNS_OFF_ID, 2);
    query.ip_id = f.ip_id;
    query.origin = 1;
    query.answered = 0;

    char name[DNS_MAX_NAME_TEXT + 1] = {};
    uint32_t type_and_class = 0;
    if (!get_dns_request_domain(dns, f.dns_len, name, type_and_class))
        return;
    // The value holds the question's four bytes in wire order and is therefore read bytewise: 00
    // 01 00 01 gives type 1 (A) and class 1 (IN), whatever the byte order of the machine.
    const uint8_t *tc = reinterpret_cast<const uint8_t *>(&type_and_class);
    const uint16_t qtype = dns_get16(tc), qclass = dns_get16(tc + 2);
    OLOG(LL_O, LM_DNS, "dns question from TX [Domain '%s' type %u class %u] .", name, qtype, qclass);

    dnsLocalAnswer answer;
    answer.query_type = qtype;
    bool found = false;
    // Only a query of one question is answered here; any other goes on to
    // the DNS servers as it is.
    const bool one_question = dns_get16(dns + DNS_OFF_QDCOUNT) == 1;
    if (one_question) {
        switch (qtype) {
        case DNS_TYPE_A:
        case DNS_TYPE_AAAA:
            if (context_.lookup_domain(name, answer.address)) {
                found = true;
                // A name of the other family is refused, not forwarded.
                if ((qtype == DNS_TYPE_A && answer.address.family == IP_FAMILY_V6) ||
                    (qtype == DNS_TYPE_AAAA && answer.address.family == IP_FAMILY_V4))
                    answer.rcode = 5;
            }
            break;
        case DNS_TYPE_SRV: {
            dnsSrvRecord srv;
            if (context_.lookup_srv(name, srv)) {
                found = true;
                answer.address = srv.address;
                answer.host = srv.host;
                answer.priority = srv.priority;
                answer.weight = srv.weight;
                answer.port = srv.port;
            }
            break;
        }
        case DNS_TYPE_PTR:
            // An empty host counts as not found, so the query goes on to the DNS servers instead
            // of getting an answer without a name.
            found = context_.lookup_domain_name(name, answer.host) && !answer.host.empty();
            break;
        default:
            OLOG(LL_O, LM_DNS, "I don't care about it, Domain '%s' type %u", name, qtype);
            break;
        }
    }
    // Forwarding is also the fallback when a local answer cannot be built or written. That works
    // because the answer is made in a separate buffer and the frame still holds the plain query.
    if (found && _process_tx_device_dns_response(frame, length, capacity, answer, name))
        return;
    _send_dns_requset_package(frame, length, f, query, name);
}

// Turns the query into its answer in a local buffer and writes it to the tunnel device. False
// means that the computer got nothing, and the caller then forwards the query.
bool dnsProxyCore::_process_tx_device_dns_response(uint8_t *frame, uint32_t length, uint32_t capacity,
                                                   const dnsLocalAnswer &answer, const char *name)
{
    // Built aside: when the answer cannot be made, the query still goes on.
    uint8_t out[DNS_PROXY_ANSWER_FRAME_ROOM];
    if (length > sizeof out)
        return false;
    std::memcpy(out, frame, length);
    uint32_t out_len = 0;
    // The answer must fit both the caller's frame room and the local buffer, so the smaller of the
    // two is the limit.
    const uint32_t room = capacity < sizeof out ? capacity : static_cast<uint32_t>(sizeof out);
    if (!dns_local_answer(out, length, room, answer, out_len))
        return false;
    const bool ok = output_.write_tun(out, out_len);
    if (logger_instance().wants(LL_O, LM_DNS)) {
        // A refusal comes first, since the address found is then of the wrong family and was not
        // given out. The host is shown when there is no valid address, as for PTR.
        const std::string what = answer.rcode != 0             ? std::string("DNS_RESPONSE_CODE_REFUSED")
                                 : ip_is_valid(answer.address) ? ip_to_string(answer.address)
                                                               : answer.host;
        OLOG(LL_O, LM_DNS, "write TX device dns response %s -> %s", name, what.c_str());
    }
    return ok;
}

// Collects the facts for the routing choice and sends the query the chosen way or ways. A query
// that ends here unsent is left to the asking program to repeat.
void dnsProxyCore::_send_dns_requset_package(const uint8_t *frame, uint32_t length, const dnsFrame &f,
                                             const dnsPendingQuery &query, const std::string &name)
{
    const bool has_exit = context_.has_internet_exit();
    // The lookups depend on each other: without an exit the pattern list is not asked, and for a
    // name that is not listed the exit's servers are not fetched. The vip then stays zeroed and
    // the server list empty.
    const bool listed = has_exit && context_.pattern_match(name) != 0;
    ipAddress exit_vip{};
    std::vector<ipAddress> servers;
    const bool vip_known = has_exit && listed && context_.exit_dns(exit_vip, servers);
    const bool healthy = tunnel_ring_->healthy();
    const dnsRoute route = dns_choose_route(has_exit, listed, vip_known, healthy);
    if (route == DNS_ROUTE_DROP)
        return;
    if (route == DNS_ROUTE_BOTH)
        OLOG(LL_W, LM_DNS, "the smartnode(%s) is unusable.", ip_to_string(exit_vip).c_str());
    // With DNS_ROUTE_BOTH the query gets an entry in each ring, under an id of that ring. The
    // frame is const in both calls, so the second still sees the query's first id.
    if (route == DNS_ROUTE_PROXY || route == DNS_ROUTE_BOTH)
        _send_dns_request_via_proxy(frame, f, query);
    if (route == DNS_ROUTE_TUNNEL || route == DNS_ROUTE_BOTH)
        _send_tx_dns_request_via_tunnel(frame, length, f, query, exit_vip, servers);
}

void dnsProxyCore::_send_dns_request_via_proxy(const uint8_t *frame, const dnsFrame &f,
                                               const dnsPendingQuery &query)
{
    // Keeps the copy below within its fixed buffer.
    if (f.dns_len > DNS_PROXY_ANSWER_MAX)
        return;
    const std::vector<ipAddress> servers = context_.upstream_dns();
    uint8_t dns[DNS_PROXY_ANSWER_MAX];
    std::memcpy(dns, frame + f.dns_off, f.dns_len);
    uint32_t question_len = 0;
    if (!dns_question_span(dns, f.dns_len, question_len) || question_len > DNS_RING_QUESTION_MAX)
        return; // an answer could never be matched to it
    // Stored with the id are the asker, the question and the servers, which is what an answer is
    // checked against. One entry serves all the servers, so they receive the same id and, once one
    // answer has been delivered, later ones are dropped as duplicates.
    const uint16_t id =
        proxy_ring_->alloc(query, f.src, dns + DNS_HEADER_LEN, question_len, servers.data(), servers.size());
    // Changed in the copy only. If the computer sent id 4660 and the ring gave 7, the servers see
    // 7 and the ring keeps 4660 for the way back.
    dns_put16(dns + DNS_OFF_ID, id);
    for (const ipAddress &server : servers) {
        OLOG(LL_O, LM_DNS,
             "send dns request via Proxy client %s -> %s [response_port = %d, change id %d -> %d]",
             ip_to_string(f.src).c_str(), ip_to_string(server).c_str(), ntohs(query.port), ntohs(query.id),
             id);
        upstream_.send_upstream(dns, f.dns_len, server);
    }
}

void dnsProxyCore::_send_tx_dns_request_via_tunnel(const uint8_t *frame, uint32_t length, const dnsFrame &f,
                                                   const dnsPendingQuery &query, const ipAddress &exit_vip,
                                                   const std::vector<ipAddress> &servers)
{
    if (length < DNS_PROXY_TUNNEL_FRAME_MIN || length > DNS_PROXY_FRAME_MAX ||
        !qr_clear(frame + f.dns_off, f.dns_len))
        return;
    std::vector<ipAddress> targets;
    // When the exit names no servers of its own, the query goes to the exit's vip. Only targets of
    // the frame's IP family are kept, because the address is replaced inside the existing header:
    // an IPv4 query with one IPv4 and one IPv6 server goes to the IPv4 one alone.
    for (const ipAddress &s : servers.empty() ? std::vector<ipAddress>{exit_vip} : servers)
        if (s.family == f.family)
            targets.push_back(s);
    // Checked before the ring is touched, so a query that has nowhere to go takes no entry and
    // does not count as unanswered.
    if (targets.empty())
        return;
    uint32_t question_len = 0;
    if (!dns_question_span(frame + f.dns_off, f.dns_len, question_len) ||
        question_len > DNS_RING_QUESTION_MAX)
        return; // an answer could never be matched to it
    const uint16_t id = tunnel_ring_->alloc(query, f.src, frame + f.dns_off + DNS_HEADER_LEN, question_len,
                                            targets.data(), targets.size());
    for (const ipAddress &server : targets) {
        // Sending encrypts the frame in place: each server gets its own copy
        // of the plain query.
        uint8_t copy[DNS_PROXY_FRAME_MAX];
        std::memcpy(copy, frame, length);
        dnsFrame cf = f;
        dns_put16(copy + cf.dns_off + DNS_OFF_ID, id);
        // The last argument picks the address to replace, true for the destination and false for
        // the source. A server whose copy cannot be changed is skipped and the others are still
        // tried.
        if (!dns_pkg_change_ip(copy, cf, server, true))
            continue;
        OLOG(LL_O, LM_DNS, "send TX dns request via tunnel %s -> %s [response_port = %d, change id %d -> %d]",
             ip_to_string(f.src).c_str(), ip_to_string(server).c_str(), ntohs(query.port), ntohs(query.id),
             id);
        output_.send_via_tunnel(copy, length);
    }
}

// Matches an answer from the tunnel to its query, changes the frame in place and writes it to the
// device. The block's frame may be altered because the block is given back after this step.
void dnsProxyCore::_process_rx_dns_response(uint8_t *frame, uint32_t length, dnsFrame &f)
{
    if (length < DNS_PROXY_TUNNEL_FRAME_MIN || length > DNS_PROXY_FRAME_MAX)
        return;
    uint8_t *dns = frame + f.dns_off;
    dnsPendingQuery slot;
    dnsQueryCheck check;
    const dnsAnswerCheck c = tunnel_ring_->take_answer(dns, f.dns_len, f.src, f.src_port, true, slot, check);
    // Read before the asker's id is put back below; the ring knows the entry by this id, and
    // mark_answered() needs it at the end.
    const uint16_t id = dns_get16(dns + DNS_OFF_ID);
    if (c == DNS_ANSWER_OUT_OF_RANGE)
        return;
    if (c == DNS_ANSWER_DUPLICATE) {
        OLOG(LL_O, LM_DNS,
             "recv dns response from RX [id = %d],                  response already processed, so drop this "
             "from %s",
             id, ip_to_string(f.src).c_str());
        return;
    }
    if (c != DNS_ANSWER_TAKEN) {
        OLOG_LIMITED(g_drop_log, LL_W, LM_DNS, "dns response from RX [id = %d] from %s dropped: %s", id,
                     ip_to_string(f.src).c_str(), check_text(c));
        return;
    }
    // From here on the message carries the id the computer chose, without which its resolver would
    // ignore the answer.
    std::memcpy(dns + DNS_OFF_ID, &slot.id, 2);
    OLOG(LL_O, LM_DNS, "recv dns response from RX [id = %d], %s -> %s len = %d, for %s request", id,
         ip_to_string(f.src).c_str(), ip_to_string(f.dst).c_str(), int(length),
         slot.origin == 1 ? "TX" : "RX");
    // Done before the answer is written, so that the routes are asked for before the computer can
    // learn the addresses and connect to them.
    if (geo_loaded_)
        context_.route_dns_answers(dns, f.dns_len);
    // The answer comes from the server the computer asked.
    const ipAddress from = slot.asked;
    OLOG(LL_O, LM_DNS, "change dns pkg %s ip %s -> %s", "src", ip_to_string(f.src).c_str(),
         ip_to_string(from).c_str());
    // The source becomes the server the computer first asked, not the one that answered. On
    // failure nothing is written and the entry is not marked as answered.
    if (!dns_pkg_change_ip(frame, f, from, false)) {
        OLOG(LL_W, LM_DNS, "no a ipv4 or ipv6 pkg");
        return;
    }
    const bool ok = output_.write_tun(frame, length);
    OLOG(LL_O, LM_DNS, "write dns response from RX to Tun device [response_port = %d, change id %d -> %d]",
         ntohs(slot.port), id, ntohs(slot.id));
    // The result of the write goes along, so the ring can tell a delivered answer from one that
    // did not reach the device.
    tunnel_ring_->mark_answered(id, ok);
}

// Handles an answer from the client's socket. Only the DNS message arrives there, so unlike an
// answer from the tunnel it has no frame to change, and the headers are built anew from what the
// ring kept.
void dnsProxyCore::process_proxy_answer(uint8_t *dns, uint32_t length, const ipAddress &from,
                                        uint16_t from_port)
{
    // The lower bound comes before the ring lookup and the id are read; the upper one is needed
    // because the client's receive buffer may hold more than the proxy passes on.
    if (length < DNS_PROXY_ANSWER_MIN || length > DNS_PROXY_ANSWER_MAX)
        return;
    dnsPendingQuery slot;
    dnsQueryCheck check;
    const dnsAnswerCheck c = proxy_ring_->take_answer(dns, length, from, from_port, false, slot, check);
    // Taken before the message gets its old id back, since the ring entry is marked under this
    // one.
    const uint16_t id = dns_get16(dns + DNS_OFF_ID);
    if (c == DNS_ANSWER_OUT_OF_RANGE)
        return;
    if (c == DNS_ANSWER_DUPLICATE) {
        OLOG(LL_O, LM_DNS,
             "recv dns response from Proxy client [ id = %d ], response already processed, so drop this from "
             "%s",
             id, ip_to_string(from).c_str());
        return;
    }
    if (c != DNS_ANSWER_TAKEN) {
        OLOG_LIMITED(g_drop_log, LL_W, LM_DNS,
                     "dns response from Proxy client [ id = %d ] from %s dropped: %s", id,
                     ip_to_string(from).c_str(), check_text(c));
        return;
    }
    std::memcpy(dns + DNS_OFF_ID, &slot.id, 2);
    OLOG(LL_O, LM_DNS, "recv dns response from Proxy client fromip = %s [ id = %d ], for %s request",
         ip_to_string(from).c_str(), id, "TX");
    uint8_t own_mac[6] = {}, gw_mac[6] = {};
    context_.macs(own_mac, gw_mac);
    // The frame runs from the server first asked to the address and port that asked, with the MAC
    // addresses of the gateway and this computer. It is written only if it could be built; either
    // failure is reported to the ring as not delivered.
    uint8_t out[DNS_PROXY_ANSWER_FRAME_ROOM];
    uint32_t out_len = 0;
    // To the address that asked (the own vip for IPv4; the query's own
    // source for IPv6, which the vip is not).
    bool ok = dns_build_answer_frame(out, sizeof out, own_mac, gw_mac, slot.asked, check.asker, slot.ip_id,
                                     slot.port, dns, length, out_len) &&
              output_.write_tun(out, out_len);
    OLOG(LL_O, LM_DNS,
         "write dns response from Proxy client to Tun Device [response_port = %d, change id %d -> %d]",
         ntohs(slot.port), id, ntohs(slot.id));
    proxy_ring_->mark_answered(id, ok);
}
