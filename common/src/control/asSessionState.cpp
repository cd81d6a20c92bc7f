// The AS session's calls into the central state's network picture.
#include "control/asSessionState.h"

#include "control/dataCenter.h"

#include <unordered_set>

// Passes the AS session's requests to the central state it is handed and keeps nothing between
// calls. A lookup fills the caller's object only when it succeeds, and the updates go straight
// through. A network switch uses several of these calls, each touching one part of the state.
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
    // Copied out of the reference, so the caller works on its own record; on a miss above, `out`
    // keeps its old content.
    out = *found;
    return true;
}

void as_reset_routes(dataCenter &state)
{
    state.reset_routes();
}
void as_clear_select_sn(dataCenter &state)
{
    state.clear_select_sn();
}

void as_keep_listed_devices_clear_domains(dataCenter &state, const std::vector<deviceInfo> &listed)
{
    // A set, so an id listed twice counts once.
    std::unordered_set<std::string> ids;
    ids.reserve(listed.size());
    for (const deviceInfo &d : listed)
        ids.insert(d.id);
    state.devices().erase_absent(ids);
    state.clear_domain_map();
    // Published last, after both the device table and the domain map have changed.
    state.publish_tunnel_tables();
}

void as_set_directory_suffix(dataCenter &state, const std::string &suffix)
{
    state.set_directory_suffix(suffix);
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
