// ARP through the tunnel links, the keepalive trigger and echo, the echo
// replies that measure the gateway, and the TCP MSS clamp.
#include <arpa/inet.h>
#include <sys/time.h>

#include <cstring>

#include "foundation/logger.h"
#include "foundation/trafficCounters.h"
#include "tunnel/frameSteps.h"
#include "tunnel/gatewayInterface.h"
#include "tunnel/gwLinkIo.h"

namespace {

constexpr waitTimeout LINK_SEND_WAIT{100, 10};
// Round trips at or above this are not taken as the gateway's delay.
constexpr int32_t DELAY_LIMIT_MS = 3000;

// Milliseconds of the wall clock as the echo stamp carries them (32 bits).
uint32_t stamp_now_ms()
{
    // Only the low 32 bits are kept, so the value wraps about every 49.7 days. The unsigned
    // subtraction in _rx_process_icmpv4 copes with that: a stamp of 4294967290 compared at 10
    // gives 16 ms.
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return uint32_t(uint64_t(tv.tv_sec) * 1000u + uint64_t(tv.tv_usec) / 1000u);
}

// Copies of the SA fields that a send or a log line needs, so that neither runs with the SA's
// mutex held.
struct linkSnapshot {
    ipAddress vip{};
    ipAddress send_addr{};
    uint16_t send_port = 0;
    uint16_t link_port = 0;
    uint8_t mac[MAC_ADDR_LEN] = {};
    uint8_t sa_type = 0;
    uint8_t is_gateway = 0;
    uint16_t sent = 0;
    uint16_t answered = 0;
};

// Reads all fields under one lock, so they belong together. sa must not be null, and the caller
// must not hold sa->mtx: std::mutex is not recursive.
linkSnapshot snapshot_of(const saRef &sa)
{
    linkSnapshot s;
    std::lock_guard<std::mutex> g(sa->mtx);
    s.vip = sa->vip;
    s.send_addr = sa->send_addr;
    s.send_port = sa->send_port;
    s.link_port = sa->link_port;
    std::memcpy(s.mac, sa->peer_mac, MAC_ADDR_LEN);
    s.sa_type = sa->sa_type;
    s.is_gateway = sa->is_gateway;
    s.sent = sa->ka_seq_sent;
    s.answered = sa->ka_seq_answered;
    return s;
}

} // namespace

// True means the frame is consumed. That holds for every ARP frame that has an SA, including one
// with another operation or one whose answer could not be sent; false leaves the frame to the
// caller.
bool gatewayInterface::_rx_process_arp(tunnelMsg *message)
{
    if (message->ether_type != ETHERTYPE_ARP || !message->sa)
        return false;
    arpInfo arp;
    if (!arp_parse(message->frame(), message->frame_len, arp))
        return true; // short or foreign ARP: consumed, nothing answered
    OLOG(LL_D, LM_GW, "Process %s from ip = %s", arp.op == ARP_OP_REPLY ? "ARPOP_REPLY" : "ARPOP_REQUEST",
         ip_to_string(arp.sender_ip).c_str());
    if (arp.op == ARP_OP_REQUEST) {
        uint8_t reply[ARP_FRAME_LEN];
        arp_build_reply(message->frame(), params_.own_mac, params_.own_vip, reply);
        _send_under_sa(GW_CMD_DATA, reply, ARP_FRAME_LEN, LINK_SEND_WAIT, message->sa, nullptr);
    } else if (arp.op == ARP_OP_REPLY) {
        bool unknown;
        {
            // The lock ends with this block because the SA looked up by VIP below may be this very
            // one, and locking its mutex twice would deadlock.
            std::lock_guard<std::mutex> g(message->sa->mtx);
            unknown = is_zero_mac(message->sa->peer_mac);
        }
        if (unknown) {
            // The MAC goes to the SA the reply names, and only while that
            // one's MAC is unknown too.
            saRef named;
            bool named_unknown = false;
            if (context_->sas().get_sa_by_vip(arp.sender_ip, named)) {
                std::lock_guard<std::mutex> g(named->mtx);
                named_unknown = is_zero_mac(named->peer_mac);
            }
            if (named_unknown)
                context_->sas().set_peer_mac(arp.sender_ip, arp.sender_mac);
        }
    }
    return true;
}

// Asks for the MAC behind the peer's VIP; the answer comes back through _rx_process_arp. The
// result of the send is dropped, so a lost request simply leaves the MAC unknown.
void gatewayInterface::_tx_request_arp(const saRef &sa)
{
    if (!sa)
        return;
    const linkSnapshot link = snapshot_of(sa);
    uint8_t request[ARP_FRAME_LEN];
    arp_build_request(params_.own_mac, params_.own_vip, link.vip, request);
    OLOG(LL_D, LM_GW, "send arp requset to %s by [%s]:%d", ip_to_string(link.vip).c_str(),
         ip_to_string(link.send_addr).c_str(), ntohs(link.send_port));
    _send_under_sa(GW_CMD_DATA, request, ARP_FRAME_LEN, LINK_SEND_WAIT, sa, nullptr);
}

// First half of a keepalive: sends the peer's VIP bytes as a small datagram to the gateway's VIP.
// It is only a trigger, which _tx_process_keepalive recognises among the outgoing frames and
// answers with the real echo. SAs without SA_TYPE_TX or with a VIP other than IPv4 get none.
void gatewayInterface::_send_keepalive_packet(const saRef &sa)
{
    if (!sa)
        return;
    const linkSnapshot link = snapshot_of(sa);
    if (!(link.sa_type & SA_TYPE_TX) || link.vip.family != IP_FAMILY_V4)
        return;
    OLOG(LL_D, LM_GW, "send keepalive to %s last_icmp_seq=%d,icmp_seq=%d.", ip_to_string(link.vip).c_str(),
         link.answered, link.sent);
    keepalive_socket_.send_to(link.vip.addr, KEEPALIVE_TRIGGER_LEN, LINK_SEND_WAIT, params_.gateway_vip,
                              link.link_port);
}

// Second half of a keepalive: the VIP read from the trigger selects the SA for the echo. True
// means the frame was a trigger and is used up, even if the echo could not be sent.
bool gatewayInterface::_tx_process_keepalive(tunnelMsg *message)
{
    ipAddress vip{};
    if (!keepalive_trigger(message->frame(), frame_info_of(message), keepalive_local_port_.load(), vip))
        return false;
    OLOG(LL_V, LM_GW, "keep alive to %s", ip_to_string(vip).c_str());
    saRef sa;
    if (!context_->sas().get_sa_by_vip(vip, sa))
        return false; // an ordinary frame after all
    _send_keepalive_icmp(sa);
    return true;
}

// The echo carries ka_seq_sent as it stands; nothing here advances it. The reply brings the number
// back to _rx_process_icmpv4. sa must not be null.
bool gatewayInterface::_send_keepalive_icmp(const saRef &sa)
{
    const linkSnapshot link = snapshot_of(sa);
    uint8_t frame[GW_MAX_PAYLOAD];
    const uint32_t len = gw_build_keepalive_frame(frame, link.mac, params_.own_mac, link.vip, params_.own_vip,
                                                  echo_identifier_, link.sent);
    if (len == 0)
        return false;
    return _send_under_sa(GW_CMD_DATA, frame, len, LINK_SEND_WAIT, sa, nullptr) == gatewayResult::ok;
}

gatewayResult gatewayInterface::_send_packed_message(uint16_t command, tunnelMsg *message,
                                                     uint32_t payload_len, waitTimeout wait,
                                                     const ipAddress *header_vip)
{
    if (!message->sa)
        return gatewayResult::fail;
    return _send_under_sa(command, message->frame(), payload_len, wait, message->sa, header_vip);
}

// The ARP answers, ARP requests, echoes and packed messages here all leave through this method.
// The caller must not hold the SA's mutex, since snapshot_of takes it.
gatewayResult gatewayInterface::_send_under_sa(uint16_t command, const uint8_t *payload, uint32_t length,
                                               waitTimeout wait, const saRef &sa, const ipAddress *header_vip)
{
    if (context_ == nullptr || !sa)
        return gatewayResult::fail;
    // The SA in hand packs the message: looking it up again by the send-to
    // address finds nothing when the peer's packets come from elsewhere,
    // and the message would leave in plain text.
    const linkSnapshot link = snapshot_of(sa);
    gwLinkIo io(gateway_socket_, context_->sas(), link.send_addr, link.send_port, nullptr, nullptr);
    io.built = tunnel_built_.load();
    return io.send_under(sa->cipher.get(), command, payload, length, wait, header_vip);
}

// Takes only echo replies that match echo_identifier_; for other frames false leaves them to the
// caller. The sequence is recorded for whichever link answered, but the heard time and delay come
// from the gateway's link alone.
bool gatewayInterface::_rx_process_icmpv4(tunnelMsg *message)
{
    if (!message->sa)
        return false;
    uint16_t sequence = 0;
    uint32_t stamp = 0;
    if (!keepalive_echo_reply(message->frame(), frame_info_of(message), echo_identifier_, sequence, stamp))
        return false;
    if (message->link_is_gateway) {
        // The heard time uses the context's clock, the round trip the wall clock that made the
        // stamp, so the two cannot be mixed. A round trip of 3000 ms still counts as heard but
        // leaves the delay unchanged.
        context_->gateway_flow().set_heard(context_->clock().now());
        const int32_t rtt = int32_t(stamp_now_ms() - stamp);
        if (rtt < DELAY_LIMIT_MS)
            context_->gateway_flow().set_delay(rtt);
    }
    context_->sas().update_keepalive_seq(message->src, sequence, true);
    OLOG(LL_D, LM_GW, "process icmp form %s last_icmp_seq=%d", ip_to_string(message->src).c_str(), sequence);
    return true;
}

void gatewayInterface::_process_tcp_mtu2mss(tunnelMsg *message)
{
    uint16_t old_mss = 0;
    // The MSS option holds 16 bits, so a larger setting is cut to fit: 70000 becomes 65535, while
    // 1360 stays.
    const uint16_t cap = static_cast<uint16_t>(params_.mss > 0xFFFF ? 0xFFFF : params_.mss);
    if (!clamp_tcp_mss(message->frame(), frame_info_of(message), cap, old_mss))
        return;
    OLOG(LL_D, LM_GW, "change mss from %u to %u for %s:%d -> %s:%d.", unsigned(old_mss), unsigned(cap),
         ip_to_string(message->src).c_str(), ntohs(message->src_port), ip_to_string(message->dst).c_str(),
         ntohs(message->dst_port));
    log_hexdump(LL_V, LM_GW, "TCP_MSS", message->frame(), message->frame_len);
}
