#pragma once
// What the OS layer needs to know of the rest of the daemon, handed to it in
// one object: the daemon implements it over its central state, a test passes
// a plain fake. The defaults describe a daemon with no tunnel and no paths.

#include <atomic>
#include <string>
#include <vector>

#include "foundation/ipAddress.h"

class localtionDefsBase;

class osContext {
public:
    virtual ~osContext() = default;

    // The daemon's paths (null: none configured).
    virtual localtionDefsBase *paths() { return nullptr; }
    // Name of the tunnel interface ("" while there is none) and whether the
    // device is open.
    virtual std::string tun_name() { return ""; }
    virtual bool tun_open() { return false; }
    // Own virtual address and the virtual gateway of the tunnel.
    virtual ipAddress vip() { return ipAddress{}; }
    virtual ipAddress virtual_gateway() { return ipAddress{}; }
    // The AS: its address family (2 or 30) and its address of a family.
    virtual uint32_t as_family() { return IP_FAMILY_V4; }
    virtual ipAddress as_address(uint32_t family)
    {
        (void)family;
        return ipAddress{};
    }
    // The gateway server of the tunnel and the tunnel's upstream DNS servers.
    virtual ipAddress gateway_address() { return ipAddress{}; }
    virtual std::vector<ipAddress> upstream_dns() { return {}; }
    // An address of the virtual network (own, gateway or a virtual network).
    virtual bool is_virtual_address(const ipAddress &a)
    {
        (void)a;
        return false;
    }
    // Switches: DNS take-over, protect routes, and whether the internet exit
    // goes through the tunnel (a supernode selected and exits allowed).
    virtual bool dns_takeover() { return true; }
    virtual bool fixed_protect() { return true; }
    virtual bool exit_wanted() { return false; }
    // The DNS lists the network check found, and the last local list.
    virtual void set_dns_lists(const std::string &local, const std::string &usable)
    {
        (void)local;
        (void)usable;
    }
    virtual std::string local_dns() { return ""; }
    // The flag that aborts a name resolution (null: never).
    virtual const std::atomic<bool> *cancel_flag() { return nullptr; }
    // The machine's network changed under a running tunnel: record the
    // reason (only when none is recorded) and signal the AS-broken event.
    virtual void network_changed() {}
    // Identifiers read from a device information file.
    virtual void set_ids(const std::string &partner, const std::string &app)
    {
        (void)partner;
        (void)app;
    }
};

// The context of an OS interface that was handed none.
osContext &default_os_context();
