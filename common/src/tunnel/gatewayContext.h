#pragma once
// What the gateway interface reads and writes of the rest of the daemon: the
// gateway's address, the account's credentials and cipher-suite pair, the
// progress of establish, the SA table and the addresses the configuration
// gives. The daemon answers from its central state (control/
// controlGatewayContext); a test may answer from a table of its own.

#include <atomic>
#include <cstdint>

#include "foundation/clock.h"
#include "foundation/ipAddress.h"

class CDLKConteroller;
class flowCounters;
class ipPrefixTable;
class saTable;
class speedRing;
class tunnelTables;
struct gatewaySaParams;
struct gwLinkInput;
struct gwVipConfig;

class gatewayContext {
public:
    virtual ~gatewayContext() = default;
    // The gateway's address and port (network byte order).
    virtual void gateway(ipAddress &address, uint16_t &port) = 0;
    virtual void set_mss(uint32_t mss) = 0;
    // The gateway authentication step (8 to 14 while establish runs).
    virtual void set_progress(uint32_t step) = 0;
    // The user's cancel flag.
    virtual const std::atomic<bool> *cancel_flag() = 0;
    // Device domain name, password and its hashed flag, and the account's
    // cipher-suite pair, into the handshake's input.
    virtual void credentials(gwLinkInput &in) = 0;
    virtual saTable &sas() = 0;
    // Keys the gateway SA and enters it in the SA table; false when refused.
    virtual bool add_sa(const gatewaySaParams &params) = 0;
    // The gateway socket's local port (network byte order).
    virtual void set_local_port(uint16_t port) = 0;
    // The configuration's own vip and mask and the gateway vip: stored, the
    // own host route entered and the gateway vip handed to the OS layer.
    virtual void apply_config(const gwVipConfig &config) = 0;

    // ---- the data path ----
    // What stays fixed while a tunnel runs, read once when it starts.
    struct tunnelParams {
        ipAddress own_vip{};
        uint8_t own_mac[6] = {};
        ipAddress gateway_vip{};
        uint32_t mss = 0;                      // 0: no clamping
        uint32_t tuntimeout = 60;              // seconds
        uint32_t server_family = IP_FAMILY_V4; // of the server connections (the keepalive socket)
    };
    virtual void tunnel_params(tunnelParams &out) = 0;
    // What the frame path reads for every packet, handed over once (when
    // the context is set) as tables that live as long as the context and
    // that the control plane changes in place or replaces whole: the eroute
    // table (peers' host routes, flag 1, and routed subnets, flag 2; a
    // read-mostly table) and the exits, switches and direct-link candidates
    // (tunnelTables.h). A packet reads them without a call into the context.
    virtual const ipPrefixTable &eroute() = 0;
    virtual tunnelTables &tunnel_tables() = 0;
    // Traffic counters of the gateway link and of the peer links, and their
    // speed histories; they outlive every tunnel (the frame path takes the
    // counters once, with the tables).
    virtual flowCounters &gateway_flow() = 0;
    virtual flowCounters &peer_flow() = 0;
    virtual speedRing &gateway_speed() = 0;
    virtual speedRing &peer_speed() = 0;
    // The flow file's totals of earlier runs, and their update.
    virtual void load_flow_info(uint64_t &rx, uint64_t &tx, uint64_t &dlt_rx, uint64_t &dlt_tx) = 0;
    virtual void save_flow_info(uint64_t rx, uint64_t tx, uint64_t dlt_rx, uint64_t dlt_tx) = 0;
    // The tunnel device carries the own vip.
    virtual bool is_tun_ip_ready() = 0;
    // Whether keepalive triggers must leave through the tunnel device itself
    // (bound to the own vip, not routed).
    virtual bool keepalive_on_tun() = 0;
    // Tells the control plane the tunnel device is ready.
    virtual void notify_tun_ready() = 0;
    // Records a disconnect reason while none is recorded.
    virtual void record_disconnect_reason(uint32_t reason) = 0;
    // The peer-link controller (never null while a tunnel runs; taken when
    // the context is set and again as a tunnel starts).
    virtual CDLKConteroller *dlk() = 0;
    // The clock of the keepalive passes and of the direct-link attempt rule
    // (a test hands a test clock).
    virtual daemonClock &clock() { return system_clock(); }
};
