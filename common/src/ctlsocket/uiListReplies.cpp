// Commands that turn the central state's lists into JSON: the account's
// networks (5), the devices, supernodes and gateways of the current network
// (6), and the routes and protected addresses a client that sets up the
// tunnel's routes itself would need (14).

#include <arpa/inet.h>

#include <set>

#include "control/controlCenter.h"
#include "control/dataCenter.h"
#include "ctlsocket/tubeMessage.h"
#include "ctlsocket/uiInterfaceBase.h"
#include "ctlsocket/uiRequestValues.h"
#include "foundation/deviceTable.h"
#include "foundation/logger.h"
#include "foundation/saTable.h"
#include "os/osInterfaceBase.h"
#include "tunnel/CDLKConteroller.h"

namespace {

// The copy of a record's fields, taken under its mutex.
deviceFields fields_of(const deviceRef &device)
{
    // The return value is built before the guard is released, so the whole copy is taken under the
    // lock and callers can read it without holding the mutex.
    std::lock_guard<std::mutex> g(device->mtx);
    // The cast copies only the deviceFields part of the record, leaving its mutex behind.
    return static_cast<const deviceFields &>(*device);
}

// Null marks a type that no reply lists; the device handler skips such records on that test.
const char *list_of_type(uint32_t type)
{
    switch (type) {
    case DEVICE_TYPE_DEVICE:
        return "devices";
    case DEVICE_TYPE_SMARTNODE:
        return "smartnodes";
    case DEVICE_TYPE_GATEWAY:
        return "gateways";
    default:
        return nullptr;
    }
}

// Here "mask" is a prefix length as a number, for example 32 for a single host or 0 for
// everything, while the subnets of a device record carry their mask as address text.
FJson route_entry(const ipAddress &net, uint32_t prefix)
{
    FJson entry(JT_OBJECT);
    entry["net"] = ip_to_string(net);
    entry["mask"] = static_cast<int32_t>(prefix);
    return entry;
}

// Matches the whole 127 block by its first byte. It is IPv4 only, so an IPv6 loopback address
// gives false.
bool in_loopback_net(const ipAddress &a)
{
    return a.family == IP_FAMILY_V4 && a.addr[0] == 127;
}

} // namespace

// Answers in two states, connected and tunnel built, whereas the device list needs the connected
// state. "netid" is sent with every successful reply, but "data" is left out when the account has
// no networks.
void uiInterfaceBase::_process_message_get_networks(FJson &message)
{
    dataCenter &data = state_;
    const uint32_t state = data.get_status();
    if (state != CS_CONNECTED && state != CS_TUNNEL_BUILT) {
        message["result"] = static_cast<int32_t>(RC_NOT_ALLOWED);
        return;
    }
    message["result"] = static_cast<int32_t>(RC_OK);
    FJson list(JT_ARRAY);
    for (const networkRecord &n : data.get_networks()) {
        FJson entry(JT_OBJECT);
        entry["id"] = n.id;
        entry["name"] = n.name;
        entry["owner"] = n.owner;
        entry["uid"] = n.userid;
        list.push_back(entry);
    }
    message["netid"] = data.get_account_network_id();
    if (list.size() > 0)
        message["data"] = list;
}

// Builds the record in two overlapping blocks: devices and supernodes get owner, addresses and
// link data, gateways and supernodes get DNS and subnets, so a supernode carries both sets. The
// caller passes a copy of the fields, so no device mutex is held while the SA's mutex is taken.
void uiInterfaceBase::_device_to_json(const deviceFields &device, FJson &record)
{
    record = FJson(JT_OBJECT);
    const uint32_t type = device.device_type;
    record["device_type"] = type;
    record["id"] = device.id;
    record["domain"] = device.domain;
    record["vip"] = ip_to_string(device.vip);
    record["name"] = device.name;
    record["feature"] = device.feature;
    if (type == DEVICE_TYPE_DEVICE || type == DEVICE_TYPE_SMARTNODE) {
        record["owner"] = device.owner;
        record["userid"] = device.user_id;
        record["device_class"] = device.device_class;
        record["pubip"] = ip_to_string(device.pub_ip);
        record["privip"] = ip_to_string(device.priv_ip);
        record["ver"] = device.version;
        // The stored flag is a "disable" flag and the reply reports the opposite: 0 becomes true.
        record["dlt_status"] = device.dlt_disable == 0;
        record["admin_userid"] = device.admin_user_id;
        record["admin_token"] = device.admin_token;
        if (type == DEVICE_TYPE_DEVICE)
            record["ad_domain"] = device.ad_domain;
        FJson dlt(JT_OBJECT);
        saRef sa;
        // The link data comes from the SA found by the device's virtual address, except
        // "algo_level", which is the device's own. The port is kept in network byte order and
        // converted for the reply.
        if (state_.sas().get_sa_by_vip(device.vip, sa)) {
            std::lock_guard<std::mutex> g(sa->mtx);
            dlt["class"] = static_cast<int32_t>(sa->sa_type);
            dlt["algo_level"] = device.algo_level;
            dlt["peer_ip"] = ip_to_string(sa->link_addr);
            dlt["peer_port"] = static_cast<int32_t>(ntohs(sa->link_port));
        } else {
            // Without an SA only "class" is sent, as 0, so a reader must not expect the peer
            // address or port.
            dlt["class"] = 0;
        }
        record["dlt"] = dlt;
    }
    if (type == DEVICE_TYPE_GATEWAY || type == DEVICE_TYPE_SMARTNODE) {
        record["dns"] = device.dns;
        FJson subnets(JT_ARRAY);
        for (const subnetInfo &s : device.subnets) {
            FJson entry(JT_OBJECT);
            entry["net"] = ip_to_string(s.net);
            entry["mask"] = ip_to_string(s.mask);
            if (!s.domain.empty())
                entry["domain"] = s.domain;
            subnets.push_back(entry);
        }
        if (subnets.size() > 0)
            record["subnet"] = subnets;
        // A gateway or supernode can be chosen as the exit when it offers one.
        record["selectable"] = (device.feature & 2u) != 0;
    }
}

void uiInterfaceBase::_process_message_get_devices(FJson &message)
{
    dataCenter &data = state_;
    // Read (and type-checked) in every state; the reply never repeats them.
    const std::string id = ui_text(message.removeMember("id"));
    const std::string ip = ui_text(message.removeMember("ip"));
    const int64_t offset_asked = ui_number(message.removeMember("offset"));
    // A zero or negative offset starts at the first device: -5 is read as 0.
    const uint64_t offset = offset_asked > 0 ? uint64_t(offset_asked) : 0;
    const std::string after = ui_text(message.removeMember("after"));
    // Must be asked before the next line removes the member, or it would be false for every
    // request.
    const bool version_asked = message.isMember("version");
    const int64_t version_seen = ui_number(message.removeMember("version"));
    if (data.get_status() != CS_CONNECTED) {
        message["result"] = static_cast<int32_t>(RC_NOT_ALLOWED);
        return;
    }
    message["result"] = static_cast<int32_t>(RC_OK);

    FJson lists[3] = {FJson(JT_ARRAY), FJson(JT_ARRAY), FJson(JT_ARRAY)};
    // Files one device under its list. The null test drops unknown types first, so the last index,
    // 2, is reached by gateways only. The indexes must match the order of the key names further
    // down.
    auto place = [&](const deviceFields &device) {
        const char *name = list_of_type(device.device_type);
        if (!name)
            return;
        FJson record;
        _device_to_json(device, record);
        lists[device.device_type == DEVICE_TYPE_DEVICE      ? 0
              : device.device_type == DEVICE_TYPE_SMARTNODE ? 1
                                                            : 2]
            .push_back(record);
    };

    deviceRef device;
    if (!id.empty() || !ip.empty()) {
        bool found = false;
        // When both are given the id decides, and the address is not tried even if the id is
        // unknown. A device not found, or an address that does not parse, still answers RC_OK,
        // just without a list.
        if (!id.empty()) {
            found = data.devices().find_by_id(id, device);
        } else {
            ipAddress address{};
            found = ip_from_string(address, ip) && data.devices().find_by_vip(address, device);
        }
        if (found)
            place(fields_of(device));
    } else {
        // One page in id order (see TUBE_DEVICE_PAGE). "after" (the id the
        // previous page ended on) is the way on that holds while devices
        // come and go: a device that stays is listed once, whatever left or
        // came before it. "offset" (a position) is still read for clients
        // that send it. The version lets a reader of several pages learn
        // that the list changed between them.
        // The version goes out in 32 bits: a reader only compares it.
        uint64_t version = 0;
        std::vector<deviceFields> all;
        all.reserve(TUBE_DEVICE_PAGE);
        // A non-empty "after" overrides the offset, which is then passed as 0. The return value
        // says whether devices remain beyond this page.
        const bool more =
            data.devices().page(after, after.empty() ? offset : 0, TUBE_DEVICE_PAGE, all, version);
        const uint32_t version32 = static_cast<uint32_t>(version);
        if (more) {
            // The next position counts every record read, including those skipped below: offset
            // 100 with 50 records gives 150, even if only 48 are listed. The "after" id likewise
            // comes from the last record read, so page() must not report more with an empty page.
            if (after.empty())
                message["next"] = static_cast<uint32_t>(offset + all.size());
            message["after"] = all.back().id;
        }
        // A reader following "after" also gets the version on its last page, so it can compare all
        // its pages. A plain request answered in one page gets none.
        if (more || !after.empty() || version_asked)
            message["version"] = version32;
        // Both sides are compared in the 32-bit form that was sent out; comparing with the full
        // 64-bit value would report a change forever once the counter passed 32 bits.
        if (version_asked)
            message["changed"] = version_seen != int64_t(version32);
        for (const deviceFields &d : all) {
            // Devices with this feature bit are left out of pages only; a lookup by id or address
            // still returns them.
            if (d.feature & 8u) {
                OLOG(LL_D, LM_UI, "device vip = %s, feature = %d", ip_to_string(d.vip).c_str(),
                     static_cast<int>(d.feature));
                continue;
            }
            place(d);
        }
    }
    const char *names[3] = {"devices", "smartnodes", "gateways"};
    // An empty list is omitted, so a missing key means no entries on this page.
    for (int i = 0; i < 3; ++i)
        if (lists[i].size() > 0)
            message[names[i]] = lists[i];
    if (logger_instance().passes(LL_O, LM_UI))
        OLOG(LL_O, LM_UI, "Devices : %s", message.toString().c_str());
}

// Works in any connection state and is more than a read: it also records in the central state
// whether all traffic is routed.
void uiInterfaceBase::_process_message_get_routes(FJson &message)
{
    dataCenter &data = state_;
    osInterfaceBase *os = os_interface();
    const ownAddressing own = data.get_own();

    FJson protect_routes(JT_ARRAY);
    FJson protect_socks(JT_ARRAY);
    auto protect_host = [&](const ipAddress &a) {
        if (ip_is_valid(a))
            protect_routes.push_back(route_entry(a, 32));
    };
    // The link getters give -1 when there is no socket, and those are skipped; 0 is a valid
    // descriptor.
    auto protect_sock = [&](int fd) {
        if (fd < 0)
            return;
        FJson entry(JT_OBJECT);
        entry["protect_sock"] = static_cast<int32_t>(fd);
        protect_socks.push_back(entry);
    };

    // Peers: their private address when they share our public one (the
    // same local network), else their public address.
    FJson subnets(JT_ARRAY);
    // Subnets are told apart by network address alone, so the first one seen keeps its mask. The
    // gateways' own virtual networks are added without this test.
    std::set<std::string> seen;
    {
        // The records are copied first, each under its own mutex, so no device lock is held while
        // the routes are built.
        std::vector<deviceFields> all;
        deviceRef device;
        auto walk = data.devices().begin();
        while (walk.next(device))
            all.push_back(fields_of(device));
        for (const deviceFields &d : all) {
            if (d.device_type == DEVICE_TYPE_SMARTNODE || d.device_type == DEVICE_TYPE_DEVICE)
                protect_host(ipAddress::equal(d.pub_ip, own.public_address) ? d.priv_ip : d.pub_ip);
            if (d.device_type == DEVICE_TYPE_GATEWAY || d.device_type == DEVICE_TYPE_SMARTNODE) {
                for (const subnetInfo &s : d.subnets) {
                    const std::string net = ip_to_string(s.net);
                    if (seen.insert(net).second)
                        subnets.push_back(route_entry(s.net, prefix_from_netmask(s.mask)));
                }
                if (d.device_type == DEVICE_TYPE_GATEWAY)
                    subnets.push_back(route_entry(d.vnet, prefix_from_netmask(d.vmask)));
            }
        }
    }

    // The request is replaced entirely, so its command number has to be put back. Nothing after
    // this point may read request members.
    message = FJson(JT_OBJECT);
    message["cmd"] = static_cast<uint32_t>(UI_GET_ROUTES);
    message["result"] = static_cast<int32_t>(RC_OK);

    ipAddress log_server{};
    int log_socket = -1;
    if (log_channel_link(log_server, log_socket)) {
        protect_host(log_server);
        protect_sock(log_socket);
    }
    protect_sock(as_socket());
    protect_sock(gateway_socket());
    protect_sock(gateway_keepalive_socket());
    protect_host(own.public_address);
    protect_host(data.get_gateway_address());
    if (data.get_as_family() == IP_FAMILY_V4)
        protect_host(data.get_as_address(IP_FAMILY_V4));
    for (const ipAddress &dns : data.get_upstream_dns()) {
        // Resolvers on this machine need no protected route. When there is no OS interface, only
        // the loopback test applies.
        if (in_loopback_net(dns) || (os && os->is_local_ip(dns)))
            continue;
        protect_host(dns);
    }

    CDLKConteroller *dlk = control_.get_dlk();
    // With a supernode selected and the addresses ready, "routes" is the single IPv4 default route
    // (prefix 0) and the subnets move to "subnets". Otherwise the subnets themselves are sent as
    // "routes".
    if (data.has_selected_supernode() && dlk->addresses_ready()) {
        FJson all(JT_ARRAY);
        ipAddress any{};
        any.family = IP_FAMILY_V4;
        all.push_back(route_entry(any, 0));
        message["routes"] = all;
        if (subnets.size() > 0)
            message["subnets"] = subnets;
        data.set_all_traffic_routed(true);
    } else {
        data.set_all_traffic_routed(false);
        if (subnets.size() > 0)
            message["routes"] = subnets;
    }

    FJson &protect = message["protect"];
    protect = JT_OBJECT;
    // Both arrays are sent even when empty, unlike "routes" and "subnets".
    protect["protect_routes"] = protect_routes;
    protect["protect_socks"] = protect_socks;
    if (logger_instance().passes(LL_D, LM_UI))
        OLOG(LL_D, LM_UI, "route change info : %s", message.toString().c_str());
}
