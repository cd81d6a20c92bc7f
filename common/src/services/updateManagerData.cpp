// What the updater reads from and writes to the rest of the daemon: the
// central state, the path table, the OS interface and the DNS client. Each is
// one overridable step, so tests run the updater without a network or the
// daemon's singletons.

#include <fcntl.h>
#include <unistd.h>

#include "control/controlCenter.h"
#include "control/dataCenter.h"
#include "foundation/randomBytes.h"
#include "os/dnsHelper.h"
#include "os/localtionDefsBase.h"
#include "os/osInterfaceBase.h"
#include "services/updateManagerBase.h"

localtionDefsBase *updateManagerBase::_defs() { return dataCenter::instance().get_local_defs(); }

osInterfaceBase *updateManagerBase::_os() { return controlCenter::instance().get_os(); }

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

bool updateManagerBase::_resolve(const std::string &host, const std::string &dns, waitTimeout wait, ipAddress &out)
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
    dataCenter &data = dataCenter::instance();
    partner_id = data.get_partner_id();
    app_id = data.get_app_id();
}

bool updateManagerBase::_check_now() { return dataCenter::instance().get_update_check_now(); }

void updateManagerBase::_clear_check_now() { dataCenter::instance().set_update_check_now(false); }

std::string updateManagerBase::_account_devid() { return dataCenter::instance().get_account_devid(); }

// The new-version text and its web address are two fields of the central
// state's update record; each is replaced on its own, the ignored version
// stays.
void updateManagerBase::_set_new_version(const std::string &version)
{
    dataCenter &data = dataCenter::instance();
    updateInfo info = data.get_update_info();
    info.new_version = version;
    data.set_update_info(info);
}

void updateManagerBase::_set_weburl(const std::string &weburl)
{
    dataCenter &data = dataCenter::instance();
    updateInfo info = data.get_update_info();
    info.weburl = weburl;
    data.set_update_info(info);
}
