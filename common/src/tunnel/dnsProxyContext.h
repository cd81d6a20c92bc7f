#pragma once
// What the DNS proxy reads of the rest of the daemon (the names of the
// virtual network, the internet exits and their DNS servers, the upstream
// servers, the domain-pattern list, the own and virtual gateway's addresses,
// the geo routes of answers), and where its frames go (the tunnel device,
// the tunnel, the upstream servers). The daemon answers from its central
// state (control/) and the gateway interface; a test from tables.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ipAddress.h"

struct dnsSrvRecord {
    ipAddress address{};
    std::string host;
    uint16_t priority = 0, weight = 0, port = 0; // host order
};

class dnsProxyContext {
public:
    virtual ~dnsProxyContext() = default;

    // ---- names of the virtual network ----
    virtual bool lookup_domain(const std::string &name, ipAddress &address) = 0;
    virtual bool lookup_srv(const std::string &name, dnsSrvRecord &srv) = 0;
    // The host name kept for a name (PTR).
    virtual bool lookup_domain_name(const std::string &name, std::string &host) = 0;

    // ---- where queries go ----
    virtual bool has_internet_exit() = 0;
    // Exit 0's vip and its DNS servers; false when the vip cannot be had.
    virtual bool exit_dns(ipAddress &exit_vip, std::vector<ipAddress> &servers) = 0;
    virtual std::vector<ipAddress> upstream_dns() = 0;
    // Fills the upstream list from the saved system DNS servers.
    virtual void load_upstream_dns() = 0;
    // The domain-pattern list's answer for a name (1: through the exit).
    virtual uint8_t pattern_match(const std::string &name) = 0;

    // ---- addresses ----
    virtual void macs(uint8_t own[6], uint8_t vgateway[6]) = 0;
    virtual ipAddress vgateway_address() = 0;
    // The family of the connection to the AS (the proxy client's socket).
    virtual uint32_t as_family() = 0;

    // ---- routes for answered addresses ----
    // Reloads the geo table when the region setting changed; true when loaded.
    virtual bool load_geo_table() = 0;
    // Routes the A/AAAA addresses of an answer that came through the tunnel.
    virtual void route_dns_answers(const uint8_t *dns, uint32_t length) = 0;
};

// Where the proxy's frames go: the tunnel device and the tunnel (the
// gateway interface answers).
class dnsProxyOutput {
public:
    virtual ~dnsProxyOutput() = default;
    virtual bool write_tun(const uint8_t *frame, uint32_t length) = 0;
    // Sends a frame through the tunnel at once (port 53: always exit 0).
    virtual bool send_via_tunnel(const uint8_t *frame, uint32_t length) = 0;
};

// The proxy client's socket: a DNS message to port 53 of `server`.
class dnsUpstreamSender {
public:
    virtual ~dnsUpstreamSender() = default;
    virtual bool send_upstream(const uint8_t *dns, uint32_t length, const ipAddress &server) = 0;
};
