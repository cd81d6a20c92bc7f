/*
 * Serves the peer-link controller by forwarding its questions to the central state for addresses,
 * flags and SAs, to the control center for the clock, the gateway and the OS interface, and to the
 * events center for a tunnel rebuild. The gateway and OS pointers are fetched anew for each call
 * and tested before use, so a call made while one is absent ends in false, an empty address, an
 * unknown hop count or no action. A link change takes more steps: it copies the device, may adjust
 * the selected exits, then notifies.
 */
#include "control/controlDlkContext.h"

#include "control/controlCenter.h"
#include "control/dataCenter.h"
#include "foundation/clock.h"
#include "foundation/commaList.h"
#include "foundation/logger.h"
#include "os/osInterfaceBase.h"
#include "services/eventsCenter.h"
#include "tunnel/gatewayInterface.h"
#include "tunnel/gwPacket.h"

namespace {

// Result of the three trace methods without an OS interface. Being the largest uint32_t, it
// compares as farther away than a real hop count.
constexpr uint32_t HOPS_UNKNOWN = 0xFFFFFFFF;

} // namespace

gatewayInterface *controlDlkContext::gateway() const
{
    return control_.get_gateway();
}
osInterfaceBase *controlDlkContext::os() const
{
    return control_.get_os();
}

daemonClock &controlDlkContext::clock()
{
    return control_.clock();
}

void controlDlkContext::pause_ms(uint32_t milliseconds)
{
    clock().sleep_for(milliseconds);
}

ipAddress controlDlkContext::own_vip()
{
    return state().get_vip();
}

void controlDlkContext::own_public(ipAddress &address, uint16_t &port)
{
    // Address and port come from one snapshot; two separate reads could pair an old address with a
    // new port.
    const ownAddressing own = state().get_own();
    address = own.public_address;
    port = own.public_port;
}

uint16_t controlDlkContext::own_local_port()
{
    return state().get_local_port();
}

ipAddress controlDlkContext::own_local_address()
{
    osInterfaceBase *o = os();
    return o ? o->get_local_ip("", false) : ipAddress{};
}

void controlDlkContext::tun_mac(uint8_t out[6])
{
    state().get_tun_mac(out);
}

ipAddress controlDlkContext::gateway_address()
{
    return state().get_gateway_address();
}

bool controlDlkContext::dlt_on()
{
    return state().get_dlt();
}

bool controlDlkContext::st_on()
{
    return state().get_st();
}

bool controlDlkContext::dlt_only()
{
    return state().get_dlt_only();
}

bool controlDlkContext::protect_override()
{
    return state().get_os_flags().protect_override;
}

uint32_t controlDlkContext::account_algo_level()
{
    return state().get_account_algo_level();
}

void controlDlkContext::algo_pair_by_level(uint32_t level, uint32_t &algo, uint32_t &hmac)
{
    dataCenter::get_algo_pair_by_level(level, algo, hmac);
}

void controlDlkContext::algo_pair(uint32_t &algo, uint32_t &hmac)
{
    state().get_algo_pair(algo, hmac);
}

bool controlDlkContext::is_device_vip(const ipAddress &address)
{
    return state().devices().contains(address);
}

void controlDlkContext::device_link_changed(const ipAddress &vip, bool up)
{
    dataCenter &dc = state();
    deviceRef ref;
    // A vip that is not in the device table ends the call here, with neither a selection change
    // nor a notification.
    if (!dc.devices().find_by_vip(vip, ref))
        return;
    deviceInfo device;
    {
        std::lock_guard<std::mutex> g(ref->mtx);
        // The cast assigns just the deviceFields part, since the table entry also carries a mutex,
        // which cannot be copied.
        static_cast<deviceFields &>(device) = *ref;
    }
    // The lock is already gone and the reference is given back here, so neither is held while the
    // state changes its selection and notifies below.
    ref.release();
    // With "dlt_only", a selected supernode counts as an exit only while its
    // direct link stands.
    if (dc.get_account_dlt_only() && string_in_comma_list(dc.get_account_snid(), device.id)) {
        if (up)
            dc.add_select_sn_for_device(device);
        else
            dc.remove_select_sn_for_device(device);
    }
    // Sent for up and down alike, whether or not the selection above was touched.
    dc.notify_device_changed(device, "DLT");
}

saTable &controlDlkContext::sas()
{
    return state().sas();
}

// A zero mac is handed on as null, and the closing 0 stands where controlGatewayContext::add_sa
// passes is_gateway, so SAs added here are peer SAs.
bool controlDlkContext::add_sa(uint8_t sa_type, const ipAddress &vip, const ipAddress &address, uint16_t port,
                               const uint8_t secret[32], const uint8_t mac[6], uint32_t algo, uint32_t hmac)
{
    // A peer SA is found by the address its packets come from; until its RX
    // direction is known that is where its packets go.
    return state().add_sa(sa_type, vip, address, port, address, port, secret,
                          is_zero_mac(mac) ? nullptr : mac, algo, hmac, 0);
}

void controlDlkContext::send_logout(const ipAddress &vip)
{
    gatewayInterface *gw = gateway();
    saRef sa;
    if (!gw || !state().sas().get_sa_by_vip(vip, sa))
        return;
    gw->_send_under_sa(GW_CMD_LOGOUT, nullptr, 0, waitTimeout{100, 10}, sa, &vip);
    // A successful lookup leaves a reference in sa that must be given back, and not before the
    // send has finished with it. The early return above is taken without one.
    sa_ptr_release(sa);
}

bool controlDlkContext::send_direct(const ipAddress &address, uint16_t port, const uint8_t *data,
                                    uint32_t length, int ttl)
{
    gatewayInterface *gw = gateway();
    return gw && gw->send_peer_datagram(address, port, data, length, ttl);
}

bool controlDlkContext::send_via_tunnel(const uint8_t *data, uint32_t length, const ipAddress &vip,
                                        uint16_t port, uint16_t source_port)
{
    gatewayInterface *gw = gateway();
    return gw && gw->send_udp_message_via_gw_tunnel(data, length, vip, port, source_port);
}

bool controlDlkContext::send_icmp_via_tunnel(const ipAddress &vip, const uint8_t *data, uint32_t length,
                                             uint16_t id, uint16_t seq)
{
    gatewayInterface *gw = gateway();
    return gw && gw->send_icmp_message_via_gw_tunnel(data, length, vip, id, seq);
}

void controlDlkContext::free_packet(tunnelMsg *message)
{
    if (gatewayInterface *gw = gateway())
        gw->msg_free(message);
}

void controlDlkContext::protect_route(const ipAddress &address, bool remove)
{
    osInterfaceBase *o = os();
    ipAddress mask;
    ip_from_string(mask, "255.255.255.255");
    if (o)
        o->post_route_msg(OS_MSG_PROTECT_ROUTE, address, mask, remove, true);
}

bool controlDlkContext::is_local_link_host(const ipAddress &address)
{
    osInterfaceBase *o = os();
    return o && o->is_local_link_host(address);
}

uint32_t controlDlkContext::trace_hop_by_icmp(const ipAddress &destination)
{
    osInterfaceBase *o = os();
    return o ? o->trace_hop_by_icmp(destination, waitTimeout{200, 1}) : HOPS_UNKNOWN;
}

uint32_t controlDlkContext::trace_hop_by_udp(const ipAddress &destination, const ipAddress &mine,
                                             uint16_t port, uint32_t max_ttl)
{
    osInterfaceBase *o = os();
    return o ? o->trace_hop_by_udp(destination, mine, port, max_ttl) : HOPS_UNKNOWN;
}

uint32_t controlDlkContext::trace_hop_by_tcp(const ipAddress &destination, const ipAddress &mine,
                                             uint16_t port, uint32_t max_ttl)
{
    osInterfaceBase *o = os();
    return o ? o->trace_hop_by_tcp(destination, mine, port, max_ttl) : HOPS_UNKNOWN;
}

bool controlDlkContext::wait_tun_ready(const std::atomic<bool> &stopping, uint32_t settle_seconds)
{
    gatewayInterface *gw = gateway();
    // The stop flag is read before the wait, to skip it when a stop is already asked for, and
    // again after it, because a stop may arrive meanwhile. True therefore means that the tunnel
    // was reported ready and no stop had been seen.
    return gw && !stopping.load() && gw->wait_tun_Ready("CDLKConteroller", int(settle_seconds)) &&
           !stopping.load();
}

bool controlDlkContext::rebuild_tunnel_wanted()
{
    // Both conditions must hold: at least one internet exit, and routes that have not been handed
    // over.
    return state().get_internet_exits() != 0 && !state().get_os_flags().routes_handed_over;
}

void controlDlkContext::post_rebuild_tunnel()
{
    events_.add_rebuild_tunnel_event();
}
