// What the updater reads from and writes to the rest of the daemon: its
// context (the central state, the path table, the OS interface) and the DNS
// client. Each is one overridable step, so tests run the updater without a
// network or the daemon's central state.

#include <fcntl.h>
#include <unistd.h>

#include "foundation/randomBytes.h"
#include "os/dnsHelper.h"
#include "os/localtionDefsBase.h"
#include "os/osInterfaceBase.h"
#include "services/updateManagerBase.h"

localtionDefsBase *updateManagerBase::_defs()
{
    return context_->paths();
}

osInterfaceBase *updateManagerBase::_os()
{
    return context_->os();
}

uint32_t updateManagerBase::_random32()
{
    localtionDefsBase *defs = _defs();
    std::string path = defs ? defs->get_random_dev() : std::string("/dev/urandom");
    uint32_t r = 0;
    return random_bytes_from(path.c_str(), &r, sizeof r) ? r : UPDATE_RANDOM_FALLBACK;
}

std::string updateManagerBase::_usable_dns()
{
    std::string usable, local;
    if (osInterfaceBase *os = _os())
        os->collect_usable_dns(usable, local);
    return usable;
}

bool updateManagerBase::_resolve(const std::string &host, const std::string &dns, waitTimeout wait,
                                 ipAddress &out)
{
    if (host.empty())
        return false;
    // The stop flag is the resolver's cancel flag: a stop ends the wait.
    return host2ip(host, dns, out, IP_FAMILY_V4, wait, &stop_flag);
}

uint32_t updateManagerBase::_probe_rtt(const ipAddress &address)
{
    osInterfaceBase *os = _os();
    return os ? os->ping(address, UPDATE_PROBE_WAIT) : UPDATE_PROBE_FAILED;
}

void updateManagerBase::_ids(std::string &partner_id, std::string &app_id)
{
    context_->ids(partner_id, app_id);
}

bool updateManagerBase::_check_now()
{
    return context_->check_now();
}

void updateManagerBase::_clear_check_now()
{
    context_->clear_check_now();
}

std::string updateManagerBase::_account_devid()
{
    return context_->account_devid();
}

void updateManagerBase::_set_new_version(const std::string &version)
{
    context_->set_new_version(version);
}

void updateManagerBase::_set_weburl(const std::string &weburl)
{
    context_->set_weburl(weburl);
}

void updateManagerBase::_post_update_event(const std::string &version, const std::string &changelog,
                                           const std::string &weburl, updateOutcome outcome)
{
    context_->post_update_event(version, changelog, weburl, outcome);
}
