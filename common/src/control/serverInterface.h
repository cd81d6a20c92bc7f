#pragma once

#include <string>

#include "control/dataCenter.h"
#include "foundation/logger.h"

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

    // The user's network switch: 0 when the request went to the AS, 11 when
    // the id is not in the network list, else the send failure code. The
    // session cannot send yet: a known id gives AS_LOGON_NOT_AVAILABLE.
    virtual int switch_network(const std::string &id)
    {
        for (const networkRecord &n : dataCenter::instance().get_networks())
            if (n.id == id)
                return AS_LOGON_NOT_AVAILABLE;
        OLOG(LL_E, LM_AS, "switching network %s , the network not exists.", id.c_str());
        return 11;
    }

private:
    pevent *broken_event_ = nullptr;
};
