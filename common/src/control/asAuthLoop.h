#pragma once
// The retry loop that connects to an AS and runs the two handshake steps
// (the body of the log-on's AS choice), with everything it touches outside
// behind a small set of hooks (the cancel flag, name resolution, the TCP
// connect, the two steps on the connected socket); its waits run on the
// daemon clock it is handed (controlTimers.h lists them).
// The loop has no limit: it returns on success, on a result that is not
// retried, or on cancel.

#include <cstdint>
#include <vector>

#include "control/asHandshake.h"
#include "foundation/clock.h"

class asAuthHooks {
public:
    virtual ~asAuthHooks() = default;
    // The central state's cancel flag.
    virtual bool cancelled() = 0;
    // The session's stop flag (ends a back-off wait too).
    virtual bool stopped() { return false; }
    // Whether the machine has a way out (a default route on a link with its
    // carrier): a back-off that began or went on without one ends when it
    // is back.
    virtual bool uplink_present() { return true; }
    // A host name to an address: family 0 lets the DNS server's family
    // decide; the wait grows with dns_tries (1 to 3).
    virtual bool resolve(const asCandidate &name, uint32_t family, uint32_t dns_tries, ipAddress &out) = 0;
    // TCP connect of the AS socket (port in network order).
    virtual bool connect(const ipAddress &address, uint16_t port, bool &unreachable) = 0;
    // The handshake steps on the connected socket (a new handshake each
    // step 1); they close the socket on failure.
    virtual int step1(asCandidate &redirect) = 0;
    virtual int step2() = 0;
    // The address, port and family that completed step 1.
    virtual void store_connected(const ipAddress &address, uint16_t port) = 0;
    // The authentication step shown while connecting (2 and 3 here).
    virtual void set_auth_step(uint32_t step) = 0;
};

// 0 when logged on to an AS (step 2 done); 18 when cancelled; else the
// result of the step that was not retried.
int as_auth_loop(const std::vector<asCandidate> &candidates, asAuthHooks &hooks, daemonClock &clock);

// The growing wait after step-1 result 5: returns when d seconds have passed
// on the clock, or at once when d is 0 or over 21, or at the tick that finds
// the uplink back when the wait began or went on without it; cancelled when
// the cancel or stop flag was seen. d then grows by 2 up to 21.
void as_wait_retry(asAuthHooks &hooks, daemonClock &clock, uint32_t &d, bool &cancelled);
