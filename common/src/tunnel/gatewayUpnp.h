#pragma once
// One run of the gateway's UPnP worker as plain steps over its context: map
// the public UDP port the AS reported to the gateway socket's local port on
// the home router, and hand the external address the router confirms to the
// peer-link controller. gatewayInterface::upnp_worker runs it on its thread.

#include <cstdint>
#include <string>

class gatewayUpnpContext;

// Bits of the state kept between runs (gatewayInterface's UPnP state).
constexpr uint8_t GW_UPNP_MAPPED = 0x1;     // a mapping of ours is on the router
constexpr uint8_t GW_UPNP_DISCOVERED = 0x2; // a router has been found
constexpr unsigned GW_UPNP_DISCOVER_DELAY_MS = 50;

// local_port: the gateway socket's, network byte order. `state` and
// `router_mac` (the router's MAC at the last discovery) carry over between
// runs. Ends with the default-route switch posted, whatever happened.
void gateway_upnp_run(gatewayUpnpContext &context, uint16_t local_port, uint8_t &state,
                      std::string &router_mac);

// The router's external address and our mapping's external port, read from
// the client's entries document; false when the document lacks them.
bool gateway_upnp_read_entries(const std::string &xml, std::string &wan_ip, std::string &ext_port);
