// The handlers of the messages the AS pushes while the session runs, one a
// command, called by the handler thread with the parsed message (asSession.cpp
// drops a message that does not parse, and one whose members have the wrong
// type). The log-on uses the switch handler for its own switch reply.
#include <arpa/inet.h>

#include "control/asSessionState.h"
#include "control/dataCenter.h"
#include "control/serverInterface.h"
#include "foundation/logger.h"
#include "os/communicationTunBase.h"
#include "os/localtionDefsBase.h"
#include "os/osInterfaceBase.h"
#include "pevents.h"
#include "services/eventsCenter.h"
#include "services/logChannelBase.h"
#include "services/updateManagerBase.h"
#include "tunnel/CDLKConteroller.h"
#include "tunnel/gatewayInterface.h"

namespace {

// The message as text for a log line at `level` (formatted only when the
// line is written).
std::string text_for_log(const FJson &message, int level)
{
    return logger_instance().wants(level, LM_AS) ? message.toString() : std::string();
}

std::string update_dir(dataCenter &state)
{
    // Without local definitions the directory is an empty string, which is passed on to the
    // updater as it is.
    localtionDefsBase *defs = state.get_local_defs();
    return defs ? defs->get_update_dir() : std::string();
}

// Kickout reasons to disconnect reasons.
struct kickoutRow {
    int32_t kickout;
    uint32_t reason;
    const char *line;
};
constexpr kickoutRow KICKOUTS[] = {
    {1, DR_DEVICE_REMOVED, "device removed."},
    {2, DR_USER_REMOVED, "user removed from network."},
    {3, DR_DEVICE_DELETED, "device deleted."},
    {4, DR_DUPLICATE_DEVICE, "A device who has the same deviceId with me onlined."},
};
// Must stay equal to the code of the duplicate row in KICKOUTS, since the kickout handler compares
// it only after a row has matched.
constexpr int32_t KICKOUT_DUPLICATE = 4;

} // namespace

// A failed result leaves the stored networks alone. With result 0 the whole list is replaced, and
// a "networks" member that is not an array gives an empty one.
bool serverInterface::_process_message_network(const FJson &message, uint16_t result, uint32_t &)
{
    OLOG(LL_D, LM_AS, "handle networks information.");
    if (result != 0)
        return true;
    OLOG(LL_D, LM_AS, "networks information: %s", text_for_log(message, LL_D).c_str());
    std::vector<networkRecord> list;
    _parse_networks(message.get("networks"), list);
    as_replace_networks(state(), list);
    // Queued after the replacement, so whoever handles the event finds the new list.
    events_.add_network_changed_event();
    return true;
}

// Serves both the switch reply of the log-on and later switches. Result 0 applies the new network
// first; then first_switch_ decides whether the outcome completes a log-on step or goes out as an
// event.
bool serverInterface::_process_message_switch(const FJson &message, uint16_t result, uint32_t &reason)
{
    OLOG(LL_D, LM_AS, "Network switch information: err=%d %s", int(result),
         text_for_log(message, LL_D).c_str());
    dataCenter &dc = state();
    const std::string netid = message.get("netid").asString();
    if (result == 0) {
        const uint32_t algo_level = message.get("algo_level").asUInt();
        // Read whole before anything changes: a member of the wrong type
        // leaves the current network as it is.
        networkRecord network;
        // The suffix is empty unless the network is known and has its ad flag set; with an empty
        // suffix no device of the list is taken as a directory controller.
        const std::string suffix =
            as_find_network(state(), netid, network) && network.ad ? network.ad_suffix : std::string();
        asDeviceLists lists;
        _read_device_lists(message, suffix, lists);

        // The exit routes and the selection are reset before the new lists go in, so the reset
        // cannot undo what applying them sets up.
        as_reset_exit_routes(state());
        as_clear_select_sn(state());
        _apply_device_lists(lists, suffix);
        // The network id is stored and saved only after the lists were read and applied, so a
        // message that throws while being read leaves the old id in place.
        dc.set_account_network_id(netid);
        dc.save();
        as_set_network_domain(state(), netid);
        as_add_own_domain(state());
        if (osInterfaceBase *os = dc.get_os_interface())
            os->os_msg_notify();
        // Only levels 1 to 3 are taken from the message: 2 is used as sent, while 0 or 7 falls
        // back to the account's level.
        dc.set_algo_level(algo_level >= 1 && algo_level <= 3 ? algo_level : dc.get_account_algo_level());
    }
    const bool first = first_switch_.load();
    OLOG(LL_D, LM_AS, "FIRST SWITCH ACTION: %d", first ? 1 : 0);
    if (first) {
        // Cleared before the result is looked at, so a failed first switch uses it up too and the
        // next one is reported as an ordinary switch.
        first_switch_.store(false);
        if (result != 0) {
            reason = asErrorToReason(result);
            return false;
        }
        const uint32_t status = dc.get_status();
        OLOG(LL_D, LM_AS, "Set complete switch connection status = %d.", int(status));
        // A connection that is already going down or waiting to reconnect must not have its step
        // marked complete by a late reply.
        if (status != CS_DISCONNECTED && status != CS_DISCONNECTING && status != CS_RECONNECT_WAIT)
            steps_.stepComplete(1);
    } else {
        // Later switches report success and failure alike; the network id is filled in only on
        // success.
        events_.add_switch_result_event(int32_t(result), result == 0 ? netid : std::string());
        if (result != 0)
            return false;
    }
    // Both failure paths have returned by now, so a rebuild is requested only after a successful
    // switch, and only when a tunnel is open to be rebuilt.
    gatewayInterface *gw = peers_.gateway;
    if (gw && gw->get_tun() && gw->get_tun()->is_open())
        events_.add_rebuild_tunnel_event();
    return true;
}

bool serverInterface::_process_message_online(const FJson &message, uint16_t, uint32_t &)
{
    OLOG(LL_D, LM_AS, "Device on/offline info:%s ", text_for_log(message, LL_D).c_str());
    const ipAddress vip = ip_address_from_text(message.get("vip").asString());
    // A message without a valid address names no device, so it is ignored and still counts as
    // handled.
    if (!ip_is_valid(vip))
        return true;
    const std::string status = message.get("status").asString();
    if (status == "offline") {
        OLOG(LL_D, LM_AS, "device with vIP %s offline.", ip_to_string(vip).c_str());
        deviceInfo found;
        // A device that is not in the records needs no update, so going offline twice does no harm
        // here.
        if (as_find_device_by_vip(state(), vip, found))
            as_update_device(state(), found, true, true);
        return true;
    }
    if (status != "online")
        return true;
    const int32_t dtype = message.get("dtype").asInt();
    deviceInfo d;
    switch (dtype) {
    case DEVICE_TYPE_GATEWAY:
        // The suffix is empty for gateways and smart nodes because _parse_device_info uses it only
        // for plain devices.
        _parse_device_info(message.get("gateway"), DEVICE_TYPE_GATEWAY, std::string(), d);
        OLOG(LL_D, LM_AS, "gateway with vIP %s online.", ip_to_string(vip).c_str());
        break;
    case DEVICE_TYPE_SMARTNODE:
        _parse_device_info(message.get("smartnode"), DEVICE_TYPE_SMARTNODE, std::string(), d);
        OLOG(LL_D, LM_AS, "smartnode with vIP %s online.", ip_to_string(vip).c_str());
        break;
    case DEVICE_TYPE_DEVICE:
        _parse_device_info(message.get("device"), DEVICE_TYPE_DEVICE, as_directory_suffix(state()), d);
        OLOG(LL_D, LM_AS, "device with vIP %s online.", ip_to_string(vip).c_str());
        break;
    default:
        OLOG(LL_W, LM_AS, "unkown device type dtype=%d", int(dtype));
        return true;
    }
    // The record carries the address read from the nested object; the outer vip was only checked
    // and logged.
    as_update_device(state(), d, false, true);
    return true;
}

// Returns false on each path with reason set, whether or not the code is known. An unknown code
// ends as DR_NETWORK.
bool serverInterface::_process_message_kickout(const FJson &message, uint16_t, uint32_t &reason)
{
    const int32_t kickout = message.get("reason").asInt();
    for (const kickoutRow &row : KICKOUTS) {
        if (row.kickout != kickout)
            continue;
        OLOG(LL_W, LM_AS, "%s", row.line);
        // For a duplicate device the current account is also deleted from the profile, and the
        // profile is saved only if a record was really removed.
        if (kickout == KICKOUT_DUPLICATE) {
            dataCenter &dc = state();
            const std::string account = dc.get_current_account();
            if (!account.empty() && dc.delete_user(account))
                dc.save();
        }
        reason = row.reason;
        return false;
    }
    OLOG(LL_W, LM_AS, "unknown kickout reason : %d", int(kickout));
    reason = DR_NETWORK;
    return false;
}

bool serverInterface::_process_message_pubinfo(const FJson &message, uint16_t, uint32_t &)
{
    const std::string wanip = message.get("wanip").asString();
    const uint32_t wanport = message.get("wanport").asUInt();
    OLOG(LL_D, LM_AS, "(DLK) pub => %s : %d", wanip.c_str(), int(wanport));
    // Stored before the two peers are told, so they find the new address if they look it up. The
    // port goes from host to network order here.
    state().set_public_address(ip_address_from_text(wanip), htons(uint16_t(wanport)));
    if (peers_.dlk)
        peers_.dlk->own_addresses_changed();
    if (peers_.gateway)
        peers_.gateway->create_upnp();
    return true;
}

bool serverInterface::_process_message_update(const FJson &message, uint16_t, uint32_t &)
{
    const bool enabled = message.get("enabled").asBool();
    OLOG(LL_D, LM_AS, "Update:%s", text_for_log(message, LL_D).c_str());
    if (enabled) {
        OLOG(LL_D, LM_AS, "have update");
        if (peers_.updater)
            peers_.updater->setUpdateInfo(message, update_dir(state()));
    } else {
        OLOG(LL_D, LM_AS, "no update");
    }
    // Cleared whether or not there is an update, since either answer settles the pending check.
    state().set_update_check_now(false);
    return true;
}

bool serverInterface::_process_message_change_dtype(const FJson &message, uint16_t, uint32_t &)
{
    const int32_t dtype = message.get("dtype").asInt();
    // Once stop_ is set the session is already ending, so the reason recorded for that is not
    // overwritten.
    if (!stop_.load()) {
        state().record_disconnect_reason(DR_DTYPE_CHANGED);
        // Set after the reason is recorded, so a thread woken by the event can already read it.
        if (broken_event_ != nullptr)
            SetEvent(broken_event_);
    }
    OLOG(LL_D, LM_AS, "server send disconnect notify, disconnect reason : DR_DTYPE_CHANGED , type is %d ",
         int(dtype));
    return false;
}

bool serverInterface::_process_message_set_type(const FJson &message, uint16_t, uint32_t &)
{
    const uint32_t type = message.get("type").asUInt();
    if (osInterfaceBase *os = state().get_os_interface())
        os->set_type(type);
    return true;
}

// Unlike _process_message_update, this neither looks at "enabled" nor clears the check flag.
bool serverInterface::_process_message_update_info(const FJson &message, uint16_t, uint32_t &)
{
    if (peers_.updater)
        peers_.updater->setUpdateInfo(message, update_dir(state()));
    return true;
}

// Ends the session the same way as a changed dtype, by a recorded reason and the event, but
// returns true.
bool serverInterface::_process_message_restart_session(const FJson &, uint16_t, uint32_t &)
{
    if (!stop_.load()) {
        state().record_disconnect_reason(DR_RELOGIN);
        if (broken_event_ != nullptr)
            SetEvent(broken_event_);
    }
    OLOG(LL_D, LM_AS, "server send restart session notify.");
    return true;
}

bool serverInterface::_process_message_log_channel(const FJson &message, uint16_t, uint32_t &)
{
    _start_log_channel(message);
    OLOG(LL_D, LM_AS, "server send start log channel notify.");
    return true;
}

void as_start_log_channel(LogChannelBase *channel, const FJson &info)
{
    // Read whole first: a member of the wrong type starts nothing.
    const std::string key = info.get("lc_key").asString();
    // The members are read even when channel is null, so a wrong type throws in that case as well.
    const uint32_t type = info.get("lc_type").asUInt();
    const uint32_t level = info.get("log_level").asUInt();
    const std::string index = info.get("log_index").asString();
    const std::string server = info.get("lc_server").asString();
    // Handed over in network order: 8080, which is 0x1F90, lies in memory as the bytes 1F 90.
    const uint16_t port = htons(uint16_t(info.get("lc_port").asUInt()));
    if (channel)
        channel->start(key, type, level, index, server, port);
}

void serverInterface::_start_log_channel(const FJson &info)
{
    as_start_log_channel(peers_.log_channel, info);
}
