#pragma once

#include <atomic>

#include "foundation/events.h"

struct pevent;

// The updater: an update check thread and an update handle thread, woken by
// one event. The check and the download themselves are not built yet; the
// threads only wait for work and for their stop.
class updateManagerBase {
public:
    updateManagerBase() = default;
    virtual ~updateManagerBase();
    updateManagerBase(const updateManagerBase &) = delete;
    updateManagerBase &operator=(const updateManagerBase &) = delete;

    // Creates the wake event when missing and starts both threads.
    virtual bool start();
    // Asks both threads to stop and wakes them; does not wait.
    virtual void stop();
    // Joins both threads.
    virtual void wait_stop();

    bool running() const { return check_thread_.running() || handle_thread_.running(); }

private:
    static void *check_entry(void *self);
    static void *handle_entry(void *self);

    pevent *wake_event_ = nullptr;
    std::atomic<bool> stopping_{false};
    thread_wrapper check_thread_;
    thread_wrapper handle_thread_;
};
