// Route management of the OS interface: the three reference-counted route
// lists, the fixed protect routes and the default-route switch.
#include <cstring>
#include <vector>

#include "foundation/logger.h"
#include "os/osInterfaceBase.h"
#include "os/routeList.h"

namespace {

ipAddress v4_any()
{
    ipAddress a{};
    a.family = IP_FAMILY_V4;
    return a;
}

bool is_v4_loopback(const ipAddress &a)
{
    return a.family == IP_FAMILY_V4 && a.addr[0] == 127;
}

} // namespace

// Only destination, netmask and direction are filled in by the poster. Gateway and table are added
// by _complete_route_info on the worker, so a route uses the gateway known when the message is
// handled, not when it was posted.
bool osInterfaceBase::post_route_msg(uint32_t type, const ipAddress &destination, const ipAddress &netmask,
                                     bool remove, bool notify)
{
    if (type != OS_MSG_VNET_ROUTE && type != OS_MSG_PROXY_ROUTE && type != OS_MSG_PROTECT_ROUTE)
        return false;
    // The record crosses the queue as raw bytes and gather_route copies it out again, so routeInfo
    // has to stay trivially copyable and within the 1999 bytes post_os_msg accepts.
    routeInfo record{};
    record.destination = destination;
    record.netmask = netmask;
    record.remove = remove ? 1 : 0;
    return post_os_msg(type, &record, sizeof record, notify);
}

// Takes route_mutex, which is not recursive: a _route override must not call route() or
// route_batch().
bool osInterfaceBase::route(const ipAddress &gateway, const ipAddress &destination, const ipAddress &netmask,
                            bool remove, uint8_t table)
{
    std::lock_guard<std::mutex> g(route_mutex);
    return _route(gateway, destination, netmask, remove, table);
}

void osInterfaceBase::route_batch(const routeInfo *records, size_t count)
{
    // The worker hands over its batch on every idle pass, mostly empty, and this spares the lock
    // and the platform call.
    if (count == 0)
        return;
    std::lock_guard<std::mutex> g(route_mutex);
    _route_batch(records, count);
}

// A refused change does not stop the ones after it, and its result is dropped.
void osInterfaceBase::_route_batch(const routeInfo *records, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const routeInfo &r = records[i];
        _route(r.gateway, r.destination, r.netmask, r.remove != 0, r.table);
    }
}

// Judges a record but leaves the routing table alone: the answer comes back in record->apply, and
// gather_route batches the record only while that is 1. The list's mutex is held for the judging
// alone.
void osInterfaceBase::_complete_route_info(uint32_t type, routeInfo *record)
{
    if (record == nullptr)
        return;
    osContext &ctx = context();
    switch (type) {
    case OS_MSG_VNET_ROUTE: {
        // Gateway and table are set before the judging because the list's own records are what
        // _apply_route_list later removes by.
        record->gateway = ctx.virtual_gateway();
        record->table = ROUTE_TABLE_VNET;
        std::lock_guard<std::mutex> g(vnet_list_mutex);
        _route_info_judge_repetition(vnet_route_list, record);
        break;
    }
    case OS_MSG_PROXY_ROUTE: {
        record->gateway = ctx.virtual_gateway();
        record->table = ROUTE_TABLE_PROXY;
        std::lock_guard<std::mutex> g(proxy_list_mutex);
        _route_info_judge_repetition(proxy_route_list, record);
        break;
    }
    case OS_MSG_PROTECT_ROUTE: {
        record->gateway = record->destination.family == IP_FAMILY_V6 ? get_real_default_gateway6()
                                                                     : get_real_default_gateway();
        record->table = ROUTE_TABLE_PROTECT;
        std::lock_guard<std::mutex> g(protect_list_mutex);
        _route_info_judge_repetition(protect_route_list, record);
        break;
    }
    default:
        break;
    }
}

void osInterfaceBase::_apply_route_info(routeInfo *record)
{
    if (record != nullptr && record->apply == 1)
        route(record->gateway, record->destination, record->netmask, record->remove != 0, record->table);
}

// The caller holds the list's mutex and route_batch then takes route_mutex, so the order is list
// first, route second; taking a list mutex under route_mutex could deadlock. Every record becomes
// a removal, whichever way it was posted.
void osInterfaceBase::_apply_route_list(routeTable &list)
{
    std::vector<routeInfo> all = list.take_all();
    for (routeInfo &r : all)
        r.remove = 1;
    route_batch(all.data(), all.size());
}

// Additions still waiting in the worker's batch must reach the table before this runs, or they
// would go in after their own removal; the worker applies the batch ahead of each clean.
void osInterfaceBase::_clean_proxy_route()
{
    OLOG(LL_D, LM_ROUTE, "clean proxy route begin");
    {
        std::lock_guard<std::mutex> g(proxy_list_mutex);
        _apply_route_list(proxy_route_list);
    }
    OLOG(LL_D, LM_ROUTE, "clean proxy route end");
}

void osInterfaceBase::_clean_protect_route()
{
    OLOG(LL_D, LM_ROUTE, "clean protect route begin");
    {
        std::lock_guard<std::mutex> g(protect_list_mutex);
        _apply_route_list(protect_route_list);
    }
    OLOG(LL_D, LM_ROUTE, "clean protect route end");
}

void osInterfaceBase::_clean_vnet_route()
{
    OLOG(LL_D, LM_ROUTE, "clean vnet route begin");
    {
        std::lock_guard<std::mutex> g(vnet_list_mutex);
        _apply_route_list(vnet_route_list);
    }
    OLOG(LL_D, LM_ROUTE, "clean vnet route end");
}

void osInterfaceBase::_route_info_judge_repetition(routeTable &list, routeInfo *record)
{
    if (record != nullptr)
        routeList::judge_repetition(list, *record);
}

// The worker calls this with false before it backs up the network and with true after its loop.
// These routes go straight to route() and never enter protect_route_list, so _clean_protect_route
// doesn't take them out; the remove pass does, working out the destinations afresh from the
// context.
void osInterfaceBase::_fixed_protect_route(bool remove)
{
    osContext &ctx = context();
    if (!ctx.fixed_protect())
        return;
    const char *action = remove ? "remove" : "add";
    OLOG(LL_D, LM_ROUTE, "%s fixed protect route begin", action);

    // Any family other than IPv4, an unset one included, asks for the IPv6 address; protect()
    // drops the result if it isn't valid.
    ipAddress as_address = ctx.as_address(ctx.as_family() == IP_FAMILY_V4 ? IP_FAMILY_V4 : IP_FAMILY_V6);
    const ipAddress gateway = get_real_default_gateway();
    // Asked once, and only when an IPv6 destination needs it.
    bool asked_v6 = false;
    // An invalid gateway6 is also an answer, hence the separate asked_v6: with three IPv6 DNS
    // servers and no IPv6 router, the router is looked up once and three destinations are skipped.
    ipAddress gateway6{};
    ipAddress virtual_gateway = ctx.virtual_gateway();

    // Each destination goes through the default router of its own family
    // with the host mask of that family. An IPv6 destination on a machine
    // without an IPv6 router gets no route: its way out is then whatever the
    // table gives, which is the daemon's choice, not a failure. An address
    // not known yet has nothing to protect: a route to 0.0.0.0/32 would only
    // litter the table.
    auto protect = [&](const ipAddress &destination) {
        if (!ip_is_valid(destination))
            return;
        if (destination.family == IP_FAMILY_V6) {
            if (!asked_v6) {
                gateway6 = get_real_default_gateway6();
                asked_v6 = true;
            }
            if (!ip_is_valid(gateway6)) {
                OLOG(LL_D, LM_ROUTE, "no IPv6 default router: %s not protected",
                     ip_to_string(destination).c_str());
                return;
            }
            route(gateway6, destination, netmask_from_prefix(128, IP_FAMILY_V6), remove, ROUTE_TABLE_PROTECT);
            return;
        }
        route(gateway, destination, netmask_from_prefix(32, IP_FAMILY_V4), remove, ROUTE_TABLE_PROTECT);
    };
    protect(as_address);
    protect(ctx.gateway_address());
    for (const ipAddress &dns : ctx.upstream_dns()) {
        // A server on the local link is reached without a router and a loopback one never leaves
        // the machine. The virtual gateway belongs to the tunnel, and a host route through the
        // real router would pull its DNS traffic out of it.
        if (is_local_link_host(dns) || is_v4_loopback(dns) || ipAddress::equal(dns, virtual_gateway))
            continue;
        protect(dns);
    }
    OLOG(LL_D, LM_ROUTE, "%s fixed protect route end", action);
}

// Moves the IPv4 default route to the virtual gateway when an exit is wanted and back to the real
// router when not. Returns true at once if the table is already right, otherwise the result of
// adding the new route.
bool osInterfaceBase::_switch_default_route()
{
    osContext &ctx = context();
    const ipAddress current = get_default_gateway();
    const ipAddress virtual_gateway = ctx.virtual_gateway();
    const ipAddress real = get_real_default_gateway();
    const ipAddress any = v4_any();

    bool exit_wanted = ctx.exit_wanted();
    if (exit_wanted) {
        if (ipAddress::equal(current, virtual_gateway) && ipv4_word(current) != 0)
            return true;
        // Set only when the removal succeeded, so the restore below puts back just what this call
        // took out.
        bool real_removed = false;
        if (ip_is_valid(real))
            real_removed = _route(real, any, any, true, ROUTE_TABLE_MAIN);
        bool ok = _route(virtual_gateway, any, any, false, ROUTE_TABLE_MAIN);
        if (!ok && real_removed) {
            // Never leave the machine without a default route: put the real
            // one back (the layer re-adds it with its own attributes).
            OLOG(LL_E, LM_ROUTE, "default route via %s failed, restore default route via %s",
                 ip_to_string(virtual_gateway).c_str(), ip_to_string(real).c_str());
            _route(real, any, any, false, ROUTE_TABLE_MAIN);
        }
        // Still false after the real route was restored: the machine has a default route again,
        // but not the one asked for.
        return ok;
    }
    if (!ipAddress::equal(current, virtual_gateway) && ipv4_word(current) != 0)
        return true;
    // The result is ignored, since the tunnel's default route may be gone already; what counts is
    // whether the real one goes in.
    if (ipv4_word(virtual_gateway) != 0)
        _route(virtual_gateway, any, any, true, ROUTE_TABLE_MAIN);
    return _route(real, any, any, false, ROUTE_TABLE_MAIN);
}
