// The version-1 exchange: probe, probe reply (which reveals the address the
// probe came from), public keys and the 16-byte auth value build both link
// directions at once. Our side answers it; a peer moves to it when one of
// its probes arrives. Its public keys get the same checks as version 2. A
// probe carries no proof: it comes only by the peer's own path and brings
// protect routes up only for the addresses the device record or a proven
// exchange confirmed. The auth value is a proof (dltPacket.h) over the
// receiver's fresh value, which travels after the public key in its type 3;
// probes, keys, auth values and tear-downs are taken only by the peer's own
// path (dlkIntake.h). The probe reply comes plain: it counts only from a
// confirmed address at its port, and the link is built only there.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "foundation/logger.h"
#include "tunnel/CDLKConteroller.h"
#include "tunnel/dlkContext.h"

namespace {

// Copies by explicit length, so zero bytes inside keys, nonces and proofs survive. The job queue
// then holds its own string instead of a pointer to the caller's stack buffer.
std::string bytes_of(const uint8_t *data, size_t length)
{
    return std::string(reinterpret_cast<const char *>(data), length);
}

} // namespace

// Tells whether both ends sit behind one public address, which decides between the peer's LAN
// address and its hole address throughout the exchange. An unknown own address gives false, so two
// unset addresses never count as a match.
bool CDLKConteroller::_same_public(const dlkPeer &peer)
{
    ipAddress pub;
    uint16_t port = 0;
    ctx_->own_public(pub, port);
    return ip_is_valid(pub) && ipAddress::equal(pub, peer.hole_addr);
}

// The same probe is queued twice, and the two jobs differ only in the fifth argument. Neither the
// state nor the attempt counters change here, so the callers do that bookkeeping themselves.
void CDLKConteroller::_send_probe_old(dlkPeer &peer)
{
    // The offer is the negotiated level's pair.
    uint32_t algo = 0, hmac = 0;
    ctx_->algo_pair(algo, hmac);
    uint8_t probe[DLT_OLD_PROBE_LEN];
    dlt_old_build_probe(probe, algo, hmac);
    _queue_job(DLT_HEAD_VERSION_OLD, peer.vip, peer.local_port, DLT_OLD_PROBE, false,
               bytes_of(probe, sizeof probe));
    _queue_job(DLT_HEAD_VERSION_OLD, peer.vip, peer.local_port, DLT_OLD_PROBE, true,
               bytes_of(probe, sizeof probe));
}

// The own key, and the own attempt's value for the peer's auth value.
void CDLKConteroller::_send_pub_key_old(dlkPeer &peer)
{
    _queue_job(DLT_HEAD_VERSION_OLD, peer.vip, peer.local_port, DLT_OLD_PUB_KEY, true,
               bytes_of(pub_key_, pub_key_len_) + bytes_of(peer.tx_nonce, DLT_NONCE_LEN));
}

// Starts our half of the exchange: draws a fresh nonce, picks the address to try, opens the hole
// and sends the probe. From there the peer's replies or _process_timeout_old move the state on.
void CDLKConteroller::_process_ike_old(const ipAddress &vip, uint64_t now)
{
    dlkPeer *peer = _peer(vip);
    if (!peer) {
        OLOG(LL_O, LM_DLK, "invalid notify ip: %s", ip_to_string(vip).c_str());
        return;
    }
    // An attempt may begin from idle, or take over a version-2 attempt that has got no further
    // than its notify. A version-1 attempt already in DLK_TX_NOTIFY_SENT is left alone, so a
    // second request does not replace its nonce or restart its timers.
    const bool open = peer->tx_state == DLK_TX_IDLE ||
                      (peer->tx_state == DLK_TX_NOTIFY_SENT && peer->head_version == DLT_HEAD_VERSION_NEW);
    if (!open) {
        OLOG(LL_O, LM_DLK, "ignore this ike(version=%d) notify, because [%s] peer's dlt_status is : %d", 1,
             ip_to_string(vip).c_str(), static_cast<int>(peer->tx_state));
        return;
    }
    // Drawn before the addresses, timers and state are touched, so a failure here leaves the peer
    // in the state it was in and no exchange runs without a fresh value.
    if (!_new_nonce(peer->tx_nonce))
        return;
    OLOG(LL_D, LM_DLK, "BEGIN IKE WITH %s, DLT HEAD VERSION = %d", ip_to_string(vip).c_str(), 1);
    ipAddress own_pub;
    uint16_t own_pub_port = 0;
    ctx_->own_public(own_pub, own_pub_port);
    const bool same = _same_public(*peer);
    ipAddress target = peer->hole_addr;
    uint16_t target_port = peer->hole_port;
    // Behind one public address the peer is tried at its LAN address, provided its local port is
    // known and the address is not our own as well. In the other cases the hole address stays the
    // target.
    if (same && peer->local_port != 0 && !ipAddress::equal(ctx_->own_local_address(), peer->local_addr)) {
        target = peer->local_addr;
        target_port = peer->local_port;
    }
    // A first guess for the link address: the source of the probe reply replaces it once the reply
    // arrives.
    peer->rx_addr = peer->tx_addr = target;
    peer->rx_port = peer->tx_port = target_port;
    peer->last_attempt = now;
    // Kept across retries, so the time limits count from the first attempt of a series and not
    // from the latest; giving up sets it back to 0.
    if (peer->first_attempt == 0)
        peer->first_attempt = now;
    peer->tx_state = DLK_TX_NOTIFY_SENT;
    peer->head_version = DLT_HEAD_VERSION_OLD;
    uint32_t ttl = peer->hops;
    // Hops already known are used as they are. One shared public address counts as 1 hop and a
    // successful trace is stored, for instance 7 hops give a ttl of 7. The fallback of 5 goes only
    // into ttl, so peer->hops stays unknown and the next attempt traces again.
    if (peer->hops == DLT_HOPS_UNKNOWN) {
        if (same) {
            peer->hops = ttl = 1;
        } else if (ip_is_valid(own_pub) && ip_is_valid(peer->hole_addr)) {
            const uint32_t hops = _trace_hops_by_type(target, ctx_->own_local_address(), 7);
            if (hops != DLT_HOPS_UNKNOWN && hops >= 1) {
                OLOG(LL_D, LM_DLK, "save hops = %d", static_cast<int>(hops));
                peer->hops = ttl = hops;
            } else {
                ttl = 5;
            }
        } else {
            ttl = 5;
        }
    }
    // The hole is queued ahead of the probe, since the probe is what makes the peer send its reply
    // straight to us.
    _queue_peer_hole(*peer, same ? peer->local_addr : peer->hole_addr,
                     same ? peer->local_port : peer->hole_port, ttl, now);
    ctx_->send_icmp_via_tunnel(vip, reinterpret_cast<const uint8_t *>(DLT_ICMP_TEXT), DLT_ICMP_TEXT_LEN,
                               DLT_ICMP_ID, DLT_ICMP_SEQ);
    _send_probe_old(*peer);
    // Read by the probe case of _process_build_peer_to_peer_old, which answers with another probe
    // only while fewer than two attempts were made.
    ++peer->attempts;
}

// Takes one version-1 message through the shared gates first (type range, intake rule, confirmed
// address, feature switch, failed state) and only then through the step for its type. A step that
// does not fit the current state returns without moving it.
void CDLKConteroller::_process_build_peer_to_peer_old(const dlkPacket &packet, uint64_t now)
{
    const dltHeader &h = packet.header;
    OLOG(LL_V, LM_DLK, "recv [%d] msg from %s:%d [%d], DLT HEAD VERSION = %d", static_cast<int>(h.type),
         ip_to_string(packet.source).c_str(), static_cast<int>(ntohs(packet.source_port)),
         static_cast<int>(packet.length), static_cast<int>(h.version));
    if (h.type < DLT_OLD_PROBE || h.type > DLT_OLD_DISABLED)
        return;
    dlkAllowed allowed = dlkAllowed::drop;
    dlkPeer *pp = _intake(packet, allowed);
    if (!pp)
        return;
    dlkPeer &peer = *pp;
    // A probe reply that comes plain counts only from an address of the
    // peer's that the device record or a proven exchange confirmed, at its
    // port: the link can then go nowhere else.
    if (allowed == dlkAllowed::proven && !_confirmed_at(peer, packet.source, packet.source_port)) {
        ++intake_dropped_;
        OLOG(LL_O, LM_DLK, "probe reply for %s from %s:%d dropped: not a confirmed address of the peer",
             ip_to_string(peer.vip).c_str(), ip_to_string(packet.source).c_str(),
             static_cast<int>(ntohs(packet.source_port)));
        return;
    }
    // With the feature off, a message by the peer's own path is answered with the disabled signal.
    // A plain one gets no answer, so an unproven address cannot make us send anything.
    if (!ctx_->dlt_on()) {
        if (allowed != dlkAllowed::handle)
            return;
        OLOG(LL_D, LM_DLK, "send DLT disabled signal to %s", ip_to_string(peer.vip).c_str());
        _queue_job(DLT_HEAD_VERSION_OLD, peer.vip, peer.local_port, DLT_OLD_DISABLED, true);
        return;
    }
    // After giving up, messages start nothing. One by the peer's own path still pushes
    // last_attempt forward, the time the timer step measures from; a plain one may not.
    if (peer.tx_state == DLK_TX_FAILED) {
        if (allowed == dlkAllowed::handle)
            peer.last_attempt = now;
        return;
    }
    const uint8_t *payload = packet.data + DLT_HEADER_LEN;
    const size_t length = h.length;
    switch (h.type) {
    case DLT_OLD_PROBE: {
        // A probe while idle, or one whose version differs from the running exchange, makes our
        // side begin a version-1 attempt too, because each direction needs its own nonce and
        // probe.
        if (peer.tx_state == DLK_TX_IDLE || peer.head_version != h.version) {
            _protect_peer_routes(peer);
            add_dlt_begin_ike_msg(peer.vip, DLT_HEAD_VERSION_OLD);
        }
        if (peer.tx_state == DLK_TX_REOPEN) {
            OLOG(LL_D, LM_DLK, "reopen IKE case: %s", ip_to_string(peer.vip).c_str());
            _reset_peer(peer, DLK_SA_TRX, now);
        }
        // Our first probe may have been lost before the peer was ready, so it is repeated early in
        // the attempt. This repeat leaves attempts and the timers as they are.
        if (peer.tx_state == DLK_TX_NOTIFY_SENT && peer.attempts < 2 &&
            now - peer.first_attempt < DLK_RENOTIFY_WINDOW) {
            OLOG(LL_D, LM_DLK, "resend notify to : %s", ip_to_string(peer.vip).c_str());
            _send_probe_old(peer);
        }
        uint32_t peer_algo = 0, peer_hmac = 0;
        if (dlt_old_read_probe(payload, length, peer_algo, peer_hmac)) {
            OLOG(LL_D, LM_DLK, "peer algo_type = %d, peer hmac_type = %d", int(peer_algo), int(peer_hmac));
            uint32_t my_algo = 0, my_hmac = 0;
            ctx_->algo_pair(my_algo, my_hmac);
            // The larger value wins for each field on its own: an own pair of 10 and 30 against an
            // offered 20 and 15 gives 20 and 30. The maximum does not depend on which side
            // computes it. An unreadable offer falls to the fixed pair below.
            peer.encrypt_algo = std::max(my_algo, peer_algo);
            peer.hmac_type = std::max(my_hmac, peer_hmac);
        } else {
            peer.encrypt_algo = 50;
            peer.hmac_type = 30;
        }
        OLOG(LL_D, LM_DLK, "encrypt_type = %d, hmac_type = %d", int(peer.encrypt_algo), int(peer.hmac_type));
        uint8_t mac[DLT_MAC_LEN];
        ctx_->tun_mac(mac);
        // The reply goes directly to the peer and not through the tunnel, because its source
        // address is what the peer learns from it. The address is chosen by the same test as in
        // _process_ike_old.
        if (_same_public(peer) && peer.local_port != 0 &&
            !ipAddress::equal(ctx_->own_local_address(), peer.local_addr))
            _queue_peer_direct(peer, DLT_HEAD_VERSION_OLD, peer.local_addr, peer.local_port,
                               DLT_OLD_PROBE_REPLY, bytes_of(mac, sizeof mac), now);
        else
            _queue_peer_direct(peer, DLT_HEAD_VERSION_OLD, peer.hole_addr, peer.hole_port,
                               DLT_OLD_PROBE_REPLY, bytes_of(mac, sizeof mac), now);
        break;
    }
    case DLT_OLD_PROBE_REPLY:
        if (peer.tx_state == DLK_TX_REOPEN)
            return;
        // A reply whose source is a vip came through the tunnel or the link and says nothing about
        // the outer address. It skips the address and state updates, but our public key is still
        // sent below.
        if (!ctx_->is_device_vip(packet.source) && ip_is_valid(packet.source)) {
            // The MAC comes by the peer's own path only: a plain reply's is
            // not taken (the link learns it by ARP under its own SA).
            if (length == DLT_MAC_LEN && allowed == dlkAllowed::handle) {
                std::memcpy(peer.mac, payload, DLT_MAC_LEN);
                OLOG(LL_D, LM_DLK, "peer mac[%x:%x:%x:%x:%x:%x]", peer.mac[0], peer.mac[1], peer.mac[2],
                     peer.mac[3], peer.mac[4], peer.mac[5]);
            }
            // Behind a shared public address the reply can come from the peer's LAN address, which
            // must not overwrite hole_addr.
            if (!_same_public(peer) && !ipAddress::equal(packet.source, peer.hole_addr)) {
                OLOG(LL_D, LM_DLK, "Peer public IP changed, from %s to %s.",
                     ip_to_string(peer.hole_addr).c_str(), ip_to_string(packet.source).c_str());
                peer.hole_addr = packet.source;
                _protect_peer_routes(peer);
            }
            if (packet.source_port != peer.hole_port) {
                OLOG(LL_D, LM_DLK, "Peer public port changed, from %d to %d.",
                     static_cast<int>(ntohs(peer.hole_port)), static_cast<int>(ntohs(packet.source_port)));
                peer.hole_port = packet.source_port;
            }
            // Only the first reply of an attempt fixes the link address. A later duplicate leaves
            // it and the state alone, and merely causes the key to be sent again.
            if (peer.tx_state == DLK_TX_NOTIFY_SENT) {
                peer.rx_addr = peer.tx_addr = packet.source;
                peer.rx_port = peer.tx_port = packet.source_port;
                peer.tx_state = DLK_TX_AUTH_SENT;
                peer.last_attempt = now;
                OLOG(LL_D, LM_DLK, "[%s:%d] state transform to PS_PROBE for %s",
                     ip_to_string(packet.source).c_str(), static_cast<int>(ntohs(packet.source_port)),
                     ip_to_string(peer.vip).c_str());
            }
        }
        // The state may already be DLK_TX_AUTH_SENT here; the timer then tries the key again on
        // its resend step.
        if (pub_key_len_ != DLT_PUB_KEY_LEN) {
            OLOG(LL_E, LM_DLK, "my pubkey is null.");
            return;
        }
        _send_pub_key_old(peer);
        break;
    case DLT_OLD_PUB_KEY: {
        if (peer.tx_state == DLK_TX_REOPEN)
            return;
        if (length == 0) {
            OLOG(LL_D, LM_DLK, "Received a empty pubkey packet from %s.", ip_to_string(peer.vip).c_str());
            return;
        }
        const uint8_t *key = nullptr, *nonce = nullptr;
        // A key without the nonce after it is refused, because our auth value is computed over
        // that nonce.
        if (!_from_peer_vip(peer, packet) || !dlt_old_read_pub_key(payload, length, key, nonce) || !nonce) {
            OLOG(LL_W, LM_DLK, "invalid pub_key from %s", ip_to_string(peer.vip).c_str());
            return;
        }
        if (!_take_peer_key(peer, key))
            return;
        std::memcpy(peer.peer_nonce, nonce, DLT_NONCE_LEN);
        peer.peer_nonce_set = 1;
        // Key and auth value may arrive in either order. If the auth value came first, it was
        // parked in early_auth, and this is where it gets its check.
        if (peer.tx_state == DLK_TX_AUTH_EARLY) {
            // The auth value that came first is checked now that the secret is there.
            if (!_proof_from_peer(peer, DLT_PROOF_OLD_AUTH, peer.tx_nonce, nullptr, peer.early_auth)) {
                OLOG(LL_W, LM_DLK, "auth value from %s does not match", ip_to_string(peer.vip).c_str());
                // Back to waiting, so that a later auth value can still be accepted; our own auth
                // value goes out regardless.
                peer.tx_state = DLK_TX_AUTH_SENT;
            } else if (!_old_link_proven(peer, now)) {
                // The proof matched but no link was built, so the peer is not sent an auth value
                // that would let it build its side.
                return;
            }
        }
        uint8_t auth[DLT_PROOF_LEN];
        _proof_to_peer(peer, DLT_PROOF_OLD_AUTH, peer.peer_nonce, nullptr, auth);
        OLOG(LL_D, LM_DLK, "send AUTH to %s", ip_to_string(peer.vip).c_str());
        _queue_job(DLT_HEAD_VERSION_OLD, peer.vip, peer.local_port, DLT_OLD_AUTH, true,
                   bytes_of(auth, DLT_PROOF_LEN));
        break;
    }
    case DLT_OLD_AUTH: {
        // Outside DLK_TX_AUTH_SENT the value is ignored. That covers repeats after the link is
        // built, and a second value while one is parked, so the first parked value stays.
        if (peer.tx_state != DLK_TX_AUTH_SENT || length != DLT_PROOF_LEN || !_from_peer_vip(peer, packet))
            return;
        // Without the shared secret nothing can be verified yet. The value is stored unchecked and
        // proves nothing until the public key case has tested it.
        if (!peer.secret_made) {
            std::memcpy(peer.early_auth, payload, DLT_PROOF_LEN);
            peer.last_attempt = now;
            peer.tx_state = DLK_TX_AUTH_EARLY;
            OLOG(LL_D, LM_DLK, "state transform to PS_AUTH for %s", ip_to_string(peer.vip).c_str());
            break;
        }
        if (!_proof_from_peer(peer, DLT_PROOF_OLD_AUTH, peer.tx_nonce, nullptr, payload)) {
            OLOG(LL_W, LM_DLK, "auth value from %s does not match", ip_to_string(peer.vip).c_str());
            return;
        }
        _old_link_proven(peer, now);
        break;
    }
    case DLT_OLD_LINK_DOWN:
    case DLT_OLD_DISABLED:
        if (!_from_peer_vip(peer, packet)) {
            OLOG(LL_W, LM_DLK, "link down for %s from %s refused: not from the peer",
                 ip_to_string(peer.vip).c_str(), ip_to_string(packet.source).c_str());
            return;
        }
        // Only a built link is torn down; a link-down message during an unfinished exchange leaves
        // that exchange running.
        if (peer.tx_state == DLK_TX_BUILT)
            _link_down(peer.vip, DLK_SA_TRX, now);
        // Set after the teardown so that DLK_TX_REOPEN is the state that remains. Probe replies
        // and public keys are then ignored until a new probe or the timer resets the peer.
        if (h.type == DLT_OLD_DISABLED) {
            OLOG(LL_D, LM_DLK, "set disable flag for %s", ip_to_string(peer.vip).c_str());
            peer.tx_state = DLK_TX_REOPEN;
        }
        break;
    default:
        break;
    }
}

// Acts on what dlkTimers::attempt_step decides from the state and the two attempt times. Every
// outcome but a resend returns inside the switch, so the code after it handles resends only.
void CDLKConteroller::_process_timeout_old(dlkPeer &peer, uint64_t now)
{
    switch (
        dlkTimers::attempt_step(dlk_attempt_of(peer.tx_state), now, peer.last_attempt, peer.first_attempt)) {
    case dlkAttemptStep::none:
        return;
    case dlkAttemptStep::reopen:
        OLOG(LL_D, LM_DLK, "Reopen case: %s", ip_to_string(peer.vip).c_str());
        _reset_peer(peer, DLK_SA_TRX, now);
        return;
    case dlkAttemptStep::give_up:
        peer.tx_state = DLK_TX_FAILED;
        // Cleared so that the next attempt opens a new time window instead of inheriting the
        // expired one.
        peer.first_attempt = 0;
        OLOG(LL_D, LM_DLK, "Peer %s can not establish DLK link.", ip_to_string(peer.vip).c_str());
        _remove_peer_routes(peer, nullptr);
        peer.last_attempt = now;
        _queue_job(DLT_HEAD_VERSION_OLD, peer.vip, peer.local_port, DLT_OLD_LINK_DOWN, true);
        return;
    case dlkAttemptStep::fall_back:
        _reset_peer(peer, DLK_SA_TRX, now);
        OLOG(LL_D, LM_DLK, "DLK IKE fail for Peer %s.", ip_to_string(peer.vip).c_str());
        // Written after the reset, so the wait before another try counts from this failure.
        peer.last_attempt = now;
        _queue_job(DLT_HEAD_VERSION_OLD, peer.vip, peer.local_port, DLT_OLD_LINK_DOWN, true);
        return;
    case dlkAttemptStep::resend:
        break;
    }
    if (peer.tx_state == DLK_TX_NOTIFY_SENT) {
        // Uses the stored hop count or 5, without running a trace from the timer.
        const uint32_t ttl = peer.hops == DLT_HOPS_UNKNOWN ? 5 : peer.hops;
        if (_same_public(peer))
            _queue_peer_hole(peer, peer.local_addr, peer.local_port, ttl, now);
        else
            _queue_peer_hole(peer, peer.hole_addr, peer.hole_port, ttl, now);
        _send_probe_old(peer);
        OLOG(LL_D, LM_DLK, "time check resend NOTIFY");
    } else if (peer.tx_state == DLK_TX_AUTH_SENT) {
        if (pub_key_len_ != DLT_PUB_KEY_LEN) {
            OLOG(LL_E, LM_DLK, "my pubkey is null.");
            return;
        }
        // Sent straight to the address the probe reply came from, ahead of the key, which goes
        // through the job queue. The key carries the same nonce as before, so an auth value
        // already on its way still verifies.
        _queue_peer_direct(peer, DLT_HEAD_VERSION_OLD, peer.tx_addr, peer.tx_port, DLT_OLD_HOLE_KEEPALIVE,
                           std::string(), now);
        _send_pub_key_old(peer);
        OLOG(LL_D, LM_DLK, "time check resend PNC_PUB_EXC");
    }
}

// Both directions at the link address, once the peer's auth value proved
// the exchange, and only where a proven exchange (or the device record)
// confirmed the address: the version-1 exchange proves nothing of where
// its probe reply came from.
bool CDLKConteroller::_old_link_proven(dlkPeer &peer, uint64_t now)
{
    // Needed although plain replies were checked on arrival: a reply by the peer's own path skips
    // that check, and it too can set tx_addr. On false no link is built and the state is left as
    // it was.
    if (!_confirmed_at(peer, peer.tx_addr, peer.tx_port)) {
        OLOG(LL_W, LM_DLK, "no version-1 link for %s at %s:%d: not a confirmed address of the peer",
             ip_to_string(peer.vip).c_str(), ip_to_string(peer.tx_addr).c_str(),
             static_cast<int>(ntohs(peer.tx_port)));
        return false;
    }
    return _tx_link_built(peer, DLK_SA_TRX, now);
}

// The port must match exactly: an address confirmed at port 4000 is refused at 4001. Ports are
// compared in network byte order, as they come in the packet; ntohs is applied only for the log.
// An unknown address, an unconfirmed one or one of our own gives false.
bool CDLKConteroller::_confirmed_at(const dlkPeer &peer, const ipAddress &address, uint16_t port) const
{
    auto it = peer.ips.find(address);
    return it != peer.ips.end() && it->second.confirmed && it->second.port == port && !_is_own_ip(address);
}
