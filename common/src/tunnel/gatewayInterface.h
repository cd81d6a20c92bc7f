#pragma once
// The daemon's one connection to its gateway: the gateway socket, the
// handshake, configuration and build steps of establish with their progress
// values, and the stop, join and clean-up of the tunnel. One process-wide
// object (a function-local static of the daemon's entry), handed to the
// control center.
//
// The data path (queues, events, pools and workers) is not built yet: the
// start of establish's last step reports that its threads cannot start, so
// establish ends at progress 14 with a failure and a logout.

#include <atomic>
#include <cstdint>
#include <thread>

#include "os/communication.h"
#include "os/communicationTunBase.h" // TUN_OPEN_FAILED
#include "tunnel/gatewayResult.h"
#include "tunnel/gwHandshake.h"

struct pevent;
struct tunnelMsg;
class gatewayContext;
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

class gatewayInterface {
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
    // tunnel (ports in network byte order): true when routed and sent. The
    // data path is not built yet, so nothing is sent.
    virtual bool send_udp_message_via_tunnel(const uint8_t * /*payload*/, uint32_t /*length*/,
                                             const ipAddress & /*destination*/, uint16_t /*destination_port*/,
                                             uint16_t /*source_port*/)
    {
        return false;
    }

    // ---- set up by the daemon's start-up ----
    void set_context(gatewayContext *context) { context_ = context; }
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

    bool is_stopping() const { return stop_flag_.load(); }
    bool is_tunnel_built() const { return tunnel_built_.load(); }
    uint16_t get_keepalive_local_port() const { return keepalive_local_port_; }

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

    communicationGateway gateway_socket_;
    communicationUDP keepalive_socket_;
    communicationTunBase *tun_ = nullptr;  // not owned
    pevent *broken_event_ = nullptr;       // not owned
    gatewayContext *context_ = nullptr;    // not owned
    gatewayUpnpContext *upnp_context_ = nullptr; // not owned
    gwThreadRecord workers_[GW_WORKER_COUNT];
    std::atomic<bool> stop_flag_{false};
    std::atomic<bool> tun_read_return_{false};
    std::atomic<bool> upnp_running_{false};
    // GW_UPNP_* bits: written by the UPnP worker, and by destroy_upnp
    // after the join.
    uint8_t upnp_state_ = 0;
    uint16_t keepalive_local_port_ = 0;
    // Set by establish when the gateway confirmed the build (before any
    // worker starts); from then on every packet carries the trailer.
    std::atomic<bool> tunnel_built_{false};
    handshakeKeys keys_;
    std::string upnp_text_; // the router's MAC at the last discovery (UPnP worker)
};
