#pragma once

#include <string>

struct pevent;

// Connect result of an AS log-on that cannot run yet.
constexpr int AS_LOGON_NOT_AVAILABLE = 1;

// The AS session: log-on, the reader and handler threads, and what the
// control center sends through it. The log-on is not built yet: it fails
// with AS_LOGON_NOT_AVAILABLE, and nothing runs that would need stopping.
class serverInterface {
public:
    serverInterface() = default;
    virtual ~serverInterface() = default;
    serverInterface(const serverInterface &) = delete;
    serverInterface &operator=(const serverInterface &) = delete;

    // The event the session's threads set when the session breaks.
    void set_broken_event(pevent *event) { broken_event_ = event; }
    pevent *get_broken_event() const { return broken_event_; }

    // The whole log-on on the calling thread: 0, or a connect result code.
    virtual int logon() { return AS_LOGON_NOT_AVAILABLE; }
    virtual void stop() {}
    virtual void wait_stop() {}
    // Command 9 with the local address: 0 when sent.
    virtual int send_local_info(const std::string &json)
    {
        (void)json;
        return AS_LOGON_NOT_AVAILABLE;
    }

private:
    pevent *broken_event_ = nullptr;
};
