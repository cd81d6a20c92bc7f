// Peer-link packets: the send path (direct from the gateway socket or through
// the gateway tunnel), the deferred sends of a handler, the receive dispatch
// of head version 2 and the readers and writers of its key trees.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "foundation/logger.h"
#include "tunnel/CDLKConteroller.h"
#include "tunnel/dlkContext.h"

// Carries peer-link messages between the datagram paths and the peer table. Holes and jobs queued
// during a handler wait in holes_ and jobs_ until _send_jobs drains them through _send_hole_packet
// and _send_packet. On arrival, _process_build_peer_to_peer checks the type, has _intake find the
// peer and judge the path, and only then picks a handler; the key tree readers fill the peer's
// fields. Sends to an address that is neither confirmed nor the peer's vip pass a budget per
// second before they are queued.
bool CDLKConteroller::_send_packet(const ipAddress &address, uint16_t port, uint16_t type, bool via_tunnel,
                                   const uint8_t *payload, size_t length, int times, uint8_t version)
{
    uint8_t buffer[DLT_BUFFER_LEN];
    const uint32_t vip = ipv4_word(_own_vip());
    const size_t total =
        dlt_build_packet(buffer, version, type, reinterpret_cast<const uint8_t *>(&vip), payload, length);
    if (total == 0) {
        OLOG(LL_W, LM_DLK, "packet %d to %s too long (%lu bytes), not sent", static_cast<int>(type),
             ip_to_string(address).c_str(), static_cast<unsigned long>(length));
        return false;
    }
    OLOG(LL_D, LM_DLK, "send %d to %s:%d, tunnel=%d, DLT HEAD VERSION = %d", static_cast<int>(type),
         ip_to_string(address).c_str(), static_cast<int>(ntohs(port)), via_tunnel ? 1 : 0,
         static_cast<int>(version));
    // times limits the tries and is not a repeat count: the first send that succeeds ends the
    // loop. With times = 2 and a failing first try there is one 5 ms pause and one more try; after
    // the last try there is no pause.
    for (int i = 0; i < times; ++i) {
        const bool sent =
            via_tunnel ? ctx_->send_via_tunnel(buffer, uint32_t(total), address, port, ctx_->own_local_port())
                       : ctx_->send_direct(address, port, buffer, uint32_t(total), 0);
        if (sent)
            return true;
        if (i + 1 < times)
            ctx_->pause_ms(5);
    }
    return false;
}

// The job holds its own copy of the payload, so the caller's string may go before _send_jobs runs.
// The port stays in network byte order, which is why the log lines pass it through ntohs.
void CDLKConteroller::_queue_job(uint8_t version, const ipAddress &address, uint16_t port, uint16_t type,
                                 bool via_tunnel, const std::string &payload)
{
    dlkSendJob job;
    job.head_version = version;
    job.address = address;
    job.port = port;
    job.type = type;
    job.via_tunnel = via_tunnel ? 1 : 0;
    job.payload = payload;
    jobs_.push_back(std::move(job));
}

void CDLKConteroller::_queue_hole(const ipAddress &address, uint16_t port, uint32_t ttl)
{
    dlkHoleTarget t;
    t.address = address;
    t.port = port;
    t.ttl = ttl;
    holes_.push_back(t);
}

// The source address alone is not enough: on a link, the link itself must also belong to this
// peer, so a datagram that came over one peer's link with another peer's vip as its source does
// not count as that other peer's.
bool CDLKConteroller::_from_peer_vip(const dlkPeer &peer, const dlkPacket &packet)
{
    if (!ipAddress::equal(packet.source, peer.vip))
        return false;
    return packet.path == dlkPath::tunnel ||
           (packet.path == dlkPath::link && ipAddress::equal(packet.link_vip, peer.vip));
}

// The vip in the header only selects the peer; the path and source decide what the message may do.
// An unknown vip returns null quietly and leaves allowed as the caller set it, while a message
// refused by the rules is counted and logged.
dlkPeer *CDLKConteroller::_intake(const dlkPacket &packet, dlkAllowed &allowed)
{
    const dltHeader &h = packet.header;
    dlkPeer *peer = _peer(ipv4_from_bytes(h.vip));
    if (!peer)
        return nullptr;
    // This value stays for a message that came by the tunnel or a link but fails _from_peer_vip.
    dlkOrigin origin = dlkOrigin::other;
    if (packet.path == dlkPath::plain)
        origin = dlkOrigin::plain;
    else if (_from_peer_vip(*peer, packet))
        origin = packet.path == dlkPath::tunnel ? dlkOrigin::own_tunnel : dlkOrigin::own_link;
    allowed = dlk_intake_allowed(h.version, h.type, origin);
    if (allowed != dlkAllowed::drop)
        return peer;
    ++intake_dropped_;
    const dlkIntakeRule *rule = dlk_intake_rule(h.version, h.type);
    // Indexed by the numeric value of dlkPath, so the names must keep the enum's order; the modulo
    // keeps the index inside the three entries.
    static const char *const path_names[] = {"plain udp", "the gateway tunnel", "a link"};
    OLOG(LL_O, LM_DLK, "%s (version %d) for %s from %s:%d by %s dropped: not the peer's own path",
         rule ? rule->name : "unknown message", static_cast<int>(h.version), ip_to_string(peer->vip).c_str(),
         ip_to_string(packet.source).c_str(), static_cast<int>(ntohs(packet.source_port)),
         path_names[static_cast<int>(packet.path) % 3]);
    return nullptr;
}

// Confirmed addresses and the peer's vip cost nothing. For others, both budgets are checked before
// either is charged, so a request refused for one peer takes nothing from the budget shared by all
// peers.
bool CDLKConteroller::_may_send_unproven(dlkPeer &peer, const ipAddress &address, uint32_t datagrams,
                                         uint64_t now)
{
    auto it = peer.ips.find(address);
    if ((it != peer.ips.end() && it->second.confirmed) || ipAddress::equal(address, peer.vip))
        return true;
    // now is in milliseconds and the window is a whole clock second: 12999 falls in second 12 and
    // 13000 in second 13, where the counters start again at zero.
    const uint64_t second = now / 1000;
    if (peer.budget_second != second) {
        peer.budget_second = second;
        peer.budget_used = 0;
    }
    if (global_budget_second_ != second) {
        global_budget_second_ = second;
        global_budget_used_ = 0;
    }
    if (global_budget_used_ + datagrams > DLK_UNPROVEN_GLOBAL_BUDGET) {
        if (global_budget_used_ <= DLK_UNPROVEN_GLOBAL_BUDGET) // once a second
            OLOG(LL_D, LM_DLK, "budget for unproven addresses of all peers spent, nothing to %s for %s",
                 ip_to_string(address).c_str(), ip_to_string(peer.vip).c_str());
        // One above the limit marks the second as spent. If two datagrams are refused at limit -
        // 1, a single one that would still have fitted is refused too until the next second, and
        // the log condition above no longer holds.
        global_budget_used_ = DLK_UNPROVEN_GLOBAL_BUDGET + 1;
        return false;
    }
    if (peer.budget_used + datagrams > DLK_UNPROVEN_BUDGET) {
        if (peer.budget_used <= DLK_UNPROVEN_BUDGET) // once a second
            OLOG(LL_D, LM_DLK, "peer %s: budget for unproven addresses spent, nothing to %s",
                 ip_to_string(peer.vip).c_str(), ip_to_string(address).c_str());
        peer.budget_used = DLK_UNPROVEN_BUDGET + 1;
        return false;
    }
    peer.budget_used += datagrams;
    global_budget_used_ += datagrams;
    return true;
}

// The cost of two must match the loop count in _send_hole_packet. A refused hole is dropped, not
// kept for a later second.
void CDLKConteroller::_queue_peer_hole(dlkPeer &peer, const ipAddress &address, uint16_t port, uint32_t ttl,
                                       uint64_t now)
{
    // A hole is two datagrams.
    if (_may_send_unproven(peer, address, 2, now))
        _queue_hole(address, port, ttl);
}

// Charged as one datagram because _send_jobs gives each job a single try.
void CDLKConteroller::_queue_peer_direct(dlkPeer &peer, uint8_t version, const ipAddress &address,
                                         uint16_t port, uint16_t type, const std::string &payload,
                                         uint64_t now)
{
    if (_may_send_unproven(peer, address, 1, now))
        _queue_job(version, address, port, type, false, payload);
}

void CDLKConteroller::_send_jobs()
{
    std::vector<dlkHoleTarget> holes;
    std::vector<dlkSendJob> jobs;
    // Both queues are emptied before the first send, so whatever is queued meanwhile waits for the
    // next call. When stopping_ ends a loop early, the rest is discarded with the local vectors.
    // Holes go out ahead of all jobs, so a hole queued together with a message precedes it.
    holes.swap(holes_);
    jobs.swap(jobs_);
    for (const dlkHoleTarget &t : holes) {
        if (stopping_.load())
            break;
        _send_hole_packet(t.address, t.port, t.ttl);
    }
    for (const dlkSendJob &job : jobs) {
        if (stopping_.load())
            break;
        _send_packet(job.address, job.port, job.type, job.via_tunnel != 0,
                     reinterpret_cast<const uint8_t *>(job.payload.data()), job.payload.size(), 1,
                     job.head_version);
    }
}

void CDLKConteroller::_process_build_peer_to_peer(const dlkPacket &packet, uint64_t now)
{
    const dltHeader &h = packet.header;
    OLOG(LL_V, LM_DLK, "recv [%d] msg from %s:%d, data len = %d, DLT HEAD VERSION = %d",
         static_cast<int>(h.type), ip_to_string(packet.source).c_str(),
         static_cast<int>(ntohs(packet.source_port)), static_cast<int>(h.length),
         static_cast<int>(h.version));
    // Relies on the numeric order of the message types: a new type outside these two bounds is
    // ignored here, before the peer lookup and without being counted as dropped.
    if (h.type < DNCN_NOTIFY_REQUEST || h.type > DNCN_HOLE_FOR_PEER_TX_LINK_BUILD)
        return;
    dlkAllowed allowed = dlkAllowed::drop;
    dlkPeer *peer = _intake(packet, allowed);
    if (!peer)
        return;
    if (!ctx_->dlt_on()) {
        // Only the peer's own message is answered: nothing unproven makes
        // this side send the peer a tear-down.
        if (allowed != dlkAllowed::handle)
            return;
        OLOG(LL_D, LM_DLK, "send DLT disabled signal to %s", ip_to_string(peer->vip).c_str());
        // Only queued here; it leaves with the next _send_jobs.
        _queue_job(DLT_HEAD_VERSION_NEW, peer->vip, peer->local_port, DNCN_DISABLE, true);
        return;
    }
    switch (h.type) {
    case DNCN_NOTIFY_REQUEST:
        _process_notify_request(*peer, packet, now);
        break;
    case DNCN_NOTIFY_RESPONSE:
        _process_notify_response(*peer, packet, now);
        break;
    case DNCN_AUTH_REQUEST:
        _process_auth_request(*peer, packet, now);
        break;
    case DNCN_AUTH_RESPONSE:
        // The type alone does not choose the handler. A proven verdict from _intake means a
        // challenge, whose tree is parsed here and which is ignored if unreadable; with another
        // verdict _process_auth_response gets the packet as it came.
        if (allowed == dlkAllowed::proven) {
            FProtobuf tree;
            if (_parser_msg(packet, tree))
                _process_challenge(*peer, packet, tree, now);
        } else {
            _process_auth_response(*peer, packet, now);
        }
        break;
    case DNCN_BROKEN:
        _process_rx_broken(*peer, packet, now);
        break;
    case DNCN_DISABLE:
        _process_dlt_disable(*peer, packet, now);
        break;
    case DNCN_TX_KEEPALIVE_ECHO:
        _process_keepalive_echo(*peer);
        break;
    case DNCN_TX_KEEPALIVE_REPLY:
        _process_keepalive_reply(*peer);
        break;
    case DNCN_HOLE_FOR_PEER_TX_LINK_BUILD:
        OLOG(LL_D, LM_DLK, "RECV DNCN_HOLE_FOR_PEER_TX_LINK_BUILD from : %s",
             ip_to_string(peer->vip).c_str());
        break;
    default:
        break;
    }
}

// The packet must already hold DLT_HEADER_LEN + header.length bytes, since the parser is given
// that length as it stands. The root must be an object because the readers look up their values by
// key.
bool CDLKConteroller::_parser_msg(const dlkPacket &packet, FProtobuf &tree)
{
    if (packet.header.length == 0) {
        OLOG(LL_W, LM_DLK, "recv a invalid msg from : %s", ip_to_string(packet.source).c_str());
        return false;
    }
    if (!FProtobuf::parse(packet.data + DLT_HEADER_LEN, packet.header.length, tree) ||
        tree.type() != PROVT_OBJECT) {
        OLOG(LL_W, LM_DLK, "can not parse msg from : %s", ip_to_string(packet.source).c_str());
        return false;
    }
    return true;
}

// Each value is the larger of the two offers, taken separately: own 3 and 1 against the peer's 2
// and 2 gives 3 and 2. The maximum is the same from either end, so both sides reach one pair
// without another round. Level 4 stands for the account's level. An unreadable offer leaves the
// peer unchanged.
bool CDLKConteroller::_unpackage_algo_level(dlkPeer &peer, const FProtobuf &tree)
{
    uint32_t peer_algo = 0, peer_hmac = 0;
    if (!dlt_read_algo(tree, peer_algo, peer_hmac))
        return false;
    const uint32_t level = peer.algo_level == 4 ? ctx_->account_algo_level() : peer.algo_level;
    uint32_t my_algo = 0, my_hmac = 0;
    ctx_->algo_pair_by_level(level, my_algo, my_hmac);
    peer.algo_in_use = level;
    peer.encrypt_algo = std::max(my_algo, peer_algo);
    peer.hmac_type = std::max(my_hmac, peer_hmac);
    OLOG(LL_O, LM_DLK,
         "my_encrypt_algo = %d my_hmac_type = %d, peer_encrypt_algo = %d peer_hmac_type = %d, encrypt_type = "
         "%d "
         "hmac_type = %d",
         int(my_algo), int(my_hmac), int(peer_algo), int(peer_hmac), int(peer.encrypt_algo),
         int(peer.hmac_type));
    return true;
}

bool CDLKConteroller::_unpackage_mac_addr(dlkPeer &peer, const FProtobuf &tree)
{
    if (!dlt_read_mac(tree, peer.mac))
        return false;
    OLOG(LL_D, LM_DLK, "peer mac[%02x:%02x:%02x:%02x:%02x:%02x]", peer.mac[0], peer.mac[1], peer.mac[2],
         peer.mac[3], peer.mac[4], peer.mac[5]);
    return true;
}

// The list is read completely before peer.ips is touched, so an unreadable one changes nothing.
// Addresses refused for lack of room do not make the call fail.
bool CDLKConteroller::_unpackage_dlk_ips(dlkPeer &peer, const FProtobuf &tree)
{
    std::vector<dltIpItem> items;
    if (!dlt_read_dlk_ips(tree, items))
        return false;
    // The list replaces the candidates of earlier notifies: what the device
    // record or a proven exchange confirmed stays, a forged list leaves no
    // more than one notify's worth behind.
    for (auto it = peer.ips.begin(); it != peer.ips.end();) {
        const bool named = std::any_of(items.begin(), items.end(),
                                       [&](const dltIpItem &i) { return ipAddress::equal(i.ip, it->first); });
        // An entry with protect_route must stay even if no longer named: its flag is what
        // _remove_peer_routes goes by to take the route away.
        if (!it->second.confirmed && !it->second.protect_route && !named)
            it = peer.ips.erase(it);
        else
            ++it;
    }
    size_t refused = 0;
    for (const dltIpItem &item : items) {
        if (!ip_is_valid(item.ip))
            continue;
        if (!_add_peer_ip(peer, item.ip, item.port, item.ip_type, item.hops, false)) {
            ++refused;
            continue;
        }
        OLOG(LL_O, LM_DLK, "peer hole ip : %s:%d, hops:%d, type:%d", ip_to_string(item.ip).c_str(),
             static_cast<int>(ntohs(item.port)), static_cast<int>(item.hops), static_cast<int>(item.ip_type));
    }
    if (refused != 0)
        OLOG(LL_D, LM_DLK, "peer %s dlt ip table full, %lu of its addresses not added",
             ip_to_string(peer.vip).c_str(), static_cast<unsigned long>(refused));
    return true;
}

// For a known address the type bits are merged, hops stay, and only a confirmed caller may change
// the port; confirmed is never taken back here. Returns null when the table is full and nothing
// may be evicted. The pointer leads into peer.ips, so it must not outlive the entry.
dltIpEntry *CDLKConteroller::_add_peer_ip(dlkPeer &peer, const ipAddress &address, uint16_t port,
                                          uint32_t ip_type, uint32_t hops, bool confirmed)
{
    auto it = peer.ips.find(address);
    if (it != peer.ips.end()) {
        dltIpEntry &e = it->second;
        e.ip_type |= ip_type;
        if (confirmed) {
            e.port = port;
            e.confirmed = 1;
        }
        return &e;
    }
    if (peer.ips.size() >= DLK_MAX_PEER_IPS) {
        // Only a confirmed address makes room, and only at a candidate's cost.
        auto victim = peer.ips.end();
        if (confirmed)
            victim = std::find_if(peer.ips.begin(), peer.ips.end(),
                                  [](const std::pair<const ipAddress, dltIpEntry> &kv) {
                                      return !kv.second.confirmed && !kv.second.protect_route;
                                  });
        // Reached by a candidate when the table is full, and also by a confirmed address when
        // every entry is confirmed or holds a route.
        if (victim == peer.ips.end())
            return nullptr;
        peer.ips.erase(victim);
    }
    dltIpEntry e;
    e.ip = address;
    e.port = port;
    e.hops = hops;
    e.ip_type = ip_type;
    e.confirmed = confirmed ? 1 : 0;
    return &(peer.ips[address] = e);
}

// The key is read into a local buffer first, so a malformed one never reaches the peer; the result
// is then that of _take_peer_key.
bool CDLKConteroller::_unpackage_pub_key(dlkPeer &peer, const FProtobuf &tree)
{
    uint8_t key[DLT_PUB_KEY_LEN];
    if (!dlt_read_pub_key(tree, key)) {
        OLOG(LL_W, LM_DLK, "invalid pub_key from %s", ip_to_string(peer.vip).c_str());
        return false;
    }
    return _take_peer_key(peer, key);
}

void CDLKConteroller::_package_dlk_ips(FProtobuf &tree)
{
    std::vector<dltIpItem> items;
    for (const auto &kv : own_ips_) {
        const dltIpEntry &e = kv.second;
        dltIpItem item;
        item.ip = e.ip;
        item.port = e.port;
        item.ip_type = e.ip_type;
        item.hops = e.hops;
        items.push_back(item);
        OLOG(LL_O, LM_DLK, "my hole ip : %s:%d, hops:%d, type:%d", ip_to_string(e.ip).c_str(),
             static_cast<int>(ntohs(e.port)), static_cast<int>(e.hops), static_cast<int>(e.ip_type));
    }
    dlt_put_dlk_ips(tree, items);
}

// The level must be chosen exactly as in _unpackage_algo_level. If the two differed, the peer
// would compare against a pair this side does not use and the maxima could disagree.
void CDLKConteroller::_package_offer(dlkPeer &peer, FProtobuf &tree)
{
    const uint32_t level = peer.algo_level == 4 ? ctx_->account_algo_level() : peer.algo_level;
    uint32_t algo = 0, hmac = 0;
    ctx_->algo_pair_by_level(level, algo, hmac);
    tree["encrypt_algo"] = FProtobuf(int32_t(algo));
    tree["hmac_type"] = FProtobuf(int32_t(hmac));
}
