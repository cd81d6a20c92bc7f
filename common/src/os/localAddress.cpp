// get_local_ip_address: the local address as the OS interface sees it.
#include "os/communication.h"
#include "os/osInterfaceBase.h"

ipAddress get_local_ip_address(osInterfaceBase *os)
{
    if (!os)
        return ipAddress{};
    ipAddress local = os->get_local_ip("", false);
    if (local.family == IP_FAMILY_V4 || local.family == IP_FAMILY_V6)
        return local;
    osContext &ctx = os->context();
    return os->get_local_ip(ip_to_string(ctx.as_address(ctx.as_family())), true);
}
