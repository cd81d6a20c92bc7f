#include "services/updateManagerBase.h"

#include "foundation/logger.h"
#include "pevents.h"

updateManagerBase::~updateManagerBase()
{
    stop();
    wait_stop();
    if (wake_event_)
        DestroyEvent(wake_event_);
    if (stop_event_)
        DestroyEvent(stop_event_);
}

bool updateManagerBase::start()
{
    if (running())
        return true;
    if (!wake_event_)
        wake_event_ = CreateEvent(false, false);
    if (!stop_event_)
        stop_event_ = CreateEvent(true, false);
    ResetEvent(stop_event_);
    if (!check_thread_.start(check_entry, this)) {
        OLOG(LL_E, LM_UPDATE, "create update check thread fail.");
        return false;
    }
    if (!handle_thread_.start(handle_entry, this)) {
        OLOG(LL_E, LM_UPDATE, "create update handle thread fail.");
        stop();
        wait_stop();
        return false;
    }
    return true;
}

void updateManagerBase::stop()
{
    if (stop_event_)
        SetEvent(stop_event_);
    if (wake_event_)
        SetEvent(wake_event_);
}

void updateManagerBase::wait_stop()
{
    check_thread_.join();
    handle_thread_.join();
}

void *updateManagerBase::check_entry(void *self)
{
    auto *u = static_cast<updateManagerBase *>(self);
    // The periodic update check goes here; until then the thread only waits
    // for its stop.
    WaitForEvent(u->stop_event_, WAIT_INFINITE);
    return nullptr;
}

void *updateManagerBase::handle_entry(void *self)
{
    auto *u = static_cast<updateManagerBase *>(self);
    pevent *events[] = {u->stop_event_, u->wake_event_};
    for (;;) {
        int index = -1;
        WaitForMultipleEvents(events, 2, false, WAIT_INFINITE, index);
        if (index == 0)
            break;
        // Update requests wake this thread; handling them goes here.
    }
    return nullptr;
}
