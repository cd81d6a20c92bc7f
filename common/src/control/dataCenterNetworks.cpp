// Devices of the current network and what follows from each change: the
// device table, the peer links, the tunnel routes, the device message and
// the selected supernodes (the internet exits).
#include "control/dataCenter.h"
#include "foundation/commaList.h"
#include "foundation/logger.h"
#include "os/communicationTunBase.h"
#include "os/dnsHelper.h"
#include "os/osInterfaceBase.h"
#include "services/eventsCenter.h"
#include "tunnel/CDLKConteroller.h"
#include "tunnel/gatewayInterface.h"

#include <arpa/inet.h>

#include <unordered_set>

namespace {

constexpr uint32_t FEATURE_SUPERNODE = 2;      // may serve as a selected supernode
constexpr uint32_t FEATURE_ROUTES_SUBNETS = 4; // its subnets are routed through it
constexpr uint32_t EROUTE_HOST = 1;
constexpr uint32_t EROUTE_SUBNET = 2;
constexpr uint32_t VNET_ENTRY = 1;

bool has_peer_link(uint32_t type)
{
    return type == DEVICE_TYPE_SMARTNODE || type == DEVICE_TYPE_DEVICE;
}
bool is_node(uint32_t type)
{
    return type == DEVICE_TYPE_GATEWAY || type == DEVICE_TYPE_SMARTNODE;
}

ipAddress host_mask_v4()
{
    ipAddress m{};
    m.family = IP_FAMILY_V4;
    m.addr[0] = m.addr[1] = m.addr[2] = m.addr[3] = 0xFF;
    return m;
}

bool is_host_mask(const ipAddress &mask)
{
    return mask.family == IP_FAMILY_V4 && ipAddress::equal(mask, host_mask_v4());
}

// A subnet that may be routed through the tunnel: not one that clashes with
// the local network, not a host that is a local address (said in the log
// when `log` is set).
bool routable_subnet(osInterfaceBase *os, const subnetInfo &s, bool log)
{
    if (os == nullptr)
        return true;
    if (s.net.family == IP_FAMILY_V4 && !is_host_mask(s.mask) &&
        os->is_net_conflict_of_local_link(s.net, s.mask)) {
        if (log)
            OLOG(LL_W, LM_ROUTE, "it is conflict between sub net(%s/%d) and my local net, so ignore it",
                 ip_to_string(s.net).c_str(), int(prefix_from_netmask(s.mask)));
        return false;
    }
    if (is_host_mask(s.mask) && os->is_local_ip(s.net)) {
        if (log)
            OLOG(LL_W, LM_ROUTE, "sub host ip(%s/32) is equal to my local ip or gateway ip, so ignore it",
                 ip_to_string(s.net).c_str());
        return false;
    }
    return true;
}

} // namespace

CDLKConteroller *dataCenter::peer_links() const
{
    return links_.dlk ? links_.dlk() : nullptr;
}

bool dataCenter::tun_is_open() const
{
    gatewayInterface *gw = links_.gateway ? links_.gateway() : nullptr;
    return gw != nullptr && gw->get_tun() != nullptr && gw->get_tun()->is_open();
}

// ---- the tunnel's tables ----

void dataCenter::publish_tunnel_tables()
{
    if (tables_held_.load() != 0)
        return;
    std::lock_guard<std::mutex> g(tunnel_tables_mutex_);
    tunnelTableInput in;
    for (size_t i = 0, n = select_sn_map_.size(); i < n; ++i) {
        ipAddress exit{};
        if (select_sn_map_.address_at(i, exit))
            in.exits.push_back(exit);
    }
    in.smartnode = get_smartnode() != 0;
    in.dlt = get_dlt();
    for (deviceTable::iteration walk = devices_.begin();;) {
        deviceRef dev;
        if (!walk.next(dev))
            break;
        std::lock_guard<std::mutex> r(dev->mtx);
        if (!dev->dlt_disable)
            in.peers.push_back(dev->vip);
    }
    tunnel_tables_.publish(in);
}

// ---- devices ----

void dataCenter::update_device(const deviceInfo &d, bool remove, bool notify)
{
    const std::string own_devid = get_account_devid();
    if (!d.id.empty() && d.id == own_devid) {
        OLOG(LL_W, LM_AS, "err device info from AS");
        return;
    }
    CDLKConteroller *dlk = peer_links();
    bool changed = false;
    deviceInfo before;
    if (remove) {
        remove_device_domains(d);
        if (has_peer_link(d.device_type) && dlk != nullptr)
            dlk->add_remove_peer_msg(d.vip);
        devices_.erase(d.vip);
    } else {
        deviceRef found;
        bool same = false;
        if (devices_.find_by_id(d.id, found)) {
            const deviceInfo old = *found; // a locked copy
            found.release();
            // Known as it is: the record stays (a switch naming it again,
            // an online push of what the table holds).
            same = same_device_fields(old, d);
            if (same) {
                // Known as it is (a switch naming it again, an online push of
                // what the table holds): record, peer link and routes stay;
                // only its names, which a switch clears, are entered again.
                add_device_domains(d);
                if (notify)
                    notify_device_changed(d, "online");
                if (is_node(d.device_type))
                    update_select_sn_for_device(d, false);
                return;
            }
            devices_.erase(old.vip);
            if (has_peer_link(d.device_type) && dlk != nullptr)
                dlk->add_remove_peer_msg(old.vip);
            // Back with another vip: its names and routes go with the old
            // address first, so they are entered again for the new one
            // (names already present would otherwise keep the old address).
            if (!ipAddress::equal(old.vip, d.vip) || old.vip.family != d.vip.family)
                _drop_old_device(old);
            changed = true;
            before = old;
        }
        if (!devices_.insert(d))
            OLOG(LL_W, LM_AS, "device %s (%s) not stored: its vip is taken", d.id.c_str(),
                 ip_to_string(d.vip).c_str());
        add_device_domains(d);
        if (has_peer_link(d.device_type) && dlk != nullptr)
            dlk->add_peer(d);
    }
    if (notify)
        notify_device_changed(d, remove ? "offline" : "online");
    if (is_node(d.device_type))
        update_select_sn_for_device(d, remove);
    update_route_after_device_change(d, remove, notify);
    // The changed device's previous OS routes go after its new ones are in:
    // a route both hold only changes its count.
    if (changed)
        _post_device_routes(before, true, notify);
    publish_tunnel_tables();
}

void dataCenter::apply_device_list(const std::vector<deviceInfo> &listed, const std::string &suffix)
{
    // The tunnel's tables once, when the list is in.
    const tunnelTablesBatch batch(*this);
    std::unordered_set<std::string> ids;
    ids.reserve(listed.size());
    std::unordered_set<ipAddress, vipHash, vipEqual> vips;
    vips.reserve(listed.size());
    for (const deviceInfo &d : listed) {
        ids.insert(d.id);
        vips.insert(d.vip);
    }
    // The devices that left, copied before anything changes: only these
    // (not the whole table) are held until the switch ends.
    std::vector<deviceInfo> left;
    {
        deviceRef device;
        auto walk = devices_.begin();
        // The id is a key, never changed while the record is in the table;
        // the copy takes the record's mutex itself.
        while (walk.next(device))
            if (ids.count(device->id) == 0)
                left.push_back(*device);
    }
    devices_.erase_absent(ids);
    CDLKConteroller *dlk = peer_links();
    // A vip taken over by a listed device: the old link goes before the
    // new device's link is asked for.
    for (const deviceInfo &old : left)
        if (vips.count(old.vip) != 0 && has_peer_link(old.device_type) && dlk != nullptr)
            dlk->add_remove_peer_msg(old.vip);
    // The names are entered afresh, under the new network's directory
    // suffix (set before any device, so its directory controllers get
    // their names).
    clear_domain_map();
    set_directory_suffix(suffix);
    for (const deviceInfo &d : listed)
        update_device(d, false, false);
    bool subnets_dropped = false;
    for (const deviceInfo &old : left) {
        _drop_left_device(old, vips.count(old.vip) != 0);
        subnets_dropped = subnets_dropped || (is_node(old.device_type) && !old.subnets.empty());
    }
    // A subnet that a device which left routed and a listed one routes too
    // was held by the one that left: it now goes through the listed one
    // (the first in the list, as when the list is entered afresh).
    if (!subnets_dropped)
        return;
    osInterfaceBase *os = get_os_interface();
    for (const deviceInfo &d : listed) {
        if (!is_node(d.device_type) || !(d.feature & FEATURE_ROUTES_SUBNETS) || d.vip.family != IP_FAMILY_V4)
            continue;
        for (const subnetInfo &s : d.subnets)
            if (routable_subnet(os, s, false))
                vnetworks::add(eroute_, s.net, s.mask, d.vip, EROUTE_SUBNET);
    }
}

void dataCenter::_drop_left_device(const deviceInfo &old, bool vip_taken)
{
    if (!vip_taken) {
        if (CDLKConteroller *dlk = peer_links(); dlk != nullptr && has_peer_link(old.device_type))
            dlk->add_remove_peer_msg(old.vip);
        if (is_node(old.device_type))
            remove_select_sn_vip_and_dns(old.vip);
        if (old.vip.family == IP_FAMILY_V4) {
            vnetworks::remove(eroute_, old.vip, host_mask_v4());
            if (is_node(old.device_type) && (old.feature & FEATURE_ROUTES_SUBNETS)) {
                for (const subnetInfo &s : old.subnets) {
                    ipAddress payload{}, net{}, mask{};
                    uint32_t flag = 0;
                    // Only the entries still routed through the old address.
                    if (eroute_.lookup(s.net, &net, &mask, &flag, &payload) && flag == EROUTE_SUBNET &&
                        ipAddress::equal(net, s.net) && ipAddress::equal(mask, s.mask) &&
                        ipAddress::equal(payload, old.vip))
                        vnetworks::remove(eroute_, s.net, s.mask);
                }
            }
        }
    }
    _post_device_routes(old, true, false);
    if (is_node(old.device_type))
        check_select_sn_info_map_size();
}

void dataCenter::reset_exit_routes()
{
    if (osInterfaceBase *os = get_os_interface()) {
        os->post_os_msg(OS_MSG_CLEAN_PROTECT_ROUTE, nullptr, 0, false);
        os->post_os_msg(OS_MSG_CLEAN_PROXY_ROUTE, nullptr, 0, false);
    }
    add_own_host_route();
}

void dataCenter::_drop_old_device(const deviceInfo &old)
{
    remove_device_domains(old);
    if (is_node(old.device_type))
        remove_select_sn_vip_and_dns(old.vip); // the new vip is entered in its place
    if (old.vip.family != IP_FAMILY_V4)
        return;
    if (vnetworks::remove(eroute_, old.vip, host_mask_v4()))
        OLOG(LL_D, LM_ROUTE, "%s eroute list %s/%d", "remove", ip_to_string(old.vip).c_str(), 32);
    if (!is_node(old.device_type) || !(old.feature & FEATURE_ROUTES_SUBNETS))
        return;
    for (const subnetInfo &s : old.subnets) {
        ipAddress payload{};
        uint32_t flag = 0;
        ipAddress net{}, mask{};
        // Only the entries routed through the old address.
        if (eroute_.lookup(s.net, &net, &mask, &flag, &payload) && flag == EROUTE_SUBNET &&
            ipAddress::equal(net, s.net) && ipAddress::equal(mask, s.mask) &&
            ipAddress::equal(payload, old.vip))
            vnetworks::remove(eroute_, s.net, s.mask);
    }
}

void dataCenter::update_route_after_device_change(const deviceInfo &d, bool remove, bool notify)
{
    osInterfaceBase *os = get_os_interface();
    if (d.vip.family == IP_FAMILY_V4) {
        if (d.device_type == DEVICE_TYPE_GATEWAY && ip_is_valid(d.vnet) && ip_is_valid(d.vmask) &&
            d.vnet.family == d.vmask.family) {
            // Also on removal: an address once known to be virtual stays so.
            vnetworks::add(vnet_, d.vnet, d.vmask, ipAddress{}, VNET_ENTRY);
        }
        if (remove)
            vnetworks::remove(eroute_, d.vip, host_mask_v4());
        else
            vnetworks::add(eroute_, d.vip, host_mask_v4(), ipAddress{}, EROUTE_HOST);
        OLOG(LL_D, LM_ROUTE, "%s eroute list %s/%d", remove ? "remove" : "add", ip_to_string(d.vip).c_str(),
             32);

        if (is_node(d.device_type) && (d.feature & FEATURE_ROUTES_SUBNETS)) {
            for (const subnetInfo &s : d.subnets) {
                if (!routable_subnet(os, s, true))
                    continue;
                if (remove)
                    vnetworks::remove(eroute_, s.net, s.mask);
                else
                    vnetworks::add(eroute_, s.net, s.mask, d.vip, EROUTE_SUBNET);
            }
        }
        _post_device_routes(d, remove, notify);
    }

    if (!notify || !tun_is_open())
        return;
    const bool routes = !d.subnets.empty() && (d.feature & FEATURE_ROUTES_SUBNETS);
    if (!d.id.empty() && string_in_comma_list(get_account_snid(), d.id)) {
        if (routes || (d.feature & FEATURE_SUPERNODE))
            events_.add_rebuild_tunnel_event();
    } else if (routes) {
        events_.add_rebuild_tunnel_event();
    }
}

void dataCenter::_post_device_routes(const deviceInfo &d, bool remove, bool notify)
{
    osInterfaceBase *os = get_os_interface();
    if (os == nullptr || d.vip.family != IP_FAMILY_V4)
        return;
    if (d.device_type == DEVICE_TYPE_GATEWAY && ip_is_valid(d.vnet) && ip_is_valid(d.vmask) &&
        d.vnet.family == d.vmask.family)
        os->post_route_msg(OS_MSG_VNET_ROUTE, d.vnet, d.vmask, remove, notify);
    if (!is_node(d.device_type) || !(d.feature & FEATURE_ROUTES_SUBNETS))
        return;
    for (const subnetInfo &s : d.subnets)
        if (routable_subnet(os, s, false))
            os->post_route_msg(OS_MSG_VNET_ROUTE, s.net, s.mask, remove, notify);
}

FJson dataCenter::device_message(const deviceInfo &d, const std::string &status)
{
    FJson m(JT_OBJECT);
    m["status"] = status;
    m["device_type"] = d.device_type;
    m["id"] = d.id;
    m["domain"] = d.domain;
    m["name"] = d.name;
    m["vip"] = ip_to_string(d.vip);
    m["feature"] = d.feature;
    if (has_peer_link(d.device_type)) {
        m["owner"] = d.owner;
        m["userid"] = d.user_id;
        if (!d.ad_domain.empty())
            m["ad_domain"] = d.ad_domain;
        m["device_class"] = d.device_class;
        m["pubip"] = ip_to_string(d.pub_ip);
        m["privip"] = ip_to_string(d.priv_ip);
        m["ver"] = d.version;
        m["admin_userid"] = d.admin_user_id;
        m["admin_token"] = d.admin_token;
    }
    if (is_node(d.device_type)) {
        m["dns"] = d.dns;
        if (!d.subnets.empty()) {
            FJson list(JT_ARRAY);
            for (const subnetInfo &s : d.subnets) {
                FJson e(JT_OBJECT);
                e["net"] = ip_to_string(s.net);
                e["mask"] = ip_to_string(s.mask);
                if (!s.domain.empty())
                    e["domain"] = s.domain;
                list.push_back(e);
            }
            m["subnet"] = list;
        }
    }
    FJson dlt(JT_OBJECT);
    dlt["dlt_status"] = d.dlt_disable != 1;
    saRef sa;
    if (sas_.get_sa_by_vip(d.vip, sa) && sa.get() != nullptr) {
        uint8_t type;
        ipAddress peer;
        uint16_t port;
        {
            std::lock_guard<std::mutex> g(sa->mtx);
            type = sa->sa_type;
            peer = sa->send_addr;
            port = sa->send_port;
        }
        dlt["class"] = uint32_t(type);
        dlt["algo_level"] = d.algo_level;
        dlt["peer_ip"] = ip_to_string(peer);
        dlt["peer_port"] = int32_t(ntohs(port));
    } else {
        dlt["class"] = 0;
    }
    sa_ptr_release(sa);
    m["dlt"] = dlt;
    return m;
}

void dataCenter::notify_device_changed(const deviceInfo &d, const std::string &status)
{
    events_.add_device_event(device_message(d, status));
}

void dataCenter::reset_routes()
{
    if (osInterfaceBase *os = get_os_interface()) {
        os->post_os_msg(OS_MSG_CLEAN_PROTECT_ROUTE, nullptr, 0, false);
        os->post_os_msg(OS_MSG_CLEAN_PROXY_ROUTE, nullptr, 0, false);
        os->post_os_msg(OS_MSG_CLEAN_VNET_ROUTE, nullptr, 0, false);
    }
    eroute_.clear();
    add_own_host_route();
}

// ---- selected supernodes ----

bool dataCenter::select_sn(const std::string &ids)
{
    // The exits the tunnel reads go from the old list to the new at once.
    const tunnelTablesBatch batch(*this);
    if (ids.empty()) {
        OLOG(LL_D, LM_DATA, "clean all selected sn");
        set_account_snid(std::string());
        clear_select_sn();
    } else {
        OLOG(LL_D, LM_DATA, "select sn id = %s", ids.c_str());
        std::vector<std::string> pieces;
        split_by_comma(ids, pieces);
        if (pieces.empty())
            return false;
        clear_select_sn();
        std::vector<deviceInfo> kept;
        for (const std::string &id : pieces) {
            deviceRef found;
            if (id.empty() || !devices_.find_by_id(id, found))
                continue;
            deviceInfo d = *found;
            if (is_node(d.device_type) && (d.feature & FEATURE_SUPERNODE))
                kept.push_back(std::move(d));
        }
        CDLKConteroller *dlk = peer_links();
        for (const deviceInfo &d : kept) {
            add_select_sn_vip_and_dns(d.vip, d.dns);
            check_select_sn_info_map_size();
            if (dlk != nullptr)
                dlk->add_ike_vip(d.vip);
        }
        OLOG(LL_D, LM_DATA, "set supernode id = %s", ids.c_str());
        set_account_snid(ids);
    }
    save();
    notify_select_sn_changed();
    if (tun_is_open())
        events_.add_rebuild_tunnel_event();
    return true;
}

bool dataCenter::add_select_sn_vip_and_dns(const ipAddress &vip, const std::string &dns)
{
    if (get_dlt_only()) {
        uint8_t type = 0;
        saRef sa;
        if (sas_.get_sa_by_vip(vip, sa) && sa.get() != nullptr) {
            std::lock_guard<std::mutex> g(sa->mtx);
            type = sa->sa_type;
        }
        sa_ptr_release(sa);
        if (type != (SA_TYPE_TX | SA_TYPE_RX)) {
            OLOG(LL_D, LM_GW, "I can't add select sn vip(%s) and dns(%s), because dlt is not build",
                 ip_to_string(vip).c_str(), dns.c_str());
            return false;
        }
    }
    std::vector<ipAddress> servers;
    parse_ip_list(dns, servers);
    select_sn_map_.set(vip, servers);
    publish_tunnel_tables();
    OLOG(LL_D, LM_GW, "add select sn vip(%s) and dns(%s)", ip_to_string(vip).c_str(), dns.c_str());
    return true;
}

void dataCenter::remove_select_sn_vip_and_dns(const ipAddress &vip)
{
    if (select_sn_map_.erase(vip)) {
        publish_tunnel_tables();
        OLOG(LL_D, LM_GW, "remove select sn vip(%s)", ip_to_string(vip).c_str());
    }
}

void dataCenter::check_select_sn_info_map_size()
{
    const size_t n = select_sn_map_.size();
    st_.store(n == 0 ? true : get_account_st());
    internet_exits_.store(uint32_t(n));
    OLOG(LL_D, LM_DATA, "select sn vip and dns map size = %d", int(n));
}

void dataCenter::clear_select_sn_map()
{
    select_sn_map_.clear();
    publish_tunnel_tables();
}

void dataCenter::clear_select_sn()
{
    clear_select_sn_map();
    check_select_sn_info_map_size();
}

void dataCenter::update_select_sn_for_device(const deviceInfo &d, bool remove)
{
    if (!is_node(d.device_type) || !(d.feature & FEATURE_SUPERNODE) || d.id.empty())
        return;
    if (!string_in_comma_list(get_account_snid(), d.id))
        return;
    const bool was_empty = select_sn_map_.empty();
    if (remove) {
        remove_select_sn_vip_and_dns(d.vip);
    } else {
        add_select_sn_vip_and_dns(d.vip, d.dns);
        if (CDLKConteroller *dlk = peer_links())
            dlk->add_ike_vip(d.vip);
    }
    check_select_sn_info_map_size();
    if (was_empty != select_sn_map_.empty())
        notify_select_sn_changed();
}

void dataCenter::add_select_sn_for_device(const deviceInfo &d)
{
    add_select_sn_vip_and_dns(d.vip, d.dns);
    check_select_sn_info_map_size();
}

void dataCenter::remove_select_sn_for_device(const deviceInfo &d)
{
    remove_select_sn_vip_and_dns(d.vip);
    check_select_sn_info_map_size();
}

void dataCenter::notify_select_sn_changed()
{
    if (osInterfaceBase *os = get_os_interface()) {
        os->post_os_msg(OS_MSG_CLEAN_PROXY_ROUTE, nullptr, 0, false);
        os->post_os_msg(OS_MSG_FLUSH_DNS, nullptr, 0, true);
    }
}

bool dataCenter::get_device_address(size_t position, ipAddress &out)
{
    return select_sn_map_.address_at(position, out);
}

bool dataCenter::get_device_subnets(size_t position, std::vector<ipAddress> &out)
{
    return select_sn_map_.dns_at(position, out);
}
