// The time-driven and tear-down side of the peer links: the sweep, the hole
// keepalive, hole packets and hop counts, the keepalive echo, protect routes
// and the tear-down of link directions, of a peer and of all peers. What
// falls due when is decided in dlkTimers.h; this file acts on it.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "foundation/logger.h"
#include "foundation/saTable.h"
#include "tunnel/CDLKConteroller.h"
#include "tunnel/dlkContext.h"

// Turns elapsed time into resends, fallbacks and give-ups for each peer, then flushes whatever
// holes and jobs were queued. Tear-down has two halves: _destroy_dlk_link takes down the SA sides
// and _reset_peer clears the matching fields of the peer; _link_down runs them in that order for
// one peer. The protect_route flag in each address entry records that a route was asked for, which
// keeps adding and removing paired. Keepalive messages and hole packets are sent at once, not
// queued.
void CDLKConteroller::_process_timeout_all(uint64_t now)
{
    const bool dlt = ctx_->dlt_on();
    for (auto &kv : peers_) {
        if (stopping_.load())
            break;
        dlkPeer &peer = kv.second;
        if (!dlt) {
            if (peer.tx_state != DLK_TX_IDLE)
                _reset_peer(peer, DLK_SA_TRX, now);
        } else if (peer.head_version == DLT_HEAD_VERSION_OLD) {
            _process_timeout_old(peer, now);
        } else {
            _process_timeout(peer, now);
        }
    }
    _send_jobs();
}

void CDLKConteroller::_process_timeout(dlkPeer &peer, uint64_t now)
{
    // The decision is made from tx_state and the two attempt times alone; the cases below only
    // carry it out. Setting last_attempt to now restarts the wait that the next sweep measures.
    const dlkAttemptStep step =
        dlkTimers::attempt_step(dlk_attempt_of(peer.tx_state), now, peer.last_attempt, peer.first_attempt);
    if (step == dlkAttemptStep::none)
        return;
    const std::string vip_text = ip_to_string(peer.vip);
    const char *vip = vip_text.c_str();
    switch (step) {
    case dlkAttemptStep::reopen:
        OLOG(LL_D, LM_DLK, "Reopen case: %s", vip);
        peer.tx_state = DLK_TX_IDLE;
        peer.first_attempt = 0;
        peer.last_attempt = now;
        return;
    case dlkAttemptStep::give_up:
        // Only the tx side fails: rx_state is left alone, so a link built by the peer can go on.
        // All protect routes of the peer are removed.
        peer.tx_state = DLK_TX_FAILED;
        peer.first_attempt = 0;
        peer.last_attempt = now;
        if (peer.rx_state == DLK_RX_BUILT)
            OLOG(LL_D, LM_DLK, "Peer %s can not establish TX DLK link.", vip);
        else
            OLOG(LL_D, LM_DLK, "Peer %s can not establish DLK link.", vip);
        _remove_peer_routes(peer, nullptr);
        return;
    case dlkAttemptStep::fall_back:
        if (peer.rx_state == DLK_RX_BUILT)
            OLOG(LL_D, LM_DLK, "TX DLK IKE fail for Peer %s.", vip);
        else
            OLOG(LL_D, LM_DLK, "DLK IKE fail for Peer %s.", vip);
        // first_attempt is kept here, unlike in the two cases above, so the time since the first
        // attempt goes on counting across the fallback.
        peer.tx_state = DLK_TX_IDLE;
        peer.last_attempt = now;
        return;
    default:
        break;
    }
    // What remains is a resend, and tx_state tells which message is still unanswered.
    if (peer.tx_state == DLK_TX_NOTIFY_SENT) {
        OLOG(LL_D, LM_DLK, "time check resend PSN_NOTIFY_SEND");
        _notify_request_send(peer);
    } else if (peer.tx_state == DLK_TX_AUTH_SENT) {
        OLOG(LL_D, LM_DLK, "time check resend PSN_AUTH_SEND");
        _auth_request_send(peer, now);
    }
}

void CDLKConteroller::_keepalive_hole_for_peer_tx_link_build(uint64_t now)
{
    (void)now;
    for (auto &kv : peers_) {
        if (stopping_.load())
            break;
        dlkPeer &peer = kv.second;
        // Only for one-sided links: the own direction is built, the peer's is not. Once rx is
        // built the messages stop by themselves.
        if (peer.head_version != DLT_HEAD_VERSION_NEW || peer.tx_state != DLK_TX_BUILT ||
            peer.rx_state == DLK_RX_BUILT)
            continue;
        OLOG(LL_D, LM_DLK, "SEND DNCN_HOLE_FOR_PEER_TX_LINK_BUILD to %s", ip_to_string(peer.vip).c_str());
        _send_packet(peer.vip, peer.local_port, DNCN_HOLE_FOR_PEER_TX_LINK_BUILD, false, nullptr, 0, 2,
                     DLT_HEAD_VERSION_NEW);
    }
}

void CDLKConteroller::_send_hole_packet(const ipAddress &address, uint16_t port, uint32_t ttl)
{
    bool failed = false;
    // Both datagrams go out even if the first succeeds, unlike in _send_packet, where success ends
    // the loop. The pause follows the second one too, so each hole holds the caller for about 10
    // ms, and ten queued holes for about 100 ms.
    for (int i = 0; i < 2 && !stopping_.load(); ++i) {
        if (!ctx_->send_direct(address, port, reinterpret_cast<const uint8_t *>(DLT_HOLE_TEXT),
                               DLT_HOLE_TEXT_LEN, int(ttl)))
            failed = true;
        ctx_->pause_ms(5);
    }
    if (failed)
        OLOG(LL_O, LM_DLK, "send hole packet to %s:%d fail", ip_to_string(address).c_str(),
             static_cast<int>(ntohs(port)));
    OLOG(LL_O, LM_DLK, "send hole packet to %s:%d hops=%d", ip_to_string(address).c_str(),
         static_cast<int>(ntohs(port)), static_cast<int>(ttl));
}

// ---- hop counts ----

uint32_t CDLKConteroller::_get_hops(const ipAddress &address)
{
    // Answers with the address's own count if known, otherwise with that of the own public
    // address.
    auto it = own_ips_.find(address);
    if (it != own_ips_.end() && it->second.hops != DLT_HOPS_UNKNOWN)
        return it->second.hops;
    ipAddress pub;
    uint16_t port = 0;
    ctx_->own_public(pub, port);
    // For the public address itself the lookup above has already found no count, so a second one
    // would bring nothing.
    if (ipAddress::equal(address, pub))
        return DLT_HOPS_UNKNOWN;
    auto own = own_ips_.find(pub);
    return own != own_ips_.end() ? own->second.hops : DLT_HOPS_UNKNOWN;
}

// Tries three ways, the later ones only if the earlier fail, and corrects each differently: an
// ICMP count of 5 becomes 7, a UDP or TCP count of 5 towards the address itself becomes 6, and a
// count obtained towards second is used unchanged. The marker for unknown is tested before
// anything is added, or it would pass for a real count.
uint32_t CDLKConteroller::_route_trace_when_add_pubip(const ipAddress &second, const ipAddress &address)
{
    uint32_t hops = ctx_->trace_hop_by_icmp(address);
    if (hops != DLT_HOPS_UNKNOWN) {
        hops += 2;
    } else {
        hops = _trace_hops_by_type(address, address, 6);
        if (hops != DLT_HOPS_UNKNOWN)
            hops += 1;
        else
            hops = _trace_hops_by_type(second, address, 6);
    }
    if (hops != DLT_HOPS_UNKNOWN)
        OLOG(LL_D, LM_DLK, "hops to Public ip (%s) : %d", ip_to_string(address).c_str(),
             static_cast<int>(hops));
    else
        OLOG(LL_D, LM_DLK, "no way to Public ip (%s)", ip_to_string(address).c_str());
    return hops;
}

uint32_t CDLKConteroller::_route_trace_by_peer_pubip(const ipAddress &address, uint32_t bits)
{
    // Either of bits 2 and 4 starts both the UDP and the TCP trace. The first own public address
    // without a count that gets one ends the call, so others wait for a later call. With bits = 7,
    // ICMP is reached only if this part finds nothing.
    if (bits & 6) {
        for (auto &kv : own_ips_) {
            dltIpEntry &e = kv.second;
            if (!(e.ip_type & DLT_IP_PUBLIC) || e.hops != DLT_HOPS_UNKNOWN)
                continue;
            const uint32_t hops = _trace_hops_by_type(address, e.ip, 6);
            if (hops != DLT_HOPS_UNKNOWN) {
                e.hops = hops;
                OLOG(LL_D, LM_DLK, "hops to Public ip (%s) : %d", ip_to_string(e.ip).c_str(),
                     static_cast<int>(hops));
                return hops;
            }
        }
    }
    if (bits & 1) {
        // This count is only returned, not stored in an entry.
        const uint32_t hops = ctx_->trace_hop_by_icmp(address);
        OLOG(LL_D, LM_DLK, "hops to peer Public ip (%s) : %d", ip_to_string(address).c_str(),
             static_cast<int>(hops));
        return hops;
    }
    return DLT_HOPS_UNKNOWN;
}

// Bit 1 selects ICMP, 2 UDP and 4 TCP, tried in that order until one yields a count: 6 means UDP,
// then TCP, without ICMP. With no bit set the result is unknown.
uint32_t CDLKConteroller::_trace_hops_by_type(const ipAddress &address, const ipAddress &second,
                                              uint32_t bits)
{
    uint32_t hops = DLT_HOPS_UNKNOWN;
    if (bits & 1)
        hops = ctx_->trace_hop_by_icmp(address);
    if (hops == DLT_HOPS_UNKNOWN && (bits & 2))
        hops = ctx_->trace_hop_by_udp(address, second, htons(DLT_TRACE_PORT), 10);
    if (hops == DLT_HOPS_UNKNOWN && (bits & 4))
        hops = ctx_->trace_hop_by_tcp(address, second, htons(DLT_TRACE_PORT), 10);
    return hops;
}

// ---- keepalive ----

void CDLKConteroller::_keepalive_echo_send(dlkPeer &peer)
{
    if (peer.tx_state != DLK_TX_BUILT)
        return;
    OLOG(LL_D, LM_DLK, "SEND DNCN_TX_KEEPALIVE_ECHO to %s", ip_to_string(peer.vip).c_str());
    _send_packet(peer.vip, peer.local_port, DNCN_TX_KEEPALIVE_ECHO, false, nullptr, 0, 2,
                 DLT_HEAD_VERSION_NEW);
}

// The echo tests the sender's tx direction, which is rx on this side, so it is answered only while
// rx is built. The reply takes the tunnel, not the direct path, and so does not depend on the
// direction being tested.
void CDLKConteroller::_process_keepalive_echo(dlkPeer &peer)
{
    OLOG(LL_D, LM_DLK, "RECV DNCN_TX_KEEPALIVE_ECHO from : %s", ip_to_string(peer.vip).c_str());
    if (peer.rx_state != DLK_RX_BUILT)
        return;
    OLOG(LL_D, LM_DLK, "SEND DNCN_TX_KEEPALIVE_REPLY to %s", ip_to_string(peer.vip).c_str());
    _send_packet(peer.vip, peer.local_port, DNCN_TX_KEEPALIVE_REPLY, true, nullptr, 0, 2,
                 DLT_HEAD_VERSION_NEW);
}

// No number is read from the reply; it acknowledges the latest sequence sent. A reply that arrives
// after the SA is gone is ignored.
void CDLKConteroller::_process_keepalive_reply(dlkPeer &peer)
{
    OLOG(LL_D, LM_DLK, "RECV DNCN_TX_KEEPALIVE_REPLY from : %s", ip_to_string(peer.vip).c_str());
    saTable &sas = ctx_->sas();
    saRef sa;
    if (!sas.get_sa_by_vip(peer.vip, sa))
        return;
    uint16_t seq;
    {
        // The number is copied under the entry's lock, and lock and reference are given up before
        // the table is called again.
        std::lock_guard<std::mutex> g(sa->mtx);
        seq = sa->ka_seq_sent;
    }
    sa_ptr_release(sa);
    sas.update_keepalive_seq(peer.vip, seq, true);
}

// A tear-down is taken only from the peer itself: through the tunnel (or the
// link's SA) from its vip. The header's vip alone proves nothing.
void CDLKConteroller::_process_rx_broken(dlkPeer &peer, const dlkPacket &packet, uint64_t now)
{
    OLOG(LL_D, LM_DLK, "RECV DNCN_BROKEN from : %s", ip_to_string(peer.vip).c_str());
    if (!_from_peer_vip(peer, packet)) {
        OLOG(LL_W, LM_DLK, "DNCN_BROKEN for %s from %s refused: not from the peer",
             ip_to_string(peer.vip).c_str(), ip_to_string(packet.source).c_str());
        return;
    }
    // The peer sends this when it takes down its tx, which is rx here; the own tx direction stays.
    _link_down(peer.vip, DLK_SA_RX, now);
}

void CDLKConteroller::_process_dlt_disable(dlkPeer &peer, const dlkPacket &packet, uint64_t now)
{
    OLOG(LL_D, LM_DLK, "RECV DNCN_DISABLE from : %s", ip_to_string(peer.vip).c_str());
    if (!_from_peer_vip(peer, packet)) {
        OLOG(LL_W, LM_DLK, "DNCN_DISABLE for %s from %s refused: not from the peer",
             ip_to_string(peer.vip).c_str(), ip_to_string(packet.source).c_str());
        return;
    }
    _link_down(peer.vip, DLK_SA_TRX, now);
}

// ---- protect routes ----

void CDLKConteroller::_protect_route(const ipAddress &address, bool remove)
{
    // A zero IPv4 address and unknown families get no route. The same filters apply to adding and
    // removing.
    const bool v4 = address.family == IP_FAMILY_V4 && ipv4_word(address) != 0;
    if (!v4 && address.family != IP_FAMILY_V6)
        return;
    if (ctx_->is_device_vip(address))
        return;
    if (ctx_->st_on() && !ctx_->protect_override())
        return;
    if (ctx_->is_local_link_host(address))
        return;
    OLOG(LL_D, LM_DLK, "%s protect route %s/32", remove ? "remove" : "add", ip_to_string(address).c_str());
    ctx_->protect_route(address, remove);
}

void CDLKConteroller::_protect_peer_routes(dlkPeer &peer)
{
    // Candidates (a notify's or a probe reply's addresses) never get a
    // route: only an address the device record or a proven exchange named.
    bool shared_public = false;
    for (const auto &kv : peer.ips) {
        auto own = own_ips_.find(kv.first);
        // A confirmed address that is also an own public one means that both sides share a public
        // address, and then the peer's LAN address is worth a route.
        if (kv.second.confirmed && own != own_ips_.end() && (own->second.ip_type & DLT_IP_PUBLIC))
            shared_public = true;
    }
    for (auto &kv : peer.ips) {
        dltIpEntry &e = kv.second;
        // Entries already flagged are passed over, so the method can be called again after new
        // addresses are confirmed without asking for a route twice.
        if (!e.confirmed || _is_own_ip(e.ip) || e.protect_route)
            continue;
        // A peer's LAN address is of no use from another LAN; one that is
        // also its public address (a peer without NAT) is.
        if (!shared_public && (e.ip_type & DLT_IP_LOCAL) && !(e.ip_type & DLT_IP_PUBLIC))
            continue;
        _protect_route(e.ip, false);
        e.protect_route = 1;
    }
}

// A null keep removes every route of the peer; otherwise that one address is spared. The entries
// stay, and with the flag cleared they can get a route again later.
void CDLKConteroller::_remove_peer_routes(dlkPeer &peer, const ipAddress *keep)
{
    for (auto &kv : peer.ips) {
        dltIpEntry &e = kv.second;
        if (!e.protect_route || (keep && ipAddress::equal(*keep, e.ip)))
            continue;
        _protect_route(e.ip, true);
        e.protect_route = 0;
    }
}

// ---- tear-down ----

void CDLKConteroller::_link_down(const ipAddress &vip, uint32_t sa_type, uint64_t now)
{
    OLOG(LL_D, LM_DLK, "try to link down : (%s)%s", sa_type_name(uint8_t(sa_type)),
         ip_to_string(vip).c_str());
    dlkPeer *peer = _peer(vip);
    if (!peer)
        return;
    // Must come before the reset: it reads rx_state and rx_addr to remove the route of a built rx
    // side, and _reset_peer clears both.
    _destroy_dlk_link(*peer, sa_type);
    // If neither side is built, an attempt still under way keeps its state and is left to the
    // timeouts.
    if (peer->rx_state == DLK_RX_BUILT || peer->tx_state == DLK_TX_BUILT)
        _reset_peer(*peer, sa_type, now);
}

// Without an SA it returns at once, and no link change is reported for the device.
void CDLKConteroller::_destroy_dlk_link(dlkPeer &peer, uint32_t sa_type)
{
    saTable &sas = ctx_->sas();
    saRef sa;
    if (!sas.get_sa_by_vip(peer.vip, sa))
        return;
    uint8_t have;
    {
        std::lock_guard<std::mutex> g(sa->mtx);
        have = sa->sa_type;
    }
    sa_ptr_release(sa);
    const std::string vip = ip_to_string(peer.vip);
    // Tracks what remains of the SA: with both sides present, removing RX leaves TX and the entry
    // stays; with RX alone it reaches 0 and the entry is removed below.
    uint8_t left = have;
    if (sa_type == DLK_SA_TRX) {
        if (have & SA_TYPE_TX) {
            OLOG(LL_D, LM_DLK, "send logout to : %s", vip.c_str());
            // Sent before remove_sa, while the SA still exists.
            ctx_->send_logout(peer.vip);
        }
        OLOG(LL_D, LM_DLK, "TRX link removed: %s", vip.c_str());
        sas.remove_sa(peer.vip);
        left = 0;
    } else if (sa_type == DLK_SA_RX) {
        if (have & SA_TYPE_RX) {
            sas.clear_sa_type(peer.vip, SA_TYPE_RX);
            left &= uint8_t(~SA_TYPE_RX);
            OLOG(LL_D, LM_DLK, "RX link removed: %s", vip.c_str());
        } else {
            OLOG(LL_D, LM_DLK, "err sa type");
        }
    } else if (sa_type == DLK_SA_TX) {
        if (have & SA_TYPE_TX) {
            // Tells the peer to drop its rx side. It goes through the tunnel because the receiver
            // refuses this message from the plain path.
            _send_packet(peer.vip, peer.local_port, DNCN_BROKEN, true, nullptr, 0, 2, DLT_HEAD_VERSION_NEW);
            sas.clear_sa_type(peer.vip, SA_TYPE_TX);
            left &= uint8_t(~SA_TYPE_TX);
            OLOG(LL_D, LM_DLK, "TX link removed: %s", vip.c_str());
        } else {
            OLOG(LL_D, LM_DLK, "err sa type");
        }
    }
    if (left == 0 && sa_type != DLK_SA_TRX) {
        sas.remove_sa(peer.vip);
        OLOG(LL_D, LM_DLK, "SA removed: %s", vip.c_str());
    }
    if ((sa_type & DLK_SA_TX) && peer.rx_state == DLK_RX_BUILT) {
        auto it = peer.ips.find(peer.rx_addr);
        if (it != peer.ips.end() && it->second.protect_route) {
            _protect_route(peer.rx_addr, true);
            it->second.protect_route = 0;
        }
    }
    ctx_->device_link_changed(peer.vip, false);
}

// sides is a bit mask, so DLK_SA_TRX runs both branches. The address table, its routes and the SA
// are not touched.
void CDLKConteroller::_reset_peer(dlkPeer &peer, uint32_t sides, uint64_t now)
{
    if (sides & DLK_SA_RX) {
        peer.rx_state = 0;
        // The next attempt of the peer's gets a value of its own.
        peer.rx_nonce_set = 0;
        for (dlkChallenge &c : peer.challenges)
            c = dlkChallenge{};
        peer.rx_addr = ipAddress{};
        peer.rx_port = 0;
        peer.rx_ip_type = 0;
    }
    if (sides & DLK_SA_TX) {
        peer.tx_state = 0;
        peer.first_attempt = 0;
        peer.last_attempt = now;
        peer.secret_made = 0;
        peer.peer_nonce_set = 0;
        // Returns to the saved hole address, so whatever replaced it during the attempt does not
        // carry over into the next.
        peer.hole_addr = peer.hole_addr_saved;
        peer.hole_port = peer.hole_port_saved;
        peer.algo_in_use = 0;
        // Back to the value that makes the offer follow the account's level; the two types below
        // are replaced when the next offer is read.
        peer.algo_level = 4;
        peer.encrypt_algo = 10;
        peer.hmac_type = 10;
        peer.tx_addr = ipAddress{};
        peer.tx_port = 0;
        peer.hops = DLT_HOPS_UNKNOWN;
        peer.attempts = 0;
    }
}

void CDLKConteroller::_remove_all_peer(bool broken_only, uint64_t now)
{
    if (broken_only) {
        OLOG(LL_D, LM_DLK, "broken all DLK connections.");
        // The peers stay in the table with their addresses, so links can be built anew.
        for (auto &kv : peers_) {
            _destroy_dlk_link(kv.second, DLK_SA_TRX);
            _reset_peer(kv.second, DLK_SA_TRX, now);
        }
        return;
    }
    OLOG(LL_D, LM_DLK, "remove all DLK peers.");
    own_vip_cache_ = 0;
    for (auto &kv : peers_) {
        _destroy_dlk_link(kv.second, DLK_SA_TRX);
        // Has to run before the table is cleared, as the flags that tell which routes exist go
        // with the entries. _destroy_dlk_link may already have removed the rx route and cleared
        // its flag, so that one is not removed twice.
        _remove_peer_routes(kv.second, nullptr);
    }
    peers_.clear();
}
