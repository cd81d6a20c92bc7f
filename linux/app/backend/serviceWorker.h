#pragma once
// The back end's worker thread: connects to the daemon (retrying every
// second; refused, it reads the machine's state and asks again every few
// seconds), then loops on one event wait and one status poll, latching the
// change flags into the data centre. The application's entry starts it before
// the window runs and joins it after; the window's close stops it.

#include <atomic>
#include <thread>

#include "pevents.h"
#include "singleton.h"

namespace app {

class serviceWorker : public singleton<serviceWorker> {
    friend class singleton<serviceWorker>;

public:
    // Sets the stop flag and closes the command layer (the thread must have
    // been joined by then).
    virtual ~serviceWorker();

    // Clears the stop flag and creates the thread; false when it could not
    // be created (or runs already).
    bool start();
    // Stop flag, then processor::close: a waiting request ends at once and the
    // thread leaves at its next check.
    void stop();
    // Joins the thread when there is one.
    void join();

private:
    serviceWorker();
    void run();
    bool _watch();

    std::thread thread_; // start/join: the entry's thread
    std::atomic<bool> stop_{false};
    pevent *stop_event_; // manual reset: set by stop, ends the retry sleep
};

} // namespace app
