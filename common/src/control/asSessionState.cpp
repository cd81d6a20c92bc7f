// The AS session's calls into the central state's network picture.
#include "control/asSessionState.h"

#include "control/dataCenter.h"

namespace {
dataCenter &state() { return dataCenter::instance(); }
} // namespace

bool as_find_network(const std::string &id, networkRecord &out)
{
    for (const networkRecord &n : state().get_networks())
        if (n.id == id) {
            out = n;
            return true;
        }
    return false;
}

void as_replace_networks(const std::vector<networkRecord> &list)
{
    std::vector<networkRecord> kept;
    for (const networkRecord &n : list) {
        bool seen = false;
        for (const networkRecord &k : kept)
            seen = seen || k.id == n.id;
        if (!seen)
            kept.push_back(n);
    }
    state().set_networks(std::move(kept));
}

void as_update_device(const deviceInfo &device, bool remove, bool notify)
{
    (void)notify;
    deviceTable &t = state().devices();
    if (remove) {
        t.erase(device.vip);
        return;
    }
    deviceRef old;
    if (t.find_by_id(device.id, old)) {
        ipAddress vip = old->vip;
        old = deviceRef();
        t.erase(vip);
    }
    t.insert(device);
}

bool as_find_device_by_vip(const ipAddress &vip, deviceInfo &out)
{
    deviceRef found;
    if (!state().devices().find_by_vip(vip, found))
        return false;
    out = *found;
    return true;
}

void as_reset_routes() {}
void as_clear_select_sn() {}
void as_clear_devices_and_domains() { state().devices().clear(); }
void as_set_network_domain(const std::string &netid) { (void)netid; }
void as_add_own_domain() {}

std::string as_directory_suffix() { return state().get_session().directory_suffix; }
