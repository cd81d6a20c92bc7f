/*
 * Connects the gateway's UPnP worker to the daemon. Addresses and machine data come from the
 * central state and its OS interface, port mapping goes to the UPnP client, and addresses found go
 * to the peer links. Without an OS interface the answers are empty and requests to it are dropped.
 */
#include "control/controlUpnpContext.h"

#include <cstdlib>

#include "control/controlCenter.h"
#include "control/dataCenter.h"
#include "os/osInterfaceBase.h"
#include "services/upnp.h"

void controlUpnpContext::public_address(ipAddress &address, uint16_t &port)
{
    // One copy supplies both values, so address and port belong to the same record.
    const ownAddressing own = state_.get_own();
    address = own.public_address;
    port = own.public_port;
}

ipAddress controlUpnpContext::real_default_gateway()
{
    osInterfaceBase *os = state_.get_os_interface();
    return os ? os->get_real_default_gateway() : ipAddress{};
}

std::string controlUpnpContext::default_gateway_mac(const ipAddress &gateway)
{
    std::string mac;
    if (osInterfaceBase *os = state_.get_os_interface())
        os->get_default_gateway_mac(gateway, mac);
    return mac;
}

std::string controlUpnpContext::machine_id()
{
    osInterfaceBase *os = state_.get_os_interface();
    return os ? os->get_machine_id() : std::string();
}

int controlUpnpContext::upnp_discover(const char *igd_wan_ip, const char *igd_lan_ip, unsigned delay_ms)
{
    // The client is fetched through the function on each call, not kept as a pointer.
    return client_()->discover(igd_wan_ip, igd_lan_ip, delay_ms);
}

void controlUpnpContext::upnp_del_port_mapping_by_label(const char *label)
{
    client_()->del_port_mapping_by_label(label);
}

int controlUpnpContext::upnp_add_port_mapping(const char *external_port, const char *internal_port,
                                              const char *protocol, const char *label)
{
    return client_()->add_port_mapping(external_port, internal_port, protocol, label, nullptr);
}

int controlUpnpContext::upnp_get_port_mapping_entries(std::string &xml)
{
    // Cleared first, so that a failed query cannot leave old text behind.
    xml.clear();
    char *text = nullptr;
    const int result = client_()->get_port_mapping_entries(&text);
    // The client hands over a malloc'ed text, copied and freed here whatever the result code says.
    if (text) {
        xml = text;
        std::free(text);
    }
    return result;
}

void controlUpnpContext::add_dlt_ip(const ipAddress &address, uint16_t port, uint32_t type, uint32_t hops)
{
    control_.get_dlk()->add_dlt_ip_msg(address, port, type, hops);
}

void controlUpnpContext::post_switch_default_route()
{
    if (osInterfaceBase *os = state_.get_os_interface())
        os->post_os_msg(OS_MSG_SWITCH_DEFAULT_ROUTE, nullptr, 0, true);
}
