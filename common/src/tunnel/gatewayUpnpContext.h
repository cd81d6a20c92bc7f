#pragma once
// What the gateway's UPnP worker reads and drives outside the tunnel: the
// public address the AS reported, the host's default gateway and its MAC, the
// machine id (the mapping's label), the UPnP client, the peer-link controller
// (which takes the confirmed external address) and the OS worker (the switch
// of the default route at the end of every run). The daemon answers from its
// central state (control/controlUpnpContext); a test from a table.

#include <cstdint>
#include <string>

#include "foundation/ipAddress.h"

class gatewayUpnpContext {
public:
    virtual ~gatewayUpnpContext() = default;
    // The own public address and port (network byte order) as the AS sees them.
    virtual void public_address(ipAddress &address, uint16_t &port) = 0;
    virtual ipAddress real_default_gateway() = 0;
    virtual std::string default_gateway_mac(const ipAddress &gateway) = 0;
    virtual std::string machine_id() = 0;

    // The UPnP client's calls (result codes as the client gives them).
    virtual int upnp_discover(const char *igd_wan_ip, const char *igd_lan_ip, unsigned delay_ms) = 0;
    virtual void upnp_del_port_mapping_by_label(const char *label) = 0;
    virtual int upnp_add_port_mapping(const char *external_port, const char *internal_port,
                                      const char *protocol, const char *label) = 0;
    // 0 with the XML document in `xml` (empty when the client gave none).
    virtual int upnp_get_port_mapping_entries(std::string &xml) = 0;

    // A direct-link address for the peer-link controller (port in network
    // byte order).
    virtual void add_dlt_ip(const ipAddress &address, uint16_t port, uint32_t type, uint32_t hops) = 0;
    // OS message 8 (switch of the default route), with notification.
    virtual void post_switch_default_route() = 0;
};
