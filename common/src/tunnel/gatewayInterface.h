#pragma once
// The daemon's one connection to its gateway: the gateway socket, the
// handshake, configuration and build steps of establish with their progress
// values, and the stop, join and clean-up of the tunnel. One process-wide
// object (a function-local static of the daemon's entry), handed to the
// control center.
//
// Once the gateway has built the tunnel, establish's last step starts the
// data path (gwDataPath.cpp): per packet three hand-offs, tun -> handler ->
// TX-send and socket -> handler -> RX-send, through fixed rings of pool
// blocks, each worker taking on what has queued up at one wake-up;
// datagrams are hashed by their link, and frames of the tunnel device by
// their source host, onto one of two handlers so each stays in order (a
// host's connections among themselves too). The frame path (gwFramePath.cpp) routes, the keepalive and speed
// workers (gwLinkWorkers.cpp) watch the links.

#include <atomic>
#include <cstdint>
#include <thread>

#include "foundation/msgPool.h"
#include "msgQueue.h"
#include "msgRing.h"
#include "os/communication.h"
#include "os/communicationTunBase.h" // TUN_OPEN_FAILED
#include "tunnel/dnsProxy.h"
#include "tunnel/gatewayContext.h"
#include "tunnel/gatewayResult.h"
#include "tunnel/gwHandshake.h"
#include "tunnel/readerPace.h"
#include "tunnel/socketWatch.h"
#include "tunnel/tunnelEvent.h"
#include "tunnel/tunnelMsg.h"

struct pevent;
struct frameInfo;
class flowCounters;
class ipPrefixTable;
class tunnelTables;
class gatewayUpnpContext;

// One worker of the data path. Only a started record is joined.
struct gwThreadRecord {
    std::thread thread;
    bool started = false;
};

// The workers, in the order wait_stop joins them.
enum gwWorker : int {
    GW_WORKER_RX = 0,
    GW_WORKER_TX,
    GW_WORKER_RX_SEND,
    GW_WORKER_TX_SEND,
    GW_WORKER_HANDLE_1,
    GW_WORKER_HANDLE_2,
    GW_WORKER_SPEED,
    GW_WORKER_KEEPALIVE,
    GW_WORKER_UPNP,
    GW_WORKER_COUNT,
};

// Number of handler workers and queues.
constexpr int GW_HANDLER_COUNT = 2;
// Room of each data-path queue: every block the two pools can give out, so
// a queue is never full and a push never refused.
constexpr size_t GW_QUEUE_CAPACITY =
    2 * msgPool::DEFAULT_MAX_CHUNKS *
    ((msgPool::TUNNEL_CHUNK_SIZE - msgPool::CHUNK_LINK - msgPool::BLOCK_SIZE) / msgPool::BLOCK_SIZE + 1);
// Most blocks a worker takes on at one wake-up (one read, pop or send call).
constexpr uint32_t GW_BATCH = 32;
// Most datagrams the tunnel device's reader takes from the gateway socket
// at one wake-up while it watches the socket (socketWatch.h): a read that
// fills them is a burst, and the socket goes back to its own reader.
constexpr uint32_t GW_BESIDE_READ = 4;

class gatewayInterface : public tunnelMsgOwner {
public:
    gatewayInterface();
    virtual ~gatewayInterface();
    gatewayInterface(const gatewayInterface &) = delete;
    gatewayInterface &operator=(const gatewayInterface &) = delete;

    // ---- hooks of the data path, in slot order ----
    // Every received frame before it is routed; non-zero: consumed.
    virtual int rx_pre_process(tunnelMsg *message);
    // Every frame read from the tunnel device before it is routed.
    virtual int tx_pre_process(tunnelMsg *message);

    // ---- calls of the control plane (a test of the control worker stands
    // in for them) ----
    // Opens the gateway socket and runs the steps; on any failure after the
    // socket exists a logout is sent and the socket closed.
    virtual gatewayResult establish();
    // Opens the tunnel device: 0, or TUN_OPEN_FAILED.
    virtual int open_tun();
    // Wakes a transmit worker blocked in a read of the tunnel device.
    virtual void tun_read_return_help();
    // Sets the stop flag, wakes every waiting thread, closes the socket.
    virtual void stop();
    // Joins every started worker and cleans up.
    virtual void wait_stop();
    // Starts the one-shot UPnP worker unless one runs (tunnel/gatewayUpnp.cpp).
    virtual void create_upnp();
    // Joins the worker and deletes the mapping it made.
    virtual void destroy_upnp();
    // Sends a UDP payload to a device of the virtual network through the
    // tunnel (ports in network byte order): true when routed and sent.
    virtual bool send_udp_message_via_tunnel(const uint8_t *payload, uint32_t length,
                                             const ipAddress &destination, uint16_t destination_port,
                                             uint16_t source_port);
    // A datagram from the gateway socket to an address outside the tunnel
    // (the peer links' control and hole packets; port in network order). A
    // non-zero ttl applies to this datagram only (set and restored under the
    // socket's send lock, which every data send takes too). True when sent.
    virtual bool send_peer_datagram(const ipAddress &address, uint16_t port, const uint8_t *data,
                                    uint32_t length, int ttl);

    // ---- set up by the daemon's start-up ----
    // Takes the context and, once, the tables and counters its frame path
    // reads per packet (gatewayContext.h).
    void set_context(gatewayContext *context);
    void set_upnp_context(gatewayUpnpContext *context) { upnp_context_ = context; }
    void set_tun(communicationTunBase *tun) { tun_ = tun; }
    communicationTunBase *get_tun() const { return tun_; }
    // The gateway-broken event, owned by the control center.
    void set_broken_event(pevent *event) { broken_event_ = event; }
    pevent *get_broken_event() const { return broken_event_; }

    // One message to the gateway under the SA of (address, port) when one
    // exists; at most 1500 payload bytes (longer: fail, nothing sent). Port
    // in network byte order; header_vip null puts 0.0.0.0 in the header.
    gatewayResult _send_message(uint16_t command, const uint8_t *payload, uint32_t length, waitTimeout wait,
                                const ipAddress &address, uint16_t port, const ipAddress *header_vip);
    // One message over a link SA in hand, to its send-to address and packed
    // under its own cipher (never in plain text: without a cipher, fail).
    gatewayResult _send_under_sa(uint16_t command, const uint8_t *payload, uint32_t length, waitTimeout wait,
                                 const saRef &sa, const ipAddress *header_vip);

    // The keepalive worker (its own thread from the start sequence until the
    // stop flag; a test runs it on the context's clock). It reads the
    // tunnel's parameters from the context as it begins.
    void _keepalive_worker();

    bool is_stopping() const { return stop_flag_.load(); }
    bool is_tunnel_built() const { return tunnel_built_.load(); }
    // The gateway socket's and the keepalive socket's descriptors (-1 when
    // closed), for the control socket's clients that keep them out of the
    // tunnel.
    int get_gateway_socket() const { return gateway_socket_.get_socket(); }
    int get_keepalive_socket() const { return keepalive_socket_.get_socket(); }
    uint16_t get_keepalive_local_port() const { return keepalive_local_port_.load(); }

    // ---- the data path's shared operations (also the DNS proxy's and the
    // peer-link controller's) ----
    // Back to its pool; a block of another kind is logged and kept.
    void _msg_free(tunnelMsg *message);
    void msg_free(tunnelMsg *message) override { _msg_free(message); }
    // The DNS proxy's frames (tunnel/gatewayDns.cpp).
    bool dns_write_tun(const uint8_t *frame, uint32_t length) override;
    bool dns_send_via_tunnel(const uint8_t *frame, uint32_t length) override;
    tunnelMsg *_pop_msg(msgQueue<tunnelMsg *> &queue) { return queue.pop(); }
    tunnelMsg *_pop_msg(msgRing<tunnelMsg *> &queue) { return queue.pop(); }
    // Queues a block for a handler (direction 0 RX, 1 TX); false when it was
    // not queued (the caller still owns it).
    bool _add_msg_to_queue(tunnelMsg *message, int direction);
    // The same for a batch read at one wake-up: each handler's share in one
    // push and one wake-up; blocks not queued go back to their pools.
    void _add_msgs_to_queues(tunnelMsg *const *messages, uint32_t count, int direction);
    // RX to the tun-write queue, TX to the socket-send queue; false when not
    // queued.
    bool _add_send_msg(tunnelMsg *message);
    // True while a handler works through a batch: the frames it sends are
    // packed together when the batch is handed on (_pack_batch).
    bool _packing_batched() const;
    // Packs the frames of a batch that wait for it (pack_later), those of one
    // link side by side.
    void _pack_batch(tunnelMsg *const *messages, uint32_t count);
    // Hands `count` blocks to a send worker's queue at once and sets count to 0.
    void _queue_sends(tunnelMsg *const *messages, uint32_t &count, msgRing<tunnelMsg *> &queue,
                      tunnelEvent &event);
    // True once the tunnel device is open and carries the own vip, then
    // `settle` seconds more; false when stopped first.
    bool wait_tun_Ready(const char *name, int settle);
    // Frames into the tunnel without an eroute decision, and with one.
    bool send_icmp_message_via_gw_tunnel(const uint8_t *payload, uint32_t length,
                                         const ipAddress &destination, uint16_t identifier,
                                         uint16_t sequence);
    bool send_udp_message_via_gw_tunnel(const uint8_t *payload, uint32_t length, const ipAddress &destination,
                                        uint16_t destination_port, uint16_t source_port);
    bool send_message_via_tunnel(tunnelMsg *message);
    // A block taken from a pool (zero-filled over its head, prepared as
    // `type`), or null when the pool is exhausted.
    tunnelMsg *_take_msg(uint8_t type);
    size_t rx_pool_chunks() const { return rx_pool_.chunk_count(); }
    size_t tx_pool_chunks() const { return tx_pool_.chunk_count(); }
    // The SA holder of a frame path step: `holder` is emptied when the step
    // takes the block over.
    using msgHolder = tunnelMsg *;

    // ---- the frame path (gwFramePath.cpp, gwArpKeepalive.cpp) ----
    bool _parse_frame(tunnelMsg *message);
    void _process_msg(msgHolder &holder);
    void _process_rx_pkg(msgHolder &holder);
    void _process_tx_pkg(msgHolder &holder);
    bool _rx_lookup_eroute(tunnelMsg *message);
    bool _tx_lookup_eroute(tunnelMsg *message);
    bool _tx_send_msg(msgHolder &holder, bool queue);
    bool _rx_send_msg(tunnelMsg *message);
    // The frames of up to GW_BATCH RX blocks to the tun device in order (the
    // device may join them into fewer writes), each counted as
    // _rx_send_msg counts it.
    void _rx_send_msgs(tunnelMsg *const *messages, uint32_t count);
    void _rx_sent(const tunnelMsg *message, bool ok);
    void _process_logout(tunnelMsg *message);
    void _rx_process_dlk_pkg(msgHolder &holder);
    bool _rx_process_arp(tunnelMsg *message);
    bool _rx_process_icmpv4(tunnelMsg *message);
    void _process_tcp_mtu2mss(tunnelMsg *message);
    void _tx_request_arp(const saRef &sa);
    void _send_keepalive_packet(const saRef &sa);
    bool _tx_process_keepalive(tunnelMsg *message);
    bool _send_keepalive_icmp(const saRef &sa);
    // Packs the message (payload at its frame) under its SA and sends it to
    // the SA's send-to address: 0 sent, else a failure code.
    gatewayResult _send_packed_message(uint16_t command, tunnelMsg *message, uint32_t payload_len,
                                       waitTimeout wait, const ipAddress *header_vip);

    // The tunnel's fixed values (set when the data path starts).
    const gatewayContext::tunnelParams &params() const { return params_; }
    dnsProxy &dns_proxy() { return dns_; }

    // The UPnP worker's run (on its thread; a test may call it directly).
    void upnp_worker();
    // GW_UPNP_* bits (tunnel/gatewayUpnp.h).
    uint8_t get_upnp_state() const { return upnp_state_; }
    bool is_upnp_running() const { return upnp_running_.load(); }

private:
    void _close();
    bool _start();
    bool _create_msg_queues();
    bool _create_events();
    bool _start_threads();
    void _notify_evnets_close();
    void _wait_threads_stop();
    void _destory_msg_queues();
    void _destory_evnets();
    void _clean();

    // ---- workers (gwDataPath.cpp, gwLinkWorkers.cpp) ----
    void _rx_worker();
    void _tx_worker();
    void _handle_worker(int index);
    void _send_msg_worker(int which); // 2 TX, 1 RX
    // A send worker's step over blocks it popped (at most GW_BATCH): TX
    // blocks sent, RX blocks written, each counted, all freed.
    void _send_msgs(tunnelMsg *const *batch, uint32_t n);
    // The `count` blocks kept of the `packets` a reader read at one wake-up
    // (direction 0 the socket's, 1 the tunnel device's): when its pace allows
    // (readerPace.h), the only one is processed by the reader as its
    // sleeping handler would. True when nothing is left to queue (the block
    // is then gone), false when they are to be queued.
    bool _process_here(tunnelMsg *const *messages, uint32_t count, uint32_t packets, int direction);
    // One read of the gateway socket into `have` prepared RX blocks (the
    // slots are the read's): the datagrams read (<= 0: none), the whole
    // ones among them in `got` (`kept` of them; a cut one is freed), the
    // unused blocks moved to the front of `blocks`.
    int _read_datagrams(tunnelMsg **blocks, uint32_t &have, datagramSlot *slots, tunnelMsg **got,
                        uint32_t &kept);
    // The tunnel device's reader reads the gateway socket it watches
    // (`blocks`: its prepared RX blocks, `have` of them). False when the
    // socket is to go back to its own reader (socketWatch.h).
    bool _read_beside(tunnelMsg **blocks, uint32_t &have);
    // The device reader gives the socket back, waking its reader.
    void _give_socket_back();
    void _speed_worker();
    template <class Body>
    bool _start_worker(gwWorker which, const char *announce, Body body);
    void _signal_broken(const char *why);
    // The stop flag and the stop event together.
    void _raise_stop();
    void _clear_stop();
    // Sleeps until `deadline` on the context's clock, or until stopped.
    void _wait_stop_until(uint64_t deadline);
    // The handler queue of a block (direction 0 RX, 1 TX), or -1 when it is
    // not to be queued.
    int _handler_of(const tunnelMsg *message, int direction) const;

    communicationGateway gateway_socket_;
    communicationUDP keepalive_socket_;
    communicationTunBase *tun_ = nullptr; // not owned
    pevent *broken_event_ = nullptr;      // not owned
    gatewayContext *context_ = nullptr;   // not owned
    // The context's tables and counters the frame path reads per packet
    // (set with the context; not owned, they outlive every tunnel), and its
    // peer-link controller (again as a tunnel starts).
    saTable *sas_ = nullptr;
    const ipPrefixTable *eroute_ = nullptr;
    tunnelTables *tables_ = nullptr;
    flowCounters *gateway_flow_ = nullptr;
    flowCounters *peer_flow_ = nullptr;
    std::atomic<CDLKConteroller *> dlk_{nullptr};
    daemonClock *clock_ = nullptr;
    gatewayUpnpContext *upnp_context_ = nullptr; // not owned
    gwThreadRecord workers_[GW_WORKER_COUNT];
    std::atomic<bool> stop_flag_{false};
    // Set with the stop flag, cleared with it: the timed waits of the
    // speed and keepalive workers end on it at once, so they sleep until
    // their next step rather than look at the flag.
    pevent *stop_event_ = nullptr;
    std::atomic<bool> tun_read_return_{false};
    std::atomic<bool> upnp_running_{false};
    // GW_UPNP_* bits: written by the UPnP worker, and by destroy_upnp
    // after the join.
    uint8_t upnp_state_ = 0;
    std::atomic<uint16_t> keepalive_local_port_{0};

    // The data path. Pools and queues each guard themselves; the events
    // are the workers' wake-ups (tunnelEvent.h).
    msgPool rx_pool_;
    msgPool tx_pool_;
    static_assert(GW_HANDLER_COUNT == 2, "one ring a handler below");
    msgRing<tunnelMsg *> handler_queues_[GW_HANDLER_COUNT]{msgRing<tunnelMsg *>(GW_QUEUE_CAPACITY),
                                                           msgRing<tunnelMsg *>(GW_QUEUE_CAPACITY)};
    msgRing<tunnelMsg *> tx_send_queue_{GW_QUEUE_CAPACITY};
    msgRing<tunnelMsg *> rx_send_queue_{GW_QUEUE_CAPACITY};
    tunnelEvent handler_events_[GW_HANDLER_COUNT];
    // Each reader's count of blocks handed to the handlers and not yet
    // passed on, and its choice between the pipeline and its own thread
    // (index: direction, 0 the rx worker, 1 the tx worker).
    readerPace paces_[2];
    // Which reader watches the gateway socket; the socket's reader sleeps
    // on socket_event_ while the device reader has it.
    socketWatch watch_;
    tunnelEvent socket_event_;
    int handler_count_ = 0; // handlers with an open event (set before the workers start)
    tunnelEvent rx_event_;
    tunnelEvent tx_event_;
    tunnelEvent tx_send_event_;
    tunnelEvent rx_send_event_;
    bool queues_created_ = false;
    gatewayContext::tunnelParams params_; // written before the workers start, then only read
    uint16_t echo_identifier_ = 0;        // low 16 bits of the process id
    dnsProxy dns_;
    // Set by establish when the gateway confirmed the build (before any
    // worker starts); from then on every packet carries the trailer.
    std::atomic<bool> tunnel_built_{false};
    handshakeKeys keys_;
    std::string upnp_text_; // the router's MAC at the last discovery (UPnP worker)
};
