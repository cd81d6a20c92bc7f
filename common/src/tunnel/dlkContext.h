#pragma once
// What the peer-link controller reads and asks of the rest of the daemon:
// the own addresses, the account's options, the device and SA tables, the
// gateway socket and tunnel, protect routes and hop probes, and its clock.
// The daemon answers from its central state, the gateway interface and the
// OS interface (control/controlDlkContext); a test answers from tables of
// its own and records what is sent.

#include <atomic>
#include <cstdint>

#include "foundation/ipAddress.h"

class daemonClock;
class saTable;
struct tunnelMsg;

class dlkContext {
public:
    virtual ~dlkContext() = default;

    // ---- time ----
    // The clock the worker waits on (its seconds are the controller's time).
    virtual daemonClock &clock() = 0;
    // A short pause between tries of one send (milliseconds).
    virtual void pause_ms(uint32_t milliseconds) = 0;

    // ---- own addresses ----
    // The own vip (IPv4) from the gateway configuration.
    virtual ipAddress own_vip() = 0;
    // The own public address and port as the AS reports them (port in network order).
    virtual void own_public(ipAddress &address, uint16_t &port) = 0;
    // The gateway socket's local port (network order).
    virtual uint16_t own_local_port() = 0;
    // The local interface address the system would use towards the default route.
    virtual ipAddress own_local_address() = 0;
    virtual void tun_mac(uint8_t out[6]) = 0;
    virtual ipAddress gateway_address() = 0;

    // ---- the current account ----
    virtual bool dlt_on() = 0; // direct links allowed
    virtual bool st_on() = 0;  // no internet exit through the tunnel
    virtual bool dlt_only() = 0;
    // The flag that lets protect routes through while "st" is on.
    virtual bool protect_override() = 0;
    virtual uint32_t account_algo_level() = 0;
    // (encrypt, HMAC) of a level: 1 (10, 10), 2 (20, 20), other (50, 30).
    virtual void algo_pair_by_level(uint32_t level, uint32_t &algo, uint32_t &hmac) = 0;
    // The pair of the negotiated level.
    virtual void algo_pair(uint32_t &algo, uint32_t &hmac) = 0;

    // ---- devices and SAs ----
    // Whether the address is the vip of a known device.
    virtual bool is_device_vip(const ipAddress &address) = 0;
    // A link direction of the device came up or went down: the selected
    // supernode bookkeeping (with "dlt_only") and the device-changed report
    // with the text "DLT".
    virtual void device_link_changed(const ipAddress &vip, bool up) = 0;
    virtual saTable &sas() = 0;
    // Keys a new peer SA of one direction from the 32-byte link secret and
    // enters it in the SA table; false when refused.
    virtual bool add_sa(uint8_t sa_type, const ipAddress &vip, const ipAddress &address, uint16_t port,
                        const uint8_t secret[32], const uint8_t mac[6], uint32_t algo, uint32_t hmac) = 0;
    // The gateway protocol's logout (command 34, no payload) over the peer's SA.
    virtual void send_logout(const ipAddress &vip) = 0;

    // ---- sends ----
    // From the gateway socket to an address; ttl 0 leaves the TTL alone, any
    // other value applies to this one datagram only. True when sent.
    virtual bool send_direct(const ipAddress &address, uint16_t port, const uint8_t *data, uint32_t length,
                             int ttl) = 0;
    // A UDP datagram through the gateway tunnel to a vip (ports network order).
    virtual bool send_via_tunnel(const uint8_t *data, uint32_t length, const ipAddress &vip, uint16_t port,
                                 uint16_t source_port) = 0;
    // An ICMP echo through the gateway tunnel to a vip.
    virtual bool send_icmp_via_tunnel(const ipAddress &vip, const uint8_t *data, uint32_t length, uint16_t id,
                                      uint16_t seq) = 0;
    // A block of the data path handed over with a received datagram goes
    // back to its pool (the default has no data path to return it to).
    virtual void free_packet(tunnelMsg *message) { (void)message; }

    // ---- routes and probes ----
    // A /32 protect route (outside the tunnel) for the address.
    virtual void protect_route(const ipAddress &address, bool remove) = 0;
    virtual bool is_local_link_host(const ipAddress &address) = 0;
    virtual uint32_t trace_hop_by_icmp(const ipAddress &destination) = 0;
    virtual uint32_t trace_hop_by_udp(const ipAddress &destination, const ipAddress &mine, uint16_t port,
                                      uint32_t max_ttl) = 0;
    virtual uint32_t trace_hop_by_tcp(const ipAddress &destination, const ipAddress &mine, uint16_t port,
                                      uint32_t max_ttl) = 0;

    // ---- worker start ----
    // Waits until the tunnel device is ready and `settle_seconds` more; false
    // when stopping ended the wait.
    virtual bool wait_tun_ready(const std::atomic<bool> &stopping, uint32_t settle_seconds) = 0;
    // Whether the gateway names exits and the routes command has not taken
    // the routes over: then the rebuild-tunnel event is queued.
    virtual bool rebuild_tunnel_wanted() = 0;
    virtual void post_rebuild_tunnel() = 0;
};
