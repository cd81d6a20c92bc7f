#pragma once
// The Linux OS layer: the primitives of the host abstraction that only the
// machine can answer, backed by rtnetlink (routes, addresses, neighbours,
// links), the resolver configuration file and /etc/machine-id. All decisions
// stay in osInterfaceBase. The network backup, its restore, the DNS cache
// flush and the change check are in osNetState.cpp.

#include <cstdint>
#include <mutex>
#include <string>

#include "netlink.h"
#include "os/osInterfaceBase.h"
#include "resolverFile.h"

// Origin (rtm_protocol) of the routes this daemon adds. The kernel keeps a
// route's origin with it, so a number of our own lets the next start find
// and delete the routes a killed daemon left behind without touching a route
// the machine, the user or another program made. 0xB9 is not assigned to
// any routing daemon (the kernel's list and iproute2's names leave it free).
// The machine's default route put back on its behalf is not marked: it must
// outlive the daemon.
constexpr uint8_t OSTREL_RTPROT = 0xB9;

class osInterface : public osInterfaceBase {
public:
    osInterface();
    ~osInterface() override;

    // ---- overrides, in slot order ----
    void get_system_info() override;
    bool get_current_dns(std::string &out) override;
    std::string get_machine_id() override;
    ipAddress get_default_gateway() override;
    ipAddress get_real_default_gateway() override;
    bool set_tun_ip() override;
    bool get_tun_ip(ipAddress &out) override;
    bool is_tun_ip_ready() override;
    void restore_network_info() override;
    void backup_network_info() override;
    void flush_dns_cache() override;
    void remove_network_backup() override;
    void get_default_gateway_mac(const ipAddress &gateway, std::string &out) override;

protected:
    void _setup_tun_interface() override;
    bool _collect_current_dns(std::string &buffer, uint32_t &count) override;
    bool _set_dns(const std::string &list) override;
    bool _route_exists(const ipAddress &gateway, const ipAddress &destination,
                       const ipAddress &netmask) override;
    bool _route(const ipAddress &gateway, const ipAddress &destination, const ipAddress &netmask, bool remove,
                uint8_t table) override;
    bool _check_netowrk_change() override;
    void _route_batch(const routeInfo *records, size_t count) override;

public:
    bool has_uplink() override;
    ipAddress get_real_default_gateway6() override;

protected:
    // The tunnel device's index (0: none yet).
    unsigned _tun_index();
    // A route through a link-local IPv6 router gets that router's link.
    void _v6_router_link(netlinkRoute &r);

public:
    // ---- non-virtual ----
    // Reads the machine's global IPv4 state (default router and the
    // interface that carries it) and refreshes the caches.
    bool is_network_active();
    // Gives the resolver file back its original contents.
    bool _remove_dns2dhcp();
    // Deletes every route of the main table (IPv4 and IPv6) whose origin is
    // OSTREL_RTPROT; routes of any other origin stay. Returns how many went.
    int _remove_own_routes();
    // Directory of the daemon's resources: beside the executable.
    std::string get_resources_dir();

    // The global IPv4 state: the default route the machine uses outside the
    // tunnel (router and interface name). False when there is none.
    bool read_global_ipv4(ipAddress &router, std::string &primary_service);

    std::string get_primary_service();
    bool dns_node_exists();

protected:
    // ---- own fields, in order ----
    std::string primary_service; // interface that carries the default route; cache_mutex
    uint8_t dns_node = 0;        // the resolver file names at least one server; cache_mutex

    // A default route this daemon deleted (exit mode), kept with its own
    // attributes so that it is re-added as it was and still counts as the
    // machine's global state while its interface can carry it.
    std::mutex deleted_default_mutex;
    netlinkRoute deleted_default{};   // deleted_default_mutex
    bool has_deleted_default = false; // deleted_default_mutex

    // The local address the tunnel was built on (the OS worker's start):
    // when it leaves the machine the tunnel sends from an address its
    // gateway does not know. cache_mutex.
    ipAddress tunnel_source_{};

    std::mutex resolver_mutex;
    resolverFile resolver; // resolver_mutex

    resolverFile _resolver();

    bool _deleted_default_usable(const netlinkRoute &route);
    // The network backup's view of the machine's default route: its origin
    // and metric now, and, on a start after a crash, the route to put back
    // with them (the next add of a default through the same router).
    bool _default_route_via(const ipAddress &router, netlinkRoute &out);
    void _restore_default_as(const ipAddress &router, uint8_t protocol, uint32_t metric,
                             const std::string &dev);
    // True while `address` is an own address of some interface (also when
    // the addresses cannot be read: no change is claimed then).
    bool _address_present(const ipAddress &address);
};
