#pragma once
// The daemon's answer to what the gateway's UPnP worker asks: the public
// address in the central state, the OS interface, the one UPnP client and
// the peer-link controller.

#include "tunnel/gatewayUpnpContext.h"

class dataCenter;
class controlCenter;
class upnp;

class controlUpnpContext : public gatewayUpnpContext {
public:
    controlUpnpContext(dataCenter &state, controlCenter &control, upnp *(*client)())
        : state_(state), control_(control), client_(client)
    {}

    void public_address(ipAddress &address, uint16_t &port) override;
    ipAddress real_default_gateway() override;
    std::string default_gateway_mac(const ipAddress &gateway) override;
    std::string machine_id() override;
    int upnp_discover(const char *igd_wan_ip, const char *igd_lan_ip, unsigned delay_ms) override;
    void upnp_del_port_mapping_by_label(const char *label) override;
    int upnp_add_port_mapping(const char *external_port, const char *internal_port, const char *protocol,
                              const char *label) override;
    int upnp_get_port_mapping_entries(std::string &xml) override;
    void add_dlt_ip(const ipAddress &address, uint16_t port, uint32_t type, uint32_t hops) override;
    void post_switch_default_route() override;

private:
    dataCenter &state_;
    controlCenter &control_;
    upnp *(*const client_)(); // the client lives from one session's start to its end
};
