/*
 * Answers the LAN device commands from the central state and the control center. Addresses and
 * device data are read from the state, while sending goes through whichever gateway the control
 * center holds at the time of the call. Where a pointer may be null there is a fallback or a false
 * result.
 */
#include "control/controlDiscoverContext.h"

#include "control/controlCenter.h"
#include "control/dataCenter.h"
#include "foundation/deviceTable.h"
#include "os/communication.h"
#include "os/localtionDefsBase.h"
#include "tunnel/gatewayInterface.h"

std::string controlDiscoverContext::random_device()
{
    localtionDefsBase *defs = state_.get_local_defs();
    std::string dev = defs ? defs->get_random_dev() : std::string();
    return dev.empty() ? std::string("/dev/urandom") : dev;
}

bool controlDiscoverContext::find_device(const ipAddress &vip, std::string &admin_token, uint32_t &feature)
{
    deviceRef device;
    if (!state_.devices().find_by_vip(vip, device))
        return false;
    // Token and feature are copied under the device's own lock, so the two belong together. After
    // a miss above, both outputs still hold what the caller put there.
    std::lock_guard<std::mutex> g(device->mtx);
    admin_token = device->admin_token;
    feature = device->feature;
    return true;
}

ipAddress controlDiscoverContext::own_vip()
{
    return state_.get_vip();
}

ipAddress controlDiscoverContext::local_ip()
{
    osInterfaceBase *os = control_.get_os();
    return get_local_ip_address(os ? os : state_.get_os_interface());
}

bool controlDiscoverContext::send_via_tunnel(const uint8_t *payload, uint32_t length,
                                             const ipAddress &destination, uint16_t destination_port,
                                             uint16_t source_port)
{
    gatewayInterface *gateway = control_.get_gateway();
    return gateway &&
           gateway->send_udp_message_via_tunnel(payload, length, destination, destination_port, source_port);
}
