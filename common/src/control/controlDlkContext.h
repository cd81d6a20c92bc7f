/*
 * Declares the adapter between the peer-link controller and the daemon. It keeps three references
 * and no copies of state, so an answer reflects the moment of the call, and the referenced objects
 * must outlive the adapter.
 */
#pragma once
// The daemon's answer to what the peer-link controller asks: its central
// state, the gateway interface's socket and tunnel, the OS interface's routes
// and probes, and the control center's clock.

#include "tunnel/dlkContext.h"

// Forward declarations are enough here because the class uses these types just through references
// and pointers; the .cpp includes the full definitions it needs.
class dataCenter;
class controlCenter;
class eventsCenter;
class gatewayInterface;
class osInterfaceBase;

class controlDlkContext : public dlkContext {
public:
    controlDlkContext(dataCenter &state, controlCenter &control, eventsCenter &events)
        : state_(state), control_(control), events_(events)
    {}

    daemonClock &clock() override;
    void pause_ms(uint32_t milliseconds) override;
    ipAddress own_vip() override;
    void own_public(ipAddress &address, uint16_t &port) override;
    uint16_t own_local_port() override;
    ipAddress own_local_address() override;
    // The 6 is not enforced, as an array parameter is a plain pointer; the caller must supply room
    // for six bytes.
    void tun_mac(uint8_t out[6]) override;
    ipAddress gateway_address() override;
    bool dlt_on() override;
    bool st_on() override;
    bool dlt_only() override;
    bool protect_override() override;
    uint32_t account_algo_level() override;
    void algo_pair_by_level(uint32_t level, uint32_t &algo, uint32_t &hmac) override;
    void algo_pair(uint32_t &algo, uint32_t &hmac) override;
    bool is_device_vip(const ipAddress &address) override;
    void device_link_changed(const ipAddress &vip, bool up) override;
    saTable &sas() override;
    // The sizes 32 and 6 are likewise promises made by the caller. One address and port serve both
    // for finding the SA and for sending under it.
    bool add_sa(uint8_t sa_type, const ipAddress &vip, const ipAddress &address, uint16_t port,
                const uint8_t secret[32], const uint8_t mac[6], uint32_t algo, uint32_t hmac) override;
    void send_logout(const ipAddress &vip) override;
    bool send_direct(const ipAddress &address, uint16_t port, const uint8_t *data, uint32_t length,
                     int ttl) override;
    bool send_via_tunnel(const uint8_t *data, uint32_t length, const ipAddress &vip, uint16_t port,
                         uint16_t source_port) override;
    bool send_icmp_via_tunnel(const ipAddress &vip, const uint8_t *data, uint32_t length, uint16_t id,
                              uint16_t seq) override;
    void free_packet(tunnelMsg *message) override;
    void protect_route(const ipAddress &address, bool remove) override;
    bool is_local_link_host(const ipAddress &address) override;
    // The three hop probes give 0xFFFFFFFF without an OS interface. Test for it before doing
    // arithmetic: adding 1 would wrap to 0 and look like a very near host.
    uint32_t trace_hop_by_icmp(const ipAddress &destination) override;
    uint32_t trace_hop_by_udp(const ipAddress &destination, const ipAddress &mine, uint16_t port,
                              uint32_t max_ttl) override;
    uint32_t trace_hop_by_tcp(const ipAddress &destination, const ipAddress &mine, uint16_t port,
                              uint32_t max_ttl) override;
    bool wait_tun_ready(const std::atomic<bool> &stopping, uint32_t settle_seconds) override;
    bool rebuild_tunnel_wanted() override;
    void post_rebuild_tunnel() override;

private:
    dataCenter &state() const { return state_; }
    // This accessor and os() may return null, so test the pointer in the method that fetched it.
    gatewayInterface *gateway() const;
    osInterfaceBase *os() const;
    dataCenter &state_;
    controlCenter &control_;
    eventsCenter &events_;
};
