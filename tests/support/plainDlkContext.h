#pragma once
// The peer-link controller's context for tests: the SA table and the set of
// known device vips as plain fields, and a host with no route tracing, no
// local-link hosts and no tunnel rebuilds. A test derives from it and answers
// the rest (clock, addresses, SAs, sending) itself.

#include <atomic>
#include <cstring>
#include <set>

#include "foundation/saTable.h"
#include "tunnel/CDLKConteroller.h"
#include "tunnel/dlkContext.h"

struct plainDlkContext : dlkContext {
    saTable table;
    std::set<ipAddress, ipOrder> devices;

    bool dlt_only() override { return false; }
    bool protect_override() override { return false; }
    bool is_device_vip(const ipAddress &a) override { return devices.count(a) != 0; }
    saTable &sas() override { return table; }
    // The SA the controller asks for: link and send address alike.
    static saInfo sa_of(uint8_t type, const ipAddress &v, const ipAddress &a, uint16_t p,
                        const uint8_t secret[32], const uint8_t mac[6])
    {
        saInfo sa;
        sa.sa_type = type;
        sa.vip = v;
        sa.link_addr = sa.send_addr = a;
        sa.link_port = sa.send_port = p;
        std::memcpy(sa.key, secret, 32);
        std::memcpy(sa.peer_mac, mac, 6);
        return sa;
    }
    bool is_local_link_host(const ipAddress &) override { return false; }
    uint32_t trace_hop_by_icmp(const ipAddress &) override { return DLT_HOPS_UNKNOWN; }
    uint32_t trace_hop_by_udp(const ipAddress &, const ipAddress &, uint16_t, uint32_t) override
    {
        return DLT_HOPS_UNKNOWN;
    }
    uint32_t trace_hop_by_tcp(const ipAddress &, const ipAddress &, uint16_t, uint32_t) override
    {
        return DLT_HOPS_UNKNOWN;
    }
    bool wait_tun_ready(const std::atomic<bool> &stopping, uint32_t) override { return !stopping.load(); }
    bool rebuild_tunnel_wanted() override { return false; }
    void post_rebuild_tunnel() override {}
};
