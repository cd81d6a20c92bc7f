/*
 * Builds the ordered list of servers that a log-on tries and sorts step-1 results into the actions
 * of the retry loop. The host name is added last in every case, so the list is never empty and
 * stored addresses are tried before the name needs resolving.
 */
#include "control/asCandidates.h"

#include <arpa/inet.h>

#include "control/asCommands.h"
#include "control/asGeoList.h"

std::vector<asCandidate> as_build_candidates(const asControlServer &cs, asGeoList &geo,
                                             const std::string &as_host, bool with_stored)
{
    std::vector<asCandidate> list;
    if (with_stored) {
        auto control = [&](const ipAddress &a) {
            if (cs.port != 0 && ip_is_valid(a)) {
                asCandidate c;
                c.address = a;
                c.port = cs.port;
                list.push_back(c);
            }
        };
        if (cs.as_family == IP_FAMILY_V6) {
            control(cs.v6);
            control(cs.v4);
        } else {
            control(cs.v4);
            control(cs.v6);
        }
        // Rewound each time: a reconnect must see the whole list again, or AS
        // fail-over is lost after the first log-on.
        geo.rewind();
        asCandidate c;
        // Each record is copied into the list, so c can be filled again on the next turn.
        while (geo.next(c.address, c.port))
            list.push_back(c);
    }
    asCandidate name;
    name.is_name = 1;
    name.host = as_host;
    name.port = htons(AS_DEFAULT_PORT);
    list.push_back(name);
    return list;
}

asStep1Action as_step1_action(int result)
{
    switch (result) {
    case LR_OK:
        return AS_STEP1_CONTINUE;
    case 2:
    case LR_SOCKET:
    case LR_NOT_SENT:
        return AS_STEP1_RETRY_NOW;
    case LR_BAD_REPLY:
        return AS_STEP1_BACK_OFF;
    case LR_REDIRECT:
        return AS_STEP1_FOLLOW;
    // Any result not named above ends the log-on, so a new result code is not retried until it
    // gets a case here.
    default:
        return AS_STEP1_GIVE_UP;
    }
}
