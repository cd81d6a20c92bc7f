// The AS session's calls into the central state's network picture.
#include "control/asSessionState.h"

#include "control/dataCenter.h"

bool as_find_network(dataCenter &state, const std::string &id, networkRecord &out)
{
    return state.networks().find(id, out);
}

void as_replace_networks(dataCenter &state, const std::vector<networkRecord> &list)
{
    state.networks().replace(list);
}

void as_update_device(dataCenter &state, const deviceInfo &device, bool remove, bool notify)
{
    state.update_device(device, remove, notify);
}

bool as_find_device_by_vip(dataCenter &state, const ipAddress &vip, deviceInfo &out)
{
    deviceRef found;
    if (!state.devices().find_by_vip(vip, found))
        return false;
    out = *found;
    return true;
}

void as_reset_exit_routes(dataCenter &state)
{
    state.reset_exit_routes();
}
void as_clear_select_sn(dataCenter &state)
{
    state.clear_select_sn();
}

void as_apply_device_list(dataCenter &state, const std::vector<deviceInfo> &listed, const std::string &suffix)
{
    state.apply_device_list(listed, suffix);
}

void as_set_network_domain(dataCenter &state, const std::string &netid)
{
    state.set_network_domain(netid);
}
void as_add_own_domain(dataCenter &state)
{
    state.add_own_domain();
}
std::string as_directory_suffix(dataCenter &state)
{
    return state.get_directory_suffix();
}
