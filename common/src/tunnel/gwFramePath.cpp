// The frame path of the gateway interface: classification of a block's
// frame, the receive path with its accept rule, the transmit path with its
// next hop, the send and tun-write steps, and the senders that put frames
// into the tunnel for other components. The byte-level rules are in
// frameSteps.cpp; this file applies them to blocks and tables.
#include <arpa/inet.h>

#include <cstring>

#include "foundation/byteOrder.h"
#include "foundation/logger.h"
#include "foundation/trafficCounters.h"
#include "foundation/vnetworks.h"
#include "tunnel/CDLKConteroller.h"
#include "tunnel/cipherSuite.h"
#include "tunnel/dltPacket.h"
#include "tunnel/frameSteps.h"
#include "tunnel/gatewayInterface.h"
#include "tunnel/tunnelTables.h"

namespace {

constexpr waitTimeout DIRECT_SEND_WAIT{100, 10};

// The frame fields of a block as frameSteps takes them.

const char *sa_kind(uint8_t direct)
{
    return direct ? "direct" : "gateway";
}

// Where a frame to an SA goes: the SA's send address, port and peer MAC,
// read under its mutex. Each thread keeps the last values it read with
// their send stamp (saTable.h) and reads them again only when the stamp has
// changed, so a run of frames to one link takes no lock.
struct sendTarget {
    uint64_t stamp = 0;
    ipAddress addr{};
    uint16_t port = 0;
    uint8_t mac[MAC_ADDR_LEN] = {};
    uint8_t is_gateway = 0;
};

const sendTarget &send_target_of(const saInfo &sa)
{
    thread_local sendTarget last;
    const uint64_t stamp = sa.send_stamp.load();
    if (stamp != 0 && stamp == last.stamp)
        return last;
    std::lock_guard<std::mutex> g(sa.mtx);
    last.stamp = sa.send_stamp.load();
    last.addr = sa.send_addr;
    last.port = sa.send_port;
    std::memcpy(last.mac, sa.peer_mac, MAC_ADDR_LEN);
    last.is_gateway = sa.is_gateway;
    return last;
}

// Whether the direct-link attempt rule is to be asked about this next hop:
// once a second at most for the same next hop in a row on one thread
// (attempts are 10 s apart; a run of frames to one device then reads the
// clock and nothing more).
bool dlt_check_due(const ipAddress &next_hop, uint64_t now_ms)
{
    thread_local ipAddress last{};
    thread_local uint64_t checked = 0;
    const uint64_t second = now_ms / 1000 + 1; // never 0
    if (second == checked && ipAddress::equal(last, next_hop))
        return false;
    last = next_hop;
    checked = second;
    return true;
}

// A peer-link datagram out of the tunnel to the own vip goes to the
// peer-link controller with the path it came by (the gateway's SA, or the
// peer's own link SA), never through the tun to the gateway socket, where
// it could not be told from one forged on the LAN with a vip as source.
// 1 taken, 0 not one, -1 refused (dropped).
int take_dlk_frame(CDLKConteroller *dlk, tunnelMsg *m, const ipAddress &own_vip)
{
    if (dlk == nullptr || m->todo_proto != TODO_UDP || m->l4 == nullptr || !ipAddress::equal(m->dst, own_vip))
        return 0;
    const uint8_t *end = m->frame() + m->frame_len;
    if (m->payload > end)
        return 0;
    uint32_t length = uint32_t(end - m->payload);
    const uint32_t udp_length = load_be16(m->l4 + 4);
    if (udp_length >= UDP_HDR_LEN && udp_length - UDP_HDR_LEN < length)
        length = udp_length - UDP_HDR_LEN;
    if (length < DLT_HEADER_LEN || std::memcmp(m->payload, DLT_MAGIC, sizeof DLT_MAGIC) != 0)
        return 0;
    const bool gateway = m->link_is_gateway != 0;
    return dlk->add_dlt_frame(m, m->payload, length, gateway ? dlkPath::tunnel : dlkPath::link,
                              gateway || !m->sa ? ipAddress{} : m->sa->vip);
}

} // namespace

bool gatewayInterface::_parse_frame(tunnelMsg *message)
{
    frameInfo fi;
    uint8_t *frame = message->frame();
    const bool ok = parse_frame(frame, message->frame_len, fi);
    message->ether_type = fi.ether_type;
    message->todo_proto = fi.todo_proto;
    if (!ok)
        return false;
    message->proto = fi.proto;
    message->ttl = fi.ttl;
    message->src = fi.src;
    message->dst = fi.dst;
    message->src_port = fi.src_port;
    message->dst_port = fi.dst_port;
    message->eth = frame;
    message->ip = fi.ip_off != 0 ? frame + fi.ip_off : nullptr;
    message->l4 = fi.l4_off != 0 ? frame + fi.l4_off : nullptr;
    message->payload = frame + fi.payload_off;
    message->frame_len = fi.frame_len;
    return true;
}

void gatewayInterface::_process_msg(msgHolder &holder)
{
    tunnelMsg *m = holder;
    if (m->type == TMSG_TX) {
        _process_tx_pkg(holder);
        return;
    }
    if (m->type != TMSG_RX) {
        OLOG(LL_W, LM_GW, "process_msg err msg type %d", m->type);
        return;
    }
    if (!sas_->get_sa_by_addr(m->outer_addr, m->outer_port, m->sa, SA_TYPE_RX)) {
        _rx_process_dlk_pkg(holder);
        return;
    }
    saInfo &sa = *m->sa;
    sa.rx_packets.add_one();
    m->link_is_gateway = sa.is_gateway; // set when the SA is made, never changed
    const saCipher *cipher = sa.cipher.get();
    gwHeader h;
    const bool built = tunnel_built_.load(std::memory_order_relaxed);
    const gwUnpackResult unpacked =
        gw_unpack(m->wire, m->wire_len, cipher, built, 0, h, &m->outer_addr, m->outer_port);
    if (unpacked != GW_RX_OK) {
        // A link's peer sends its plain peer-link messages (a challenge, the
        // answer to one) from the address of its link frames: such a message
        // goes on as one from any other address, nothing of the SA with it.
        if (!m->link_is_gateway && gw_refused_is_peer_message(unpacked, m->wire, m->wire_len)) {
            sa_ptr_release(m->sa);
            _rx_process_dlk_pkg(holder);
        }
        return;
    }
    uint32_t trailer = 0;
    if (built && cipher != nullptr)
        trailer = GW_PAD_COUNT_LEN + (cipher->hmac_func != nullptr ? cipher->hmac_len : GW_ZERO_TRAILER_LEN);
    m->rx_wire_len = m->wire_len - trailer;
    std::memcpy(m->hop_field, m->wire + GW_OFF_NEXT_HOP, 4);
    if (h.command == GW_CMD_LOGOUT) {
        _process_logout(m);
        return;
    }
    if (h.command != GW_CMD_DATA)
        return;
    // The frame is what the header announces and what arrived, never more
    // than one Ethernet frame of a 1500-byte packet.
    if (h.length > TMSG_MAX_FRAME) {
        OLOG(LL_O, LM_RX, "frame of %u bytes dropped", unsigned(h.length));
        return;
    }
    m->frame_len = h.length;
    if (_parse_frame(m))
        _process_rx_pkg(holder);
}

void gatewayInterface::_rx_process_dlk_pkg(msgHolder &holder)
{
    tunnelMsg *m = holder;
    OLOG(LL_O, LM_DLK, "recv msg from [%s]:%d, lenth = %d", ip_to_string(m->outer_addr).c_str(),
         ntohs(m->outer_port), int(m->wire_len));
    CDLKConteroller *dlk = dlk_.load(std::memory_order_relaxed);
    if (dlk != nullptr && dlk->add_dlt_building_msg(m))
        holder = nullptr;
}

void gatewayInterface::_process_logout(tunnelMsg *message)
{
    ipAddress vip{};
    if (message->sa) {
        std::lock_guard<std::mutex> g(message->sa->mtx);
        vip = message->sa->vip;
    }
    OLOG(LL_I, LM_GW, "RECV LOGOUT FROM : [%s]:%d, vip : %s", ip_to_string(message->outer_addr).c_str(),
         ntohs(message->outer_port), ip_to_string(vip).c_str());
    if (CDLKConteroller *dlk = dlk_.load(std::memory_order_relaxed))
        dlk->add_dlt_link_down_msg(vip, 3);
}

void gatewayInterface::_process_rx_pkg(msgHolder &holder)
{
    tunnelMsg *m = holder;
    if (rx_pre_process(m) != 0) {
        holder = nullptr;
        return;
    }
    if (!_rx_lookup_eroute(m))
        return;
    if (const int taken = take_dlk_frame(dlk_.load(std::memory_order_relaxed), m, params_.own_vip);
        taken != 0) {
        if (taken > 0)
            holder = nullptr;
        return;
    }
    switch (m->todo_proto) {
    case TODO_ARP:
        if (_rx_process_arp(m))
            return;
        break;
    case TODO_ICMPV4:
        if (_rx_process_icmpv4(m))
            return;
        break;
    case TODO_DNS:
        holder = nullptr;
        dns_.add_dns_msg_to_queue(m);
        return;
    case TODO_TCP:
        if (params_.mss != 0)
            _process_tcp_mtu2mss(m);
        break;
    default:
        break;
    }
    if (_add_send_msg(m))
        holder = nullptr;
}

bool gatewayInterface::_rx_lookup_eroute(tunnelMsg *message)
{
    rxAcceptInput in;
    in.is_ip = message->ether_type == ETHERTYPE_IPV4 || message->ether_type == ETHERTYPE_IPV6;
    if (!in.is_ip)
        return true;
    in.hop_field = message->hop_field;
    in.own_vip = params_.own_vip;
    ipAddress payload{};
    uint32_t flag = 0;
    in.in_eroute = vnetworks::lookup(*eroute_, message->src, &payload, &flag);
    const tunnelTableSet &tables = tables_->read();
    // Under a peer's own link SA only what that peer may send: its vip, a
    // subnet its record routes, or, from an internet exit, the internet. A
    // member cannot hand this side a packet in another device's name.
    if (!message->link_is_gateway && message->sa && !ipAddress::equal(message->src, message->sa->vip)) {
        linkSourceInput link;
        link.src = message->src;
        link.peer = message->sa->vip; // the SA's key: set when it is made, never changed
        link.in_eroute = in.in_eroute;
        link.flag = flag;
        link.payload = payload;
        if (!in.in_eroute)
            for (const ipAddress &exit : tables.exits)
                link.peer_is_exit = link.peer_is_exit || ipAddress::equal(exit, link.peer);
        if (!link_source_allowed(link)) {
            OLOG(LL_O, LM_RX, "frame from %s under the link of %s dropped",
                 ip_to_string(message->src).c_str(), ip_to_string(link.peer).c_str());
            return false;
        }
    }
    if (!in.in_eroute) {
        in.exits = uint32_t(tables.exits.size());
        if (in.exits != 0)
            in.smartnode = tables.smartnode;
    }
    in.ttl = message->ttl;
    int hops = 0;
    switch (rx_accept_rule(in, &hops)) {
    case RX_ACCEPT:
        return true;
    case RX_DROP_OTHER_HOP:
        OLOG(LL_O, LM_RX, "frame for next hop %u.%u.%u.%u dropped", message->hop_field[0],
             message->hop_field[1], message->hop_field[2], message->hop_field[3]);
        return false;
    case RX_DROP_NOT_IN_EROUTE:
        OLOG(LL_O, LM_RX, "ip %s is not find in eroute list.", ip_to_string(message->src).c_str());
        return false;
    case RX_DROP_HOPS:
        OLOG(LL_O, LM_RX, "surf internet pkg from ip %s ttl = %d", ip_to_string(message->src).c_str(),
             message->ttl);
        OLOG(LL_O, LM_RX, "%d hops is limited, so drop it", hops);
        return false;
    }
    return false;
}

bool gatewayInterface::_rx_send_msg(tunnelMsg *message)
{
    const bool ok = tun_ != nullptr && tun_->send_message(message->frame(), message->frame_len) == 0;
    _rx_sent(message, ok);
    return ok;
}

void gatewayInterface::_rx_send_msgs(tunnelMsg *const *messages, uint32_t count)
{
    const uint8_t *frames[GW_BATCH];
    uint32_t lengths[GW_BATCH];
    bool ok[GW_BATCH] = {};
    count = count < GW_BATCH ? count : GW_BATCH;
    for (uint32_t i = 0; i < count; ++i) {
        frames[i] = messages[i]->frame();
        lengths[i] = messages[i]->frame_len;
    }
    if (tun_ != nullptr)
        tun_->send_messages(frames, lengths, ok, count);
    for (uint32_t i = 0; i < count; ++i)
        _rx_sent(messages[i], ok[i]);
}

void gatewayInterface::_rx_sent(const tunnelMsg *message, bool ok)
{
    OLOG(LL_V, LM_GW, "write msg to tun device %s, length = %d", ok ? "succ" : "fail",
         int(message->frame_len));
    flowCounters &c = message->link_is_gateway ? *gateway_flow_ : *peer_flow_;
    if (ok)
        c.add_rx(message->rx_wire_len);
    else
        c.add_rx_failed(message->rx_wire_len);
}

void gatewayInterface::_process_tx_pkg(msgHolder &holder)
{
    tunnelMsg *m = holder;
    OLOG(LL_V, LM_TX, "pkg from tun device payload %s -> %s todo_proto = %d", ip_to_string(m->src).c_str(),
         ip_to_string(m->dst).c_str(), m->todo_proto);
    if (tx_pre_process(m) != 0) {
        holder = nullptr;
        return;
    }
    // A keepalive trigger is ours whatever its ports say: it is recognised
    // before the DNS rule and before any route is chosen.
    if ((m->todo_proto == TODO_UDP || m->todo_proto == TODO_DNS) && _tx_process_keepalive(m))
        return;
    if (!_tx_lookup_eroute(m))
        return;
    switch (m->todo_proto) {
    case TODO_DNS:
        holder = nullptr;
        dns_.add_dns_msg_to_queue(m);
        return;
    case TODO_TCP:
        if (params_.mss != 0)
            _process_tcp_mtu2mss(m);
        break;
    default:
        break;
    }
    _tx_send_msg(holder, true);
}

bool gatewayInterface::_tx_lookup_eroute(tunnelMsg *message)
{
    if (!ip_is_valid(message->dst)) {
        OLOG(LL_O, LM_TX, "payload dest ip is empty.");
        return false;
    }
    ipAddress payload{};
    uint32_t flag = 0;
    txRoute route;
    if (vnetworks::lookup(*eroute_, message->dst, &payload, &flag)) {
        tx_route_from_eroute(message->dst, payload, flag, route);
    } else {
        // The count and the choice from one list (the set a packet reads
        // never changes under it).
        const std::vector<ipAddress> &exits = tables_->read().exits;
        if (exits.empty())
            return false;
        const ipAddress &exit = exits[tx_exit_index(message->dst, message->dst_port, uint32_t(exits.size()))];
        route.next_hop = exit;
        route.header_vip = exit;
        route.access_internet = true;
    }
    message->next_hop = route.next_hop;
    message->header_vip = route.header_vip;
    message->access_internet = route.access_internet ? 1 : 0;
    OLOG(LL_O, LM_TX, "%s dest_vip=%s nexthop=%s",
         route.access_internet ? "access internet message" : "message", ip_to_string(message->dst).c_str(),
         ip_to_string(message->next_hop).c_str());
    return ip_is_valid(message->next_hop);
}

bool gatewayInterface::_tx_send_msg(msgHolder &holder, bool queue)
{
    tunnelMsg *m = holder;
    uint8_t direct = 0;
    if (!sas_->get_send_sa(m->next_hop, m->sa, &direct, SA_TYPE_TX))
        return false;
    if (!m->sa) {
        OLOG(LL_E, LM_TX, "gateway sa is NULL");
        return false;
    }
    saInfo &sa = *m->sa;
    uint8_t mac[MAC_ADDR_LEN];
    {
        const sendTarget &to = send_target_of(sa);
        std::memcpy(mac, to.mac, MAC_ADDR_LEN);
        m->outer_addr = to.addr;
        m->outer_port = to.port;
        m->link_is_gateway = to.is_gateway;
    }
    OLOG(LL_O, LM_TX, "message to %s send by %s SA via [%s]:%d, length = %d",
         ip_to_string(m->next_hop).c_str(), sa_kind(direct), ip_to_string(m->outer_addr).c_str(),
         ntohs(m->outer_port), int(m->frame_len));
    if (is_zero_mac(mac)) {
        _tx_request_arp(m->sa);
        return false;
    }
    uint8_t *frame = m->frame();
    std::memcpy(frame + ETH_DST_OFF, mac, MAC_ADDR_LEN);
    std::memcpy(frame + ETH_SRC_OFF, params_.own_mac, MAC_ADDR_LEN);
    store_be16(frame + ETH_TYPE_OFF, m->ether_type); // the version's own EtherType
    uint8_t hop[4];
    gw_next_hop_field(&m->header_vip, hop);
    const saCipher *cipher = sa.cipher.get();
    const bool built = tunnel_built_.load(std::memory_order_relaxed);
    uint32_t n = 0;
    if (queue && _packing_batched()) {
        // Packed when the handler's batch is handed on, beside the others.
        if (m->frame_len <= GW_MAX_PAYLOAD)
            n = gw_wire_len(GW_CMD_DATA, m->frame_len, cipher, built);
        if (n > TMSG_WIRE_ROOM)
            n = 0;
        m->pack_later = n != 0 ? 1 : 0;
    } else {
        n = gw_pack(m->wire, TMSG_WIRE_ROOM, GW_CMD_DATA, m->frame_len, hop, cipher, built);
    }
    if (n == 0)
        return false;
    m->wire_len = n;
    if (!direct) {
        const tunnelTableSet &tables = tables_->read();
        if (tables.dlt) {
            const uint64_t now = clock_->now();
            if (dlt_check_due(m->next_hop, now) && tunnelTables::attempt_due(tables, m->next_hop, now))
                if (CDLKConteroller *dlk = dlk_.load(std::memory_order_relaxed))
                    dlk->add_ike_vip(m->next_hop);
        }
    }
    if (queue) {
        if (!_add_send_msg(m))
            return false;
        holder = nullptr;
        return true;
    }
    return gateway_socket_.send_message(m->outer_addr, m->outer_port, m->wire, n, DIRECT_SEND_WAIT) ==
           commResult::ok;
}

// ---- senders for other components ----

bool gatewayInterface::send_icmp_message_via_gw_tunnel(const uint8_t *payload, uint32_t length,
                                                       const ipAddress &destination, uint16_t identifier,
                                                       uint16_t sequence)
{
    uint8_t frame[GW_MAX_PAYLOAD] = {};
    uint8_t gw_mac[MAC_ADDR_LEN] = {};
    saRef sa;
    if (context_ != nullptr && context_->sas().get_sa_by_vip(params_.gateway_vip, sa)) {
        std::lock_guard<std::mutex> g(sa->mtx);
        std::memcpy(gw_mac, sa->peer_mac, MAC_ADDR_LEN);
    }
    size_t len = 0;
    if (!build_icmp_echo_frame(frame, &len, payload, length, sizeof frame,
                               destination.family == IP_FAMILY_V6 ? ETHERTYPE_IPV6 : ETHERTYPE_IPV4, gw_mac,
                               params_.own_mac, destination, params_.own_vip, identifier, sequence))
        return false;
    ipAddress gw{};
    uint16_t port = 0;
    context_->gateway(gw, port);
    ipAddress all{};
    all.family = IP_FAMILY_V4;
    std::memset(all.addr, 0xFF, 4);
    const bool ok = _send_message(GW_CMD_DATA, frame, uint32_t(len), DIRECT_SEND_WAIT, gw, port, &all) ==
                    gatewayResult::ok;
    OLOG(LL_D, LM_GW, "send icmp message to %s via gateway tunnle len = %d",
         ip_to_string(destination).c_str(), int(len));
    return ok;
}

bool gatewayInterface::send_udp_message_via_gw_tunnel(const uint8_t *payload, uint32_t length,
                                                      const ipAddress &destination, uint16_t destination_port,
                                                      uint16_t source_port)
{
    if (context_ == nullptr)
        return false;
    uint8_t frame[GW_MAX_PAYLOAD] = {};
    uint8_t gw_mac[MAC_ADDR_LEN] = {};
    saRef sa;
    if (context_->sas().get_sa_by_vip(params_.gateway_vip, sa)) {
        std::lock_guard<std::mutex> g(sa->mtx);
        std::memcpy(gw_mac, sa->peer_mac, MAC_ADDR_LEN);
    }
    size_t len = 0;
    if (!build_udp_frame(frame, &len, payload, length, sizeof frame, gw_mac, params_.own_mac, destination,
                         params_.own_vip, destination_port, source_port))
        return false;
    ipAddress gw{};
    uint16_t port = 0;
    context_->gateway(gw, port);
    ipAddress all{};
    all.family = IP_FAMILY_V4;
    std::memset(all.addr, 0xFF, 4);
    const bool ok = _send_message(GW_CMD_DATA, frame, uint32_t(len), DIRECT_SEND_WAIT, gw, port, &all) ==
                    gatewayResult::ok;
    OLOG(LL_D, LM_GW, "send udp message to [%s]:%d via gateway tunnle len = %d",
         ip_to_string(destination).c_str(), ntohs(destination_port), int(len));
    return ok;
}

bool gatewayInterface::send_udp_message_via_tunnel(const uint8_t *payload, uint32_t length,
                                                   const ipAddress &destination, uint16_t destination_port,
                                                   uint16_t source_port)
{
    if (context_ == nullptr || !tunnel_built_.load())
        return false;
    // A TX block on the stack: it never enters a pool.
    alignas(tunnelMsg) uint8_t storage[sizeof(tunnelMsg)];
    std::memset(storage, 0, TMSG_ZERO_FILL);
    tunnelMsg *m = new (storage) tunnelMsg;
    m->type = TMSG_TX;
    size_t len = 0;
    const bool built =
        build_udp_frame(m->frame(), &len, payload, length, TMSG_MAX_FRAME, params_.own_mac, params_.own_mac,
                        destination, params_.own_vip, destination_port, source_port);
    bool ok = false;
    if (built) {
        m->frame_len = uint32_t(len);
        ok = send_message_via_tunnel(m);
        if (ok)
            OLOG(LL_D, LM_GW, "send control message to [%s]:%d via tunnle len = %d",
                 ip_to_string(destination).c_str(), ntohs(destination_port), int(len));
    }
    m->~tunnelMsg();
    return ok;
}

bool gatewayInterface::send_message_via_tunnel(tunnelMsg *message)
{
    if (!_parse_frame(message))
        return false;
    if (!_tx_lookup_eroute(message)) {
        OLOG(LL_D, LM_GW, "dest ip=%s no route in eroute list", ip_to_string(message->dst).c_str());
        return false;
    }
    msgHolder holder = message;
    return _tx_send_msg(holder, false);
}
