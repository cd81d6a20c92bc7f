/*
 * Turns each question or command of a control socket handler into one call on the object that owns
 * the matter. Most calls go to the central state; those that need the running connection go
 * through the control center to the AS session, the gateway, the peer links or the log channel.
 * These may not exist at the moment of the call, so each is fetched anew, tested for null and
 * answered with a neutral value when absent. Events and device registration have owners of their
 * own. Nothing is cached here, so two calls in a row can see different states.
 */
#include "control/controlUiContext.h"

#include "control/controlCenter.h"
#include "control/dataCenter.h"
#include "control/serverInterface.h"
#include "os/communicationTunBase.h"
#include "services/deviceAutoRegister.h"
#include "services/eventsCenter.h"
#include "services/logChannelBase.h"
#include "services/uiCommands.h"
#include "tunnel/gatewayInterface.h"

localtionDefsBase *controlUiContext::get_local_defs()
{
    return state().get_local_defs();
}

osInterfaceBase *controlUiContext::os_interface()
{
    // The control center's OS interface is preferred, and the central state's one stands in while
    // the control center has none. The caller must still expect a null pointer, as the second
    // source is passed on untested.
    osInterfaceBase *os = control().get_os();
    return os ? os : state().get_os_interface();
}

// ---- status ----

uint32_t controlUiContext::get_status()
{
    return state().get_status();
}

// The permitted old states and the new one travel down in a single call. A handler that read
// get_status() and then set the status would leave a gap in which the worker could change it.
bool controlUiContext::set_status_from(std::initializer_list<uint32_t> from, uint32_t to)
{
    return state().set_status_from(from, to);
}

void controlUiContext::get_status_json(uint32_t s, FJson &reply)
{
    state().get_status_json(s, reply);
}
int64_t controlUiContext::get_connect_time()
{
    return state().get_connect_time();
}
linkCounters controlUiContext::get_counters(bool gateway)
{
    return state().get_counters(gateway);
}

uiSpeeds controlUiContext::read_speeds()
{
    // The rates are read one after another from two meters, the gateway's and the peer links', so
    // they are close in time but not one snapshot.
    dataCenter &data = state();
    uiSpeeds s;
    s.rx = data.gateway_speed().current_rx_rate();
    s.tx = data.gateway_speed().current_tx_rate();
    s.dlt_rx = data.peer_speed().current_rx_rate();
    s.dlt_tx = data.peer_speed().current_tx_rate();
    return s;
}

void controlUiContext::read_speed_history(FJson &reply)
{
    // The history covers the gateway's meter alone; the peer links' meter that read_speeds() also
    // uses is not part of the reply.
    dataCenter &data = state();
    data.get_speed_history(data.gateway_speed(), reply);
}

updateInfo controlUiContext::get_update_info()
{
    return state().get_update_info();
}
std::string controlUiContext::get_ignore_ver()
{
    return state().get_ignore_ver();
}
void controlUiContext::set_ignore_ver(const std::string &version)
{
    state().set_ignore_ver(version);
}
void controlUiContext::set_update_check_now(bool on)
{
    state().set_update_check_now(on);
}
sessionInfo controlUiContext::get_session()
{
    return state().get_session();
}
ownAddressing controlUiContext::get_own()
{
    return state().get_own();
}
gatewayEndpoint controlUiContext::get_gateway_endpoint()
{
    return state().get_gateway_endpoint();
}
std::string controlUiContext::selected_gateway_id()
{
    // The selected gateway is the server_devid of the session record, taken from the whole record
    // that get_session() returns.
    return state().get_session().server_devid;
}
void controlUiContext::store_selected_gateway_id(const std::string &id)
{
    state().set_server_devid(id);
}

std::string controlUiContext::tun_name()
{
    // Both steps can be missing: there may be no gateway yet, or a gateway without a tunnel
    // device. Either way the name is empty, so an empty string means there is no device to name.
    gatewayInterface *gateway = control().get_gateway();
    communicationTunBase *tun = gateway ? gateway->get_tun() : nullptr;
    return tun ? tun->get_tun_name() : std::string();
}

// The three socket getters give -1 when their owner does not exist, which is no valid descriptor.
// The descriptor stays with its owner; a handler may look at it but must not close it.
int controlUiContext::as_socket()
{
    serverInterface *server = control().get_server();
    return server ? server->get_socket() : -1;
}

int controlUiContext::gateway_socket()
{
    gatewayInterface *gateway = control().get_gateway();
    return gateway ? gateway->get_gateway_socket() : -1;
}

int controlUiContext::gateway_keepalive_socket()
{
    gatewayInterface *gateway = control().get_gateway();
    return gateway ? gateway->get_keepalive_socket() : -1;
}

bool controlUiContext::log_channel_link(ipAddress &server, int &socket)
{
    // A channel that exists but is not connected counts as none. On false, server and socket are
    // left as the caller passed them, so they may be read only after true.
    LogChannelBase *channel = control().get_log_channel();
    if (!channel || !channel->is_connected())
        return false;
    server = channel->get_server_address();
    socket = channel->get_socket();
    return true;
}

// ---- identity and the saved accounts ----

std::string controlUiContext::get_partner_id()
{
    return state().get_partner_id();
}
void controlUiContext::set_partner_id(const std::string &id)
{
    state().set_partner_id(id);
}
std::string controlUiContext::get_app_id()
{
    return state().get_app_id();
}
void controlUiContext::set_app_id(const std::string &id)
{
    state().set_app_id(id);
}
std::string controlUiContext::get_current_account()
{
    return state().get_current_account();
}
std::string controlUiContext::get_current_account_name()
{
    return state().get_current_account_name();
}
void controlUiContext::set_current_account(const std::string &account)
{
    state().set_current_account(account);
}
void controlUiContext::set_login_account(const std::string &name)
{
    state().set_login_account(name);
}

// The flag travels with the text and nothing is hashed or converted here, so the caller must say
// truthfully which form it hands over.
void controlUiContext::set_password(const std::string &password, bool is_hash)
{
    state().set_password(password, is_hash);
}

bool controlUiContext::get_password_is_hash()
{
    return state().get_password_is_hash();
}

void controlUiContext::set_aux_auth(uint32_t mode, const std::string &value)
{
    state().set_aux_auth(mode, value);
}

void controlUiContext::set_logon_names_stored(bool on)
{
    state().set_logon_names_stored(on);
}

void controlUiContext::set_as_family(uint32_t family)
{
    state().set_as_family(family);
}
std::vector<userRecord> controlUiContext::get_users()
{
    return state().get_users();
}
bool controlUiContext::delete_user(const std::string &account)
{
    return state().delete_user(account);
}
void controlUiContext::reset_profile()
{
    state().reset_profile();
}
// None of the setters in this class calls save() itself, so a handler that relies on saved data
// has to ask for it after its last change.
bool controlUiContext::save()
{
    return state().save();
}

void controlUiContext::get_control_server(ipAddress &v4, ipAddress &v6, uint16_t &port)
{
    // The worker's network check makes the same call and takes an address as known only when its
    // family is IPv4 or IPv6; the port alone says nothing about that.
    state().get_control_server(v4, v6, port);
}

std::string controlUiContext::get_account_password()
{
    return state().get_account_password();
}
bool controlUiContext::get_account_hash_pass()
{
    return state().get_account_hash_pass();
}
std::string controlUiContext::get_account_devid()
{
    return state().get_account_devid();
}
std::string controlUiContext::get_account_network_id()
{
    return state().get_account_network_id();
}
std::string controlUiContext::get_account_snid()
{
    return state().get_account_snid();
}

// ---- options of the current account ----

bool controlUiContext::get_auto_logon()
{
    return state().get_auto_logon();
}
void controlUiContext::set_auto_logon(bool on)
{
    state().set_auto_logon(on);
}
// The account options and the plain ones further down, such as set_account_dlt() and set_dlt(),
// reach different members of the central state. Setting one does not call the other here.
bool controlUiContext::get_account_dlt()
{
    return state().get_account_dlt();
}
void controlUiContext::set_account_dlt(bool on)
{
    state().set_account_dlt(on);
}
bool controlUiContext::get_account_st()
{
    return state().get_account_st();
}
void controlUiContext::set_account_st(bool on)
{
    state().set_account_st(on);
}
bool controlUiContext::get_account_dlt_only()
{
    return state().get_account_dlt_only();
}
void controlUiContext::set_account_dlt_only(bool on)
{
    state().set_account_dlt_only(on);
}
uint32_t controlUiContext::get_account_algo_level()
{
    return state().get_account_algo_level();
}
void controlUiContext::set_account_algo_level(uint32_t level)
{
    state().set_account_algo_level(level);
}
uint32_t controlUiContext::get_account_vip_feature()
{
    return state().get_account_vip_feature();
}
bool controlUiContext::get_dlt()
{
    return state().get_dlt();
}
void controlUiContext::set_dlt(bool on)
{
    state().set_dlt(on);
}
bool controlUiContext::get_st()
{
    return state().get_st();
}
void controlUiContext::set_st(bool on)
{
    state().set_st(on);
}
void controlUiContext::set_dlt_only(bool on)
{
    state().set_dlt_only(on);
}
void controlUiContext::set_algo_level(uint32_t level)
{
    state().set_algo_level(level);
}

// ---- the session's commands ----

void controlUiContext::set_cancel(bool on)
{
    // The worker looks at the cancel request when an attempt begins and at each tick of a
    // back-off, then clears it in set_status_cancle().
    state().set_cancel(on);
}
void controlUiContext::set_disconnect_reason(uint32_t reason)
{
    // The worker reads the reason after the tear-down to choose between reconnecting and staying
    // down, so it must be set before the session is ended.
    state().set_disconnect_reason(reason);
}
bool controlUiContext::select_sn(const std::string &ids)
{
    return state().select_sn(ids);
}

int controlUiContext::switch_network(const std::string &id)
{
    serverInterface *server = control().get_server();
    // Without an AS session there is nothing to switch, and the handler gets RC_FAILED as an
    // ordinary result code.
    return server ? server->switch_network(id) : static_cast<int>(RC_FAILED);
}

void controlUiContext::connect()
{
    control().connect();
}
void controlUiContext::logout()
{
    control().logout();
}

// ---- lists and routes ----

std::vector<networkRecord> controlUiContext::get_networks()
{
    return state().get_networks();
}
deviceTable &controlUiContext::devices()
{
    // A reference to the central state's own table, not a copy: what the caller changes is changed
    // for the whole daemon. The same holds for sas() and proxy_list().
    return state().devices();
}
saTable &controlUiContext::sas()
{
    return state().sas();
}
ipAddress controlUiContext::get_gateway_address()
{
    return state().get_gateway_address();
}
uint32_t controlUiContext::get_as_family()
{
    return state().get_as_family();
}
ipAddress controlUiContext::get_as_address(uint32_t family)
{
    return state().get_as_address(family);
}
std::vector<ipAddress> controlUiContext::get_upstream_dns()
{
    return state().get_upstream_dns();
}
bool controlUiContext::has_selected_supernode()
{
    return state().has_selected_supernode();
}
void controlUiContext::set_all_traffic_routed(bool on)
{
    state().set_all_traffic_routed(on);
}
CDLKConteroller *controlUiContext::get_dlk()
{
    return control().get_dlk();
}
proxy_auto_config &controlUiContext::proxy_list()
{
    return state().proxy_list();
}

bool controlUiContext::wait_event(std::string &record, uint64_t milliseconds)
{
    return events_.wait_event(record, milliseconds);
}

void controlUiContext::end_event_wait()
{
    // Acts on the same events center as wait_event(), so that a thread waiting there can be
    // released before its time runs out.
    events_.wake();
}

int controlUiContext::start_register()
{
    // The argument is fixed at false, so handlers have no say in it.
    return registrar_.start_register(false);
}
