// Commands that report the daemon's state without changing it: status (1),
// information (2), speed history (10), and the update check request (11).

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "control/dataCenter.h"
#include "ctlsocket/uiInterfaceBase.h"
#include "foundation/clock.h"
#include "foundation/deviceTable.h"
#include "foundation/ipAddress.h"
#include "os/localtionDefsBase.h"
#include "os/osInterfaceBase.h"
#include "productIdentity.h"

namespace {

constexpr const char *DAEMON_VERSION = PRODUCT_VERSION;

// A 64-bit counter as decimal text: the JSON value keeps only 32 bits.
FJson counter_text(uint64_t value)
{
    // Room for the longest value, 18446744073709551615: 20 digits and the terminating zero.
    char text[24];
    snprintf(text, sizeof text, "%" PRIu64, value);
    return FJson(text);
}

// Swaps the two bytes: port 80, read from network order as 0x5000, becomes 0x0050.
uint16_t host_port(uint16_t network_order)
{
    return static_cast<uint16_t>((network_order >> 8) | (network_order << 8));
}

} // namespace

// Builds the reply anew, so nothing of the request comes back. In any state but CS_CONNECTED it
// ends after the status members, without traffic figures or duration.
void uiInterfaceBase::_process_message_get_status(FJson &message)
{
    dataCenter &data = state_;
    message = FJson(JT_OBJECT);
    message["cmd"] = static_cast<int32_t>(UI_GET_STATUS);
    message["result"] = static_cast<int32_t>(RC_OK);
    // One reading of the state decides both the status members and "data".
    const uint32_t state = data.get_status();
    data.get_status_json(state, message);
    if (state != CS_CONNECTED)
        return;

    // Both sets are copied before the reply is filled, so the byte counts, latency and answer time
    // of the gateway come from one reading.
    linkCounters gateway = data.get_counters(true);
    linkCounters peers = data.get_counters(false);
    // A reference into the reply, so the assignments below fill it directly. Members with dlt in
    // their name carry the peers' figures, the others the gateway's; the his_ ones carry the base
    // values.
    FJson &ns = message["data"]["network_status"];
    ns = JT_OBJECT;
    ns["rx_bytes"] = counter_text(gateway.rx_bytes);
    ns["his_rx_bytes"] = counter_text(gateway.rx_base);
    ns["dlt_rx_bytes"] = counter_text(peers.rx_bytes);
    ns["his_dlt_rx_bytes"] = counter_text(peers.rx_base);
    ns["tx_bytes"] = counter_text(gateway.tx_bytes);
    ns["his_tx_bytes"] = counter_text(gateway.tx_base);
    ns["dlt_tx_bytes"] = counter_text(peers.tx_bytes);
    ns["his_dlt_tx_bytes"] = counter_text(peers.tx_base);
    ns["rx_speed"] = data.gateway_speed().current_rx_rate();
    ns["dlt_rx_speed"] = data.peer_speed().current_rx_rate();
    ns["tx_speed"] = data.gateway_speed().current_tx_rate();
    ns["dlt_tx_speed"] = data.peer_speed().current_tx_rate();
    ns["latency"] = static_cast<uint32_t>(gateway.delay);
    // How long the gateway has not answered a keepalive (the latency grows
    // only after two misses, so a dead network would read as connected for
    // a minute): the application says so after a few seconds.
    // The keepalive worker stamps its answers on the daemon's clock.
    const uint64_t clock_now = system_clock().now();
    // An answer stamped at 10000 and a clock at 13500 give 3500. The value is 0 when no answer is
    // stamped or the stamp is not in the past, where the unsigned subtraction would wrap; a longer
    // silence than 32 bits can count is capped.
    ns["no_answer_ms"] =
        static_cast<uint32_t>(gateway.heard_ms != 0 && clock_now > gateway.heard_ms
                                  ? std::min<uint64_t>(clock_now - gateway.heard_ms, UINT32_MAX)
                                  : 0);
    // A clock set back since the connection began gives 0, not a wrapped
    // count of seconds.
    int64_t now = static_cast<int64_t>(time(nullptr));
    int64_t start = data.get_connect_time();
    message["data"]["duration"] = static_cast<uint32_t>(now > start ? now - start : 0);
}

void uiInterfaceBase::_process_message_get_information(FJson &message)
{
    message = FJson(JT_OBJECT);
    message["cmd"] = static_cast<int32_t>(UI_GET_INFORMATION);
    message["result"] = static_cast<int32_t>(RC_OK);
    _fill_information(message);
}

// Adds to the message it is given and leaves "cmd" and "result" to the caller. The option,
// information and tunnel objects are built apart, because the block for a built tunnel adds to
// them, and are copied in at the end.
void uiInterfaceBase::_fill_information(FJson &message)
{
    dataCenter &data = state_;
    osInterfaceBase *os = os_interface();
    localtionDefsBase *defs = data.get_local_defs();

    FJson option(JT_OBJECT);
    const std::string account = data.get_current_account();
    const bool has_account = !account.empty();
    // Not tied to an account, unlike the options below, which read as false or 0 when there is no
    // current one.
    option["autologin"] = data.get_auto_logon();
    option["dlt"] = has_account && data.get_account_dlt();
    option["st"] = has_account && data.get_account_st();
    option["algo_level"] = static_cast<int32_t>(has_account ? data.get_account_algo_level() : 0);
    option["vip_feature"] = static_cast<int32_t>(has_account ? data.get_account_vip_feature() : 0);
    option["dlt_only"] = has_account && data.get_account_dlt_only();

    updateInfo update = data.get_update_info();
    // The member is left out altogether when no new version is known, and "users" likewise when no
    // account is saved.
    if (!update.new_version.empty()) {
        FJson &u = message["update_info"];
        u = JT_OBJECT;
        u["version"] = update.new_version;
        u["weburl"] = update.weburl;
        u["ignore_ver"] = data.get_ignore_ver();
    }

    std::vector<userRecord> users = data.get_users();
    if (!users.empty()) {
        FJson &list = message["users"];
        list = JT_ARRAY;
        for (const auto &u : users) {
            // Only the name is taken from each record; the saved password in it must not reach the
            // reply.
            FJson entry(JT_OBJECT);
            entry["account"] = u.account;
            list.push_back(entry);
        }
    }

    FJson information(JT_OBJECT);
    information["version"] = DAEMON_VERSION;
    information["account"] = account;
    information["device_id"] = has_account ? data.get_account_devid() : std::string();
    information["as_host"] = defs ? defs->get_as_host() : std::string();
    // One reading decides both the status members and the block below, so the two cannot disagree
    // if the state changes meanwhile.
    const uint32_t state = data.get_status();
    data.get_status_json(state, information);

    FJson tunnel(JT_OBJECT);
    // Addresses, session and gateway are reported from CS_TUNNEL_BUILT on; the network and
    // supernode ids inside wait for CS_CONNECTED.
    if (state == CS_CONNECTED || state == CS_TUNNEL_BUILT) {
        sessionInfo session = data.get_session();
        ownAddressing own = data.get_own();
        gatewayEndpoint endpoint = data.get_gateway_endpoint();
        const std::string interface_name = tun_name();

        information["uid"] = session.userid;
        information["domain"] = session.own_domain;
        information["ad_domain"] = session.directory_suffix;
        information["interface"] = interface_name;
        information["vip"] = ip_to_string(own.vip);
        information["vmask"] = ip_to_string(own.mask);
        information["priv_ip"] = os ? ip_to_string(os->get_local_ip("", false)) : std::string();
        information["priv_port"] = static_cast<int32_t>(host_port(own.local_port));
        // The moment the connection began, not the time elapsed, which the status reply gives as
        // "duration".
        information["timestamp"] = static_cast<uint32_t>(data.get_connect_time());
        information["ticket"] = session.ticket;
        if (state == CS_CONNECTED) {
            information["netid"] = data.get_account_network_id();
            information["snid"] = data.get_account_snid();
        }

        FJson &server = message["server"];
        server = JT_OBJECT;
        server["socket"] = static_cast<int32_t>(as_socket());

        // The gateway's device id, looked up once by its virtual address and
        // kept for the next reply.
        std::string gateway_id = session.server_devid;
        // When the device is not found the id stays empty in this reply and nothing is stored, so
        // the next request searches again.
        if (gateway_id.empty()) {
            deviceRef device;
            if (data.devices().find_by_vip(own.vgateway, device)) {
                {
                    // Held only while the id is copied; the inner scope ends the lock before
                    // set_server_devid() is called, so the device's mutex is not held during that
                    // call.
                    std::lock_guard<std::mutex> g(device->mtx);
                    gateway_id = device->id;
                }
                data.set_server_devid(gateway_id);
            }
        }
        FJson &gw = message["gateway"];
        gw = JT_OBJECT;
        gw["id"] = gateway_id;
        gw["vip"] = ip_to_string(own.vgateway);
        gw["ip"] = ip_to_string(endpoint.address);
        gw["interface"] = interface_name;
        gw["port"] = static_cast<int32_t>(host_port(endpoint.port));
        gw["socket"] = static_cast<int32_t>(gateway_socket());

        tunnel["interface"] = interface_name;
        option["snmode"] = session.smartnode != 0;
        option["partner_feature"] = session.partner_feature;
        option["device_feature"] = session.feature;
        message["api_gw_info"] = session.api_gw_info;
    }

    // Objects are copied in here, after the last addition to them: a member set on information or
    // option further down would be missing from the reply.
    message["information"] = information;
    message["option"] = option;
    // Reported in every state, unlike the interface name; 0 when there is no OS interface.
    tunnel["mtu"] = static_cast<int32_t>(os ? os->get_tun_mtu() : 0);
    message["tunnel"] = tunnel;
}

// Answers inside the request, whose other members stay. The history covers the gateway's traffic,
// not the peers'.
void uiInterfaceBase::_process_message_get_speed(FJson &message)
{
    if (state_.get_status() != CS_CONNECTED) {
        message["result"] = static_cast<int32_t>(RC_NOT_ALLOWED);
        return;
    }
    message["result"] = static_cast<int32_t>(RC_OK);
    state_.get_speed_history(state_.gateway_speed(), message);
}

// Only raises a flag, so RC_OK means the check was asked for, not that an update was found.
void uiInterfaceBase::_process_message_check_update(FJson &message)
{
    // The updater's check worker sees the flag within a second; the outcome
    // reaches every client as an update event.
    state_.set_update_check_now(true);
    message["result"] = static_cast<int32_t>(RC_OK);
}
