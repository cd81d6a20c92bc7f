/*
 * Gives the updater its view of the daemon: paths, ids and the check request from the central
 * state, the OS interface from the control center, and results passed on as events.
 */
#include "control/controlUpdateContext.h"

#include "control/controlCenter.h"
#include "control/dataCenter.h"
#include "services/eventsCenter.h"

localtionDefsBase *controlUpdateContext::paths()
{
    return state().get_local_defs();
}

osInterfaceBase *controlUpdateContext::os()
{
    // The pointer is passed on untested, so the updater has to allow for null.
    return control_.get_os();
}

void controlUpdateContext::ids(std::string &partner_id, std::string &app_id)
{
    dataCenter &data = state();
    partner_id = data.get_partner_id();
    app_id = data.get_app_id();
}

bool controlUpdateContext::check_now()
{
    return state().get_update_check_now();
}

void controlUpdateContext::clear_check_now()
{
    state().set_update_check_now(false);
}

std::string controlUpdateContext::account_devid()
{
    return state().get_account_devid();
}

void controlUpdateContext::set_new_version(const std::string &version)
{
    dataCenter &data = state();
    // The record is read, changed in one field and written back whole, so a weburl stored before
    // survives a new version; set_weburl() works the same way.
    updateInfo info = data.get_update_info();
    info.new_version = version;
    data.set_update_info(info);
}

void controlUpdateContext::set_weburl(const std::string &weburl)
{
    dataCenter &data = state();
    updateInfo info = data.get_update_info();
    info.weburl = weburl;
    data.set_update_info(info);
}

void controlUpdateContext::post_update_event(const std::string &version, const std::string &changelog,
                                             const std::string &weburl, updateOutcome outcome)
{
    events_.add_update_event(version, changelog, weburl, outcome);
}
