#pragma once
// The peer-link controller: builds and keeps direct encrypted links to the
// other devices of the virtual network, past the gateway where the NATs on
// both sides allow it. One worker thread owns every table below; other
// threads only queue a dlkMsg and wake it.
//
// Sources by concern: CDLKConteroller.cpp (queue, worker, dispatch, peers),
// dlkPackets.cpp (send and receive paths, deferred sends, key trees),
// dlkHandshake.cpp (the version-2 handshake and link creation),
// dlkOldProtocol.cpp (version 1), dlkTimers.cpp (sweep, hole packets, hop
// counts, keepalive, protect routes, tear-down).
//
// Timers: dlkTimers.h lists them, what arms each and what runs when it is
// due, with the functions that decide; dlkTimers.cpp acts on them.
// Packet handlers take the packet and the time; a test drives them and the
// timers with its own clock without starting the worker.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/deviceTable.h"
#include "foundation/ipAddress.h"
#include "foundation/msgPool.h"
#include "msgQueue.h"
#include "tunnel/dlkIntake.h"
#include "tunnel/dlkPeerChanges.h"
#include "tunnel/dlkTimers.h"
#include "tunnel/dltPacket.h"

struct pevent;
struct tunnelMsg;
class dlkContext;
class FJson;
class thread_wrapper;

// Queue message types (3 and 4 at priority 3 where noted below).
enum dlkMsgType : uint32_t {
    DMT_DLT_ADD_IKE_VIP = 1,
    DMT_DLT_BEGIN_IKE = 2,
    DMT_DLT_BUILDING = 3,
    DMT_DLT_LINK_DOWN = 4,
    DMT_ADD_PEER = 7,
    DMT_REMOVE_PEER = 8,
    DMT_REMOVE_ALL_PEER = 9,
    DMT_ADD_DLT_IP = 10,
    DMT_ADD_DLT_KEEPALIVE_ECHO = 11,
};

constexpr size_t DLK_MSG_PAYLOAD = 2000;
constexpr uint64_t DLK_MSG_POOL_CHUNKS = 40;

// One queue message: one pool block, zeroed from `peer` on before use.
struct dlkMsg {
    uint32_t type;
    ipAddress peer;
    uint8_t payload[DLK_MSG_PAYLOAD];
};
static_assert(sizeof(dlkMsg) <= msgPool::BLOCK_SIZE, "a queue message fits one pool block");

// The path a peer-link datagram came by, named once where it enters: the
// only thing its trust is decided on (dlkIntake.h). An IP source address
// alone proves nothing: a vip can be forged on a LAN or by another member.
enum class dlkPath : uint8_t {
    // UDP on the gateway socket from an address without an SA, whatever its
    // source (a vip too): an address not yet proven.
    plain = 0,
    // Out of the gateway SA: source is the frame's inner source (a vip, as
    // the gateway lets it through).
    tunnel = 1,
    // Under a peer's own link SA (link_vip): source is the inner source.
    link = 2,
};

// A datagram handed over by the data path. The block is the data path's;
// the controller returns it through release once it accepted it.
struct dlkPacket {
    void *block = nullptr;
    void (*release)(void *block, void *owner) = nullptr;
    void *owner = nullptr;
    const uint8_t *data = nullptr;
    uint32_t length = 0;
    ipAddress source{};
    uint16_t source_port = 0; // network order
    dlkPath path = dlkPath::plain;
    ipAddress link_vip{}; // path link: the peer whose SA carried it
    dltHeader header;     // filled by the validation
};

// Link-address direction bits of the SA (sa_type).
enum : uint32_t {
    DLK_SA_TX = 1,
    DLK_SA_RX = 2,
    DLK_SA_TRX = 3,
};

// States of the own attempt (TX) and of the peer's (RX).
enum : uint32_t {
    DLK_TX_IDLE = 0,
    DLK_TX_NOTIFY_SENT = 1, // version 1: probe sent
    DLK_TX_AUTH_SENT = 2,   // version 1: probe answered
    DLK_TX_AUTH_EARLY = 3,  // version 1: auth verified before the own secret
    DLK_TX_BUILT = 4,
    DLK_TX_FAILED = 5,
    DLK_TX_REOPEN = 6, // version 1: disabled by the peer
    DLK_RX_BUILT = 3,
};

inline dlkAttempt dlk_attempt_of(uint32_t tx_state)
{
    switch (tx_state) {
    case DLK_TX_NOTIFY_SENT:
    case DLK_TX_AUTH_SENT:
    case DLK_TX_AUTH_EARLY:
        return dlkAttempt::running;
    case DLK_TX_FAILED:
        return dlkAttempt::given_up;
    default:
        return dlkAttempt::none;
    }
}

// The own link-address table holds at most this many entries, so that a
// notify's "dlk_ips" stays well inside the 1484 payload bytes (eight IPv6
// entries and the rest of a notify response come to about 1100).
constexpr size_t DLK_MAX_OWN_IPS = 8;
// A peer's link-address table is held to the same size: a notify names at
// most this many addresses that get hole packets and auth requests.
constexpr size_t DLK_MAX_PEER_IPS = DLK_MAX_OWN_IPS;
// Datagrams (hole packets, auth requests, probe replies) that may go to a
// peer's addresses that no proven exchange confirmed, per peer and second:
// enough for a candidate or two of a real attempt, while a forged notify or
// probe reply is no reflector.
constexpr uint32_t DLK_UNPROVEN_BUDGET = 4;
// The same datagrams across every peer, per second: a member (or anyone in
// many peers' names) gets no more out of the controller than this, however
// many names it uses.
constexpr uint32_t DLK_UNPROVEN_GLOBAL_BUDGET = 16;
// Return-routability challenges a responder keeps open per peer (one per
// source a proven auth request came from).
constexpr size_t DLK_MAX_CHALLENGES = 4;

// A fresh value sent to where a proven auth request came from; the link's
// RX side goes there only once the peer proves it back from that address.
struct dlkChallenge {
    ipAddress address{};
    uint16_t port = 0; // network order
    uint8_t value[DLT_NONCE_LEN] = {};
    dltIpItem mine{}; // the own address the request was sent to
    uint64_t issued = 0;
    uint8_t used = 0;
};

struct ipOrder {
    bool operator()(const ipAddress &a, const ipAddress &b) const;
};

struct dltIpEntry {
    ipAddress ip{};
    uint16_t port = 0; // network order
    uint32_t hops = DLT_HOPS_UNKNOWN;
    uint32_t ip_type = 0;
    uint8_t protect_route = 0;
    // A peer's entry: 1 once the device record or a proven exchange with the
    // peer named the address. The addresses of a notify stay candidates until
    // then: they get hole packets and auth requests, never a protect route
    // or a hop trace.
    uint8_t confirmed = 0;
};
using dltIpTable = std::map<ipAddress, dltIpEntry, ipOrder>;

struct dlkPeer {
    uint8_t head_version = DLT_HEAD_VERSION_NEW;
    uint32_t tx_state = 0;
    uint32_t rx_state = 0;
    uint64_t last_attempt = 0;  // milliseconds of the context's clock
    uint64_t first_attempt = 0; // 0 while no attempt runs
    uint32_t hops = DLT_HOPS_UNKNOWN;
    ipAddress vip{};
    uint8_t secret_made = 0;
    uint8_t secret[32] = {};
    // Proofs (dltPacket.h). tx_nonce: the own attempt's fresh value, sent
    // with its notify request (version 1: with the own public key), that the
    // peer's notify and auth responses (version 1: its auth value) prove.
    // peer_nonce: the peer's value for the own auth requests, from its notify
    // response (version 1: with its public key).
    uint8_t tx_nonce[DLT_NONCE_LEN] = {};
    uint8_t peer_nonce[DLT_NONCE_LEN] = {};
    uint8_t peer_nonce_set = 0;
    // The responder's side: the value the own notify response gives the
    // peer's attempt. The first auth request that proves it binds it to its
    // source; after that it is taken from there only, so a request seen on
    // the way and sent again from elsewhere moves nothing.
    uint8_t rx_nonce[DLT_NONCE_LEN] = {};
    uint8_t rx_nonce_set = 0;
    // The initiator's value the current rx_nonce answers: a notify of the
    // same attempt (it comes twice) gets the same one, a new attempt a new one.
    uint8_t rx_for_nonce[DLT_NONCE_LEN] = {};
    // Open return-routability challenges (responder side).
    dlkChallenge challenges[DLK_MAX_CHALLENGES];
    // Version 1: an auth value that came before the peer's key (TX state 3),
    // checked once the key is there.
    uint8_t early_auth[DLT_PROOF_LEN] = {};
    // Datagrams to addresses of the peer that are not confirmed, in the
    // current second (the budget, DLK_UNPROVEN_BUDGET).
    uint64_t budget_second = 0;
    uint32_t budget_used = 0;
    uint8_t mac[DLT_MAC_LEN] = {};
    ipAddress rx_addr{};
    uint16_t rx_port = 0;
    uint32_t rx_ip_type = 0;
    ipAddress tx_addr{};
    uint16_t tx_port = 0;
    ipAddress local_addr{};
    uint16_t local_port = 0; // network order
    dltIpTable ips;
    uint32_t algo_in_use = 0;
    uint32_t algo_level = 4;
    uint32_t encrypt_algo = 10;
    uint32_t hmac_type = 10;
    ipAddress hole_addr{};
    uint16_t hole_port = 0;
    ipAddress hole_addr_saved{};
    uint16_t hole_port_saved = 0;
    uint16_t attempts = 0;
    // Set once the hop count towards the peer was traced: a trace holds up
    // the worker for a second or more, so one for the peer record's life,
    // however many notifies (or resets a forged probe brings) come.
    uint8_t hops_traced = 0;
};

// A send put off until the handler (or the sweep) is done.
struct dlkSendJob {
    uint8_t head_version = DLT_HEAD_VERSION_NEW;
    ipAddress address{};
    uint16_t port = 0; // network order
    uint16_t type = 0;
    uint8_t via_tunnel = 0;
    std::string payload;
};

struct dlkHoleTarget {
    ipAddress address{};
    uint16_t port = 0;
    uint32_t ttl = 0;
};

class CDLKConteroller {
public:
    CDLKConteroller();
    virtual ~CDLKConteroller();
    CDLKConteroller(const CDLKConteroller &) = delete;
    CDLKConteroller &operator=(const CDLKConteroller &) = delete;

    // What the controller reads and asks of the daemon (set before start;
    // without one, start fails).
    void set_context(dlkContext *context) { ctx_ = context; }

    virtual bool start();
    virtual void stop();
    virtual void wait_stop();
    virtual void clear();

    // ---- producers (any thread): false when the pool is exhausted ----
    virtual void add_peer(const deviceInfo &device);
    virtual void add_remove_peer_msg(const ipAddress &address);
    virtual void add_remove_all_peer_msg(int broken_only);
    virtual void add_ike_vip(const ipAddress &address);
    bool add_dlt_begin_ike_msg(const ipAddress &vip, int version);
    // Validates the datagram; 1 when queued (the block is the controller's
    // from then on), 0 when invalid or the pool is full (the caller keeps it).
    int add_dlt_building_msg(const dlkPacket &packet);
    // A datagram of the data path from an address without an SA: true when
    // the controller took the block over (it goes back through the context's
    // free_packet), false to leave it with the caller.
    virtual bool add_dlt_building_msg(tunnelMsg *message);
    // A link of the peer is down: kind 1 TX, 2 RX, 3 both.
    virtual void add_dlt_link_down_msg(const ipAddress &vip, int kind);
    bool add_dlt_ip_msg(const ipAddress &address, uint16_t port, uint32_t ip_type, uint32_t hops);
    // The peer's TX link misses keepalives: an echo over the direct path.
    virtual void add_dlt_keepalive_echo(const ipAddress &vip);

    // Set once the own link-address table has been filled.
    virtual bool addresses_ready() const { return addresses_ready_.load(); }
    // The own public address or UDP port was set: a worker still waiting
    // for them looks again.
    void own_addresses_changed();

    // ---- the worker's steps (worker thread, or a test without the worker) ----
    bool _ec_key_create();
    // Handles every queued message at time now (milliseconds of the clock).
    void process_queue(uint64_t now);
    // The sweep and the hole keepalive when their time has come (both count
    // from start_timers, which the worker calls as it begins).
    void start_timers(uint64_t now);
    void run_timers(uint64_t now);
    void _process_timeout_all(uint64_t now);
    void _keepalive_hole_for_peer_tx_link_build(uint64_t now);
    void _add_dlt_ip(const ipAddress &address, uint16_t port, uint32_t ip_type, uint32_t hops);
    // A peer-link datagram out of the tunnel (the gateway's SA, or a peer's
    // own link SA named by link_vip): data and length are the UDP payload.
    // 1 when taken (the block is the controller's), 0 when the frame is not
    // for the gateway socket's port (it goes on as any frame), -1 when it
    // is refused (the caller drops it).
    virtual int add_dlt_frame(tunnelMsg *message, const uint8_t *data, uint32_t length, dlkPath path,
                              const ipAddress &link_vip);
    // Read access for tests and the status report.
    const dlkPeer *find_peer(const ipAddress &vip) const;
    // Datagrams the intake dropped for the path they came by.
    uint64_t intake_dropped() const { return intake_dropped_; }
    const dltIpTable &own_ips() const { return own_ips_; }
    const uint8_t *own_public_key() const { return pub_key_; }
    size_t queued() const;

protected:
    // ---- CDLKConteroller.cpp ----
    static void *worker(void *self);
    void _worker();
    void _init_dlt_ips();
    // A message from its block to the queue inside the intake: false, and
    // nothing queued, when the pool is exhausted, or for a packet block while
    // the controller is stopped. fill writes the payload into the block.
    template <class Fill>
    bool _post(uint32_t type, const ipAddress *peer, int priority, const char *name, bool packet, Fill fill);
    bool _push(dlkMsg *msg, int priority, const char *name);
    bool _push_peer_change(dlkPeerChange change, const char *name);
    dlkMsg *_new_msg(uint32_t type, const ipAddress *peer);
    bool _push_json(uint32_t type, const ipAddress *peer, const FJson &payload, int priority,
                    const char *name);
    void _dispatch(dlkMsg *msg, uint64_t now);
    // When the sweep is next due: 5 s after the last one, or earlier when a
    // peer's resend, fall-back or reopen falls due.
    uint64_t _next_sweep() const;
    void _release_msg(dlkMsg *msg);
    void _clean_msg_queue();
    // The device changes queued so far (before any queued message).
    void _apply_peer_changes(uint64_t now);
    void _add_peer(const deviceFields &device, uint64_t now);
    void _remove_peer(const ipAddress &vip);
    dlkPeer *_peer(const ipAddress &vip);
    ipAddress _own_vip();

    // ---- dlkPackets.cpp ----
    bool _send_packet(const ipAddress &address, uint16_t port, uint16_t type, bool via_tunnel,
                      const uint8_t *payload, size_t length, int times, uint8_t version);
    void _queue_job(uint8_t version, const ipAddress &address, uint16_t port, uint16_t type, bool via_tunnel,
                    const std::string &payload = std::string());
    void _queue_hole(const ipAddress &address, uint16_t port, uint32_t ttl);
    // The direct sends to a peer's addresses: an address that is not
    // confirmed takes from the peer's budget for the second, and nothing is
    // queued once it is spent.
    bool _may_send_unproven(dlkPeer &peer, const ipAddress &address, uint32_t datagrams, uint64_t now);
    void _queue_peer_hole(dlkPeer &peer, const ipAddress &address, uint16_t port, uint32_t ttl, uint64_t now);
    void _queue_peer_direct(dlkPeer &peer, uint8_t version, const ipAddress &address, uint16_t port,
                            uint16_t type, const std::string &payload, uint64_t now);
    // Whether a packet came by the peer's own path: out of the gateway
    // tunnel or under the peer's own link SA, with the peer's vip as inner
    // source. The only way the peer's keys, responses and tear-downs are taken.
    static bool _from_peer_vip(const dlkPeer &peer, const dlkPacket &packet);
    // The intake: the peer the header names, when the datagram's message may
    // come by its path (dlkIntake.h); null, and counted, when not.
    dlkPeer *_intake(const dlkPacket &packet, dlkAllowed &allowed);
    void _send_jobs();
    void _process_build_peer_to_peer(const dlkPacket &packet, uint64_t now);
    bool _parser_msg(const dlkPacket &packet, FProtobuf &tree);
    bool _unpackage_algo_level(dlkPeer &peer, const FProtobuf &tree);
    bool _unpackage_mac_addr(dlkPeer &peer, const FProtobuf &tree);
    bool _unpackage_dlk_ips(dlkPeer &peer, const FProtobuf &tree);
    // Enters an address into the peer's table (an existing entry takes the
    // new bits, a confirmed one also the port); a confirmed address may take
    // the place of a candidate in a full table. Null when there is no room.
    dltIpEntry *_add_peer_ip(dlkPeer &peer, const ipAddress &address, uint16_t port, uint32_t ip_type,
                             uint32_t hops, bool confirmed);
    bool _unpackage_pub_key(dlkPeer &peer, const FProtobuf &tree);
    void _package_dlk_ips(FProtobuf &tree);
    void _package_offer(dlkPeer &peer, FProtobuf &tree);

    // ---- dlkHandshake.cpp ----
    void _package_notify(dlkPeer &peer, FProtobuf &tree, const uint8_t nonce[DLT_NONCE_LEN]);
    bool _ecdh_create_key(dlkPeer &peer, const uint8_t *peer_key);
    bool _take_peer_key(dlkPeer &peer, const uint8_t *peer_key);
    bool _new_nonce(uint8_t nonce[DLT_NONCE_LEN]);
    // A proof this side makes for the peer, and the check of one the peer made.
    void _proof_to_peer(const dlkPeer &peer, dltProofKind kind, const uint8_t nonce[DLT_NONCE_LEN],
                        const dltIpItem *address, uint8_t out[DLT_PROOF_LEN]);
    bool _proof_from_peer(const dlkPeer &peer, dltProofKind kind, const uint8_t nonce[DLT_NONCE_LEN],
                          const dltIpItem *address, const uint8_t proof[DLT_PROOF_LEN]);
    void _process_ike(const ipAddress &vip, uint64_t now);
    void _notify_request_send(dlkPeer &peer);
    void _process_notify_request(dlkPeer &peer, const dlkPacket &packet, uint64_t now);
    void _notify_response_send(dlkPeer &peer, const uint8_t initiator_nonce[DLT_NONCE_LEN], uint64_t now);
    void _process_notify_response(dlkPeer &peer, const dlkPacket &packet, uint64_t now);
    void _auth_request_send(dlkPeer &peer, uint64_t now);
    // Return routability: the responder's fresh value to a proven request's
    // source, the initiator's proof of it back from where it was sent.
    void _challenge_send(dlkPeer &peer, const dlkPacket &packet, const dltIpItem &mine, uint64_t now);
    void _process_challenge(dlkPeer &peer, const dlkPacket &packet, const FProtobuf &tree, uint64_t now);
    bool _process_challenge_answer(dlkPeer &peer, const dlkPacket &packet, const FProtobuf &tree,
                                   uint64_t now);
    void _rx_link_proven(dlkPeer &peer, const ipAddress &address, uint16_t port, const dltIpItem &mine);
    void _process_auth_request(dlkPeer &peer, const dlkPacket &packet, uint64_t now);
    void _process_auth_response(dlkPeer &peer, const dlkPacket &packet, uint64_t now);
    bool _create_dlk_link(dlkPeer &peer, const ipAddress &address, uint16_t port, uint32_t direction);
    bool _tx_link_built(dlkPeer &peer, uint32_t direction, uint64_t now);

    // ---- dlkOldProtocol.cpp ----
    void _process_ike_old(const ipAddress &vip, uint64_t now);
    void _process_build_peer_to_peer_old(const dlkPacket &packet, uint64_t now);
    void _process_timeout_old(dlkPeer &peer, uint64_t now);
    void _send_probe_old(dlkPeer &peer);
    void _send_pub_key_old(dlkPeer &peer);
    bool _old_link_proven(dlkPeer &peer, uint64_t now);
    // Whether (address, port) is a confirmed address of the peer's.
    bool _confirmed_at(const dlkPeer &peer, const ipAddress &address, uint16_t port) const;
    bool _same_public(const dlkPeer &peer);

    // ---- dlkTimers.cpp ----
    void _process_timeout(dlkPeer &peer, uint64_t now);
    void _send_hole_packet(const ipAddress &address, uint16_t port, uint32_t ttl);
    uint32_t _get_hops(const ipAddress &address);
    uint32_t _route_trace_when_add_pubip(const ipAddress &second, const ipAddress &address);
    uint32_t _route_trace_by_peer_pubip(const ipAddress &address, uint32_t bits);
    uint32_t _trace_hops_by_type(const ipAddress &address, const ipAddress &second, uint32_t bits);
    void _keepalive_echo_send(dlkPeer &peer);
    void _process_rx_broken(dlkPeer &peer, const dlkPacket &packet, uint64_t now);
    void _process_dlt_disable(dlkPeer &peer, const dlkPacket &packet, uint64_t now);
    void _process_keepalive_echo(dlkPeer &peer);
    void _process_keepalive_reply(dlkPeer &peer);
    void _protect_route(const ipAddress &address, bool remove);
    void _protect_peer_routes(dlkPeer &peer);
    void _remove_peer_routes(dlkPeer &peer, const ipAddress *keep);
    void _link_down(const ipAddress &vip, uint32_t sa_type, uint64_t now);
    void _destroy_dlk_link(dlkPeer &peer, uint32_t sa_type);
    void _reset_peer(dlkPeer &peer, uint32_t sides, uint64_t now);
    void _remove_all_peer(bool broken_only, uint64_t now);
    bool _is_own_ip(const ipAddress &address) const;

    dlkContext *ctx_ = nullptr;

    // ---- members, in order ----
    msgQueue<dlkMsg *> queue_;                                    // its own mutex
    msgPool pool_{msgPool::PEER_CHUNK_SIZE, DLK_MSG_POOL_CHUNKS}; // its own mutex
    dlkPeerChanges peer_changes_;                                 // its own mutex
    dltIpTable own_ips_;                                          // worker only
    std::map<ipAddress, dlkPeer, ipOrder> peers_;                 // worker only
    pevent *wake_ = nullptr; // auto-reset: stays set until the worker takes it
    uint8_t pub_key_[64] = {};
    uint32_t pub_key_len_ = 0;
    uint8_t priv_key_[32] = {};
    uint32_t own_vip_cache_ = 0; // network order; 0: read again
    std::atomic<bool> stopping_{false};
    // The intake: a poster is counted from a message's block to its place in
    // the queue, and clear closes the intake (waiting until no poster is
    // left) from the moment it empties the queue until the pool is freed, so
    // a block is never freed under a poster or with a message in it; a post
    // meets the closed intake and is refused, as a packet is after stop(). No lock
    // is taken for a post. Packet blocks belong to the gateway's pools,
    // which go once the controller has stopped: from stop() until the next
    // start() none is taken (control messages still queue, for the next
    // start).
    class intakeClosed {
    public:
        explicit intakeClosed(CDLKConteroller &c);
        ~intakeClosed();
        intakeClosed(const intakeClosed &) = delete;
        intakeClosed &operator=(const intakeClosed &) = delete;

    private:
        CDLKConteroller &c_;
    };
    // False, and nothing may be posted, while clear() has the intake closed.
    bool _enter_intake();
    void _leave_intake();
    std::atomic<uint32_t> posting_{0};
    std::atomic<bool> intake_closed_{false};
    std::atomic<bool> takes_packets_{true};
    std::atomic<bool> addresses_ready_{false};
    thread_wrapper *thread_ = nullptr;

    // Worker only: the deferred sends of the handler or sweep in progress,
    // and the timers' last runs.
    std::vector<dlkHoleTarget> holes_;
    std::vector<dlkSendJob> jobs_;
    uint64_t last_sweep_ = 0;
    uint64_t last_hole_keepalive_ = 0;
    // The budget for unproven addresses across all peers (worker only).
    uint64_t global_budget_second_ = 0;
    uint32_t global_budget_used_ = 0;
    uint64_t intake_dropped_ = 0; // worker only
};
