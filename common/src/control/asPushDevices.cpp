// AS objects to the daemon's records: one device, smart node or gateway
// object to a device record, a subnet list, the network list; and the
// device lists of a network switch, which rebuild the device picture.
// Reading never changes state: a member of the wrong type throws the FJson
// conversion text before anything is applied.
#include <arpa/inet.h>

#include "control/asSessionState.h"
#include "control/dataCenter.h"
#include "control/serverInterface.h"
#include "foundation/logger.h"
#include "tunnel/CDLKConteroller.h"

namespace {

// Both feature constants are single bits of a device's feature mask, so a value of 5 has both set.
constexpr uint32_t FEATURE_DIRECTORY_CONTROLLER = 1;
constexpr uint32_t FEATURE_ROUTES_SUBNETS = 4;
constexpr const char *HOST_MASK = "255.255.255.255";

std::string text_of(const FJson &object, const char *key)
{
    return object.get(key).asString();
}
uint32_t number_of(const FJson &object, const char *key)
{
    return object.get(key).asUInt();
}
ipAddress address_of(const FJson &object, const char *key)
{
    return ip_address_from_text(text_of(object, key));
}

bool has_array(const FJson &object, const char *key)
{
    // An empty array counts as no array, so a list that is sent empty is treated like one that is
    // left out.
    const FJson &v = object.get(key);
    return v.type() == JT_ARRAY && v.size() != 0;
}

} // namespace

// Appends to out; a list that is not an array adds nothing and is no error.
void serverInterface::_parse_subnets(const FJson &list, std::vector<subnetInfo> &out)
{
    if (list.type() != JT_ARRAY)
        return;
    for (const FJson &e : list.elements()) {
        subnetInfo s;
        const std::string mask_text = text_of(e, "mask");
        s.net = address_of(e, "net");
        s.mask = ip_address_from_text(mask_text);
        if (s.net.family == IP_FAMILY_V4) {
            for (int i = 0; i < 4; ++i)
                s.net.addr[i] &= s.mask.addr[i];
            // An IPv4 address uses only the first 4 of the 16 bytes; the rest is zeroed so equal
            // networks have equal bytes.
            for (int i = 4; i < 16; ++i)
                s.net.addr[i] = 0;
        }
        // A domain is taken only for a single host, and the test is on the mask's text, not on its
        // parsed value.
        if (mask_text == HOST_MASK && e.isMember("domain"))
            s.domain = text_of(e, "domain");
        // An entry with an unreadable network or mask is dropped alone; the others are kept.
        if (ip_is_valid(s.net) && ip_is_valid(s.mask))
            out.push_back(std::move(s));
    }
}

// Fills d with the common members first and then with those of its type. d is expected to be
// fresh, because members that do not belong to the type are not reset.
void serverInterface::_parse_device_info(const FJson &o, uint32_t type, const std::string &suffix,
                                         deviceInfo &d)
{
    d.device_type = type;
    d.name = text_of(o, "name");
    d.vip = address_of(o, "vip");
    d.feature = number_of(o, "feature");
    d.domain = text_of(o, "domain");
    d.id = text_of(o, "id");
    // The domain stands in for a missing id, so a record has an empty id only if both are empty.
    if (d.id.empty())
        d.id = d.domain;
    if (type == DEVICE_TYPE_GATEWAY) {
        d.vnet = address_of(o, "vnet");
        d.vmask = address_of(o, "vmask");
    }
    if (type == DEVICE_TYPE_GATEWAY || type == DEVICE_TYPE_SMARTNODE) {
        d.dns = text_of(o, "dns");
        // Subnets are read only when the feature bit announces them; without it a "subnet" member
        // is ignored.
        if (d.feature & FEATURE_ROUTES_SUBNETS)
            _parse_subnets(o.get("subnet"), d.subnets);
    }
    if (type == DEVICE_TYPE_DEVICE)
        d.custom_domain = text_of(o, "custom_domain");
    if (type == DEVICE_TYPE_DEVICE || type == DEVICE_TYPE_SMARTNODE) {
        d.owner = text_of(o, "owner");
        d.user_id = text_of(o, "uid");
        d.device_class = number_of(o, "deviceClass");
        // Zero means that no class was given, and "os" is read in its place.
        if (d.device_class == 0)
            d.device_class = number_of(o, "os");
        d.version = text_of(o, "ver");
        d.admin_token = text_of(o, "admin_token");
        const FJson &dlk = o.get("dlk");
        d.pub_ip = address_of(dlk, "pubip");
        d.pub_port = htons(uint16_t(number_of(dlk, "pubport")));
        d.priv_ip = address_of(dlk, "privip");
        // Kept in network order like every other port of a device.
        d.priv_port = htons(uint16_t(number_of(dlk, "privport")));
    }
    if (type == DEVICE_TYPE_DEVICE && (d.feature & FEATURE_DIRECTORY_CONTROLLER)) {
        if (!suffix.empty()) {
            const FJson &ad = o.get("ad_option");
            d.ad_flag = 1;
            d.ad_priority = number_of(ad, "priority");
            d.ad_weight = number_of(ad, "weight");
            d.ad_port = number_of(ad, "port");
            // With the name "dc1" and the suffix "corp.example" this gives "dc1.corp.example".
            d.ad_domain = d.name + "." + suffix;
            if (logger_instance().wants(LL_D, LM_AS))
                OLOG(LL_D, LM_AS, "AD Controller: %s", ip_to_string(d.vip).c_str());
        } else {
            // Without a suffix no controller name can be built, so the bit is dropped and the
            // record does not claim the role: a feature value of 5 becomes 4.
            d.feature &= ~FEATURE_DIRECTORY_CONTROLLER;
        }
    }
}

// Appends to out, and leaves it as it is when the list is not an array.
void serverInterface::_parse_networks(const FJson &list, std::vector<networkRecord> &out)
{
    if (list.type() != JT_ARRAY)
        return;
    for (const FJson &e : list.elements()) {
        networkRecord n;
        n.userid = text_of(e, "userid");
        n.id = text_of(e, "id");
        n.name = text_of(e, "name");
        n.owner = text_of(e, "owner");
        n.ad = e.get("ad").asBool();
        n.ad_suffix = text_of(e, "ad_suffix");
        out.push_back(std::move(n));
    }
}

void serverInterface::_read_device_lists(const FJson &message, const std::string &suffix, asDeviceLists &out)
{
    static const struct {
        const char *key;
        uint32_t type;
    } lists[] = {{"devices", DEVICE_TYPE_DEVICE},
                 {"smartnodes", DEVICE_TYPE_SMARTNODE},
                 {"gateways", DEVICE_TYPE_GATEWAY}};
    // The order is devices, smart nodes, gateways, and out keeps it.
    for (const auto &l : lists) {
        if (!has_array(message, l.key))
            continue;
        for (const FJson &e : message.get(l.key).elements()) {
            // The record is created in place and then filled. If a member throws, a half-filled
            // entry stays in out, so the list must be discarded then; both callers here hold it in
            // a local.
            out.emplace_back();
            _parse_device_info(e, l.type, suffix, out.back());
        }
    }
}

void serverInterface::_apply_device_lists(const asDeviceLists &lists, const std::string &suffix)
{
    // The tunnel's tables are published once, when the whole list is in.
    const dataCenter::tunnelTablesBatch batch(state());
    // Tested once for the whole list, so no address is turned into text when the lines would not
    // be written.
    if (logger_instance().wants(LL_D, LM_AS)) {
        for (const deviceInfo &d : lists) {
            const std::string vip = ip_to_string(d.vip);
            if (d.device_type == DEVICE_TYPE_DEVICE)
                OLOG(LL_D, LM_AS, "[device]%s:%s", vip.c_str(), d.domain.c_str());
            else if (d.device_type == DEVICE_TYPE_SMARTNODE)
                OLOG(LL_D, LM_AS, "[smartnode]%s:%s", vip.c_str(), d.domain.c_str());
            else
                OLOG(LL_D, LM_AS, "[gateways]%s:%s", vip.c_str(), d.name.c_str());
        }
    }
    // The difference only: a device named as before keeps its record, its
    // peer link and its routes (a network of thousands is not built again
    // at every switch, and no kept route is ever absent).
    as_apply_device_list(state(), lists, suffix);
}

// Reads and applies the lists as a switch does, but leaves the current network id, the exit routes
// and the algorithm level alone.
void serverInterface::_parse_devices(const FJson &message, const std::string &netid)
{
    networkRecord network;
    const std::string suffix =
        as_find_network(state(), netid, network) && network.ad ? network.ad_suffix : std::string();
    asDeviceLists lists;
    // Reading into a local list comes first, so a member of the wrong type throws before any
    // record changes.
    _read_device_lists(message, suffix, lists);
    _apply_device_lists(lists, suffix);
}
