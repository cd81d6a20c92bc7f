#include "osInterface.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "foundation/logger.h"
#include "foundation/uniqueFd.h"
#include "local_defs.h"
#include "machineId.h"
#include "os/localtionDefsBase.h"
#include "singleton.h"

namespace {

constexpr const char *RESOLVER_SAVED_NAME = "/.resolv.conf.orig";
constexpr size_t DNS_LIST_MAX = 1023;

bool v4_equal(const uint8_t *bytes, const ipAddress &a)
{
    return std::memcmp(bytes, a.addr, 4) == 0;
}

std::string v4_text(const uint8_t *bytes)
{
    return ip_address_to_string(bytes, IP_FAMILY_V4);
}

std::string join(const std::vector<std::string> &items)
{
    std::string out;
    for (const std::string &s : items) {
        if (!out.empty())
            out += ',';
        out += s;
    }
    return out;
}

// Prefix length of a contiguous mask of `len` bytes; -1 when not contiguous.
int mask_prefix(const uint8_t *mask, size_t len)
{
    int prefix = 0;
    size_t i = 0;
    for (; i < len && mask[i] == 0xFF; ++i)
        prefix += 8;
    if (i < len) {
        uint8_t b = mask[i];
        while (b & 0x80) {
            ++prefix;
            b = static_cast<uint8_t>(b << 1);
        }
        if (b != 0)
            return -1;
        for (++i; i < len; ++i)
            if (mask[i] != 0)
                return -1;
    }
    return prefix;
}

bool route_is_main_default(const netlinkRoute &r)
{
    return r.family == AF_INET && r.table == RT_TABLE_MAIN && r.type == RTN_UNICAST && r.dst_len == 0;
}

// The machine's IPv6 way out among `routes`: the main table's default
// route with a router, on a link with its carrier, not the tunnel's, of the
// lowest metric; only one through `router` when given.
const netlinkRoute *v6_way_out(const std::vector<netlinkRoute> &routes, unsigned tun_index,
                               const uint8_t *router = nullptr)
{
    const netlinkRoute *best = nullptr;
    for (const netlinkRoute &r : routes) {
        if (r.family != AF_INET6 || r.table != RT_TABLE_MAIN || r.type != RTN_UNICAST || r.dst_len != 0 ||
            !r.has_gateway || r.oif == 0 || (r.flags & RTNH_F_LINKDOWN) != 0 ||
            (tun_index != 0 && r.oif == tun_index))
            continue;
        if (router != nullptr && std::memcmp(r.gateway, router, IP_V6_ADDR_LEN) != 0)
            continue;
        if (best == nullptr || r.priority < best->priority)
            best = &r;
    }
    return best;
}

} // namespace

osInterface::osInterface()
    : resolver(RESOLVER_FILE_PATH, std::string(OSTREL_CONFIG_DIR) + RESOLVER_SAVED_NAME)
{}

osInterface::~osInterface() = default;

// The resolver file and the place of its saved original, as the path table
// names them once the daemon has one.
resolverFile osInterface::_resolver()
{
    localtionDefsBase *defs = context().paths();
    std::lock_guard<std::mutex> g(resolver_mutex);
    if (defs != nullptr && !defs->get_config_dir().empty()) {
        std::string path = defs->get_resolv_conf();
        std::string saved = defs->get_config_dir() + RESOLVER_SAVED_NAME;
        if (path != resolver.path() || saved != resolver.saved_path())
            resolver.set_paths(path, saved);
    }
    return resolver;
}

// ---- system facts ----

void osInterface::get_system_info()
{
    struct utsname u {};
    if (::uname(&u) != 0) {
        os_release = "unknown";
        host_name = "unknown";
        is_64bit_ = 1;
        return;
    }
    os_release = u.release;
    std::string node = u.nodename;
    host_name = node.substr(0, node.find('.'));
    is_64bit_ = std::strcmp(u.machine, "x86_64") == 0 ? 1 : 0;
}

std::string osInterface::get_machine_id()
{
    std::lock_guard<std::mutex> g(cache_mutex);
    if (machine_id.empty())
        machine_id = machine_id_read();
    return machine_id;
}

std::string osInterface::get_resources_dir()
{
    return local_defs::default_resources_dir();
}

// ---- routing table ----

ipAddress osInterface::get_default_gateway()
{
    ipAddress result{};
    std::vector<netlinkRoute> routes;
    if (!netlink_dump_routes(AF_INET, routes)) {
        result.family = IP_FAMILY_V4; // a failed query: 0.0.0.0
        return result;
    }
    // Routes of other tables (policy routing) are not the machine's default.
    for (const netlinkRoute &r : routes) {
        if (route_is_main_default(r) && r.has_gateway)
            return ipv4_from_bytes(r.gateway);
    }
    return result; // none: family 0
}

bool osInterface::has_uplink()
{
    std::vector<netlinkRoute> routes;
    if (!netlink_dump_routes(AF_INET, routes))
        return false;
    for (const netlinkRoute &r : routes)
        if (route_is_main_default(r) && r.has_gateway && (r.flags & RTNH_F_LINKDOWN) == 0)
            return true;
    return false;
}

ipAddress osInterface::get_real_default_gateway6()
{
    const netlinkRoute *best = nullptr;
    std::vector<netlinkRoute> routes;
    if (netlink_dump_routes(AF_INET6, routes))
        best = v6_way_out(routes, _tun_index());
    ipAddress router{};
    if (best != nullptr) {
        router.family = IP_FAMILY_V6;
        std::memcpy(router.addr, best->gateway, IP_V6_ADDR_LEN);
    }
    return router;
}

unsigned osInterface::_tun_index()
{
    const std::string tun = _tun_name();
    return tun.empty() ? 0 : if_nametoindex(tun.c_str());
}

void osInterface::_v6_router_link(netlinkRoute &r)
{
    // A link-local router is known only with its link: the one of the
    // default route through it.
    if (r.family != AF_INET6 || !r.has_gateway || r.gateway[0] != 0xfe || (r.gateway[1] & 0xc0) != 0x80)
        return;
    std::vector<netlinkRoute> routes;
    if (!netlink_dump_routes(AF_INET6, routes))
        return;
    if (const netlinkRoute *way = v6_way_out(routes, _tun_index(), r.gateway))
        r.oif = way->oif;
}

bool osInterface::_deleted_default_usable(const netlinkRoute &route)
{
    netlinkLink link;
    if (route.oif == 0 || !netlink_get_link(route.oif, link) || !(link.flags & IFF_UP))
        return false;
    std::vector<netlinkAddr> addrs;
    if (!netlink_dump_addrs(AF_INET, addrs))
        return false;
    uint32_t gw;
    std::memcpy(&gw, route.gateway, 4);
    for (const netlinkAddr &a : addrs) {
        if (a.ifindex != route.oif || !a.has_local || a.prefixlen > 32)
            continue;
        uint32_t local;
        std::memcpy(&local, a.local, 4);
        uint32_t mask = a.prefixlen == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - a.prefixlen));
        if ((local & mask) == (gw & mask))
            return true;
    }
    return false;
}

bool osInterface::read_global_ipv4(ipAddress &router, std::string &service)
{
    std::vector<netlinkRoute> routes;
    if (!netlink_dump_routes(AF_INET, routes))
        return false;
    std::string tun = _tun_name();
    unsigned tun_index = tun.empty() ? 0 : if_nametoindex(tun.c_str());
    ipAddress vgw = context().virtual_gateway();

    const netlinkRoute *best = nullptr;
    for (const netlinkRoute &r : routes) {
        if (!route_is_main_default(r) || !r.has_gateway || r.oif == 0)
            continue;
        if ((tun_index != 0 && r.oif == tun_index) ||
            (vgw.family == IP_FAMILY_V4 && v4_equal(r.gateway, vgw)))
            continue; // the tunnel's own default route
        if (best == nullptr || r.priority < best->priority)
            best = &r;
    }
    netlinkRoute chosen;
    if (best != nullptr) {
        chosen = *best;
    } else {
        // The default route this daemon took out in exit mode still is the
        // machine's way out while its interface can carry it.
        std::lock_guard<std::mutex> g(deleted_default_mutex);
        if (!has_deleted_default || !_deleted_default_usable(deleted_default))
            return false;
        chosen = deleted_default;
    }
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(chosen.oif, name) == nullptr)
        return false;
    router = ipv4_from_bytes(chosen.gateway);
    service = name;
    return true;
}

bool osInterface::is_network_active()
{
    ipAddress router{};
    std::string service;
    if (!read_global_ipv4(router, service)) {
        OLOG(LL_W, LM_OS, "Global ipv4key is NULL");
        return false;
    }
    OLOG(LL_V, LM_OS, "IPv4 key copied.");
    std::vector<std::string> ns;
    bool dns = _resolver().read_nameservers(ns) && !ns.empty();
    {
        std::lock_guard<std::mutex> g(cache_mutex);
        real_default_gateway = router;
        primary_service = service;
        dns_node = dns ? 1 : 0;
    }
    OLOG(LL_D, LM_OS, "default_gate_way: %s ", ip_to_string(router).c_str());
    OLOG(LL_D, LM_OS, "PrimaryService: %s ", service.c_str());
    OLOG(LL_D, LM_OS, "DNS node %s", dns ? "exist" : "not exist");
    return true;
}

ipAddress osInterface::get_real_default_gateway()
{
    {
        std::lock_guard<std::mutex> g(cache_mutex);
        if (ip_is_valid(real_default_gateway))
            return real_default_gateway;
    }
    // is_network_active fills the cache with the machine's own default
    // router: never the tunnel's default route, which the first default of
    // the table is in exit mode.
    is_network_active();
    std::lock_guard<std::mutex> g(cache_mutex);
    return real_default_gateway;
}

std::string osInterface::get_primary_service()
{
    std::lock_guard<std::mutex> g(cache_mutex);
    return primary_service;
}

bool osInterface::dns_node_exists()
{
    std::lock_guard<std::mutex> g(cache_mutex);
    return dns_node != 0;
}

namespace {

// A route change as rtnetlink takes it, with the texts of its log lines.
struct kernelRoute {
    netlinkRoute route;
    int prefix = 0;
    std::string dst_text;
    std::string gw_text;
};

// The kernel's form of a route through `gateway` (of this daemon's origin,
// in the main table); false, said in the log, for a triple the kernel would
// refuse or misread, and quietly for a zero IPv4 gateway (none known yet) or
// an IPv6 destination without a router.
bool kernel_route_of(const ipAddress &gateway, const ipAddress &destination, const ipAddress &netmask,
                     const char *action, kernelRoute &out)
{
    static const uint8_t zero[16] = {};
    if (gateway.family == IP_FAMILY_V4 && std::memcmp(gateway.addr, zero, 4) == 0)
        return false;
    // No IPv6 router for an IPv6 destination: nothing to route through.
    if (gateway.family == IP_FAMILY_NONE && destination.family == IP_FAMILY_V6)
        return false;

    // One family for the whole triple: family 0 goes as IPv4 (the kernel
    // refuses its zero gateway), IPv6 as IPv6; a mixed triple is refused.
    auto v4ish = [](const ipAddress &a) { return a.family == IP_FAMILY_V4 || a.family == IP_FAMILY_NONE; };
    uint8_t af;
    if (v4ish(gateway) && v4ish(destination) && v4ish(netmask))
        af = AF_INET;
    else if (gateway.family == IP_FAMILY_V6 && destination.family == IP_FAMILY_V6 &&
             netmask.family == IP_FAMILY_V6)
        af = AF_INET6;
    else {
        OLOG(LL_E, LM_OS, "%s _route refused: mixed address families", action);
        return false;
    }
    size_t alen = netlink_addr_len(af);
    out.prefix = mask_prefix(netmask.addr, alen);
    uint32_t family = af == AF_INET ? IP_FAMILY_V4 : IP_FAMILY_V6;
    out.dst_text = ip_address_to_string(destination.addr, family);
    out.gw_text = ip_address_to_string(gateway.addr, family);
    if (out.prefix < 0) {
        OLOG(LL_E, LM_OS, "%s _route %s -> %s refused: netmask %s is not contiguous", action,
             out.dst_text.c_str(), out.gw_text.c_str(), ip_address_to_string(netmask.addr, family).c_str());
        return false;
    }

    netlinkRoute &r = out.route;
    r.family = af;
    r.dst_len = static_cast<uint8_t>(out.prefix);
    r.table = RT_TABLE_MAIN;
    r.protocol = OSTREL_RTPROT;
    r.scope = RT_SCOPE_UNIVERSE;
    r.type = RTN_UNICAST;
    // The kernel refuses host bits beyond the prefix: mask them off.
    for (size_t i = 0; i < alen; ++i)
        r.dst[i] = destination.addr[i] & netmask.addr[i];
    r.has_dst = out.prefix > 0;
    std::memcpy(r.gateway, gateway.addr, alen);
    r.has_gateway = true;
    return true;
}

// The kernel's answer to one change, in the log: a refusal in words, at the
// warning level, as the route stays wrong for the session. A remove of a
// route already gone is no failure (the restore sweeps the daemon's own
// routes before the lists are emptied), but the table took no change, so
// the result stays false.
bool report_route_change(const char *action, bool remove, const kernelRoute &k, int rc)
{
    if (remove && rc == ESRCH) {
        OLOG(LL_D, LM_OS, "%s _route %s/%d -> %s already gone", action, k.dst_text.c_str(), k.prefix,
             k.gw_text.c_str());
        return false;
    }
    if (rc != 0) {
        OLOG(LL_W, LM_OS, "%s _route %s/%d -> %s fail: %s", action, k.dst_text.c_str(), k.prefix,
             k.gw_text.c_str(), std::strerror(rc));
        return false;
    }
    OLOG(LL_D, LM_OS, "%s _route %s/%d -> %s succ", action, k.dst_text.c_str(), k.prefix, k.gw_text.c_str());
    return true;
}

} // namespace

bool osInterface::_route(const ipAddress &gateway, const ipAddress &destination, const ipAddress &netmask,
                         bool remove, uint8_t)
{
    const char *action = remove ? "remove" : "add";
    kernelRoute k;
    if (!kernel_route_of(gateway, destination, netmask, action, k))
        return false;
    _v6_router_link(k.route);
    netlinkRoute &r = k.route;
    const uint8_t af = r.family;
    const int prefix = k.prefix;
    const std::string &dst_text = k.dst_text;
    const std::string &gw_text = k.gw_text;

    bool is_default = af == AF_INET && prefix == 0;
    if (is_default && !remove) {
        // Only the tunnel's default route is ours; any other default added
        // here is the machine's own way out being put back, which must stay
        // when the daemon's routes are swept away.
        ipAddress vgw = context().virtual_gateway();
        if (vgw.family != IP_FAMILY_V4 || !v4_equal(r.gateway, vgw))
            r.protocol = RTPROT_STATIC;
    }
    netlinkRoute found{};
    bool have_found = false;
    if (is_default && remove) {
        // Keep the attributes (metric, device, origin, source) of the route
        // about to go, so that restoring it brings back the same route.
        std::vector<netlinkRoute> routes;
        if (netlink_dump_routes(AF_INET, routes)) {
            for (const netlinkRoute &x : routes) {
                if (route_is_main_default(x) && x.has_gateway && std::memcmp(x.gateway, r.gateway, 4) == 0) {
                    found = x;
                    have_found = true;
                    break;
                }
            }
        }
        if (have_found)
            r.oif = found.oif;
    }
    if (is_default && !remove) {
        std::lock_guard<std::mutex> g(deleted_default_mutex);
        if (has_deleted_default && std::memcmp(deleted_default.gateway, r.gateway, 4) == 0) {
            netlinkRoute again = deleted_default;
            again.table = RT_TABLE_MAIN;
            if (netlink_route_change(false, again) == 0) {
                has_deleted_default = false;
                OLOG(LL_D, LM_OS, "%s _route %s/%d -> %s %s", action, dst_text.c_str(), prefix,
                     gw_text.c_str(), "succ");
                return true;
            }
        }
    }

    int rc = netlink_route_change(remove, r);
    if (!report_route_change(action, remove, k, rc))
        return false;
    if (is_default && remove && have_found) {
        std::string tun = _tun_name();
        unsigned tun_index = tun.empty() ? 0 : if_nametoindex(tun.c_str());
        if (tun_index == 0 || found.oif != tun_index) {
            std::lock_guard<std::mutex> g(deleted_default_mutex);
            deleted_default = found;
            has_deleted_default = true;
        }
    }
    if (is_default && !remove) {
        std::lock_guard<std::mutex> g(deleted_default_mutex);
        if (has_deleted_default && std::memcmp(deleted_default.gateway, r.gateway, 4) == 0)
            has_deleted_default = false;
    }
    return true;
}

void osInterface::_route_batch(const routeInfo *records, size_t count)
{
    std::vector<netlinkRouteChange> changes;
    std::vector<kernelRoute> described;
    auto send = [&] {
        netlink_route_changes(changes);
        for (size_t i = 0; i < changes.size(); ++i)
            report_route_change(changes[i].remove ? "remove" : "add", changes[i].remove, described[i],
                                changes[i].error);
        changes.clear();
        described.clear();
    };
    for (size_t i = 0; i < count; ++i) {
        const routeInfo &rec = records[i];
        const bool remove = rec.remove != 0;
        kernelRoute k;
        if (!kernel_route_of(rec.gateway, rec.destination, rec.netmask, remove ? "remove" : "add", k))
            continue;
        _v6_router_link(k.route);
        if (k.prefix == 0) {
            // A default route keeps its own steps (the machine's route put
            // back as it was); the changes before it go first.
            send();
            _route(rec.gateway, rec.destination, rec.netmask, remove, rec.table);
            continue;
        }
        // Only a route of this daemon's origin is taken out: never one the
        // machine or the user made to the same place.
        netlinkRouteChange change;
        change.route = k.route;
        change.remove = remove;
        change.exact = remove;
        changes.push_back(change);
        described.push_back(std::move(k));
    }
    send();
}

bool osInterface::_default_route_via(const ipAddress &router, netlinkRoute &out)
{
    std::vector<netlinkRoute> routes;
    if (router.family != IP_FAMILY_V4 || !netlink_dump_routes(AF_INET, routes))
        return false;
    for (const netlinkRoute &r : routes) {
        if (route_is_main_default(r) && r.has_gateway && v4_equal(r.gateway, router) &&
            r.protocol != OSTREL_RTPROT) {
            out = r;
            return true;
        }
    }
    return false;
}

void osInterface::_restore_default_as(const ipAddress &router, uint8_t protocol, uint32_t metric,
                                      const std::string &dev)
{
    std::lock_guard<std::mutex> g(deleted_default_mutex);
    if (has_deleted_default || router.family != IP_FAMILY_V4 || protocol == 0)
        return; // this run deleted it itself: its own record is the exact one
    netlinkRoute r;
    r.family = AF_INET;
    r.table = RT_TABLE_MAIN;
    r.protocol = protocol;
    r.scope = RT_SCOPE_UNIVERSE;
    r.type = RTN_UNICAST;
    std::memcpy(r.gateway, router.addr, 4);
    r.has_gateway = true;
    r.oif = dev.empty() ? 0 : if_nametoindex(dev.c_str());
    r.priority = metric;
    deleted_default = r;
    has_deleted_default = true;
}

int osInterface::_remove_own_routes()
{
    int removed = 0;
    for (uint8_t af : {static_cast<uint8_t>(AF_INET), static_cast<uint8_t>(AF_INET6)}) {
        std::vector<netlinkRoute> routes;
        if (!netlink_dump_routes(af, routes)) {
            OLOG(LL_W, LM_OS, "route dump (family %d) fail: own routes not removed", static_cast<int>(af));
            continue;
        }
        std::vector<netlinkRouteChange> changes;
        for (const netlinkRoute &r : routes) {
            if (r.protocol != OSTREL_RTPROT || r.table != RT_TABLE_MAIN)
                continue;
            netlinkRouteChange change;
            change.route = r;
            change.remove = true;
            change.exact = true;
            changes.push_back(change);
        }
        netlink_route_changes(changes);
        uint32_t family = af == AF_INET ? IP_FAMILY_V4 : IP_FAMILY_V6;
        for (const netlinkRouteChange &c : changes) {
            std::string dst_text = ip_address_to_string(c.route.dst, family);
            // ESRCH: gone meanwhile (its device went away), which is as good.
            if (c.error == 0 || c.error == ESRCH) {
                ++removed;
                OLOG(LL_D, LM_OS, "remove own route %s/%d succ", dst_text.c_str(),
                     static_cast<int>(c.route.dst_len));
            } else {
                OLOG(LL_W, LM_OS, "remove own route %s/%d fail: %s", dst_text.c_str(),
                     static_cast<int>(c.route.dst_len), std::strerror(c.error));
            }
        }
    }
    return removed;
}

bool osInterface::_route_exists(const ipAddress &gateway, const ipAddress &destination,
                                const ipAddress &netmask)
{
    std::vector<netlinkRoute> routes;
    if (!netlink_dump_routes(AF_INET, routes))
        return false;
    int prefix = mask_prefix(netmask.addr, 4);
    static const uint8_t zero[4] = {};
    for (const netlinkRoute &r : routes) {
        if (r.family != AF_INET || r.table != RT_TABLE_MAIN || r.dst_len != prefix || !r.has_gateway)
            continue;
        const uint8_t *dst = r.has_dst ? r.dst : zero;
        if (v4_equal(dst, destination) && v4_equal(r.gateway, gateway))
            return true;
    }
    return false;
}

void osInterface::get_default_gateway_mac(const ipAddress &gateway, std::string &out)
{
    if (!ip_is_valid(gateway))
        return;
    std::vector<netlinkNeigh> neighbours;
    if (!netlink_dump_neighbours(AF_INET, neighbours))
        return;
    for (const netlinkNeigh &n : neighbours) {
        if (!n.has_dst || !v4_equal(n.dst, gateway))
            continue;
        if (n.lladdr_len >= 6) {
            char text[18];
            std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", n.lladdr[0], n.lladdr[1],
                          n.lladdr[2], n.lladdr[3], n.lladdr[4], n.lladdr[5]);
            out = text;
            OLOG(LL_D, LM_OS, "default gateway mac : %s", text);
        } else {
            OLOG(LL_W, LM_OS, "get default gateway mac fail!");
        }
    }
}

// ---- tun interface ----

bool osInterface::get_tun_ip(ipAddress &out)
{
    std::string name = _tun_name();
    if (name.empty() || name.size() >= IFNAMSIZ)
        return false;
    uniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return false;
    struct ifreq ifr {};
    std::memcpy(ifr.ifr_name, name.c_str(), name.size());
    ifr.ifr_addr.sa_family = AF_INET;
    if (::ioctl(fd.get(), SIOCGIFADDR, &ifr) != 0)
        return false;
    struct sockaddr_in sin;
    std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
    out = ipv4_from_bytes(&sin.sin_addr);
    return true;
}

bool osInterface::is_tun_ip_ready()
{
    ipAddress current{};
    return get_tun_ip(current) && ipAddress::equal(current, context().vip());
}

bool osInterface::set_tun_ip()
{
    ipAddress own = context().vip();
    ipAddress peer = context().virtual_gateway();
    std::string name = _tun_name();
    ipAddress current{};
    if (get_tun_ip(current) && ipAddress::equal(current, own))
        return true; // nothing to do

    unsigned index = name.empty() ? 0 : if_nametoindex(name.c_str());
    if (index == 0 || own.family != IP_FAMILY_V4 || peer.family != IP_FAMILY_V4) {
        OLOG(LL_E, LM_OS, "set tun ip fail: device \"%s\", own %s, gateway %s", name.c_str(),
             ip_to_string(own).c_str(), ip_to_string(peer).c_str());
        return false;
    }
    // Take every IPv4 address off the interface first.
    std::vector<netlinkAddr> addrs;
    if (netlink_dump_addrs(AF_INET, addrs)) {
        for (const netlinkAddr &a : addrs) {
            if (a.ifindex != index || !a.has_local)
                continue;
            int rc = netlink_addr_change(true, index, AF_INET, a.local, a.has_address ? a.address : nullptr,
                                         a.prefixlen);
            if (rc != 0)
                OLOG(LL_W, LM_OS, "remove tun ip %s fail: %s", v4_text(a.local).c_str(), std::strerror(rc));
        }
    }
    int rc = netlink_addr_change(false, index, AF_INET, own.addr, peer.addr, 32);
    if (rc != 0) {
        OLOG(LL_E, LM_OS, "set tun ip %s peer %s on %s fail: %s", ip_to_string(own).c_str(),
             ip_to_string(peer).c_str(), name.c_str(), std::strerror(rc));
        return false;
    }
    return true;
}

void osInterface::_setup_tun_interface()
{
    std::string name = _tun_name();
    unsigned index = name.empty() ? 0 : if_nametoindex(name.c_str());
    if (index == 0)
        return;
    // Up, leaving the interface's other flags as they are. A packet of the
    // MTU must still fit a gateway datagram (at most 1509 bytes on the
    // peer's read): 1400 when the profile gives none, never above 1465.
    const uint32_t mtu = effective_tun_mtu(tun_mtu);
    int rc = netlink_link_change(index, true, mtu, 0);
    if (rc != 0)
        OLOG(LL_W, LM_OS, "set up tun interface %s (mtu %u) fail: %s", name.c_str(),
             static_cast<unsigned>(mtu), std::strerror(rc));
}

// ---- DNS: the resolver file ----

bool osInterface::get_current_dns(std::string &out)
{
    std::vector<std::string> ns;
    if (_resolver().read_nameservers(ns) && !ns.empty()) {
        if (!out.empty())
            out += ',';
        out += join(ns);
    }
    return out.size() >= 7;
}

bool osInterface::_collect_current_dns(std::string &buffer, uint32_t &count)
{
    count = 0;
    std::vector<std::string> ns;
    if (!_resolver().read_nameservers(ns)) {
        OLOG(LL_E, LM_OS, "can not read resolver file %s", _resolver().path().c_str());
        return false;
    }
    buffer = join(ns);
    count = static_cast<uint32_t>(ns.size());
    return true;
}

bool osInterface::_set_dns(const std::string &list)
{
    // A list too long is cut after its last whole entry, never inside one.
    std::string text = list;
    if (text.size() > DNS_LIST_MAX) {
        size_t comma = text.rfind(',', DNS_LIST_MAX);
        text.resize(comma == std::string::npos ? 0 : comma);
    }
    OLOG(LL_D, LM_OS, "set DNS : %s", text.c_str());
    std::vector<std::string> servers;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos)
            comma = text.size();
        std::string entry = text.substr(pos, comma - pos);
        ipAddress a{};
        if (ipAddress::parse(a, entry))
            servers.push_back(entry);
        else if (!entry.empty())
            OLOG(LL_W, LM_OS, "not a DNS server address: %s", entry.c_str());
        pos = comma + 1;
    }
    bool ok = !servers.empty() && _resolver().set_nameservers(servers);
    if (ok) {
        std::lock_guard<std::mutex> g(cache_mutex);
        dns_node = 1;
    }
    OLOG(LL_D, LM_OS, "%s", ok ? "set dns succ." : "set dns fail.");
    return ok;
}

bool osInterface::_remove_dns2dhcp()
{
    resolverFile file = _resolver();
    bool ok = file.restore();
    if (!ok)
        OLOG(LL_E, LM_OS, "restore resolver file %s fail", file.path().c_str());
    return ok;
}
