#include "control/controlCenter.h"

#include "control/dataCenter.h"
#include "foundation/logger.h"
#include "pevents.h"
#include "tunnel/gatewayInterface.h"

controlCenter::controlCenter()
{
    logger_instance(); // built first, so it outlives the control center
}

controlCenter::~controlCenter()
{
    if (worker_thread_.running()) {
        SetEvent(stop_event_);
        worker_thread_.join();
    }
    destroy_events();
}

void controlCenter::destroy_events()
{
    for (pevent **e : {&stop_event_, &connect_event_, &logout_event_, &as_broken_event_, &gateway_broken_event_}) {
        if (*e)
            DestroyEvent(*e);
        *e = nullptr;
    }
    if (gateway_)
        gateway_->set_broken_event(nullptr);
}

bool controlCenter::init()
{
    if (!os_ || !gateway_ || !notifier_ || !gateway_->get_tun() || !updater_ || !log_channel_)
        return false;
    if (!stop_event_) {
        stop_event_ = CreateEvent(true, false);
        connect_event_ = CreateEvent(false, false);
        logout_event_ = CreateEvent(false, false);
        as_broken_event_ = CreateEvent(false, false);
        gateway_broken_event_ = CreateEvent(false, false);
    }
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
    ResetEvent(stop_event_);
    if (!worker_thread_.start(worker_entry, this)) {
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
    dataCenter::instance().set_cancel(true);
    if (worker_thread_.running()) {
        worker_thread_.join();
        OLOG(LL_D, LM_CTL, "control worker thread end.");
    }
    OLOG(LL_I, LM_CTL, "control center stopped.");
}

void controlCenter::connect()
{
    if (connect_event_)
        SetEvent(connect_event_);
}

void controlCenter::logout()
{
    if (logout_event_)
        SetEvent(logout_event_);
}

void *controlCenter::worker_entry(void *self)
{
    auto *cc = static_cast<controlCenter *>(self);
    // The connection sequence is driven from here; so far the worker waits
    // for its stop and drops connect and logout requests.
    pevent *events[] = {cc->stop_event_, cc->connect_event_, cc->logout_event_};
    for (;;) {
        int index = -1;
        if (WaitForMultipleEvents(events, 3, false, 10000, index) == 0 && index == 0)
            break;
    }
    if (cc->notifier_)
        cc->notifier_->notify(NOTIFY_WORKER_END);
    return nullptr;
}
