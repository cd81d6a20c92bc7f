#include "os/routeList.h"

bool route_info_equal(const routeInfo& a, const routeInfo& b)
{
    return a.table == b.table && ipAddress::equal(a.gateway, b.gateway) &&
           ipAddress::equal(a.netmask, b.netmask) && ipAddress::equal(a.destination, b.destination);
}

namespace routeList {

void log_judgement(const routeInfo& record, bool found, uint32_t count)
{
    int level = count == 1 ? LL_D : LL_O;
    if (!found && record.remove) {
        OLOG(LL_W, LM_ROUTE, "remove no record route %s/%d via %s",
             ip_to_string(record.destination).c_str(), int(prefix_from_netmask(record.netmask)),
             ip_to_string(record.gateway).c_str());
    }
    OLOG(level, LM_ROUTE, "%s route record : %s/%d via %s table %d, action = %s, ref_num = %d",
         record.remove ? "remove" : "add", ip_to_string(record.destination).c_str(),
         int(prefix_from_netmask(record.netmask)), ip_to_string(record.gateway).c_str(),
         int(record.table), record.apply ? "do" : "undo", int(count));
}

}  // namespace routeList
