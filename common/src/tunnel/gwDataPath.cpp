// The data path of the gateway interface: pools, queues and wake-ups, the
// rx, tx, handler and send workers, and their creation and tear-down.
//
// Per packet: rx worker (socket) -> handler -> RX-send worker (tun write),
// tx worker (tun read) -> handler -> TX-send worker (socket send). A block
// belongs to one thread at a time: its producer until it is queued, then
// the consumer, which frees it.
//
// Sparse traffic (a ping, a keystroke) finishes where it is: a worker that
// holds the only packet of its wake-up, while the next worker sleeps with
// nothing queued, does the next step itself (the handler's processing, the
// send or the write) with the very calls that worker makes. A wake-up of a
// sleeping thread costs tens of microseconds where it lands on an idle
// core, more than the step itself. Order holds: a reader finishes a packet
// itself only when every packet it handed on earlier has been passed on by
// its handler (readerPace.h), and a send or write is done here only when
// its queue is empty and its worker asleep, so nothing the reader read
// before is still behind it. As soon as a wake-up brings more than one
// packet, or the next worker is awake or has work queued, the hand-offs run
// as always, and the reader takes packets back only once the pipeline has
// stayed drained for a few wake-ups.
//
// Busy traffic moves in batches: a reader hands the handlers what it read
// at one wake-up, and a handler hands the send workers what it made of one
// batch, in order, when the batch is done. A busy send worker then sends
// them in one system call (the kernel cuts a run of equal datagrams itself)
// where, handed over one by one, it would take a few at a time as they came.
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "foundation/byteOrder.h"
#include "foundation/connectionState.h"
#include "foundation/logger.h"
#include "foundation/trafficCounters.h"
#include "pevents.h"
#include "tunnel/CDLKConteroller.h"
#include "tunnel/cipherSuite.h"
#include "tunnel/frameSteps.h"
#include "tunnel/gatewayInterface.h"
#include "tunnel/gatewayTimers.h"
#include "tunnel/gwPacket.h"

namespace {

using gatewayTimers::CANCEL_POLL;
using gatewayTimers::READER_WAIT;
using gatewayTimers::READY_WAIT;
using gatewayTimers::TUN_FAIL_LIMIT;
using gatewayTimers::TUN_FAIL_PAUSE;
using gatewayTimers::TUN_READY_STEP;
using gatewayTimers::WAKE_PAUSE;

// tun_read_return_help: the datagrams that wake a blocked tunnel read.
constexpr int WAKE_DATAGRAMS = 3;
constexpr uint16_t WAKE_PORT = 53;
constexpr char WAKE_TEXT[4] = {'Z', 'J', ':', '*'};

logRateLimit pool_empty_log;

// Set while this thread works on the only packet of its wake-up: its send
// or write may then be done here (gatewayInterface::_add_send_msg).
thread_local bool lone_packet = false;

struct loneScope {
    explicit loneScope(bool lone) : was_(lone_packet) { lone_packet = lone; }
    ~loneScope() { lone_packet = was_; }
    loneScope(const loneScope &) = delete;
    loneScope &operator=(const loneScope &) = delete;
    bool was_;
};

// The sends and writes a handler makes while it works through a batch,
// handed to the send workers together once the batch is done: one lock and
// one wake-up, and a busy send worker takes them in one system call, where
// handed one by one it would take a few at a time as they came.
struct sendShare {
    tunnelMsg *messages[GW_BATCH];
    uint32_t count = 0;
};
struct batchSends {
    sendShare rx; // tun device writes
    sendShare tx; // socket sends
};

// Set while a handler works through a batch of more than one packet.
thread_local batchSends *batch_sends = nullptr;

struct batchScope {
    explicit batchScope(batchSends *sends) : was_(batch_sends) { batch_sends = sends; }
    ~batchScope() { batch_sends = was_; }
    batchScope(const batchScope &) = delete;
    batchScope &operator=(const batchScope &) = delete;
    batchSends *was_;
};

// The worker behind a queue sleeps and has nothing to do.
bool consumer_idle(const msgRing<tunnelMsg *> &queue, const tunnelEvent &event)
{
    return event.is_open() && event.asleep() && queue.empty();
}

} // namespace

// ---- blocks ----

tunnelMsg *gatewayInterface::_take_msg(uint8_t type)
{
    msgPool &pool = type == TMSG_RX ? rx_pool_ : tx_pool_;
    void *block = pool.alloc();
    if (block == nullptr)
        return nullptr;
    std::memset(block, 0, TMSG_ZERO_FILL);
    tunnelMsg *m = new (block) tunnelMsg;
    m->type = type;
    m->wire_len = TMSG_PREPARED_WIRE;
    if (type == TMSG_TX)
        m->frame_len = TMSG_MAX_IP;
    return m;
}

void gatewayInterface::_msg_free(tunnelMsg *message)
{
    if (message == nullptr)
        return;
    if (message->type != TMSG_RX && message->type != TMSG_TX) {
        OLOG(LL_W, LM_GW, "msg_free err msg type=%d, data_len=%d", message->type, int(message->frame_len));
        return;
    }
    const bool rx = message->type == TMSG_RX;
    message->~tunnelMsg(); // lets the SA reference go
    (rx ? rx_pool_ : tx_pool_).release(message);
    (rx ? rx_event_ : tx_event_).signal();
}

int gatewayInterface::_handler_of(const tunnelMsg *message, int direction) const
{
    const int count = handler_count_;
    if (tun_read_return_.load(std::memory_order_relaxed) || !queues_created_ || count == 0)
        return -1;
    // A datagram by the link it came from; a frame of the tunnel device by
    // its source address alone, so the connections of one host stay on one
    // handler and leave in the order the device gave them (two handlers
    // racing let a later connection's handshake overtake an earlier one's:
    // a program that pairs connections by the order the far end accepts
    // them, as iperf3 --bidir does, then waits for ever).
    uint32_t h = direction == 0 ? ip_port_hash(message->outer_addr, message->outer_port, GW_HANDLER_COUNT)
                                : ip_port_hash(message->src, 0, GW_HANDLER_COUNT);
    if (h >= uint32_t(count))
        h = 0;
    int index = direction == 0 ? int(h) : GW_HANDLER_COUNT - 1 - int(h);
    if (index >= count)
        index = 0;
    return index;
}

bool gatewayInterface::_add_msg_to_queue(tunnelMsg *message, int direction)
{
    if (message->type != TMSG_RX && message->type != TMSG_TX) {
        OLOG(LL_W, LM_GW, "add_msg_to_queue err msg type %d", message->type);
        return false;
    }
    const int index = _handler_of(message, direction);
    if (index < 0)
        return false;
    readerPace &pace = paces_[direction == 0 ? 0 : 1];
    pace.handed(1);
    if (!handler_queues_[index].push(message)) {
        pace.passed_on(1);
        return false;
    }
    handler_events_[index].signal();
    return true;
}

void gatewayInterface::_add_msgs_to_queues(tunnelMsg *const *messages, uint32_t count, int direction)
{
    tunnelMsg *share[GW_HANDLER_COUNT][GW_BATCH];
    uint32_t shares[GW_HANDLER_COUNT] = {};
    readerPace &pace = paces_[direction == 0 ? 0 : 1];
    // Counted before the push, so that a handler never passes on more than
    // its reader has handed.
    auto push = [&](int index) {
        pace.handed(shares[index]);
        const size_t queued = handler_queues_[index].push_many(share[index], shares[index]);
        pace.passed_on(uint32_t(shares[index] - queued));
        for (size_t k = queued; k < shares[index]; ++k)
            _msg_free(share[index][k]);
        handler_events_[index].signal();
        shares[index] = 0;
    };
    for (uint32_t i = 0; i < count; ++i) {
        tunnelMsg *m = messages[i];
        if (m->type != TMSG_RX && m->type != TMSG_TX) {
            OLOG(LL_W, LM_GW, "add_msg_to_queue err msg type %d", m->type);
            _msg_free(m);
            continue;
        }
        const int index = _handler_of(m, direction);
        if (index < 0) {
            _msg_free(m);
            continue;
        }
        // More than a batch for one handler: the earlier ones go first.
        if (shares[index] == GW_BATCH)
            push(index);
        share[index][shares[index]++] = m;
    }
    for (int index = 0; index < GW_HANDLER_COUNT; ++index)
        if (shares[index] != 0)
            push(index);
}

bool gatewayInterface::_process_here(tunnelMsg *const *messages, uint32_t count, uint32_t packets,
                                     int direction)
{
    if (count == 0)
        return true;
    tunnelMsg *message = messages[0];
    const int index = count == 1 && packets == 1 ? _handler_of(message, direction) : -1;
    const bool idle = index >= 0 && consumer_idle(handler_queues_[index], handler_events_[index]);
    if (!paces_[direction == 0 ? 0 : 1].decide(packets, idle) || index < 0)
        return false;
    // What the handler's loop does with a block it popped.
    loneScope lone(true);
    msgHolder holder = message;
    _process_msg(holder);
    if (holder != nullptr)
        _msg_free(holder);
    return true;
}

bool gatewayInterface::_add_send_msg(tunnelMsg *message)
{
    const bool rx = message->type == TMSG_RX;
    if (rx) {
        OLOG(LL_V, LM_GW, "add RX msg to tun device write queue payload %s -> %s todo_proto = %d",
             ip_to_string(message->src).c_str(), ip_to_string(message->dst).c_str(), message->todo_proto);
    } else if (message->type == TMSG_TX) {
        OLOG(LL_V, LM_GW, "add TX send msg to send queue [%s]:%d, length = %d",
             ip_to_string(message->outer_addr).c_str(), ntohs(message->outer_port), int(message->wire_len));
    } else {
        OLOG(LL_W, LM_GW, "add_send_msg err msg type=%d, data_len=%d", message->type,
             int(message->frame_len));
        return false;
    }
    msgRing<tunnelMsg *> &queue = rx ? rx_send_queue_ : tx_send_queue_;
    tunnelEvent &event = rx ? rx_send_event_ : tx_send_event_;
    if (lone_packet && consumer_idle(queue, event)) {
        _send_msgs(&message, 1);
        return true;
    }
    if (batchSends *b = batch_sends) {
        sendShare &share = rx ? b->rx : b->tx;
        if (share.count == GW_BATCH)
            _queue_sends(share.messages, share.count, queue, event);
        share.messages[share.count++] = message;
        return true;
    }
    if (!queue.push(message))
        return false;
    event.signal();
    return true;
}

bool gatewayInterface::_packing_batched() const
{
    return batch_sends != nullptr;
}

void gatewayInterface::_pack_batch(tunnelMsg *const *messages, uint32_t count)
{
    // The frames of one link at a time (a batch mostly holds one flow's).
    bool done[GW_BATCH] = {};
    gwPackJob jobs[GW_BATCH];
    tunnelMsg *of[GW_BATCH];
    const bool built = tunnel_built_.load(std::memory_order_relaxed);
    for (uint32_t first = 0; first < count; ++first) {
        if (done[first] || !messages[first]->pack_later)
            continue;
        const saCipher *cipher = messages[first]->sa->cipher.get();
        size_t n = 0;
        for (uint32_t i = first; i < count; ++i) {
            tunnelMsg *m = messages[i];
            if (done[i] || !m->pack_later || m->sa->cipher.get() != cipher)
                continue;
            done[i] = true;
            gwPackJob &j = jobs[n];
            j.buffer = m->wire;
            j.payload_len = m->frame_len;
            gw_next_hop_field(&m->header_vip, j.next_hop);
            of[n++] = m;
        }
        gw_pack_many(jobs, n, TMSG_WIRE_ROOM, GW_CMD_DATA, cipher, built);
        for (size_t k = 0; k < n; ++k)
            of[k]->pack_later = 0; // the lengths are those _tx_send_msg set
    }
}

void gatewayInterface::_queue_sends(tunnelMsg *const *messages, uint32_t &count, msgRing<tunnelMsg *> &queue,
                                    tunnelEvent &event)
{
    if (count == 0)
        return;
    if (&queue == &tx_send_queue_)
        _pack_batch(messages, count);
    const size_t queued = queue.push_many(messages, count);
    for (size_t k = queued; k < count; ++k)
        _msg_free(messages[k]);
    event.signal();
    count = 0;
}

// ---- creation and tear-down ----

bool gatewayInterface::_create_msg_queues()
{
    for (auto &q : handler_queues_)
        q.clear();
    queues_created_ = true;
    return true;
}

bool gatewayInterface::_create_events()
{
    struct named {
        tunnelEvent *event;
        const char *name;
        const char *fail;
    };
    const named fixed[] = {
        {&rx_event_, "rx_event", "init rx event init fail."},
        {&tx_event_, "tx_event", "init tx event init fail."},
        {&tx_send_event_, "tx_send_event", "init tx_send event init fail."},
        {&rx_send_event_, "rx_send_event", "init rx_send event init fail."},
        {&socket_event_, "socket_event", "init socket event init fail."},
    };
    for (const named &n : fixed) {
        if (!n.event->open(n.name)) {
            OLOG(LL_E, LM_GW, "%s", n.fail);
            _notify_evnets_close();
            return false;
        }
    }
    handler_count_ = 0;
    static const char *const handler_names[GW_HANDLER_COUNT] = {"handel1", "handel2"};
    for (int i = 0; i < GW_HANDLER_COUNT; ++i) {
        if (!handler_events_[i].open(handler_names[i])) {
            OLOG(LL_E, LM_GW, "init event handle init fail.");
            break;
        }
        ++handler_count_;
    }
    return handler_count_ > 0;
}

template <class Body>
bool gatewayInterface::_start_worker(gwWorker which, const char *announce, Body body)
{
    OLOG(LL_I, LM_GW, "%s", announce);
    gwThreadRecord &w = workers_[which];
    try {
        w.thread = std::thread(body);
    } catch (const std::system_error &) {
        return false;
    }
    w.started = true;
    return true;
}

bool gatewayInterface::_start_threads()
{
    if (context_ == nullptr || tun_ == nullptr)
        return false;
    context_->tunnel_params(params_);
    dlk_.store(context_->dlk());
    echo_identifier_ = static_cast<uint16_t>(::getpid() & 0xFFFF);
    dns_.set_owner(this);
    if (!_start_worker(GW_WORKER_RX, "create rx worker thread.", [this] { _rx_worker(); }) ||
        !_start_worker(GW_WORKER_TX, "create tx worker thread.", [this] { _tx_worker(); }) ||
        !_start_worker(GW_WORKER_TX_SEND, "create tx_send worker thread.", [this] { _send_msg_worker(2); }) ||
        !_start_worker(GW_WORKER_RX_SEND, "create rx_send worker thread.", [this] { _send_msg_worker(1); }))
        return false;
    if (!_start_worker(GW_WORKER_HANDLE_1, "create msg handle1 worker thread.",
                       [this] { _handle_worker(0); }) ||
        !_start_worker(GW_WORKER_HANDLE_2, "create msg handle2 worker thread.",
                       [this] { _handle_worker(1); })) {
        OLOG(LL_E, LM_GW, "create handle workers thread fail.");
        return false;
    }
    return _start_worker(GW_WORKER_SPEED, "create speed worker thread.", [this] { _speed_worker(); }) &&
           _start_worker(GW_WORKER_KEEPALIVE, "create keep alive worker thread.",
                         [this] { _keepalive_worker(); });
}

void gatewayInterface::_notify_evnets_close()
{
    for (tunnelEvent *e : {&rx_event_, &tx_event_, &tx_send_event_, &rx_send_event_, &socket_event_})
        e->close();
    for (tunnelEvent &e : handler_events_)
        e.close();
}

void gatewayInterface::_destory_msg_queues()
{
    OLOG(LL_D, LM_GW, "destory msg queues begin");
    // Blocks still queued go back to their pools first: they hold SA
    // references.
    for (msgRing<tunnelMsg *> *q :
         {&handler_queues_[0], &handler_queues_[1], &tx_send_queue_, &rx_send_queue_})
        while (tunnelMsg *m = q->pop())
            _msg_free(m);
    for (readerPace &pace : paces_)
        pace.reset();
    watch_.reset();
    queues_created_ = false;
    OLOG(LL_D, LM_GW, "destory msg queues end");
}

void gatewayInterface::_destory_evnets()
{
    OLOG(LL_D, LM_GW, "destory close begin");
    for (tunnelEvent *e : {&rx_event_, &tx_event_, &tx_send_event_, &rx_send_event_, &socket_event_})
        e->reset();
    for (tunnelEvent &e : handler_events_)
        e.reset();
    handler_count_ = 0;
    OLOG(LL_D, LM_GW, "destory close end");
}

void gatewayInterface::_clean()
{
    keepalive_local_port_ = 0;
    tunnel_built_ = false;
    keys_.clear();
    _destory_msg_queues();
    _destory_evnets();
    OLOG(LL_I, LM_GW, "rx msg pool size : %lu",
         static_cast<unsigned long>(rx_pool_.chunk_count() * msgPool::TUNNEL_CHUNK_SIZE));
    rx_pool_.clear();
    OLOG(LL_I, LM_GW, "tx msg pool size : %lu",
         static_cast<unsigned long>(tx_pool_.chunk_count() * msgPool::TUNNEL_CHUNK_SIZE));
    tx_pool_.clear();
}

void gatewayInterface::_signal_broken(const char *why)
{
    if (stop_flag_.load() || broken_event_ == nullptr)
        return;
    if (context_ != nullptr)
        context_->record_disconnect_reason(DR_NETWORK);
    OLOG(LL_W, LM_GW, "%s", why);
    SetEvent(broken_event_);
    OLOG(LL_I, LM_GW, "gateway send disconnect notify, disconnect reason %d", int(DR_NETWORK));
}

// ---- workers ----

void gatewayInterface::_rx_worker()
{
    OLOG(LL_I, LM_RX, "rx worker begin.");
    const std::atomic<bool> *cancel = context_->cancel_flag();
    // Blocks taken and prepared for the next read; those a read leaves
    // unused wait here for the one after.
    tunnelMsg *ready_blocks[GW_BATCH];
    uint32_t have = 0;
    datagramSlot slots[GW_BATCH];
    tunnelMsg *got_blocks[GW_BATCH];
    // Given the socket back: what the device reader left is read before
    // any wait.
    bool read_first = false;
    while (!stop_flag_.load()) {
        if (watch_.joint()) {
            if (!socket_event_.wait([&] { return !watch_.joint() || stop_flag_.load(); }))
                break;
            read_first = true;
            continue;
        }
        if (!read_first) {
            // Until a datagram or the socket's close (the stop).
            const socketState ready = gateway_socket_._wait_socket(true, READER_WAIT, -1, cancel);
            if (ready == socketState::timeout)
                continue;
            if (ready == socketState::error && cancel != nullptr && cancel->load()) {
                // The session's cancel flag ends the wait before the gateway's
                // own stop flag is set: that stop is on its way, no socket failed.
                std::this_thread::sleep_for(CANCEL_POLL);
                continue;
            }
            if (ready != socketState::done)
                break;
        }
        read_first = false;
        uint32_t datagrams = 0;
        while (!stop_flag_.load()) {
            while (have < GW_BATCH) {
                tunnelMsg *m = _take_msg(TMSG_RX);
                if (m == nullptr)
                    break;
                ready_blocks[have++] = m;
            }
            if (have == 0) {
                OLOG_LIMITED(pool_empty_log, LL_V, LM_RX,
                             "Out of memory for RX msg pool, maxBlockCount=%d  curBlockCount=%d.",
                             int(rx_pool_.max_chunks()), int(rx_pool_.chunk_count()));
                tunnelMsg *m = nullptr;
                if (!rx_event_.wait(
                        [&] { return (m = _take_msg(TMSG_RX)) != nullptr || stop_flag_.load(); }) ||
                    m == nullptr)
                    break;
                ready_blocks[have++] = m;
            }
            // Every datagram that has arrived, up to one block each, in one read.
            uint32_t queued = 0;
            const int n = _read_datagrams(ready_blocks, have, slots, got_blocks, queued);
            if (n <= 0)
                break;
            datagrams += uint32_t(n);
            if (!_process_here(got_blocks, queued, uint32_t(n), 0))
                _add_msgs_to_queues(got_blocks, queued, 0);
        }
        // Calm both ways after a wake-up that brought something: the
        // device reader watches the socket from its next wait.
        if (datagrams != 0 && !stop_flag_.load() && watch_.offer(paces_[0].calm(), paces_[1].calm()))
            tun_->nudge();
    }
    for (uint32_t i = 0; i < have; ++i)
        _msg_free(ready_blocks[i]);
    if (!stop_flag_.load() && broken_event_ != nullptr) {
        _close();
        _signal_broken("gateway socket failed.");
    }
    OLOG(LL_I, LM_RX, "rx worker end.");
}

void gatewayInterface::_tx_worker()
{
    OLOG(LL_I, LM_TX, "tx worker begin.");
    if (wait_tun_Ready("gatewayInterface", 1)) {
        context_->notify_tun_ready();
        saRef sa;
        if (context_->sas().get_sa_by_vip(params_.gateway_vip, sa) && ip_is_valid(sa->vip))
            _tx_request_arp(sa);
    }
    const std::atomic<bool> *cancel = context_->cancel_flag();
    // Until a packet or the stop, where the device can end the wait; else
    // in slices that look at the stop.
    const waitTimeout wait = tun_->can_end_waits() ? READER_WAIT : READY_WAIT;
    // A device that waits beside another descriptor lets this reader watch
    // the gateway socket while traffic is sparse (socketWatch.h).
    const bool beside = tun_->can_end_waits() && tun_->can_wait_beside();
    tunnelMsg *socket_blocks[GW_BESIDE_READ];
    uint32_t socket_have = 0;
    // Out of the loop for a while (a pause, a wait for blocks): the socket
    // goes back, and none is offered until this reader is in again.
    auto step_out = [&] {
        if (beside && watch_.device_reader_out())
            socket_event_.signal();
    };
    auto step_in = [&] {
        if (beside)
            watch_.device_reader_in();
    };
    uint32_t failures = 0;
    auto failed = [&] {
        if (++failures >= TUN_FAIL_LIMIT) {
            _signal_broken("tun device keeps failing.");
            failures = 0;
        }
        step_out();
        std::this_thread::sleep_for(TUN_FAIL_PAUSE);
        step_in();
    };
    step_in();
    while (!stop_flag_.load() && !tun_read_return_.load()) {
        tunWake woke;
        woke.device = true;
        const commResult ready = beside ? tun_->wait_beside(watch_.joint() ? &gateway_socket_ : nullptr, woke)
                                        : tun_->wait_readable(true, wait, -1, cancel);
        if (ready == commResult::timeout)
            continue;
        if (ready != commResult::ok) {
            // The pause gives the socket back, as does the end.
            if (!stop_flag_.load() && !tun_read_return_.load())
                failed();
            continue;
        }
        if (woke.beside && !_read_beside(socket_blocks, socket_have))
            _give_socket_back();
        if (!woke.device)
            continue;
        uint32_t reads = 0;
        // Packets read at this wake-up, handed to the handlers together
        // when the device has no more or a batch is full.
        tunnelMsg *batch[GW_BATCH];
        uint32_t batched = 0;
        while (!stop_flag_.load() && !tun_read_return_.load()) {
            tunnelMsg *m = _take_msg(TMSG_TX);
            if (m == nullptr) {
                // Blocks held here are freed only once the handlers have them.
                if (batched != 0) {
                    _add_msgs_to_queues(batch, batched, 1);
                    batched = 0;
                }
                OLOG_LIMITED(pool_empty_log, LL_V, LM_TX,
                             "Out of memory for TX msg pool, maxBlockCount=%d  curBlockCount=%d.",
                             int(tx_pool_.max_chunks()), int(tx_pool_.chunk_count()));
                step_out(); // no waiting here with the socket unwatched
                const bool got =
                    tx_event_.wait([&] { return (m = _take_msg(TMSG_TX)) != nullptr || stop_flag_.load(); });
                step_in();
                if (!got || m == nullptr)
                    break;
            }
            uint32_t length = 0;
            if (tun_->read_message(m->frame(), length) != 0 || length <= ETH_HDR_LEN) {
                _msg_free(m);
                break;
            }
            ++reads;
            // The EtherType says what the packet's version nibble says.
            uint8_t *frame = m->frame();
            const uint16_t ether_type = ether_type_of_packet(frame + ETH_HDR_LEN, length - ETH_HDR_LEN);
            store_be16(frame + ETH_TYPE_OFF, ether_type);
            m->frame_len = length;
            if (ether_type == 0 || !_parse_frame(m)) {
                _msg_free(m);
                continue;
            }
            batch[batched++] = m;
            if (batched == GW_BATCH) {
                _add_msgs_to_queues(batch, batched, 1);
                batched = 0;
            }
        }
        if (!_process_here(batch, batched, reads, 1))
            _add_msgs_to_queues(batch, batched, 1);
        // This side busy: the socket has its own reader again.
        if (paces_[1].pipelined())
            _give_socket_back();
        if (reads != 0)
            failures = 0;
        else if (!stop_flag_.load() && !tun_read_return_.load())
            failed();
    }
    step_out();
    for (uint32_t i = 0; i < socket_have; ++i)
        _msg_free(socket_blocks[i]);
    tun_->close();
    OLOG(LL_I, LM_TX, "tx worker end.");
}

int gatewayInterface::_read_datagrams(tunnelMsg **blocks, uint32_t &have, datagramSlot *slots,
                                      tunnelMsg **got, uint32_t &kept)
{
    for (uint32_t i = 0; i < have; ++i) {
        slots[i].buffer = blocks[i]->wire;
        slots[i].length = TMSG_WIRE_ROOM;
    }
    const int n = gateway_socket_.read_messages_nowait(slots, have);
    kept = 0;
    if (n <= 0)
        return n;
    for (int i = 0; i < n; ++i) {
        tunnelMsg *m = blocks[i];
        if (!slots[i].ok) {
            _msg_free(m);
            continue;
        }
        m->wire_len = slots[i].length;
        m->outer_addr = slots[i].address;
        m->outer_port = slots[i].port;
        got[kept++] = m;
    }
    // The unused blocks move to the front for the next read.
    for (uint32_t i = uint32_t(n); i < have; ++i)
        blocks[i - uint32_t(n)] = blocks[i];
    have -= uint32_t(n);
    return n;
}

bool gatewayInterface::_read_beside(tunnelMsg **blocks, uint32_t &have)
{
    while (have < GW_BESIDE_READ) {
        tunnelMsg *m = _take_msg(TMSG_RX);
        if (m == nullptr)
            return false; // the socket's reader waits for blocks
        blocks[have++] = m;
    }
    datagramSlot slots[GW_BESIDE_READ];
    tunnelMsg *got[GW_BESIDE_READ];
    uint32_t queued = 0;
    const int n = _read_datagrams(blocks, have, slots, got, queued);
    if (n <= 0)
        return false;
    if (!_process_here(got, queued, uint32_t(n), 0))
        _add_msgs_to_queues(got, queued, 0);
    return uint32_t(n) < GW_BESIDE_READ && !paces_[0].pipelined();
}

void gatewayInterface::_give_socket_back()
{
    if (watch_.give_back())
        socket_event_.signal();
}

void gatewayInterface::_handle_worker(int index)
{
    OLOG(LL_I, LM_GW, "handle%d worker begin.", index + 1);
    if (index < handler_count_ && queues_created_) {
        msgRing<tunnelMsg *> &queue = handler_queues_[index];
        tunnelEvent &event = handler_events_[index];
        tunnelMsg *batch[GW_BATCH];
        while (!stop_flag_.load()) {
            // Everything queued up to a batch, in order, under one lock.
            const size_t n = queue.pop_many(batch, GW_BATCH);
            if (n == 0) {
                if (!event.wait([&] { return !queue.empty() || stop_flag_.load(); }))
                    break;
                continue;
            }
            loneScope lone(n == 1);
            batchSends sends;
            batchScope collect(n == 1 ? nullptr : &sends);
            // Each reader's share of the batch: passed on once its sends are queued.
            uint32_t from_rx = 0;
            for (size_t i = 0; i < n; ++i)
                from_rx += batch[i]->type == TMSG_RX ? 1 : 0;
            const uint32_t from_tx = uint32_t(n) - from_rx;
            for (size_t i = 0; i < n; ++i) {
                msgHolder holder = batch[i];
                _process_msg(holder);
                if (holder != nullptr) {
                    if (holder->type != TMSG_RX && holder->type != TMSG_TX)
                        OLOG(LL_W, LM_GW, "hander loop err msg type=%d, data_len=%d", holder->type,
                             int(holder->frame_len));
                    _msg_free(holder);
                }
            }
            _queue_sends(sends.rx.messages, sends.rx.count, rx_send_queue_, rx_send_event_);
            _queue_sends(sends.tx.messages, sends.tx.count, tx_send_queue_, tx_send_event_);
            paces_[0].passed_on(from_rx);
            paces_[1].passed_on(from_tx);
        }
    }
    OLOG(LL_I, LM_GW, "handle%d worker end.", index + 1);
}

void gatewayInterface::_send_msg_worker(int which)
{
    const char *name = which == 2 ? "TX" : "RX";
    OLOG(LL_I, LM_GW, "%s send msg worker begin.", name);
    msgRing<tunnelMsg *> &queue = which == 2 ? tx_send_queue_ : rx_send_queue_;
    tunnelEvent &event = which == 2 ? tx_send_event_ : rx_send_event_;
    tunnelMsg *batch[GW_BATCH];
    while (!stop_flag_.load()) {
        const size_t n = queue.pop_many(batch, GW_BATCH);
        if (n == 0) {
            if (!event.wait([&] { return !queue.empty() || stop_flag_.load(); }) || stop_flag_.load())
                break;
            continue;
        }
        _send_msgs(batch, uint32_t(n));
    }
    OLOG(LL_I, LM_GW, "%s send msg worker end.", name);
}

void gatewayInterface::_send_msgs(tunnelMsg *const *batch, uint32_t n)
{
    static constexpr waitTimeout SEND_WAIT{10, 1};
    datagramSlot slots[GW_BATCH];
    tunnelMsg *sending[GW_BATCH];
    tunnelMsg *writing[GW_BATCH];
    // The TX blocks of the batch go out through the socket together, the
    // RX blocks to the tun device.
    uint32_t datagrams = 0;
    uint32_t writes = 0;
    for (uint32_t i = 0; i < n; ++i) {
        tunnelMsg *m = batch[i];
        if (m->type == TMSG_TX) {
            slots[datagrams].buffer = m->wire;
            slots[datagrams].length = m->wire_len;
            slots[datagrams].address = m->outer_addr;
            slots[datagrams].port = m->outer_port;
            sending[datagrams++] = m;
        } else if (m->type == TMSG_RX) {
            writing[writes++] = m;
        } else {
            OLOG(LL_W, LM_GW, "send_msg_worker err msg type=%d, data_len=%d", m->type, int(m->frame_len));
        }
    }
    if (writes != 0)
        _rx_send_msgs(writing, writes);
    if (datagrams != 0)
        gateway_socket_.send_messages(slots, datagrams, SEND_WAIT);
    for (uint32_t i = 0; i < datagrams; ++i) {
        tunnelMsg *m = sending[i];
        flowCounters &c = m->link_is_gateway ? *gateway_flow_ : *peer_flow_;
        if (slots[i].ok)
            c.add_tx(m->frame_len);
        else
            c.add_tx_failed(m->frame_len);
    }
    for (uint32_t i = 0; i < n; ++i)
        _msg_free(batch[i]);
}

// ---- the tunnel device ----

bool gatewayInterface::wait_tun_Ready(const char *name, int settle)
{
    OLOG(LL_I, LM_GW, "%s waitting for tun ready", name);
    while (!stop_flag_.load()) {
        if (tun_ != nullptr && tun_->is_open() && context_ != nullptr && context_->is_tun_ip_ready())
            break;
        std::this_thread::sleep_for(TUN_READY_STEP);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(settle);
    while (!stop_flag_.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(TUN_READY_STEP);
    if (stop_flag_.load()) {
        OLOG(LL_I, LM_GW, "%s cancel wait tun device", name);
        return false;
    }
    OLOG(LL_I, LM_GW, "%s wait end tun is ready", name);
    return true;
}

void gatewayInterface::tun_read_return_help()
{
    tun_read_return_ = true;
    if (tun_ != nullptr)
        tun_->end_waits();
    if (tun_ == nullptr || !tun_->is_open() || context_ == nullptr)
        return;
    communicationUDP udp;
    if (!udp.create(IP_FAMILY_V4, false))
        OLOG(LL_W, LM_GW, "create udp socket fail");
    const ipAddress gateway_vip = params_.gateway_vip;
    for (int i = 0; i < WAKE_DATAGRAMS; ++i)
        if (udp.send_to_nowait(WAKE_TEXT, sizeof WAKE_TEXT, gateway_vip, htons(WAKE_PORT)) !=
            socketState::done)
            OLOG(LL_W, LM_GW, "send udp package to %s fail", ip_to_string(gateway_vip).c_str());
    std::this_thread::sleep_for(WAKE_PAUSE);
    udp.close();
}

bool gatewayInterface::_start()
{
    _clear_stop();
    if (!_create_msg_queues()) {
        OLOG(LL_E, LM_GW, "create msg queue fail");
        return false;
    }
    if (!_create_events()) {
        OLOG(LL_E, LM_GW, "create events fail");
        return false;
    }
    if (!_start_threads()) {
        OLOG(LL_E, LM_GW, "start threads fail");
        // Any worker already started sees the flag and ends.
        _raise_stop();
        _notify_evnets_close();
        return false;
    }
    if (!dns_.start()) {
        _raise_stop();
        _notify_evnets_close();
        return false;
    }
    tun_read_return_ = false;
    OLOG(LL_I, LM_GW, "gatewayInterface stated.");
    return true;
}

void gatewayInterface::stop()
{
    OLOG(LL_I, LM_GW, "stopping gateway interface.");
    _raise_stop();
    _notify_evnets_close();
    if (tun_ != nullptr)
        tun_->end_waits();
    _close();
    dns_.stop();
}

void gatewayInterface::wait_stop()
{
    dns_.wait_stop();
    _wait_threads_stop();
    _clean();
    OLOG(LL_I, LM_GW, "gatewayInterface stopped.");
}
