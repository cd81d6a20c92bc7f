#pragma once
// The control center: owns the daemon's connection. It embeds the AS session
// and the peer-link controller, holds the gateway interface, the OS
// interface, the log upload channel, the updater and a notifier by pointer,
// owns the control events and runs the control worker (controlWorker.cpp).
// Its timers are listed in controlTimers.h and run on the clock it is handed.

#include <atomic>
#include <cstdint>
#include <string>

#include "control/controlDlkContext.h"
#include "control/controlTimers.h"
#include "control/serverInterface.h"
#include "foundation/clock.h"
#include "foundation/events.h"
#include "singleton.h"
#include "tunnel/CDLKConteroller.h"

struct pevent;
class connectedCondition;
class dataCenter;
class eventsCenter;
class Geoip;
class upnp;
class gatewayInterface;
class osInterfaceBase;
class LogChannelBase;
class updateManagerBase;

// Stage notifications of the control center (the base ignores them).
class EventsNotifyBase {
public:
    virtual ~EventsNotifyBase() = default;
    virtual void notify(int code) { (void)code; }
};

// Notification codes.
enum : int {
    NOTIFY_CONNECT_START = 1,
    NOTIFY_LOGON_DONE = 2,
    NOTIFY_GATEWAY_UP = 3,
    NOTIFY_TUN_READY = 4,
    NOTIFY_TEARDOWN_START = 5,
    NOTIFY_TEARDOWN_DONE = 6,
    NOTIFY_WORKER_END = 7,
};

// Connect result of a user cancel.
constexpr int CONNECT_CANCELLED = 18;

// Codes of the event-record file written by the control center.
enum : uint8_t {
    RECORD_ESTABLISHED = 4,
    RECORD_USER_CANCEL = 5,
    RECORD_WAKEUP = 9,
};

class controlCenter : public singleton<controlCenter> {
    friend class singleton<controlCenter>;

public:
    void set_log_channel(LogChannelBase *channel) { log_channel_ = channel; }
    LogChannelBase *get_log_channel() const { return log_channel_; }
    void set_updater(updateManagerBase *updater) { updater_ = updater; }
    void set_gateway(gatewayInterface *gateway) { gateway_ = gateway; }
    gatewayInterface *get_gateway() const { return gateway_; }
    void set_os(osInterfaceBase *os) { os_ = os; }
    osInterfaceBase *get_os() const { return os_; }
    void set_notifier(EventsNotifyBase *notifier) { notifier_ = notifier; }
    // The clock the worker's timers run on (the system clock unless a test
    // hands another before start).
    void set_clock(daemonClock *clock) { clock_ = clock != nullptr ? clock : &system_clock(); }
    daemonClock &clock() const { return *clock_; }
    // The AS session and the peer-link controller the worker drives: the
    // embedded ones unless a test hands others before start. Never null (a
    // null handed back means the embedded one again).
    void set_server(serverInterface *s) { server_ = s != nullptr ? s : &server; }
    serverInterface *get_server() const { return server_; }
    void set_dlk(CDLKConteroller *d) { dlk_ = d != nullptr ? d : &dlk; }
    // A stage notification from outside the worker (the data path's tun
    // device ready).
    void notify_event(int code) { _notify(code); }
    CDLKConteroller *get_dlk() const { return dlk_; }

    // False unless every collaborator is set (the gateway with its tunnel
    // device). Creates the events and hands the AS-broken event to the AS
    // session and the gateway-broken event to the gateway interface.
    bool init();
    // Starts the control worker.
    bool start();
    // Stops the worker (sets the stop event and the cancel flag) and joins it.
    void stop();
    void connect();
    void logout();

    pevent *get_stop_event() const { return stop_event_; }
    pevent *get_connect_event() const { return connect_event_; }
    pevent *get_logout_event() const { return logout_event_; }
    pevent *get_as_broken_event() const { return as_broken_event_; }
    pevent *get_gateway_broken_event() const { return gateway_broken_event_; }

    // Connect result -> disconnect reason, stored by the table's rule ("set"
    // or "if none"); 0 for results without an entry.
    uint32_t _code_to_reason(int result);
    // The event-record code of a reason, or 0 when the reason records none.
    static uint8_t reason_record_code(uint32_t reason);
    // The local address and port report (command 9) as sent to the AS.
    std::string local_info_json();

private:
    // What the embedded peer-link controller asks of the daemon, answered
    // from this center; declared first, so it outlives the controller.
    controlDlkContext dlk_context_;

public:
    serverInterface server;
    CDLKConteroller dlk;

protected:
    // Handed the central state, the events center, the connection's step
    // flags, the geo table and the UPnP client's getter (the client comes and
    // goes with the sessions) by its getter (linux/ostreld/daemonRoot.cpp).
    controlCenter(dataCenter &state, eventsCenter &events, connectedCondition &steps, Geoip &geo,
                  upnp *(*upnp_client)());
    ~controlCenter();

    // ---- the worker and its steps (controlWorker.cpp) ----
    static void *worker(void *self);
    void _worker();
    void _reload_settings();
    bool _wait_set_default_host();
    bool _check_wait_connect();
    bool _check_network();
    bool _delay(uint32_t seconds);
    // A default route toward the outside (the tunnel is down in a back-off).
    bool _uplink_present();
    void _reset_for_connect();
    void set_status_reconnet(bool &wait_for_connect, controlTimers::reconnectBackoff &delay, bool &stopped);
    void set_status_cancle();
    void _stop_all();
    void _send_local_info();
    void _record_reason_event(uint32_t reason);
    void _notify(int code);

private:
    void destroy_events();

    dataCenter &state_;
    connectedCondition &steps_;
    upnp *(*const upnp_client_)();
    LogChannelBase *log_channel_ = nullptr;
    updateManagerBase *updater_ = nullptr;
    gatewayInterface *gateway_ = nullptr;
    osInterfaceBase *os_ = nullptr;
    EventsNotifyBase *notifier_ = nullptr;
    daemonClock *clock_ = &system_clock();
    serverInterface *server_ = &server;
    CDLKConteroller *dlk_ = &dlk;

    // Created by init, destroyed with the object.
    pevent *stop_event_ = nullptr;           // manual reset
    pevent *connect_event_ = nullptr;        // auto reset
    pevent *logout_event_ = nullptr;         // auto reset
    pevent *as_broken_event_ = nullptr;      // auto reset
    pevent *gateway_broken_event_ = nullptr; // auto reset
    thread_wrapper worker_thread_;
};

template <>
controlCenter &singleton<controlCenter>::instance();
