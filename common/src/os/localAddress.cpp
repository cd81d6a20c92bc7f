// get_local_ip_address: the local address as the OS interface sees it.
#include "control/controlCenter.h"
#include "control/dataCenter.h"
#include "os/communication.h"
#include "os/osInterfaceBase.h"

ipAddress get_local_ip_address()
{
    osInterfaceBase *os = controlCenter::instance().get_os();
    if (!os)
        return ipAddress{};
    ipAddress local = os->get_local_ip("", false);
    if (local.family == IP_FAMILY_V4 || local.family == IP_FAMILY_V6)
        return local;
    dataCenter &dc = dataCenter::instance();
    return os->get_local_ip(ip_to_string(dc.get_as_address(dc.get_as_family())), true);
}
