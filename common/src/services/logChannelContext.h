#pragma once
// What the log upload channel reads of the rest of the daemon, handed to it
// in one object: the daemon implements it over its central state and the
// control center (controlLogChannelContext), a test passes a plain
// one. The defaults describe a daemon with no OS interface, no account and
// no tunnel.

#include <cstdint>
#include <string>

#include "foundation/ipAddress.h"

class osInterfaceBase;

class logChannelContext {
public:
    virtual ~logChannelContext() = default;

    // The OS interface the protect routes go to (null: none).
    virtual osInterfaceBase *os() { return nullptr; }
    // The AS's address of a family (a log server there needs no route).
    virtual ipAddress as_address(uint32_t family)
    {
        (void)family;
        return ipAddress{};
    }
    // The machine's local DNS list, for the log server's name.
    virtual std::string local_dns() { return ""; }
    // The current account's "st" switch, and the OS worker's protect-route
    // and route hand-over flags.
    virtual bool account_st() { return false; }
    virtual bool protect_route() { return false; }
    virtual bool routes_handed_over() { return false; }
    // Whether a supernode is selected (the tunnel carries every route).
    virtual bool has_selected_supernode() { return false; }
    // What the device record announces: the account's device name and id,
    // and the partner and application ids.
    virtual std::string account_devname() { return ""; }
    virtual std::string account_devid() { return ""; }
    virtual std::string partner_id() { return ""; }
    virtual std::string app_id() { return ""; }
    // The connection state, and the signal that starts a connect.
    virtual uint32_t status() { return 0; }
    virtual void connect() {}
    // The event (7) that asks the application to rebuild the tunnel.
    virtual void post_rebuild_tunnel() {}
};
