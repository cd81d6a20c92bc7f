#pragma once

#include <cstdint>
#include <string>

#include "foundation/ipAddress.h"

struct deviceInfo;
struct tunnelMsg;

// The peer-link controller: direct links to the other devices of the
// network. Not built yet: it starts no worker (start reports false) and
// queues nothing; the stop calls have nothing to stop.
class CDLKConteroller {
public:
    CDLKConteroller() = default;
    virtual ~CDLKConteroller() = default;
    CDLKConteroller(const CDLKConteroller &) = delete;
    CDLKConteroller &operator=(const CDLKConteroller &) = delete;

    virtual bool start() { return false; }
    virtual void stop() {}
    virtual void wait_stop() {}
    virtual void clear() {}
    virtual void add_peer(const deviceInfo &device) { (void)device; }
    virtual void add_remove_peer_msg(const ipAddress &address) { (void)address; }
    virtual void add_remove_all_peer_msg(int broken_only) { (void)broken_only; }
    virtual void add_ike_vip(const ipAddress &address) { (void)address; }
    // A datagram from an address without an SA: true when the controller
    // took the block over (it frees it later), false to leave it with the
    // caller.
    virtual bool add_dlt_building_msg(tunnelMsg *message)
    {
        (void)message;
        return false;
    }
    // A link of the peer `vip` is down: kind 1 send side, 2 receive side, 3 both.
    virtual void add_dlt_link_down_msg(const ipAddress &vip, int kind)
    {
        (void)vip;
        (void)kind;
    }
    // The peer's send link misses keepalives: ask it for an echo.
    virtual void add_dlt_keepalive_echo(const ipAddress &vip) { (void)vip; }
    // A direct-link address of this device (port in network byte order).
    virtual void add_dlt_ip_msg(const ipAddress &address, uint16_t port, uint32_t type, uint32_t hops)
    {
        (void)address, (void)port, (void)type, (void)hops;
    }
    // Set once the own link-address table has been filled.
    virtual bool addresses_ready() const { return false; }
};
