#pragma once

#include <atomic>

#include "foundation/events.h"
#include "singleton.h"

struct pevent;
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
    NOTIFY_TEARDOWN_START = 5,
    NOTIFY_TEARDOWN_DONE = 6,
    NOTIFY_WORKER_END = 7,
};

// Owns the daemon's connection: holds its collaborators, owns the control
// events and runs the control worker. So far the worker only waits for its
// stop; the connection sequence is not built yet.
class controlCenter : public singleton<controlCenter> {
    friend class singleton<controlCenter>;

public:
    void set_log_channel(LogChannelBase *channel) { log_channel_ = channel; }
    void set_updater(updateManagerBase *updater) { updater_ = updater; }
    void set_gateway(gatewayInterface *gateway) { gateway_ = gateway; }
    void set_os(osInterfaceBase *os) { os_ = os; }
    void set_notifier(EventsNotifyBase *notifier) { notifier_ = notifier; }

    // False unless every collaborator is set (the gateway with its tunnel
    // device). Creates the events and hands the gateway-broken event to the
    // gateway interface.
    bool init();
    // Starts the control worker.
    bool start();
    // Stops the worker (sets the stop event and the cancel flag) and joins it.
    void stop();
    void connect();
    void logout();

    pevent *get_stop_event() const { return stop_event_; }
    pevent *get_as_broken_event() const { return as_broken_event_; }
    pevent *get_gateway_broken_event() const { return gateway_broken_event_; }

private:
    controlCenter();
    ~controlCenter();
    static void *worker_entry(void *self);
    void destroy_events();

    LogChannelBase *log_channel_ = nullptr;
    updateManagerBase *updater_ = nullptr;
    gatewayInterface *gateway_ = nullptr;
    osInterfaceBase *os_ = nullptr;
    EventsNotifyBase *notifier_ = nullptr;

    // Created by init, destroyed with the object.
    pevent *stop_event_ = nullptr;
    pevent *connect_event_ = nullptr;
    pevent *logout_event_ = nullptr;
    pevent *as_broken_event_ = nullptr;
    pevent *gateway_broken_event_ = nullptr;
    thread_wrapper worker_thread_;
};
