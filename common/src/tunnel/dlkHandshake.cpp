// The version-2 handshake. Each side runs its own attempt for its TX
// direction (notify request, notify response, auth requests to every
// candidate address, auth response) and answers the other side's attempt,
// which gives it the RX direction. Every public key is checked (57 bytes,
// 0x04, a point of secp224r1) and a failed ECDH ends the handling, both
// before any route or SA; an auth request's proof is checked before its
// source is trusted with a table entry or a protect route. The addresses a
// notify names are candidates only (CDLKConteroller.h, dltIpEntry).
//
// Proofs (dltPacket.h) are made under the pair's ECDH secret over a fresh
// value of the receiver: the notify request carries the initiator's
// "nonce", which the notify response's "auth_data" proves; the notify
// response carries the responder's "nonce", which the auth requests and the
// auth response prove. A proven auth request does not place the RX side
// at its source: the responder answers there with a fresh value of its own
// (a challenge) that the initiator proves back from that same address, so a
// copy of a request sent again from elsewhere never completes. Keys,
// notifies and responses are taken only by the peer's own path (the intake,
// dlkIntake.h).
#include <arpa/inet.h>

#include <cstring>

#include "foundation/ecdh.h"
#include "foundation/logger.h"
#include "foundation/randomBytes.h"
#include "foundation/saTable.h"
#include "foundation/sha256.h"
#include "tunnel/CDLKConteroller.h"
#include "tunnel/dlkContext.h"

bool CDLKConteroller::_ec_key_create()
{
    pub_key_[0] = 0x04;
    const bool made = uECC_make_key(pub_key_ + 1, priv_key_) == 1;
    if (!made)
        OLOG(LL_E, LM_DLK, "make key failed.");
    OLOG(LL_O, LM_DLK, "uECC_valid_public_key : %s\n", uECC_valid_public_key(pub_key_ + 1) ? "succ" : "fail");
    pub_key_len_ = DLT_PUB_KEY_LEN;
    return made;
}

bool CDLKConteroller::_ecdh_create_key(dlkPeer &peer, const uint8_t *peer_key)
{
    uint8_t shared[ECC_SECRET_SIZE];
    if (uECC_shared_secret(peer_key + 1, priv_key_, shared) != 1) {
        OLOG(LL_E, LM_DLK, "create share key failed.");
        return false;
    }
    sha256_digest(shared, sizeof shared, peer.secret);
    std::memset(shared, 0, sizeof shared);
    return true;
}

bool CDLKConteroller::_take_peer_key(dlkPeer &peer, const uint8_t *peer_key)
{
    if (!peer.secret_made) {
        if (!_ecdh_create_key(peer, peer_key))
            return false;
        peer.secret_made = 1;
    }
    return true;
}

bool CDLKConteroller::_new_nonce(uint8_t nonce[DLT_NONCE_LEN])
{
    if (random_bytes(nonce, DLT_NONCE_LEN))
        return true;
    OLOG(LL_E, LM_DLK, "no random bytes for a dlk nonce");
    return false;
}

void CDLKConteroller::_proof_to_peer(const dlkPeer &peer, dltProofKind kind,
                                     const uint8_t nonce[DLT_NONCE_LEN], const dltIpItem *address,
                                     uint8_t out[DLT_PROOF_LEN])
{
    dlt_make_proof(peer.secret, kind, nonce, _own_vip(), peer.vip, address, out);
}

bool CDLKConteroller::_proof_from_peer(const dlkPeer &peer, dltProofKind kind,
                                       const uint8_t nonce[DLT_NONCE_LEN], const dltIpItem *address,
                                       const uint8_t proof[DLT_PROOF_LEN])
{
    if (!peer.secret_made)
        return false;
    uint8_t want[DLT_PROOF_LEN];
    dlt_make_proof(peer.secret, kind, nonce, peer.vip, _own_vip(), address, want);
    return dlt_proof_equal(want, proof);
}

void CDLKConteroller::_process_ike(const ipAddress &vip, uint64_t now)
{
    dlkPeer *peer = _peer(vip);
    if (!peer) {
        OLOG(LL_O, LM_DLK, "invalid notify ip: %s", ip_to_string(vip).c_str());
        return;
    }
    if (peer->tx_state != DLK_TX_IDLE) {
        OLOG(LL_O, LM_DLK, "ignore this ike(version=%d) notify, because [%s] peer's dlt_status is : %d", 2,
             ip_to_string(vip).c_str(), static_cast<int>(peer->tx_state));
        return;
    }
    OLOG(LL_D, LM_DLK, "BEGIN IKE WITH %s, DLT HEAD VERSION = %d", ip_to_string(vip).c_str(), 2);
    peer->last_attempt = now;
    if (peer->first_attempt == 0)
        peer->first_attempt = now;
    if (!_new_nonce(peer->tx_nonce))
        return;
    peer->tx_state = DLK_TX_NOTIFY_SENT;
    peer->head_version = DLT_HEAD_VERSION_NEW;
    ipAddress pub;
    uint16_t pub_port = 0;
    ctx_->own_public(pub, pub_port);
    peer->hops = _get_hops(pub);
    ctx_->send_icmp_via_tunnel(vip, reinterpret_cast<const uint8_t *>(DLT_ICMP_TEXT), DLT_ICMP_TEXT_LEN,
                               DLT_ICMP_ID, DLT_ICMP_SEQ);
    if (ip_is_valid(vip) && peer->local_port != 0)
        _notify_request_send(*peer);
}

// What a notify request and its response both carry: our public key, the
// offered algorithm level, the tunnel MAC and our link addresses.
void CDLKConteroller::_package_notify(dlkPeer &peer, FProtobuf &tree, const uint8_t nonce[DLT_NONCE_LEN])
{
    tree["nonce"] = FProtobuf(reinterpret_cast<const char *>(nonce), DLT_NONCE_LEN);
    tree["pub_key"] = FProtobuf(reinterpret_cast<const char *>(pub_key_), pub_key_len_);
    _package_offer(peer, tree);
    uint8_t mac[DLT_MAC_LEN];
    ctx_->tun_mac(mac);
    tree["mac_addr"] = FProtobuf(reinterpret_cast<const char *>(mac), DLT_MAC_LEN);
    _package_dlk_ips(tree);
}

void CDLKConteroller::_notify_request_send(dlkPeer &peer)
{
    FProtobuf tree(PROVT_OBJECT);
    _package_notify(peer, tree, peer.tx_nonce);
    std::string wire;
    if (!tree.serialize(wire))
        return;
    OLOG(LL_D, LM_DLK, "SEND DNCN_NOTIFY_REQUEST to %s, date len = %d", ip_to_string(peer.vip).c_str(),
         static_cast<int>(wire.size()));
    _queue_job(DLT_HEAD_VERSION_NEW, peer.vip, peer.local_port, DNCN_NOTIFY_REQUEST, false, wire);
    _queue_job(DLT_HEAD_VERSION_NEW, peer.vip, peer.local_port, DNCN_NOTIFY_REQUEST, true, wire);
    ++peer.attempts;
}

void CDLKConteroller::_process_notify_request(dlkPeer &peer, const dlkPacket &packet, uint64_t now)
{
    OLOG(LL_D, LM_DLK, "RECV DNCN_NOTIFY_REQUEST msg from : %s", ip_to_string(peer.vip).c_str());
    if (peer.tx_state == DLK_TX_REOPEN) {
        OLOG(LL_D, LM_DLK, "reopen IKE case: %s", ip_to_string(peer.vip).c_str());
        _reset_peer(peer, DLK_SA_TRX, now);
    }
    if (peer.tx_state == DLK_TX_IDLE)
        add_dlt_begin_ike_msg(peer.vip, DLT_HEAD_VERSION_NEW);
    if (peer.tx_state == DLK_TX_NOTIFY_SENT && peer.attempts < 2 &&
        now - peer.first_attempt < DLK_RENOTIFY_WINDOW) {
        OLOG(LL_D, LM_DLK, "resend notify request to : %s", ip_to_string(peer.vip).c_str());
        _notify_request_send(peer);
    }
    // The intake let it through only by the peer's own path (dlkIntake.h):
    // its pair, MAC, candidates and key are the peer's.
    FProtobuf tree;
    uint8_t initiator_nonce[DLT_NONCE_LEN];
    if (!_parser_msg(packet, tree) || !_unpackage_algo_level(peer, tree) ||
        !_unpackage_mac_addr(peer, tree) || !_unpackage_dlk_ips(peer, tree) ||
        !_unpackage_pub_key(peer, tree) || !dlt_read_nonce(tree, initiator_nonce))
        return;
    _notify_response_send(peer, initiator_nonce, now);
}

void CDLKConteroller::_notify_response_send(dlkPeer &peer, const uint8_t initiator_nonce[DLT_NONCE_LEN],
                                            uint64_t now)
{
    ipAddress own_pub;
    uint16_t own_pub_port = 0;
    ctx_->own_public(own_pub, own_pub_port);
    for (auto &kv : peer.ips) {
        dltIpEntry &e = kv.second;
        uint32_t ttl;
        if (e.ip_type & DLT_IP_LOCAL) {
            ttl = 1;
        } else {
            if ((e.ip_type & DLT_IP_PUBLIC) && peer.hops == DLT_HOPS_UNKNOWN) {
                peer.hops = _get_hops(own_pub);
                // A trace holds up the worker and probes the address it is
                // given: only towards a confirmed address, and once for
                // the peer.
                if (peer.hops == DLT_HOPS_UNKNOWN && e.confirmed && !peer.hops_traced) {
                    peer.hops_traced = 1;
                    peer.hops = _route_trace_by_peer_pubip(e.ip, 7);
                }
            }
            ttl = peer.hops == DLT_HOPS_UNKNOWN ? 5 : peer.hops;
        }
        _queue_peer_hole(peer, e.ip, e.port, ttl, now);
    }
    if (!initiator_nonce)
        return;
    // A fresh value for the peer's auth requests with every attempt of the
    // peer's; the notify of one attempt (it comes twice: direct to the vip
    // and through the tunnel, and again as it is resent) gets the same.
    if (!peer.rx_nonce_set || std::memcmp(peer.rx_for_nonce, initiator_nonce, DLT_NONCE_LEN) != 0) {
        if (!_new_nonce(peer.rx_nonce)) {
            peer.rx_nonce_set = 0;
            return;
        }
        std::memcpy(peer.rx_for_nonce, initiator_nonce, DLT_NONCE_LEN);
        peer.rx_nonce_set = 1;
        for (dlkChallenge &c : peer.challenges)
            c = dlkChallenge{};
    }
    uint8_t auth[DLT_PROOF_LEN];
    _proof_to_peer(peer, DLT_PROOF_NOTIFY_RESPONSE, initiator_nonce, nullptr, auth);
    FProtobuf tree(PROVT_OBJECT);
    tree["auth_data"] = FProtobuf(reinterpret_cast<const char *>(auth), DLT_PROOF_LEN);
    _package_notify(peer, tree, peer.rx_nonce);
    std::string wire;
    if (!tree.serialize(wire))
        return;
    _queue_job(DLT_HEAD_VERSION_NEW, peer.vip, peer.local_port, DNCN_NOTIFY_RESPONSE, true, wire);
    OLOG(LL_D, LM_DLK, "SEND DNCN_NOTIFY_RESPONSE to %s, date len = %d", ip_to_string(peer.vip).c_str(),
         static_cast<int>(wire.size()));
}

void CDLKConteroller::_process_notify_response(dlkPeer &peer, const dlkPacket &packet, uint64_t now)
{
    OLOG(LL_D, LM_DLK, "RECV DNCN_NOTIFY_RESPONSE msg from : %s", ip_to_string(peer.vip).c_str());
    FProtobuf tree;
    if (peer.tx_state == DLK_TX_REOPEN || !_from_peer_vip(peer, packet) || !_parser_msg(packet, tree))
        return;
    if (peer.tx_state != DLK_TX_NOTIFY_SENT)
        return;
    if (!_unpackage_algo_level(peer, tree) || !_unpackage_mac_addr(peer, tree) ||
        !_unpackage_dlk_ips(peer, tree) || !_unpackage_pub_key(peer, tree))
        return;
    uint8_t auth[DLT_PROOF_LEN];
    if (!dlt_read_auth(tree, auth) || !dlt_read_nonce(tree, peer.peer_nonce) ||
        !_proof_from_peer(peer, DLT_PROOF_NOTIFY_RESPONSE, peer.tx_nonce, nullptr, auth)) {
        OLOG(LL_W, LM_DLK, "auth_data from %s does not match", ip_to_string(peer.vip).c_str());
        return;
    }
    peer.peer_nonce_set = 1;
    peer.last_attempt = now;
    peer.tx_state = DLK_TX_AUTH_SENT;
    _auth_request_send(peer, now);
}

void CDLKConteroller::_auth_request_send(dlkPeer &peer, uint64_t now)
{
    if (!peer.peer_nonce_set)
        return;
    auto send_one = [&](const ipAddress &address, uint16_t port, uint32_t ip_type) {
        dltIpItem item;
        item.ip = address;
        item.port = port;
        item.ip_type = ip_type;
        uint8_t auth[DLT_PROOF_LEN];
        _proof_to_peer(peer, DLT_PROOF_AUTH_REQUEST, peer.peer_nonce, &item, auth);
        FProtobuf tree(PROVT_OBJECT);
        tree["auth_data"] = FProtobuf(reinterpret_cast<const char *>(auth), DLT_PROOF_LEN);
        dlt_put_ip_object(tree, "dlk_ip", item, true);
        std::string wire;
        if (!tree.serialize(wire))
            return;
        _queue_peer_direct(peer, DLT_HEAD_VERSION_NEW, address, port, DNCN_AUTH_REQUEST, wire, now);
        OLOG(LL_D, LM_DLK, "SEND DNCN_AUTH_REQUEST to %s, date len = %d", ip_to_string(address).c_str(),
             static_cast<int>(wire.size()));
    };
    for (const auto &kv : peer.ips) {
        const dltIpEntry &e = kv.second;
        if (!_is_own_ip(e.ip))
            send_one(e.ip, e.port, e.ip_type);
    }
    if (peer.rx_state == DLK_RX_BUILT) {
        auto it = peer.ips.find(peer.rx_addr);
        if (it == peer.ips.end() || it->second.port != peer.rx_port)
            send_one(peer.rx_addr, peer.rx_port, peer.rx_ip_type);
    }
}

void CDLKConteroller::_process_auth_request(dlkPeer &peer, const dlkPacket &packet, uint64_t now)
{
    OLOG(LL_D, LM_DLK, "RECV DNCN_AUTH_REQUEST msg from peer : %s, fromip = %s fromport = %d",
         ip_to_string(peer.vip).c_str(), ip_to_string(packet.source).c_str(),
         static_cast<int>(ntohs(packet.source_port)));
    if (peer.tx_state == DLK_TX_REOPEN)
        return;
    if (ctx_->is_device_vip(packet.source)) {
        OLOG(LL_D, LM_DLK, "RECV DNCN_AUTH_REQUEST msg from peer vip, this is invalid !!!");
        return;
    }
    // The proof comes first: a source is trusted with a table entry, a
    // protect route or a link only after it.
    FProtobuf tree;
    dltIpItem mine;
    if (!_parser_msg(packet, tree))
        return;
    if (!dlt_read_ip_object(tree, "dlk_ip", mine) || !_is_own_ip(mine.ip)) {
        OLOG(LL_W, LM_DLK, "auth request for %s from %s:%d names %s, not an address of ours",
             ip_to_string(peer.vip).c_str(), ip_to_string(packet.source).c_str(),
             static_cast<int>(ntohs(packet.source_port)), ip_to_string(mine.ip).c_str());
        return;
    }
    // The proof-back of a challenge carries the challenge's value.
    if (tree.isMember("nonce")) {
        _process_challenge_answer(peer, packet, tree, now);
        return;
    }
    uint8_t auth[DLT_PROOF_LEN];
    if (!peer.rx_nonce_set || !dlt_read_auth(tree, auth) ||
        !_proof_from_peer(peer, DLT_PROOF_AUTH_REQUEST, peer.rx_nonce, &mine, auth)) {
        OLOG(LL_W, LM_DLK, "auth_data from %s:%d does not match", ip_to_string(packet.source).c_str(),
             static_cast<int>(ntohs(packet.source_port)));
        return;
    }
    // The RX side already stands there (a resend, or the answer was lost):
    // the answer again, nothing moves.
    if (peer.rx_state == DLK_RX_BUILT && ipAddress::equal(peer.rx_addr, packet.source) &&
        peer.rx_port == packet.source_port) {
        _rx_link_proven(peer, packet.source, packet.source_port, mine);
        return;
    }
    // Anyone who saw the request on its way can send it again from
    // elsewhere: its source is taken only once the peer proves a fresh
    // value sent there.
    _challenge_send(peer, packet, mine, now);
}

void CDLKConteroller::_challenge_send(dlkPeer &peer, const dlkPacket &packet, const dltIpItem &mine,
                                      uint64_t now)
{
    // Nothing is kept for a source the budget sends nothing to, so copies
    // of a request sent from many places cannot push out the challenge of
    // the peer's real address; one at an address the device record or a
    // proven exchange confirmed gives way only to another such.
    if (!_may_send_unproven(peer, packet.source, 1, now))
        return;
    auto confirmed = [&peer](const ipAddress &a) {
        auto it = peer.ips.find(a);
        return it != peer.ips.end() && it->second.confirmed;
    };
    dlkChallenge *slot = nullptr;
    for (dlkChallenge &c : peer.challenges)
        if (c.used && ipAddress::equal(c.address, packet.source) && c.port == packet.source_port)
            slot = &c;
    if (!slot) {
        const bool source_confirmed = confirmed(packet.source);
        for (dlkChallenge &c : peer.challenges) {
            if (!c.used) {
                slot = &c;
                break;
            }
            if ((source_confirmed || !confirmed(c.address)) && (!slot || c.issued < slot->issued))
                slot = &c;
        }
        if (!slot)
            return;
        dlkChallenge fresh;
        if (!_new_nonce(fresh.value))
            return;
        fresh.address = packet.source;
        fresh.port = packet.source_port;
        fresh.used = 1;
        *slot = fresh;
    }
    slot->mine = mine;
    slot->issued = now;
    dltIpItem recv;
    recv.ip = packet.source;
    recv.port = packet.source_port;
    uint8_t proof[DLT_PROOF_LEN];
    _proof_to_peer(peer, DLT_PROOF_CHALLENGE, slot->value, &recv, proof);
    FProtobuf tree(PROVT_OBJECT);
    dlt_put_ip_object(tree, "recv_ip", recv, false);
    tree["auth_data"] = FProtobuf(reinterpret_cast<const char *>(proof), DLT_PROOF_LEN);
    dlt_put_ip_object(tree, "dlk_ip", mine, true);
    tree["nonce"] = FProtobuf(reinterpret_cast<const char *>(slot->value), DLT_NONCE_LEN);
    std::string wire;
    if (!tree.serialize(wire))
        return;
    OLOG(LL_D, LM_DLK, "SEND DNCN_AUTH_RESPONSE challenge to %s:%d for %s", ip_to_string(recv.ip).c_str(),
         static_cast<int>(ntohs(recv.port)), ip_to_string(peer.vip).c_str());
    _queue_job(DLT_HEAD_VERSION_NEW, recv.ip, recv.port, DNCN_AUTH_RESPONSE, false, wire);
}

bool CDLKConteroller::_process_challenge_answer(dlkPeer &peer, const dlkPacket &packet, const FProtobuf &tree,
                                                uint64_t now)
{
    (void)now;
    uint8_t value[DLT_NONCE_LEN], auth[DLT_PROOF_LEN];
    if (!dlt_read_nonce(tree, value) || !dlt_read_auth(tree, auth))
        return false;
    // Only from where the challenge went, and only with its value.
    for (dlkChallenge &c : peer.challenges) {
        if (!c.used || !ipAddress::equal(c.address, packet.source) || c.port != packet.source_port ||
            std::memcmp(c.value, value, DLT_NONCE_LEN) != 0)
            continue;
        dltIpItem recv;
        recv.ip = c.address;
        recv.port = c.port;
        if (!_proof_from_peer(peer, DLT_PROOF_CHALLENGE_ANSWER, c.value, &recv, auth))
            break;
        const dltIpItem sent_to = c.mine;
        c = dlkChallenge{};
        OLOG(LL_D, LM_DLK, "peer %s answered from %s:%d: return routable", ip_to_string(peer.vip).c_str(),
             ip_to_string(packet.source).c_str(), static_cast<int>(ntohs(packet.source_port)));
        _rx_link_proven(peer, packet.source, packet.source_port, sent_to);
        return true;
    }
    OLOG(LL_W, LM_DLK, "challenge answer for %s from %s:%d does not match", ip_to_string(peer.vip).c_str(),
         ip_to_string(packet.source).c_str(), static_cast<int>(ntohs(packet.source_port)));
    return false;
}

// The peer's requests reach this side at (address, port), proven both ways:
// the RX side goes there and the peer is told through the tunnel.
void CDLKConteroller::_rx_link_proven(dlkPeer &peer, const ipAddress &address, uint16_t port,
                                      const dltIpItem &mine)
{
    if (ip_is_valid(address)) {
        _add_peer_ip(peer, address, port, 0, DLT_HOPS_UNKNOWN, true);
        _protect_peer_routes(peer);
    }
    OLOG(LL_D, LM_DLK, "peer hole me succ on my dlk ip : %s:%d, type = %d", ip_to_string(mine.ip).c_str(),
         static_cast<int>(ntohs(mine.port)), static_cast<int>(mine.ip_type));
    peer.rx_addr = address;
    peer.rx_port = port;
    peer.rx_ip_type = mine.ip_type;
    peer.rx_state = DLK_RX_BUILT;
    _create_dlk_link(peer, peer.rx_addr, peer.rx_port, DLK_SA_RX);

    FProtobuf reply(PROVT_OBJECT);
    dltIpItem recv;
    recv.ip = peer.rx_addr;
    recv.port = peer.rx_port;
    dlt_put_ip_object(reply, "recv_ip", recv, false);
    uint8_t proof[DLT_PROOF_LEN];
    _proof_to_peer(peer, DLT_PROOF_AUTH_RESPONSE, peer.rx_nonce, &recv, proof);
    reply["auth_data"] = FProtobuf(reinterpret_cast<const char *>(proof), DLT_PROOF_LEN);
    dlt_put_ip_object(reply, "dlk_ip", mine, true);
    std::string wire;
    if (!reply.serialize(wire))
        return;
    _queue_job(DLT_HEAD_VERSION_NEW, peer.vip, peer.local_port, DNCN_AUTH_RESPONSE, true, wire);
    OLOG(LL_D, LM_DLK, "SEND DNCN_AUTH_RESPONSE to %s, date len = %d", ip_to_string(peer.vip).c_str(),
         static_cast<int>(wire.size()));
}

// The initiator's side: a challenge from where one of its requests went.
void CDLKConteroller::_process_challenge(dlkPeer &peer, const dlkPacket &packet, const FProtobuf &tree,
                                         uint64_t now)
{
    if (peer.tx_state != DLK_TX_AUTH_SENT || !peer.peer_nonce_set)
        return;
    // A challenge comes from an address the requests were sent to.
    auto known = peer.ips.find(packet.source);
    const bool was_rx = peer.rx_state == DLK_RX_BUILT && ipAddress::equal(peer.rx_addr, packet.source);
    dltIpItem recv, link;
    uint8_t value[DLT_NONCE_LEN], auth[DLT_PROOF_LEN];
    if ((known == peer.ips.end() && !was_rx) || !dlt_read_ip_object(tree, "recv_ip", recv) ||
        !dlt_read_ip_object(tree, "dlk_ip", link) || !dlt_read_nonce(tree, value) ||
        !dlt_read_auth(tree, auth) || !_proof_from_peer(peer, DLT_PROOF_CHALLENGE, value, &recv, auth)) {
        OLOG(LL_W, LM_DLK, "challenge for %s from %s:%d refused", ip_to_string(peer.vip).c_str(),
             ip_to_string(packet.source).c_str(), static_cast<int>(ntohs(packet.source_port)));
        return;
    }
    uint8_t proof[DLT_PROOF_LEN];
    _proof_to_peer(peer, DLT_PROOF_CHALLENGE_ANSWER, value, &recv, proof);
    FProtobuf answer(PROVT_OBJECT);
    answer["auth_data"] = FProtobuf(reinterpret_cast<const char *>(proof), DLT_PROOF_LEN);
    dlt_put_ip_object(answer, "dlk_ip", link, true);
    answer["nonce"] = FProtobuf(reinterpret_cast<const char *>(value), DLT_NONCE_LEN);
    std::string wire;
    if (!answer.serialize(wire))
        return;
    OLOG(LL_D, LM_DLK, "SEND DNCN_AUTH_REQUEST answer to %s:%d", ip_to_string(packet.source).c_str(),
         static_cast<int>(ntohs(packet.source_port)));
    _queue_peer_direct(peer, DLT_HEAD_VERSION_NEW, packet.source, packet.source_port, DNCN_AUTH_REQUEST, wire,
                       now);
}

void CDLKConteroller::_process_auth_response(dlkPeer &peer, const dlkPacket &packet, uint64_t now)
{
    OLOG(LL_D, LM_DLK, "RECV DNCN_AUTH_RESPONSE from : %s", ip_to_string(peer.vip).c_str());
    FProtobuf tree;
    if (peer.tx_state == DLK_TX_REOPEN || !_from_peer_vip(peer, packet) || !_parser_msg(packet, tree))
        return;
    if (peer.tx_state != DLK_TX_AUTH_SENT)
        return;
    dltIpItem link, recv;
    const bool has_recv = dlt_read_ip_object(tree, "recv_ip", recv);
    uint8_t auth[DLT_PROOF_LEN];
    if (!dlt_read_ip_object(tree, "dlk_ip", link) || !has_recv || !dlt_read_auth(tree, auth) ||
        !_proof_from_peer(peer, DLT_PROOF_AUTH_RESPONSE, peer.peer_nonce, &recv, auth)) {
        OLOG(LL_W, LM_DLK, "auth response from %s does not match", ip_to_string(peer.vip).c_str());
        return;
    }
    // The response names one of the addresses the requests went to.
    auto known = peer.ips.find(link.ip);
    const bool was_rx = peer.rx_state == DLK_RX_BUILT && ipAddress::equal(peer.rx_addr, link.ip);
    if (known == peer.ips.end() && !was_rx) {
        OLOG(LL_W, LM_DLK, "auth response from %s names an unknown address %s",
             ip_to_string(peer.vip).c_str(), ip_to_string(link.ip).c_str());
        return;
    }
    // The peer answered a request that reached it there: the address is its own.
    if (known != peer.ips.end())
        known->second.confirmed = 1;
    peer.tx_addr = link.ip;
    peer.tx_port = link.port;
    if (!_tx_link_built(peer, DLK_SA_TX, now))
        return;

    if (_is_own_ip(recv.ip))
        return;
    _add_dlt_ip(recv.ip, recv.port, 0, DLT_HOPS_UNKNOWN);
    auto own = own_ips_.find(recv.ip);
    if (own == own_ips_.end())
        return;
    const uint32_t hops = _route_trace_when_add_pubip(peer.tx_addr, recv.ip);
    if (hops == DLT_HOPS_UNKNOWN)
        return;
    own->second.hops = hops;
    if (peer.rx_state != DLK_RX_BUILT && peer.hops != hops) {
        OLOG(LL_D, LM_DLK, "hops change to %d", static_cast<int>(hops));
        peer.hops = hops;
    }
}

bool CDLKConteroller::_create_dlk_link(dlkPeer &peer, const ipAddress &address, uint16_t port,
                                       uint32_t direction)
{
    if (ctx_->is_device_vip(address)) {
        OLOG(LL_W, LM_DLK, "can not create dlk link because errer dlk ip %s from peer %s",
             ip_to_string(address).c_str(), ip_to_string(peer.vip).c_str());
        return false;
    }
    if (!peer.secret_made)
        return false;
    saTable &sas = ctx_->sas();
    saRef sa;
    bool ok;
    if (sas.get_sa_by_vip(peer.vip, sa)) {
        uint8_t have;
        {
            std::lock_guard<std::mutex> g(sa->mtx);
            have = sa->sa_type;
        }
        sa_ptr_release(sa);
        if ((have & direction) == direction)
            return true;
        ok = true;
        if ((direction & DLK_SA_TX) && !(have & SA_TYPE_TX))
            ok = sas.update_sa_link(peer.vip, 1, address, port) && ok;
        if ((direction & DLK_SA_RX) && !(have & SA_TYPE_RX))
            ok = sas.update_sa_link(peer.vip, 2, address, port) && ok;
    } else {
        ok = ctx_->add_sa(uint8_t(direction), peer.vip, address, port, peer.secret, peer.mac,
                          peer.encrypt_algo, peer.hmac_type);
    }
    if (!ok)
        return false;
    ctx_->device_link_changed(peer.vip, true);
    OLOG(LL_D, LM_DLK, "%s DLK link created for %s at %s:%d, encrypt_type = %d hmac_type = %d",
         sa_type_name(uint8_t(direction)), ip_to_string(peer.vip).c_str(), ip_to_string(address).c_str(),
         static_cast<int>(ntohs(port)), static_cast<int>(peer.encrypt_algo),
         static_cast<int>(peer.hmac_type));
    return true;
}

// The send side is up at (tx_addr, tx_port): the link made in the given
// directions, the routes that guarded the other candidate addresses dropped.
bool CDLKConteroller::_tx_link_built(dlkPeer &peer, uint32_t direction, uint64_t now)
{
    if (!_create_dlk_link(peer, peer.tx_addr, peer.tx_port, direction))
        return false;
    // The link's own address keeps (or gets) its protect route once the
    // exchange that built the link confirmed it; the others lose theirs.
    auto link = peer.ips.find(peer.tx_addr);
    if (link != peer.ips.end() && link->second.confirmed && !link->second.protect_route &&
        !_is_own_ip(peer.tx_addr)) {
        _protect_route(peer.tx_addr, false);
        link->second.protect_route = 1;
    }
    _remove_peer_routes(peer, &peer.tx_addr);
    peer.tx_state = DLK_TX_BUILT;
    peer.last_attempt = now;
    peer.first_attempt = 0;
    return true;
}
