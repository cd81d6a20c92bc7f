/*
 * Connects the gateway interface to the central state. It supplies the endpoint and credentials
 * for the connection, takes back the mss, the local port and the virtual addresses, and hands out
 * the tables and counters the tunnel works with. Those tables and counters are references to the
 * state's own objects, so a change made through them is a change to the state, whereas endpoint
 * and tunnel parameters are copied out. Stored flow totals and questions about the tun device go
 * to the OS interface, which may be absent.
 */
#include "control/controlGatewayContext.h"

#include <cstring>

#include "control/controlCenter.h"
#include "control/dataCenter.h"
#include "foundation/deviceTable.h"
#include "foundation/vnetworks.h"
#include "os/osInterfaceBase.h"
#include "tunnel/gwConfig.h"
#include "tunnel/gwHandshake.h"

void controlGatewayContext::gateway(ipAddress &address, uint16_t &port)
{
    // Reading the endpoint once keeps address and port from the same gateway.
    const gatewayEndpoint endpoint = state().get_gateway_endpoint();
    address = endpoint.address;
    port = endpoint.port;
}

void controlGatewayContext::set_mss(uint32_t mss)
{
    state().set_mss(mss);
}

void controlGatewayContext::set_progress(uint32_t step)
{
    state().set_auth_step(step);
}

const std::atomic<bool> *controlGatewayContext::cancel_flag()
{
    // The pointer leads to the live flag, so a caller that polls it notices a cancel set after
    // this call.
    return state().cancel_flag();
}

void controlGatewayContext::credentials(gwLinkInput &in)
{
    dataCenter &dc = state();
    in.devdomain = dc.get_own_device_name();
    in.password = dc.get_account_password();
    in.hashed = dc.get_account_hash_pass();
    // HELO and the gateway SA take the same pair.
    dc.get_account_algo_pair(in.algo_type, in.hmac_type);
}

saTable &controlGatewayContext::sas()
{
    return state().sas();
}

bool controlGatewayContext::add_sa(const gatewaySaParams &p)
{
    // Link and send addresses are passed separately here, unlike in controlDlkContext::add_sa,
    // which uses one address for both.
    return state().add_sa(p.sa_type, p.vip, p.link_addr, p.link_port, p.send_addr, p.send_port, p.secret,
                          p.peer_mac, p.algo_type, p.hmac_type, p.is_gateway);
}

void controlGatewayContext::set_local_port(uint16_t port)
{
    // The port is stored before the controller is told, because controlDlkContext::own_local_port
    // reads it back from the state and would otherwise give the old one.
    state().set_local_port(port);
    if (CDLKConteroller *d = dlk())
        d->own_addresses_changed();
}

void controlGatewayContext::apply_config(const gwVipConfig &config)
{
    dataCenter &dc = state();
    // Vip and virtual gateway go in first: the host route and own names below are added by calls
    // without an address argument, so they depend on what the state already holds.
    dc.set_vip_and_mask(config.vip, config.mask);
    dc.set_virtual_gateway(config.gateway_vip);
    dc.add_own_host_route();
    // The network switch ran before the gateway gave the vip: the own names
    // (device name, and the directory name of a directory network) are
    // entered now with this connection's address.
    dc.set_network_domain(dc.get_account_network_id());
    dc.add_own_domain();
    // The route set-up takes the gateway vip from the OS interface.
    if (osInterfaceBase *os = dc.get_os_interface())
        os->set_gateway_vip(ip_to_string(config.gateway_vip));
}

void controlGatewayContext::tunnel_params(tunnelParams &out)
{
    // Values are taken as they stand now, so the vip, the virtual gateway and the mss must be in
    // the state before this call.
    dataCenter &dc = state();
    const ownAddressing own = dc.get_own();
    out.own_vip = own.vip;
    std::memcpy(out.own_mac, own.tun_mac, sizeof out.own_mac);
    out.gateway_vip = own.vgateway;
    out.mss = dc.get_mss();
    const gatewayEndpoint endpoint = dc.get_gateway_endpoint();
    // A timeout of 0 counts as not given and becomes 60; a value such as 30 is kept.
    out.tuntimeout = endpoint.tuntimeout != 0 ? endpoint.tuntimeout : 60;
    // The keepalive socket takes the family of the server connections, not
    // the gateway's.
    out.server_family = dc.get_as_family() == IP_FAMILY_V6 ? IP_FAMILY_V6 : IP_FAMILY_V4;
}

const ipPrefixTable &controlGatewayContext::eroute()
{
    return state().eroute();
}

tunnelTables &controlGatewayContext::tunnel_tables()
{
    return state().tunnel_tables();
}

flowCounters &controlGatewayContext::gateway_flow()
{
    return state().gateway_flow();
}

flowCounters &controlGatewayContext::peer_flow()
{
    return state().peer_flow();
}

speedRing &controlGatewayContext::gateway_speed()
{
    return state().gateway_speed();
}

speedRing &controlGatewayContext::peer_speed()
{
    return state().peer_speed();
}

void controlGatewayContext::load_flow_info(uint64_t &rx, uint64_t &tx, uint64_t &dlt_rx, uint64_t &dlt_tx)
{
    // Without an OS interface the four outputs are left untouched, so the caller must initialise
    // them.
    if (osInterfaceBase *os = state().get_os_interface())
        os->load_flow_info(rx, tx, dlt_rx, dlt_tx);
}

void controlGatewayContext::save_flow_info(uint64_t rx, uint64_t tx, uint64_t dlt_rx, uint64_t dlt_tx)
{
    if (osInterfaceBase *os = state().get_os_interface())
        os->save_flow_info(rx, tx, dlt_rx, dlt_tx);
}

bool controlGatewayContext::is_tun_ip_ready()
{
    osInterfaceBase *os = state().get_os_interface();
    return os != nullptr && os->is_tun_ip_ready();
}

bool controlGatewayContext::keepalive_on_tun()
{
    osInterfaceBase *os = state().get_os_interface();
    return os != nullptr && os->keepalive_on_tun();
}

void controlGatewayContext::notify_tun_ready()
{
    control_.notify_event(NOTIFY_TUN_READY);
}

void controlGatewayContext::record_disconnect_reason(uint32_t reason)
{
    state().record_disconnect_reason(reason);
}

CDLKConteroller *controlGatewayContext::dlk()
{
    return control_.get_dlk();
}
