// DNS selection and the network check of the OS interface.
#include "foundation/logger.h"
#include "os/dnsHelper.h"
#include "os/localtionDefsBase.h"
#include "os/osInterfaceBase.h"
#include "singleton.h"

namespace {

// The AS host name is resolved with up to 50 waits of 100 ms.
constexpr waitTimeout AS_RESOLVE_WAIT{100, 50};

} // namespace

// Fills local with the machine's own DNS list and usable with that list followed by the fallback,
// so the local servers come first.
void osInterfaceBase::collect_usable_dns(std::string &usable, std::string &local)
{
    bool ok = get_current_dns(local);
    // A failed read that still left some text in local is not given up here; the text is used
    // below.
    if (!ok && local.empty()) {
        usable = OS_FALLBACK_DNS;
        OLOG(LL_W, LM_OS, "local DNS unusable, so use global dns %s", usable.c_str());
        return;
    }
    // Keeps the fallback from being listed twice when it is already the whole local list.
    if (local.empty() || local == OS_FALLBACK_DNS)
        usable = OS_FALLBACK_DNS;
    else
        usable = local + "," + OS_FALLBACK_DNS;
    OLOG(LL_D, LM_OS, "local dns : %s, usable dns %s", local.c_str(), usable.c_str());
}

// Tests name resolution (only with check_as) and then the default gateway, restoring the saved
// network settings when either looks broken. The DNS lists reach the context only on success.
bool osInterfaceBase::network_active(bool check_as)
{
    osContext &ctx = context();
    OLOG(LL_E, LM_OS, "check local network begin.");
    bool result = false;
    std::string usable;
    std::string local;
    std::string as_host;
    localtionDefsBase *defs = ctx.paths();
    if (check_as && defs != nullptr)
        as_host = defs->get_as_host();
    ipAddress as_address{};
    collect_usable_dns(usable, local);
    // This first try uses the local servers alone, so a working fallback cannot hide a broken
    // local setup. Its failure leads to a restore, not yet to a negative result.
    if (check_as && !host2ip(as_host, local, as_address, 0, AS_RESOLVE_WAIT, ctx.cancel_flag())) {
        OLOG(LL_W, LM_CTL, "network unusable, try to restore config");
        restore_network_info();
    }
    // The restore may have changed the resolver settings, so both lists are collected again before
    // the deciding try.
    usable.clear();
    local.clear();
    collect_usable_dns(usable, local);
    do {
        if (check_as && !host2ip(as_host, usable, as_address, 0, AS_RESOLVE_WAIT, ctx.cancel_flag())) {
            OLOG(LL_E, LM_CTL, "network(DNS) unreachable.");
            break;
        }
        ipAddress real = get_real_default_gateway();
        if (!ip_is_valid(real)) {
            OLOG(LL_E, LM_CTL, "get real default gateway fail, try to restore config");
            restore_network_info();
            // The gateway gets one second chance after the restore; if it is still invalid, the
            // check fails.
            real = get_real_default_gateway();
            if (!ip_is_valid(real)) {
                OLOG(LL_E, LM_CTL, "get real default gateway fail");
                break;
            }
        }
        OLOG(LL_D, LM_OS, "real default gateway : %s", ip_to_string(real).c_str());
        ctx.set_dns_lists(local, usable);
        result = true;
    } while (false);
    OLOG(LL_E, LM_OS, "check local network end.");
    return result;
}

void osInterfaceBase::_check_dns_changed()
{
    // Stays locked through _set_dns, so _set_dns must not take dns_mutex itself, as a std::mutex
    // cannot be locked twice by one thread.
    std::lock_guard<std::mutex> g(dns_mutex);
    // An empty target means there is no DNS setting to enforce.
    if (target_dns.empty())
        return;
    std::string current;
    uint32_t count = 0;
    if (!_collect_current_dns(current, count) || count == 0) {
        OLOG(LL_D, LM_DNS, "_collect_current_dns fail");
        // An unreadable or empty current list is treated as a change, and the target is written
        // again.
        _set_dns(target_dns);
    } else if (current != target_dns) {
        // The comparison is on the text, so the same servers in another order also count as a
        // change.
        OLOG(LL_D, LM_DNS, "DNS change: %s->%s", current.c_str(), target_dns.c_str());
        _set_dns(target_dns);
    }
}
