#include "control/controlGatewayContext.h"

#include "control/dataCenter.h"
#include "os/osInterfaceBase.h"
#include "tunnel/gwConfig.h"
#include "tunnel/gwHandshake.h"

namespace {
dataCenter &state() { return dataCenter::instance(); }
} // namespace

void controlGatewayContext::gateway(ipAddress &address, uint16_t &port)
{
    const gatewayEndpoint endpoint = state().get_gateway_endpoint();
    address = endpoint.address;
    port = endpoint.port;
}

void controlGatewayContext::set_mss(uint32_t mss) { state().set_mss(mss); }

void controlGatewayContext::set_progress(uint32_t step) { state().set_auth_step(step); }

const std::atomic<bool> *controlGatewayContext::cancel_flag() { return state().cancel_flag(); }

void controlGatewayContext::credentials(gwLinkInput &in)
{
    dataCenter &dc = state();
    in.devdomain = dc.get_own_device_name();
    in.password = dc.get_account_password();
    in.hashed = dc.get_account_hash_pass();
    // HELO and the gateway SA take the same pair.
    dc.get_account_algo_pair(in.algo_type, in.hmac_type);
}

saTable &controlGatewayContext::sas() { return state().sas(); }

bool controlGatewayContext::add_sa(const gatewaySaParams &p)
{
    return state().add_sa(p.sa_type, p.vip, p.link_addr, p.link_port, p.send_addr, p.send_port, p.secret,
                          p.peer_mac, p.algo_type, p.hmac_type, p.is_gateway);
}

void controlGatewayContext::set_local_port(uint16_t port) { state().set_local_port(port); }

void controlGatewayContext::apply_config(const gwVipConfig &config)
{
    dataCenter &dc = state();
    dc.set_vip_and_mask(config.vip, config.mask);
    dc.set_virtual_gateway(config.gateway_vip);
    dc.add_own_host_route();
    // The route set-up takes the gateway vip from the OS interface.
    if (osInterfaceBase *os = dc.get_os_interface())
        os->set_gateway_vip(ip_to_string(config.gateway_vip));
}
