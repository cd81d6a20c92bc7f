#pragma once
// Update event 4 ({"version","changelog","weburl"[,"outcome"]}), shared by
// the daemon that sends it and the application that reads it. "version" is
// non-empty only when a newer build was found; a client that reads nothing
// else still tells an update from none. "outcome" says which way the check
// ended, so that "up to date" and "no update service answered" are told
// apart. A client must not rely on it being there (an older daemon sends
// none).

#include <cstdint>

constexpr const char *UPDATE_EVENT_OUTCOME = "outcome";

enum updateOutcome : int32_t {
    UPDATE_OUTCOME_FOUND = 0,      // a newer build: "version" names it
    UPDATE_OUTCOME_NONE = 1,       // none found; how it ended is not told (no "outcome")
    UPDATE_OUTCOME_UP_TO_DATE = 2, // a service answered: nothing newer
    UPDATE_OUTCOME_NO_ANSWER = 3,  // no update service answered the check
};
