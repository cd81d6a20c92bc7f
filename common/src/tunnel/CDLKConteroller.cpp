/*
 * Turns calls from other threads into work for one worker, which alone touches the peer and
 * own-address tables while it runs. A poster queues a filled pool block, or a device change on a
 * separate queue, and then sets the wake event. The worker takes the entry, runs the handler for
 * its type, flushes the sends the handler put off and looks at the timers. Shutdown goes stop,
 * join, clear, because clear empties the tables and frees the pool under the messages. A packet's
 * block stays the poster's until its message is queued; after that, dispatch or the drain gives it
 * back.
 */
#include "tunnel/CDLKConteroller.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "FJson.h"
#include "foundation/clock.h"
#include "foundation/ecdh.h"
#include "foundation/events.h"
#include "foundation/logger.h"
#include "pevents.h"
#include "tunnel/dlkContext.h"
#include "tunnel/tunnelMsg.h"

// Strict order for the map keys: family first, then the address bytes in use. Bytes past a V4
// address are not compared, so leftovers there cannot make two keys of one address.
bool ipOrder::operator()(const ipAddress &a, const ipAddress &b) const
{
    if (a.family != b.family)
        return a.family < b.family;
    const size_t n = a.family == IP_FAMILY_V4 ? IP_V4_ADDR_LEN : IP_V6_ADDR_LEN;
    return std::memcmp(a.addr, b.addr, n) < 0;
}

namespace {

// The peer field of a message that carries no peer.
ipAddress no_peer()
{
    ipAddress a;
    a.family = IP_FAMILY_V4;
    return a;
}

// A received packet is carried in the message payload as this record.
static_assert(sizeof(dlkPacket) <= DLK_MSG_PAYLOAD);

// The payload must hold a non-empty text that ends inside the block. strnlen returns 2000 when no
// zero byte is found, so that length means an unterminated text and is refused like an empty one.
// Valid JSON that is not an object is refused too, since the handlers read named fields.
bool parse_json(const dlkMsg *msg, FJson &out)
{
    const char *text = reinterpret_cast<const char *>(msg->payload);
    const size_t length = strnlen(text, DLK_MSG_PAYLOAD);
    if (length == 0 || length == DLK_MSG_PAYLOAD)
        return false;
    FJsonReader reader;
    return reader.parse(text, length, out) && out.type() == JT_OBJECT;
}

} // namespace

CDLKConteroller::CDLKConteroller() : thread_(new thread_wrapper) {}

CDLKConteroller::~CDLKConteroller()
{
    // The worker has to be joined before anything below is torn down, as it uses the queue, the
    // event and the keys.
    if (thread_->running()) {
        stop();
        wait_stop();
    }
    // Needed even after wait_stop: messages may have been queued since, or on a controller that
    // never ran, and a packet among them still holds a block of the data path.
    _clean_msg_queue();
    if (wake_)
        DestroyEvent(wake_);
    std::memset(priv_key_, 0, sizeof priv_key_);
    delete thread_;
}

// ---- lifecycle ----

bool CDLKConteroller::start()
{
    // The flags are set before the thread exists, so the worker cannot see the stop of an earlier
    // run and end at once.
    stopping_.store(false);
    takes_packets_.store(true);
    addresses_ready_.store(false);
    // Auto-reset and initially unset. The event is kept across restarts, so a message posted
    // between two runs leaves it set for the next worker.
    if (!wake_)
        wake_ = CreateEvent(false, false);
    OLOG(LL_D, LM_DLK, "start CDLKConteroller interface.");
    if (!ctx_ || !wake_ || !thread_->start(&CDLKConteroller::worker, this)) {
        OLOG(LL_E, LM_DLK, "create DLK proxy client worker thread fail.");
        stopping_.store(true);
        return false;
    }
    OLOG(LL_D, LM_DLK, "create worker thread succ.");
    return true;
}

void CDLKConteroller::stop()
{
    OLOG(LL_D, LM_DLK, "stopping CDLKConteroller interface.");
    // The flag goes up before the event is set. The other way round, the worker could use up the
    // wake-up, find no stop and go back to a wait that may have no deadline.
    stopping_.store(true);
    addresses_ready_.store(false);
    // A packet block taken from now on would stay queued after the
    // gateway's pools are gone.
    takes_packets_.store(false);
    if (wake_)
        SetEvent(wake_);
}

void CDLKConteroller::wait_stop()
{
    OLOG(LL_D, LM_DLK, "waiting DLK worker thread end.");
    // The join comes first because clear returns without doing anything while the thread still
    // counts as running.
    thread_->join();
    OLOG(LL_D, LM_DLK, "DLK worker thread end.");
    clear();
    OLOG(LL_D, LM_DLK, "CDLKConteroller interface stopped.");
}

void CDLKConteroller::clear()
{
    if (thread_->running())
        return; // only once the worker has been joined
    // Closed from the drain to the pool's release: a message posted in
    // between (the AS session's handler still runs) is refused, never left
    // in a block about to be freed.
    intakeClosed closed(*this);
    // Messages are drained while their blocks still exist; pool_.clear() at the end frees the
    // memory they lie in.
    _clean_msg_queue();
    // Links and routes are torn down from the peer records, so this has to precede peers_.clear().
    // Without a context there is no clock to take the time from, and the step is left out.
    if (ctx_)
        _remove_all_peer(false, ctx_->clock().now());
    peers_.clear();
    own_ips_.clear();
    OLOG(LL_D, LM_DLK, "dlt msg pool size : %lu",
         static_cast<unsigned long>(pool_.chunk_count() * msgPool::PEER_CHUNK_SIZE));
    pool_.clear();
}

// ---- intake ----

CDLKConteroller::intakeClosed::intakeClosed(CDLKConteroller &c) : c_(c)
{
    // The posters see the flag, or this sees them in the count: each side
    // writes its own before it reads the other's (both sequentially
    // consistent).
    c_.intake_closed_.store(true);
    // Posters hold the count only from block to queue, so the wait is short and yielding is
    // enough. A refused poster takes its count back as well, so it cannot keep this loop going.
    while (c_.posting_.load() != 0)
        std::this_thread::yield();
}

CDLKConteroller::intakeClosed::~intakeClosed()
{
    // Runs as clear() returns, after the pool has been freed. Later posts take new blocks and wait
    // for the next start.
    c_.intake_closed_.store(false);
}

// Counts the caller first and reads the flag second; the reverse order would let clear() see a
// count of zero just before a poster goes on. Each true needs one _leave_intake, or clear() waits
// forever.
bool CDLKConteroller::_enter_intake()
{
    posting_.fetch_add(1);
    if (!intake_closed_.load())
        return true;
    posting_.fetch_sub(1);
    return false;
}

void CDLKConteroller::_leave_intake()
{
    // Release order makes the finished push visible to the thread that reads the count as zero, so
    // the drain that follows finds the message.
    posting_.fetch_sub(1, std::memory_order_release);
}

void *CDLKConteroller::worker(void *self)
{
    static_cast<CDLKConteroller *>(self)->_worker();
    return nullptr;
}

void CDLKConteroller::_worker()
{
    // start() refuses to run without a context, so ctx_ needs no check on this thread.
    daemonClock &clock = ctx_->clock();
    start_timers(clock.now());
    OLOG(LL_D, LM_DLK, "CDLKConteroller worker begin");
    std::memset(pub_key_, 0, sizeof pub_key_);
    std::memset(priv_key_, 0, sizeof priv_key_);
    _ec_key_create();
    // Blocks until the own address and port are known or a stop comes. Messages and device changes
    // posted meanwhile stay queued for the loop below.
    _init_dlt_ips();
    if (!stopping_.load() && ctx_->wait_tun_ready(stopping_, 3) && !stopping_.load() &&
        ctx_->rebuild_tunnel_wanted()) {
        OLOG(LL_D, LM_DLK, "notify rebuild tunnel(for Android and iOS).");
        ctx_->post_rebuild_tunnel();
    }
    while (!stopping_.load()) {
        const uint64_t now = clock.now();
        // Repeated before each message, so a message about a device finds the peer record if the
        // device was added before this pass.
        _apply_peer_changes(now);
        // One message per pass, so a long queue cannot hold up the timers: run_timers follows
        // every message.
        dlkMsg *msg = queue_.pop();
        if (msg) {
            OLOG(LL_O, LM_DLK, "process DLT msg type %d ", static_cast<int>(msg->type));
            _dispatch(msg, now);
            _release_msg(msg);
        } else {
            // The event stays set for a message queued since the pop, so the
            // wait ends at once for it; otherwise it lasts until the next
            // timer falls due.
            int index = -1;
            clock.wait_any_until(&wake_, 1,
                                 dlkTimers::worker_deadline(clock.now(), _next_sweep(), last_hole_keepalive_),
                                 index);
        }
        // The clock is read again because a handler can take long, a hop trace for instance a
        // second or more; the time from the top of the pass would let due timers wait.
        run_timers(clock.now());
    }
    OLOG(LL_D, LM_DLK, "CDLKConteroller worker end.");
}

void CDLKConteroller::start_timers(uint64_t now)
{
    last_sweep_ = now;
    last_hole_keepalive_ = now;
}

uint64_t CDLKConteroller::_next_sweep() const
{
    // The regular sweep is the upper limit and each peer can only bring it forward. With the last
    // sweep at 10000 ms the start value is 15000; a peer whose resend falls due at 12000 makes the
    // result 12000.
    uint64_t due = dlkTimers::sweep_due(last_sweep_);
    for (const auto &kv : peers_)
        due = std::min(due, dlkTimers::attempt_due(dlk_attempt_of(kv.second.tx_state), kv.second.last_attempt,
                                                   last_sweep_));
    return due;
}

void CDLKConteroller::run_timers(uint64_t now)
{
    // The sweep runs at least every 5 s and at the moment a peer's resend,
    // fall-back or reopen falls due, whatever ended the worker's wait.
    if (now >= _next_sweep()) {
        _process_timeout_all(now);
        // Counts from the actual run and not from the due time: a sweep due at 15000 that runs at
        // 17000 puts the next regular one at 22000, with no burst to catch up.
        last_sweep_ = now;
    }
    if (dlkTimers::hole_keepalive_due(now, last_hole_keepalive_)) {
        _keepalive_hole_for_peer_tx_link_build(now);
        last_hole_keepalive_ = now;
    }
}

void CDLKConteroller::process_queue(uint64_t now)
{
    // Empties the whole queue with one fixed time and leaves the timers alone, so the caller has
    // to run them itself. Device changes are taken once, before the first message.
    _apply_peer_changes(now);
    while (dlkMsg *msg = queue_.pop()) {
        _dispatch(msg, now);
        _release_msg(msg);
    }
}

size_t CDLKConteroller::queued() const
{
    // The two sizes are read one after the other, so with posters active the sum is only an
    // estimate.
    return queue_.size() + peer_changes_.size();
}

void CDLKConteroller::_init_dlt_ips()
{
    ipAddress pub;
    uint16_t pub_port = 0;
    // The address and the port may be set separately, so both are checked again after each
    // wake-up. A stop leaves the table empty and addresses_ready_ false.
    for (;;) {
        if (stopping_.load())
            return;
        ctx_->own_public(pub, pub_port);
        if (ip_is_valid(pub) && ctx_->own_local_port() != 0)
            break;
        // Whoever sets the address or the port wakes the worker, as do a
        // queued message and the stop: nothing to look at meanwhile.
        int index = -1;
        ctx_->clock().wait_any_until(&wake_, 1, DLK_NEVER, index);
    }
    const ipAddress local = ctx_->own_local_address();
    if (!ctx_->st_on()) {
        _protect_route(pub, false);
        ctx_->clock().sleep_for(200);
    }
    // A local address that differs from the public one means a NAT in between: both are entered,
    // the local one at 1 hop and the public one unknown until traced. If they are equal, or the
    // local one is invalid, the public address stands alone at 1 hop.
    if (!ipAddress::equal(pub, local) && ip_is_valid(local)) {
        _add_dlt_ip(pub, pub_port, DLT_IP_PUBLIC, DLT_HOPS_UNKNOWN);
        _add_dlt_ip(local, ctx_->own_local_port(), DLT_IP_LOCAL, 1);
        const uint32_t hops = _route_trace_when_add_pubip(ctx_->gateway_address(), pub);
        // The count is written into the entry directly, because _add_dlt_ip changes only the type
        // bits of an address it already has. A failed trace leaves the entry at unknown.
        auto it = own_ips_.find(pub);
        if (hops != DLT_HOPS_UNKNOWN && it != own_ips_.end())
            it->second.hops = hops;
    } else {
        _add_dlt_ip(pub, pub_port, DLT_IP_PUBLIC, 1);
    }
    addresses_ready_.store(true);
}

// ---- queue ----

dlkMsg *CDLKConteroller::_new_msg(uint32_t type, const ipAddress *peer)
{
    void *block = pool_.alloc();
    if (!block)
        return nullptr;
    auto *msg = static_cast<dlkMsg *>(block);
    // A pool block may hold an old message. Zeroing from peer on also gives every JSON text its
    // terminating zero, since _push_json copies the characters alone.
    std::memset(reinterpret_cast<uint8_t *>(msg) + offsetof(dlkMsg, peer), 0,
                sizeof(dlkMsg) - offsetof(dlkMsg, peer));
    msg->type = type;
    msg->peer = peer ? *peer : no_peer();
    return msg;
}

template <class Fill>
bool CDLKConteroller::_post(uint32_t type, const ipAddress *peer, int priority, const char *name, bool packet,
                            Fill fill)
{
    // On false the caller still owns whatever the payload would have pointed to. fill runs before
    // the push, because once queued the message can be handled and its block released at any
    // moment.
    if (!_enter_intake())
        return false;
    bool queued = false;
    if (!packet || takes_packets_.load()) {
        if (dlkMsg *msg = _new_msg(type, peer)) {
            fill(*msg);
            queued = _push(msg, priority, name);
        }
    }
    _leave_intake();
    return queued;
}

bool CDLKConteroller::_push(dlkMsg *msg, int priority, const char *name)
{
    if (!queue_.push(msg, priority)) {
        // Only the message block goes back here; a packet block named in the payload stays with
        // the caller, who learns of it from the false.
        _release_msg(msg);
        return false;
    }
    if (wake_)
        SetEvent(wake_);
    OLOG(LL_V, LM_DLK, "add %s msg to queue", name);
    return true;
}

bool CDLKConteroller::_push_json(uint32_t type, const ipAddress *peer, const FJson &payload, int priority,
                                 const char *name)
{
    // Serialized before the intake is entered, which keeps the counted stretch short. The lambda
    // may hold a reference to the text because _post calls it before returning.
    const std::string text = payload.toString();
    return _post(type, peer, priority, name, false, [&text](dlkMsg &msg) {
        // Copied only when it fits with its terminating zero; a longer one
        // arrives empty and its handler does nothing.
        if (!text.empty() && text.size() < DLK_MSG_PAYLOAD)
            std::memcpy(msg.payload, text.data(), text.size());
    });
}

void CDLKConteroller::_release_msg(dlkMsg *msg)
{
    // Frees the block alone. Anything the payload owns has to be given back first, as _dispatch
    // and _clean_msg_queue do.
    pool_.release(msg);
}

// Device changes go to their own queue, which grows with the device list
// (dlkPeerChanges.h); they are taken before any queued message.
bool CDLKConteroller::_push_peer_change(dlkPeerChange change, const char *name)
{
    // Copied first, because the failure log needs the address after change has been moved from.
    const ipAddress vip = change.vip;
    if (!peer_changes_.push(std::move(change))) {
        OLOG(LL_E, LM_DLK, "%s for %s lost: out of memory", name, ip_to_string(vip).c_str());
        return false;
    }
    if (wake_)
        SetEvent(wake_);
    OLOG(LL_V, LM_DLK, "add %s msg to queue", name);
    return true;
}

void CDLKConteroller::add_peer(const deviceInfo &device)
{
    dlkPeerChange change;
    change.type = DMT_ADD_PEER;
    {
        // The fields are copied under the device's own lock, so the worker later reads a
        // consistent copy without taking that lock.
        std::lock_guard<std::mutex> g(device.mtx);
        change.vip = device.vip;
        change.device.reset(new (std::nothrow) deviceFields(device));
    }
    if (!change.device) {
        OLOG(LL_E, LM_DLK, "%s for %s lost: out of memory", "DMT_ADD_PEER", ip_to_string(change.vip).c_str());
        return;
    }
    _push_peer_change(std::move(change), "DMT_ADD_PEER");
}

void CDLKConteroller::add_remove_peer_msg(const ipAddress &address)
{
    dlkPeerChange change;
    change.type = DMT_REMOVE_PEER;
    change.vip = address;
    _push_peer_change(std::move(change), "DMT_REMOVE_PEER");
}

void CDLKConteroller::add_remove_all_peer_msg(int broken_only)
{
    dlkPeerChange change;
    change.type = DMT_REMOVE_ALL_PEER;
    change.vip = no_peer();
    change.broken_only = broken_only != 0;
    _push_peer_change(std::move(change), "DMT_REMOVE_ALL_PEER");
}

void CDLKConteroller::_apply_peer_changes(uint64_t now)
{
    // An add without its device copy matches no branch and is skipped. The sends put off by the
    // whole batch go out together after the loop.
    for (dlkPeerChange &c : peer_changes_.take()) {
        OLOG(LL_O, LM_DLK, "process DLT msg type %d ", static_cast<int>(c.type));
        if (c.type == DMT_ADD_PEER && c.device)
            _add_peer(*c.device, now);
        else if (c.type == DMT_REMOVE_PEER)
            _remove_peer(c.vip);
        else if (c.type == DMT_REMOVE_ALL_PEER)
            _remove_all_peer(c.broken_only, now);
    }
    _send_jobs();
}

void CDLKConteroller::add_ike_vip(const ipAddress &address)
{
    _post(DMT_DLT_ADD_IKE_VIP, &address, 2, "DMT_DLT_ADD_IKE_VIP", false, [](dlkMsg &) {});
}

bool CDLKConteroller::add_dlt_begin_ike_msg(const ipAddress &vip, int version)
{
    // The peer travels in the JSON and the message's peer field stays empty. The key "dlt_verison"
    // is spelled the same way in _dispatch; changing one side alone breaks the message.
    FJson j(JT_OBJECT);
    j["peer_vip"] = FJson(ip_to_string(vip));
    j["dlt_verison"] = FJson(int32_t(version));
    return _push_json(DMT_DLT_BEGIN_IKE, nullptr, j, 2, "DMT_DLT_BEGIN_IKE");
}

int CDLKConteroller::add_dlt_building_msg(const dlkPacket &packet)
{
    // Works on a copy because the check fills in the header, and the handler later picks the
    // protocol version from it. The record is copied byte for byte into the payload, so it has to
    // stay trivially copyable.
    dlkPacket p = packet;
    if (!dlt_check_packet(packet.data, packet.length, p.header))
        return 0;
    return _post(DMT_DLT_BUILDING, nullptr, 2, "DMT_DLT_BUILDING", true,
                 [&p](dlkMsg &msg) { std::memcpy(msg.payload, &p, sizeof p); })
               ? 1
               : 0;
}

bool CDLKConteroller::add_dlt_building_msg(tunnelMsg *message)
{
    if (!message || !ctx_)
        return false;
    // path keeps its default, plain: the datagram came from an outer address that nothing has
    // proven yet.
    dlkPacket p;
    p.block = message;
    p.owner = ctx_;
    p.release = [](void *block, void *owner) {
        static_cast<dlkContext *>(owner)->free_packet(static_cast<tunnelMsg *>(block));
    };
    p.data = message->wire;
    p.length = message->wire_len;
    p.source = message->outer_addr;
    p.source_port = message->outer_port;
    return add_dlt_building_msg(p) == 1;
}

int CDLKConteroller::add_dlt_frame(tunnelMsg *message, const uint8_t *data, uint32_t length, dlkPath path,
                                   const ipAddress &link_vip)
{
    // A zero port is ruled out separately, since it would otherwise match an own port that is not
    // set yet. 0 lets the frame go on as ordinary traffic, while -1 below means it was meant for
    // the controller but not taken.
    if (!message || !ctx_ || message->dst_port == 0 || message->dst_port != ctx_->own_local_port())
        return 0;
    dlkPacket p;
    p.block = message;
    p.owner = ctx_;
    p.release = [](void *block, void *owner) {
        static_cast<dlkContext *>(owner)->free_packet(static_cast<tunnelMsg *>(block));
    };
    p.data = data;
    p.length = length;
    // The inner source of the frame, not the outer address; together with path and link_vip it
    // tells the intake whom the datagram can speak for.
    p.source = message->src;
    p.source_port = message->src_port;
    p.path = path;
    p.link_vip = link_vip;
    return add_dlt_building_msg(p) == 1 ? 1 : -1;
}

void CDLKConteroller::add_dlt_link_down_msg(const ipAddress &vip, int kind)
{
    // The handler takes the peer from the message's peer field and only sa_type from the JSON.
    FJson j(JT_OBJECT);
    j["peer_vip"] = FJson(ip_to_string(vip));
    j["sa_type"] = FJson(uint32_t(kind));
    _push_json(DMT_DLT_LINK_DOWN, &vip, j, 3, "DMT_DLT_LINK_DOWN");
}

bool CDLKConteroller::add_dlt_ip_msg(const ipAddress &address, uint16_t port, uint32_t ip_type, uint32_t hops)
{
    FJson j(JT_OBJECT);
    j["dlt_ip"] = FJson(ip_to_string(address));
    // The port is carried as a plain number in network order and cast back to 16 bits in
    // _dispatch, so no byte swap belongs on either side.
    j["dlt_port"] = FJson(uint32_t(port));
    j["ip_type"] = FJson(ip_type);
    j["hops"] = FJson(hops);
    return _push_json(DMT_ADD_DLT_IP, nullptr, j, 3, "DMT_ADD_DLT_IP");
}

void CDLKConteroller::add_dlt_keepalive_echo(const ipAddress &vip)
{
    _post(DMT_ADD_DLT_KEEPALIVE_ECHO, &vip, 2, "DMT_ADD_DLT_KEEPALIVE_ECHO", false, [](dlkMsg &) {});
}

void CDLKConteroller::_clean_msg_queue()
{
    // Drops messages without handling them but gives back what they own: packet blocks to the data
    // path, device copies to the heap. A new message type that owns something needs a case here as
    // well as in _dispatch.
    peer_changes_.clear();
    while (dlkMsg *msg = queue_.pop()) {
        switch (msg->type) {
        case DMT_DLT_BUILDING: {
            dlkPacket p;
            std::memcpy(&p, msg->payload, sizeof p);
            if (p.release)
                p.release(p.block, p.owner);
            break;
        }
        case DMT_ADD_PEER: {
            deviceFields *d = nullptr;
            // NOLINTNEXTLINE(bugprone-sizeof-expression): the pointer itself is the payload
            std::memcpy(&d, msg->payload, sizeof d);
            delete d;
            break;
        }
        case DMT_DLT_ADD_IKE_VIP:
        case DMT_DLT_BEGIN_IKE:
        case DMT_DLT_LINK_DOWN:
        case DMT_REMOVE_PEER:
        case DMT_REMOVE_ALL_PEER:
        case DMT_ADD_DLT_IP:
        case DMT_ADD_DLT_KEEPALIVE_ECHO:
            break;
        default:
            OLOG(LL_W, LM_DLK, "msg type = %d undo!", static_cast<int>(msg->type));
            break;
        }
        _release_msg(msg);
    }
}

// ---- dispatch ----

void CDLKConteroller::_dispatch(dlkMsg *msg, uint64_t now)
{
    // The caller releases the message block afterwards; this function releases only what the
    // payload owns. Leaving a case early with break still reaches _send_jobs at the end.
    switch (msg->type) {
    case DMT_DLT_ADD_IKE_VIP:
        _process_ike(msg->peer, now);
        break;
    case DMT_DLT_BEGIN_IKE: {
        FJson j;
        if (!parse_json(msg, j) || !ctx_->dlt_on())
            break;
        // Reading a field can throw when it is missing or of the wrong type. Catching it here
        // costs one message; uncaught, it would end the worker thread and with it the process.
        try {
            const ipAddress vip = ip_address_from_text(j.get("peer_vip").asString());
            if (j.get("dlt_verison").asInt() == 1)
                _process_ike_old(vip, now);
            else
                _process_ike(vip, now);
        } catch (...) {
            OLOG(LL_W, LM_DLK, "invalid DMT_DLT_BEGIN_IKE msg");
        }
        break;
    }
    case DMT_DLT_BUILDING: {
        dlkPacket p;
        std::memcpy(&p, msg->payload, sizeof p);
        if (p.header.version == DLT_HEAD_VERSION_OLD)
            _process_build_peer_to_peer_old(p, now);
        else
            _process_build_peer_to_peer(p, now);
        // Given back after the handler, since p.data points into the block. A handler that needs
        // bytes for later has to copy them.
        if (p.release)
            p.release(p.block, p.owner);
        break;
    }
    case DMT_DLT_LINK_DOWN: {
        FJson j;
        if (!parse_json(msg, j))
            break;
        try {
            _link_down(msg->peer, j.get("sa_type").asUInt(), now);
        } catch (...) {
            OLOG(LL_W, LM_DLK, "invalid DMT_DLT_LINK_DOWN msg");
        }
        break;
    }
    case DMT_ADD_PEER: {
        deviceFields *d = nullptr;
        // NOLINTNEXTLINE(bugprone-sizeof-expression): the pointer itself is the payload
        std::memcpy(&d, msg->payload, sizeof d);
        if (d)
            _add_peer(*d, now);
        delete d;
        break;
    }
    case DMT_REMOVE_PEER:
        _remove_peer(msg->peer);
        break;
    case DMT_REMOVE_ALL_PEER: {
        FJson j;
        if (!parse_json(msg, j))
            break;
        try {
            _remove_all_peer(j.get("broken_only").asBool(), now);
        } catch (...) {
            OLOG(LL_W, LM_DLK, "invalid DMT_REMOVE_ALL_PEER msg");
        }
        break;
    }
    case DMT_ADD_DLT_IP: {
        FJson j;
        if (!parse_json(msg, j))
            break;
        try {
            const ipAddress a = ip_address_from_text(j.get("dlt_ip").asString());
            if (ip_is_valid(a))
                _add_dlt_ip(a, uint16_t(j.get("dlt_port").asUInt()), j.get("ip_type").asUInt(),
                            j.get("hops").asUInt());
        } catch (...) {
            OLOG(LL_W, LM_DLK, "invalid DMT_ADD_DLT_IP msg");
        }
        break;
    }
    case DMT_ADD_DLT_KEEPALIVE_ECHO:
        // The peer may have been removed since the echo was queued; the message is then dropped.
        if (dlkPeer *peer = _peer(msg->peer))
            _keepalive_echo_send(*peer);
        break;
    default:
        break;
    }
    // Runs after the handler has finished with the peer and the packet, so the sends rely only on
    // what was copied into the job lists.
    _send_jobs();
}

// ---- peers and own addresses ----

dlkPeer *CDLKConteroller::_peer(const ipAddress &vip)
{
    // The pointer stays valid while other peers come and go, as map nodes do not move, but not
    // past the removal of this one.
    auto it = peers_.find(vip);
    return it == peers_.end() ? nullptr : &it->second;
}

const dlkPeer *CDLKConteroller::find_peer(const ipAddress &vip) const
{
    auto it = peers_.find(vip);
    return it == peers_.end() ? nullptr : &it->second;
}

ipAddress CDLKConteroller::_own_vip()
{
    // Zero means not known: as long as the context has no vip, each call asks again, and the first
    // non-zero value is kept.
    if (own_vip_cache_ == 0)
        own_vip_cache_ = ipv4_word(ctx_->own_vip());
    return ipv4_from_bytes(&own_vip_cache_);
}

void CDLKConteroller::_add_dlt_ip(const ipAddress &address, uint16_t port, uint32_t ip_type, uint32_t hops)
{
    auto it = own_ips_.find(address);
    if (it != own_ips_.end()) {
        // A known address gains type bits but keeps its first port and hop count. This comes
        // before the size check, so a full table still accepts new bits for an entry it has.
        it->second.ip_type |= ip_type;
        return;
    }
    if (own_ips_.size() >= DLK_MAX_OWN_IPS) {
        OLOG(LL_W, LM_DLK, "own dlt ip table full, %s not added", ip_to_string(address).c_str());
        return;
    }
    dltIpEntry e;
    e.ip = address;
    e.port = port;
    e.hops = hops;
    // An entry without any type bit is filed as public.
    e.ip_type = ip_type != 0 ? ip_type : DLT_IP_PUBLIC;
    own_ips_[address] = e;
    OLOG(LL_D, LM_DLK, "add dlt ip (%s:%d)", ip_to_string(address).c_str(), static_cast<int>(ntohs(port)));
}

bool CDLKConteroller::_is_own_ip(const ipAddress &address) const
{
    // Compares the address alone; the port plays no part.
    return own_ips_.count(address) != 0;
}

void CDLKConteroller::_add_peer(const deviceFields &device, uint64_t now)
{
    if (device.device_type == DEVICE_TYPE_GATEWAY)
        return;
    dlkPeer peer;
    peer.first_attempt = 0;
    peer.last_attempt = now;
    peer.vip = device.vip;
    peer.hole_addr = peer.hole_addr_saved = device.pub_ip;
    peer.hole_port = peer.hole_port_saved = device.pub_port;
    peer.local_addr = device.priv_ip;
    peer.local_port = device.priv_port; // the peer's gateway-socket port, network order
    // emplace leaves an existing record untouched, so adding a device twice does not disturb a
    // running link. New addresses for a known vip take effect only after a remove.
    auto r = peers_.emplace(device.vip, peer);
    if (!r.second) {
        OLOG(LL_D, LM_DLK, "add peer: vip = %s fail", ip_to_string(device.vip).c_str());
        return;
    }
    dlkPeer &p = r.first->second;
    // The device record comes from the AS: its addresses are confirmed.
    auto add = [&p](const ipAddress &a, uint16_t port, uint32_t type) {
        if (!ip_is_valid(a))
            return;
        // If the public and private addresses are the same, the second call finds the first entry:
        // one entry with both type bits and the public port.
        auto it = p.ips.find(a);
        if (it != p.ips.end()) {
            it->second.ip_type |= type;
            return;
        }
        dltIpEntry e;
        e.ip = a;
        e.port = port;
        e.ip_type = type;
        e.confirmed = 1;
        p.ips[a] = e;
    };
    add(device.pub_ip, device.pub_port, DLT_IP_PUBLIC);
    add(device.priv_ip, p.local_port, DLT_IP_LOCAL);
    OLOG(LL_D, LM_DLK, "add peer: vip = %s succ", ip_to_string(device.vip).c_str());
}

void CDLKConteroller::_remove_peer(const ipAddress &vip)
{
    OLOG(LL_D, LM_DLK, "remove peer %s", ip_to_string(vip).c_str());
    auto it = peers_.find(vip);
    if (it == peers_.end())
        return;
    // Link and routes are undone while the record that describes them still exists. The null
    // pointer means no address's route is to be kept.
    _destroy_dlk_link(it->second, DLK_SA_TRX);
    _remove_peer_routes(it->second, nullptr);
    peers_.erase(it);
}

void CDLKConteroller::own_addresses_changed()
{
    // Carries no data: the waiting worker reads address and port from the context again, so they
    // have to be set before this call. In the main loop it merely causes one extra pass.
    if (wake_)
        SetEvent(wake_);
}
