/*
 * Backs the automatic device registration: it gives access to paths, ids and the cancel flag,
 * stores the account that a registration yields, and posts the result code as an event. Storing
 * leaves the daemon disconnected with auto-logon switched on.
 */
#include "control/controlRegisterContext.h"

#include "control/dataCenter.h"
#include "services/deviceAutoRegister.h"
#include "services/eventsCenter.h"

localtionDefsBase *controlRegisterContext::paths()
{
    return state().get_local_defs();
}
osInterfaceBase *controlRegisterContext::os()
{
    return state().get_os_interface();
}
std::string controlRegisterContext::partner_id()
{
    return state().get_partner_id();
}
std::string controlRegisterContext::app_id()
{
    return state().get_app_id();
}
bool controlRegisterContext::has_account()
{
    return !state().get_current_account_name().empty();
}
const std::atomic<bool> *controlRegisterContext::cancel_flag()
{
    return state().cancel_flag();
}
void controlRegisterContext::set_status(uint32_t to)
{
    state().set_status(to);
}

void controlRegisterContext::store_account(const std::string &login, const authResult &result)
{
    dataCenter &data = state();
    data.set_login_account(login);
    data.set_password(result.password, false);
    // Also makes the account current (kept lower-cased, as every account is).
    data.set_user(result.account, result.password, false, result.device_id);
    data.set_auto_logon(true);
    data.set_account_algo_level(result.algo_level);
    data.set_algo_level(result.algo_level);
    // Saved after the account, auto-logon and both level settings, so that they are in place when
    // the state is written.
    data.save();
    // The reason is set before the status, so code reacting to CS_DISCONNECTED already finds
    // DR_USER.
    data.set_disconnect_reason(DR_USER);
    data.set_status(CS_DISCONNECTED);
}

void controlRegisterContext::post_register_result(int32_t code)
{
    events_.add_register_result_event(code);
}
