// The control center's object, events and public operations, and its result
// and reason tables.
#include "control/controlCenter.h"

#include <arpa/inet.h>

#include "FJson.h"
#include "control/dataCenter.h"
#include "foundation/logger.h"
#include "os/communication.h"
#include "pevents.h"
#include "tunnel/gatewayInterface.h"

// Builds the control center, wires its collaborators together and runs the life of its worker
// thread. init has to succeed before start, because start refuses to run without the events init
// creates. connect and logout only set an event, while stop also raises the cancel flag and joins
// the worker. The rest turns a connect result into a stored disconnect reason, a reason into an
// event record, and the local address and port into the report for the AS.
controlCenter::controlCenter(dataCenter &state, eventsCenter &events, connectedCondition &steps, Geoip &geo,
                             upnp *(*upnp_client)())
    : dlk_context_(state, *this, events),
      server(state, events, steps, geo),
      state_(state),
      steps_(steps),
      upnp_client_(upnp_client)
{
    logger_instance(); // built first, so it outlives the control center
    dlk.set_context(&dlk_context_);
}

controlCenter::~controlCenter()
{
    // The worker uses the events, so it is joined before they are destroyed.
    if (worker_thread_.running()) {
        SetEvent(stop_event_);
        state_.set_cancel(true);
        worker_thread_.join();
    }
    destroy_events();
}

void controlCenter::destroy_events()
{
    // The holders of the broken events let go of them first: the session's threads set theirs
    // whenever the pointer is not null.
    if (gateway_)
        gateway_->set_broken_event(nullptr);
    server.set_broken_event(nullptr);
    // server_ may be another session than the embedded one, so both are cleared.
    server_->set_broken_event(nullptr);
    for (pevent **e :
         {&stop_event_, &connect_event_, &logout_event_, &as_broken_event_, &gateway_broken_event_}) {
        if (*e)
            DestroyEvent(*e);
        *e = nullptr;
    }
}

bool controlCenter::init()
{
    if (!os_ || !gateway_ || !notifier_ || !gateway_->get_tun() || !updater_ || !log_channel_)
        return false;
    // A repeated init keeps the existing events and only hands the collaborators over again; the
    // stop event stands for all five.
    if (!stop_event_) {
        stop_event_ = CreateEvent(true, false);
        connect_event_ = CreateEvent(false, false);
        logout_event_ = CreateEvent(false, false);
        as_broken_event_ = CreateEvent(false, false);
        gateway_broken_event_ = CreateEvent(false, false);
    }
    server_->set_broken_event(as_broken_event_);
    server_->set_clock(clock_);
    // These are the pointers as they stand now; one exchanged later reaches the session only
    // through another init.
    server_->set_peers(asSessionPeers{gateway_, dlk_, updater_, log_channel_});
    server_->set_uplink_probe([this] { return _uplink_present(); });
    gateway_->set_broken_event(gateway_broken_event_);
    return true;
}

bool controlCenter::start()
{
    OLOG(LL_D, LM_CTL, "create control worker thread.");
    if (!stop_event_ || worker_thread_.running()) {
        OLOG(LL_E, LM_CTL, "create control worker thread fail.");
        return false;
    }
    // The stop event is manual reset and stays set after a stop, so a new worker would otherwise
    // find the old request.
    ResetEvent(stop_event_);
    if (!worker_thread_.start(worker, this)) {
        OLOG(LL_E, LM_CTL, "create control worker thread fail.");
        return false;
    }
    OLOG(LL_D, LM_CTL, "control center stated.");
    return true;
}

void controlCenter::stop()
{
    if (stop_event_)
        SetEvent(stop_event_);
    state_.set_cancel(true);
    if (worker_thread_.running()) {
        worker_thread_.join();
        OLOG(LL_D, LM_CTL, "control worker thread end.");
    }
    OLOG(LL_I, LM_CTL, "control center stopped.");
}

void controlCenter::connect()
{
    // The event is auto reset: several calls before the worker waits on it count as one.
    if (connect_event_)
        SetEvent(connect_event_);
}

void controlCenter::logout()
{
    if (logout_event_)
        SetEvent(logout_event_);
}

void controlCenter::_notify(int code)
{
    if (notifier_)
        notifier_->notify(code);
}

// SET replaces the stored reason, IF_NONE yields to one already there. With DR_DUPLICATE_DEVICE
// stored by the session, result 6 leaves it in place, while result 18 overwrites it with DR_USER.
// The return value is the reason of this result, even when the state keeps the earlier one.
uint32_t controlCenter::_code_to_reason(int result)
{
    enum {
        SET,
        IF_NONE
    };
    uint32_t reason = DR_NONE;
    int store = IF_NONE;
    switch (result) {
    case 2:
    case 3:
    case 5:
    case 6:
        reason = DR_NETWORK;
        break;
    case 4:
        reason = DR_LOGON_4;
        store = SET;
        break;
    case 7:
    case 15:
    case 16:
        reason = DR_LOGON_7;
        store = SET;
        break;
    case 8:
        reason = DR_LOGON_8;
        store = SET;
        break;
    case 9:
        reason = DR_LOGON_9;
        break;
    case 10:
        reason = DR_LOGON_10;
        break;
    case 11:
        reason = DR_LOGON_11;
        break;
    case 12:
        reason = DR_LOGON_12;
        break;
    case 13:
        reason = DR_DUPLICATE_DEVICE;
        break;
    case 14:
        reason = DR_LOGON_14;
        break;
    case 17:
        reason = DR_TUN_FAILED;
        break;
    case 18:
        reason = DR_USER;
        store = SET;
        break;
    case 20:
        reason = DR_REGISTER_FAILED;
        store = SET;
        break;
    case 21:
    case 22:
    case 27:
        reason = DR_LOGON_21;
        store = SET;
        break;
    default:
        // Results such as 0, 1 and 19 leave before the store, so the reason on record stays
        // untouched.
        return DR_NONE;
    }
    dataCenter &dc = state_;
    if (store == SET)
        dc.set_disconnect_reason(reason);
    else
        dc.record_disconnect_reason(reason);
    return reason;
}

uint8_t controlCenter::reason_record_code(uint32_t reason)
{
    // Reasons 4, 11, 17 and 20 on record nothing.
    static const uint8_t codes[20] = {9, 10, 8, 9, 0, 6, 7, 12, 13, 14, 11, 0, 15, 16, 12, 17, 18, 0, 20, 21};
    // Codes are shared, so a record does not always lead back to one reason: 7 and 14 both give
    // 12. Reason 0 has an entry too and gives 9.
    return reason < 20 ? codes[reason] : 0;
}

void controlCenter::_record_reason_event(uint32_t reason)
{
    if (uint8_t code = reason_record_code(reason))
        logger_instance().record_event(code);
}

std::string controlCenter::local_info_json()
{
    // Stays empty without a gateway; the report still carries the field.
    std::string lanip;
    if (gateway_)
        lanip = ip_to_string(get_local_ip_address(os_));
    // The port is kept in network byte order and sent as that 16-bit value
    // (10000 goes out as 4135): the AS reads it so.
    uint16_t port = state_.get_local_port();
    // Converted for the log only: a stored 4135 is logged as 10000.
    OLOG(LL_D, LM_AUTH, "local ip and port: [%s] : %d", lanip.c_str(), int(ntohs(port)));
    FJson info(JT_OBJECT);
    info["lanip"] = lanip;
    // Widened to 32 bits, so values above 32767 stay positive.
    info["lanport"] = int32_t(port);
    return info.toString();
}

void controlCenter::_send_local_info()
{
    server_->send_local_info(local_info_json());
}
