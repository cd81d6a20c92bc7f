#pragma once
// What the gateway interface reads and writes of the rest of the daemon: the
// gateway's address, the account's credentials and cipher-suite pair, the
// progress of establish, the SA table and the addresses the configuration
// gives. The daemon answers from its central state (control/
// controlGatewayContext); a test may answer from a table of its own.

#include <atomic>
#include <cstdint>

#include "foundation/ipAddress.h"

class saTable;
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
};
