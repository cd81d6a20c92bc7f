/*
 * Gives the OS layer its view of the daemon. Addresses, flags and DNS lists come from the central
 * state, the tun device is reached through the control center's gateway, and the OS layer writes
 * DNS lists, ids and network changes back through the same object.
 */
#include "control/controlOsContext.h"

#include "control/controlCenter.h"
#include "control/dataCenter.h"
#include "os/communicationTunBase.h"
#include "pevents.h"
#include "tunnel/gatewayInterface.h"

communicationTunBase *controlOsContext::tun_device() const
{
    gatewayInterface *gateway = control_.get_gateway();
    // The gateway is asked on each call and its tun pointer is not kept; tun_name and tun_open
    // turn a null into an empty name and false.
    return gateway != nullptr ? gateway->get_tun() : nullptr;
}

localtionDefsBase *controlOsContext::paths()
{
    return state().get_local_defs();
}

std::string controlOsContext::tun_name()
{
    communicationTunBase *tun = tun_device();
    return tun != nullptr ? tun->get_tun_name() : std::string();
}

bool controlOsContext::tun_open()
{
    communicationTunBase *tun = tun_device();
    return tun != nullptr && tun->is_open();
}

ipAddress controlOsContext::vip()
{
    return state().get_vip();
}
ipAddress controlOsContext::virtual_gateway()
{
    return state().get_virtual_gateway();
}
uint32_t controlOsContext::as_family()
{
    return state().get_as_family();
}
ipAddress controlOsContext::as_address(uint32_t family)
{
    return state().get_as_address(family);
}
ipAddress controlOsContext::gateway_address()
{
    return state().get_gateway_address();
}
std::vector<ipAddress> controlOsContext::upstream_dns()
{
    return state().get_upstream_dns();
}
bool controlOsContext::is_virtual_address(const ipAddress &a)
{
    return state().is_virtual_address(a);
}
bool controlOsContext::dns_takeover()
{
    return state().get_dns_takeover();
}
bool controlOsContext::fixed_protect()
{
    return state().get_fixed_protect();
}
bool controlOsContext::exit_wanted()
{
    // The no-exit setting overrides the selection: with a supernode selected and no-exit set, the
    // answer is false.
    return !state().get_no_exit() && state().has_selected_supernode();
}

void controlOsContext::set_dns_lists(const std::string &local, const std::string &usable)
{
    state().set_local_dns(local);
    state().set_usable_dns(usable);
}

std::string controlOsContext::local_dns()
{
    return state().get_local_dns();
}
const std::atomic<bool> *controlOsContext::cancel_flag()
{
    return state().cancel_flag();
}

void controlOsContext::network_changed()
{
    // Recorded before the event is set, so a thread woken by it already finds DR_NETWORK. Without
    // an event the reason is still kept.
    state().record_disconnect_reason(DR_NETWORK);
    if (pevent *broken = control_.get_as_broken_event())
        SetEvent(broken);
}

void controlOsContext::set_ids(const std::string &partner, const std::string &app)
{
    state().set_partner_id(partner);
    state().set_app_id(app);
}
