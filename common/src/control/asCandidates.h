#pragma once
// The pure parts of choosing an AS: the candidate list a log-on walks, what
// a step-1 result means for the retry loop, and the growing back-off.

#include <cstdint>
#include <string>
#include <vector>

#include "control/asHandshake.h"
#include "control/controlTimers.h"
#include "foundation/ipAddress.h"

class asGeoList;

// What the control worker's state holds about the control server.
struct asControlServer {
    ipAddress v4{};
    ipAddress v6{};
    uint16_t port = 0;      // network byte order; 0 leaves both addresses out
    uint32_t as_family = 0; // 30: the IPv6 address first
};

// In order: the control server's addresses (the AS family's first, each only
// with a family of 2 or 30 and a port), every record of the geo list from
// its first (the list's cursor is rewound, so each log-on gets them all), and
// the AS host name on AS_DEFAULT_PORT. Without `with_stored` (a log-on at
// a host that is not the machine's own AS: savedPasswordRule.h) the name
// alone: the control server and the list are the machine's AS, and no
// password of another AS goes there.
std::vector<asCandidate> as_build_candidates(const asControlServer &cs, asGeoList &geo,
                                             const std::string &as_host, bool with_stored = true);

// What the retry loop does after step 1.
enum asStep1Action : int {
    AS_STEP1_CONTINUE = 0,  // 0: on to step 2
    AS_STEP1_RETRY_NOW = 1, // 2, 3, 6: wait 1 s, walk the candidates again
    AS_STEP1_BACK_OFF = 2,  // 5: the growing wait, then again
    AS_STEP1_FOLLOW = 3,    // 19: the redirect target next
    AS_STEP1_GIVE_UP = 4,   // anything else ends the log-on with it
};
asStep1Action as_step1_action(int result);

// The next back-off delay: 1, 3, 5, ..., 19, 21, 21, ... seconds.
inline uint32_t as_next_retry_delay(uint32_t seconds)
{
    return controlTimers::as_next_backoff(seconds);
}
