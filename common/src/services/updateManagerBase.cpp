#include "services/updateManagerBase.h"

#include "foundation/logger.h"
#include "pevents.h"

#include <time.h>

namespace {
constexpr uint64_t HANDLE_POLL_MS = 1000;
}

updateManagerBase::~updateManagerBase()
{
    stop();
    wait_stop();
    if (wake_event_)
        DestroyEvent(wake_event_);
}

bool updateManagerBase::start()
{
    if (running())
        return true;
    if (!wake_event_)
        wake_event_ = CreateEvent(false, false);
    stopping_ = false;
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
    stopping_ = true;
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
    // The periodic update check goes here; until then the thread only
    // notices its stop, within 100 ms.
    const struct timespec step {0, 100 * 1000 * 1000};
    while (!u->stopping_)
        nanosleep(&step, nullptr);
    return nullptr;
}

void *updateManagerBase::handle_entry(void *self)
{
    auto *u = static_cast<updateManagerBase *>(self);
    while (!u->stopping_) {
        // Update requests wake this thread; handling them goes here.
        WaitForEvent(u->wake_event_, HANDLE_POLL_MS);
    }
    // Pass the wake-up on: both threads may be woken by one stop.
    SetEvent(u->wake_event_);
    return nullptr;
}
