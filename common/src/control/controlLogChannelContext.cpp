/*
 * Answers the log upload channel by forwarding: questions go to the central state, a connect to
 * the control center and a tunnel rebuild to the events center. Nothing is cached here, so two
 * calls in a row may differ if the state changed in between.
 */
#include "control/controlLogChannelContext.h"

#include "control/controlCenter.h"
#include "control/dataCenter.h"
#include "services/eventsCenter.h"

osInterfaceBase *controlLogChannelContext::os()
{
    // May be null; the other contexts test this same pointer before they use it.
    return state().get_os_interface();
}
ipAddress controlLogChannelContext::as_address(uint32_t family)
{
    return state().get_as_address(family);
}
std::string controlLogChannelContext::local_dns()
{
    return state().get_local_dns();
}
bool controlLogChannelContext::account_st()
{
    return state().get_account_st();
}
bool controlLogChannelContext::protect_route()
{
    // Read anew here and in routes_handed_over, so the two answers need not stem from the same
    // moment.
    return state().get_os_flags().protect_route;
}
bool controlLogChannelContext::routes_handed_over()
{
    return state().get_os_flags().routes_handed_over;
}
bool controlLogChannelContext::has_selected_supernode()
{
    return state().has_selected_supernode();
}
std::string controlLogChannelContext::account_devname()
{
    return state().get_account_devname();
}
std::string controlLogChannelContext::account_devid()
{
    return state().get_account_devid();
}
std::string controlLogChannelContext::partner_id()
{
    return state().get_partner_id();
}
std::string controlLogChannelContext::app_id()
{
    return state().get_app_id();
}
uint32_t controlLogChannelContext::status()
{
    return state().get_status();
}
void controlLogChannelContext::connect()
{
    control_.connect();
}

void controlLogChannelContext::post_rebuild_tunnel()
{
    events_.add_rebuild_tunnel_event();
}
