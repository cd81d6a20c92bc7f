// Commands that start, stop and steer the connection: init (13), log on (4),
// cancel (3), disconnect (8), log on again (22), switch network (7), select
// supernode (12) and delete account (15). None does the work itself: each
// checks the connection state once, stores what the request carries and
// signals the control center, whose worker acts on it; the outcome of an
// accepted request (23) follows as events.

#include "control/controlCenter.h"
#include "control/dataCenter.h"
#include "control/serverInterface.h"
#include "ctlsocket/uiInterfaceBase.h"
#include "ctlsocket/uiRequestValues.h"
#include "foundation/ipAddress.h"
#include "foundation/logger.h"
#include "os/localtionDefsBase.h"
#include "os/osInterfaceBase.h"
#include "services/savedPasswordRule.h"

namespace {

// The serial number that means "keep the stored one".
constexpr const char *KEEP_SERIAL = "0xFFFFFFFF";

void fresh_reply(FJson &message, uint32_t cmd, int32_t result)
{
    message = FJson(JT_OBJECT);
    message["cmd"] = cmd;
    message["result"] = result;
}

// The last of the spellings present wins (an empty text too).
std::string last_text(const FJson &message, std::initializer_list<const char *> keys)
{
    std::string found;
    for (const char *k : keys)
        if (message.isMember(k))
            found = ui_text(message.get(k));
    return found;
}

// The last non-zero of the spellings present wins.
uint32_t last_number(const FJson &message, std::initializer_list<const char *> keys)
{
    uint32_t found = 0;
    for (const char *k : keys) {
        const int64_t v = ui_number(message.get(k));
        if (v > 0 && v <= UINT32_MAX)
            found = static_cast<uint32_t>(v);
    }
    return found;
}

// The saved record of a log-on's account (the current one when none is
// named); false when the account has no saved password.
bool saved_record(dataCenter &data, const std::string &account, userRecord &out)
{
    std::string name = account.empty() ? data.get_current_account() : account;
    for (char &c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    for (const userRecord &user : data.get_users())
        if (user.account == name && !user.password.empty()) {
            out = user;
            return true;
        }
    return false;
}

// True when a log-on with an empty password would hand the account's saved
// password to a host it did not prove itself to (savedPasswordRule.h).
bool saved_password_refused(dataCenter &data, const std::string &account, const std::string &password,
                            const std::string &host)
{
    userRecord record;
    if (!password.empty() || !saved_record(data, account, record))
        return false; // nothing saved to leak
    controlServer server;
    data.get_control_server(server.v4, server.v6, server.port);
    if (saved_password_may_go_to(record, host, server))
        return false;
    OLOG(LL_W, LM_UI, "log-on to %s refused: the saved password goes only to its own AS", host.c_str());
    return true;
}

// The record of a log-on's account (the current one when none is named),
// saved password or not; false when it has none.
bool account_record(dataCenter &data, const std::string &account, userRecord &out)
{
    std::string name = account.empty() ? data.get_current_account() : account;
    for (char &c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    for (const userRecord &user : data.get_users())
        if (user.account == name) {
            out = user;
            return true;
        }
    return false;
}

// The AS host of a log-on: the one the request names; else the one the
// account's password proved itself to; else (a new account, or a record of
// an older profile) the path table's when it is the machine's own AS, else
// the built-in one. What an earlier request, perhaps another user's, left in
// the path table never takes a password, typed or saved, and never blocks
// the one-click log-on.
std::string logon_host(dataCenter &data, const std::string &account, const std::string &requested)
{
    localtionDefsBase *defs = data.get_local_defs();
    if (!requested.empty() || !defs)
        return requested;
    userRecord record;
    if (account_record(data, account, record) && !record.as_host.empty())
        return record.as_host;
    storedServers stored;
    data.get_control_server(stored.control.v4, stored.control.v6, stored.control.port);
    if (!logon_may_use_stored_servers(defs->get_as_host(), stored))
        defs->select_default_servers(data.get_app_id());
    return defs->get_as_host();
}

// The password a log-on (4) or a log-on again (22) goes with, and whether it
// is a hash: none given, the current account's saved one with that record's
// own flag; one given, as given, a hash only when the request says so (a hash
// the client made is stored as it came). The flag of the log-on before
// belongs to another password, perhaps another account's: a hash sent as a
// password, or a typed password read as a hash, is refused by the AS.
void store_logon_password(dataCenter &data, const std::string &password, bool hashed)
{
    if (password.empty())
        data.set_password(data.get_account_password(), data.get_account_hash_pass());
    else
        data.set_password(password, hashed);
}

bool nothing_running(uint32_t state)
{
    return state == 0 || state == CS_INIT || state == CS_DISCONNECTED || state == CS_WAIT_REGISTER ||
           state == CS_REGISTERING;
}

// Hands a log-on to the control worker. An idle session moves to
// connecting before the request is answered: a cancel that follows at once
// then finds the attempt to stop, instead of an idle state it would leave
// alone while the worker starts the log-on anyway.
void start_connect(dataCenter &data, controlCenter &control)
{
    data.set_status_from({CS_DISCONNECTED, CS_WAIT_REGISTER}, CS_CONNECTING);
    control.connect();
}

} // namespace

void uiInterfaceBase::_process_message_init(FJson &message)
{
    dataCenter &data = state_;
    if (logger_instance().passes(LL_D, LM_UI)) {
        FJson shown = message;
        ui_mask_secrets(shown);
        OLOG(LL_D, LM_UI, "init params : %s", shown.toString().c_str());
    }
    const std::string partner = last_text(message, {"partner_id", "partnerId", "partnerid"});
    const std::string app = last_text(message, {"app_id", "appId", "appid"});
    const uint32_t device_class =
        last_number(message, {"device_class", "deviceClass", "deviceclass", "deviceCode"});
    const std::string serial = last_text(message, {"device_sn", "deviceSn", "devicesn"});

    if (!partner.empty()) {
        data.set_partner_id(partner);
    } else if (data.get_partner_id().empty()) {
        OLOG(LL_W, LM_UI, "invalid partnerId");
        fresh_reply(message, UI_INIT, RC_INVALID_PARTNER_ID);
        return;
    }
    if (!app.empty()) {
        data.set_app_id(app);
    } else if (data.get_app_id().empty()) {
        OLOG(LL_W, LM_UI, "invalid appId");
        fresh_reply(message, UI_INIT, RC_INVALID_APP_ID);
        return;
    }
    if (localtionDefsBase *defs = data.get_local_defs())
        defs->select_default_servers(data.get_app_id());

    osInterfaceBase *os = os_interface();
    if (device_class != 0) {
        if (os)
            os->set_device_class(device_class);
    } else if (!os || os->get_device_class() == 0) {
        OLOG(LL_W, LM_UI, "invalid device class");
        fresh_reply(message, UI_INIT, RC_INVALID_DEVICE_CLASS);
        return;
    }
    if (os) {
        if (!serial.empty()) {
            if (serial != KEEP_SERIAL)
                os->set_machine_id(serial);
        } else if (os->get_machine_id().empty()) {
            os->get_auto_machine_id();
        }
    }
    fresh_reply(message, UI_INIT, RC_OK);
}

void uiInterfaceBase::_process_message_build_tunnel(FJson &message)
{
    dataCenter &data = state_;
    std::string account = ui_text(message.get("account"));
    std::string password = ui_text(message.get("password"));
    const std::string as_host = ui_text(message.get("as_host"));
    const bool hashed = ui_flag(message.get("hashed_password"));
    const bool ipv6 = ui_flag(message.get("ipv6"));
    const bool aux = ui_number(message.get("auxAuthMode")) == 1;
    const std::string aux_value = ui_text(message.get("auxAuthValue"));
    // Root alone may make this log-on's AS the machine's (its control server
    // and AS list); from anyone else the member means nothing.
    const bool machine_as = ui_flag(message.get("machine_as")) && current_peer().uid == 0;
    const bool has_serial = message.isMember("device_sn");
    const std::string given_serial = ui_text(message.get("device_sn"));

    const uint32_t state = data.get_status();
    if (state == CS_CONNECTING || state == CS_TUNNEL_BUILT) {
        fresh_reply(message, UI_BUILD_TUNNEL, RC_ACCEPTED);
        return;
    }
    if (state == CS_CONNECTED) {
        fresh_reply(message, UI_BUILD_TUNNEL, RC_OK);
        return;
    }
    if (state == CS_REGISTERING) {
        fresh_reply(message, UI_BUILD_TUNNEL, RC_NOT_ALLOWED);
        return;
    }

    localtionDefsBase *defs = data.get_local_defs();
    const std::string host = logon_host(data, account, as_host);
    // Checked before the host is stored, so that a refused request leaves no
    // host behind.
    if (defs && saved_password_refused(data, account, password, host)) {
        fresh_reply(message, UI_BUILD_TUNNEL, RC_NOT_ALLOWED);
        return;
    }
    if (defs && !host.empty())
        defs->set_as_host(host);
    if (!defs || defs->get_as_host().empty() || (state == CS_WAIT_REGISTER && account.empty())) {
        fresh_reply(message, UI_BUILD_TUNNEL, RC_NOT_ALLOWED);
        return;
    }
    data.set_as_family(ipv6 ? IP_FAMILY_V6 : IP_FAMILY_V4);
    data.set_logon_names_stored(machine_as);
    // No account named: the log-on is the current account's.
    if (!account.empty())
        data.set_current_account(account);
    else
        account = data.get_current_account();
    data.set_login_account(account);
    store_logon_password(data, password, hashed);
    data.set_aux_auth(aux ? 1 : 0, aux ? aux_value : std::string());

    if (has_serial) {
        osInterfaceBase *os = os_interface();
        const std::string current = os ? os->get_machine_id() : std::string();
        if (given_serial == current) {
            if (current.empty() && os)
                os->get_auto_machine_id();
        } else if (current.empty() && given_serial != KEEP_SERIAL) {
            if (os)
                os->set_machine_id(given_serial);
        } else if (!given_serial.empty()) {
            OLOG(LL_W, LM_UI, "invalid device sn, current sn %s ", current.c_str());
            // The request comes back with its result, but never the secrets
            // it carried: the client reads only "result".
            message.removeMember("password");
            message.removeMember("auxAuthValue");
            message["result"] = static_cast<int32_t>(RC_SN_MISMATCH);
            return;
        }
    }
    fresh_reply(message, UI_BUILD_TUNNEL, RC_ACCEPTED);
    start_connect(data, control_);
}

void uiInterfaceBase::_process_message_cancel(FJson &message)
{
    dataCenter &data = state_;
    const uint32_t state = data.get_status();
    if (nothing_running(state)) {
        message["result"] = static_cast<int32_t>(RC_OK);
    } else if (state == CS_CONNECTED || state == CS_TUNNEL_BUILT) {
        message["result"] = static_cast<int32_t>(RC_NOT_ALLOWED);
    } else {
        data.set_cancel(true);
        message["result"] = static_cast<int32_t>(RC_ACCEPTED);
    }
}

void uiInterfaceBase::_process_message_disconnect(FJson &message)
{
    dataCenter &data = state_;
    const uint32_t state = data.get_status();
    if (nothing_running(state)) {
        fresh_reply(message, UI_DISCONNECT, RC_OK);
        return;
    }
    if (state == CS_CONNECTING || state == CS_RECONNECT_WAIT)
        data.set_cancel(true);
    data.set_disconnect_reason(DR_USER);
    control_.logout();
    message["result"] = static_cast<int32_t>(RC_ACCEPTED);
}

void uiInterfaceBase::_process_message_relogin(FJson &message)
{
    dataCenter &data = state_;
    std::string account = ui_text(message.get("account"));
    std::string password = ui_text(message.get("password"));
    localtionDefsBase *defs = data.get_local_defs();
    const std::string host = logon_host(data, account, std::string());
    if (defs && saved_password_refused(data, account, password, host)) {
        fresh_reply(message, UI_RELOGIN, RC_NOT_ALLOWED);
        return;
    }
    if (defs && !host.empty())
        defs->set_as_host(host);
    if (!account.empty())
        data.set_current_account(account);
    else
        account = data.get_current_account();
    data.set_logon_names_stored(false);
    data.set_login_account(account);
    store_logon_password(data, password, ui_flag(message.get("hashed_password")));
    fresh_reply(message, UI_RELOGIN, RC_ACCEPTED);

    if (data.get_status() == CS_DISCONNECTED) {
        start_connect(data, control_);
        return;
    }
    data.set_disconnect_reason(DR_RELOGIN);
    control_.logout();
    OLOG(LL_W, LM_UI, "disconnect reason user relogin");
}

void uiInterfaceBase::_process_message_switch_network(FJson &message)
{
    const std::string id = ui_text(message.get("id"));
    // Asks the AS session to switch networks.
    const int code = control_.get_server()->switch_network(id);
    message["result"] = static_cast<int32_t>(code == 0 ? RC_ACCEPTED : code);
}

void uiInterfaceBase::_process_message_select_sn(FJson &message)
{
    dataCenter &data = state_;
    const std::string id = ui_text(message.get("id"));
    if (data.get_status() != CS_CONNECTED) {
        message["result"] = static_cast<int32_t>(RC_NOT_ALLOWED);
        return;
    }
    const bool selected = data.select_sn(id);
    message["result"] = static_cast<int32_t>(selected ? RC_OK : RC_FAILED);
}

void uiInterfaceBase::_process_message_delete_account(FJson &message)
{
    dataCenter &data = state_;
    if (ui_flag(message.get("del_all"))) {
        data.reset_profile();
        data.save();
        message["result"] = static_cast<int32_t>(RC_OK);
        return;
    }
    if (message.isMember("acc") && data.delete_user(ui_text(message.get("acc")))) {
        data.save();
        message["result"] = static_cast<int32_t>(RC_OK);
        return;
    }
    message["result"] = static_cast<int32_t>(RC_NOT_ALLOWED);
}
