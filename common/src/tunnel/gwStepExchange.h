#pragma once
// The exchange every gateway step is made of (HELO, I1/R1, I2/R2, I3/R3, the
// configuration header and its chunks, the build): the request sent and its
// reply read, up to gatewayTimers::STEP_ATTEMPTS times, looked at in one
// order:
//
//   after the send   cancel (18, ends), disconnected (3, ends), another
//                    failure (the result so far; the next attempt)
//   after the read   cancel, disconnected, another failure, as above; then
//                    an error reply (command 11); a reply of another command
//                    (1, the next attempt); then the step's own check of its
//                    reply, which ends the step or asks again.
//
// Where the protocol gives a step another order, the difference is a named
// setting of its rule: when the cancel flag is looked at, what an error reply
// means, and whether one more cancel check closes the step.

#include <cstdint>
#include <functional>

#include "foundation/logger.h"
#include "tunnel/gatewayResult.h"

// When the step looks at the user's cancel flag.
enum class gwCancelCheck {
    every_io,    // after every send and every read, before its result
    after_reply, // only once a reply was read; a cancelled read times out
};

// What an error reply (command 11) means to the step.
enum class gwErrorReply {
    ends_step,    // the step ends with the mapped gateway code
    next_attempt, // an answer all the same: result 0, the next attempt starts
    mismatch,     // a reply of another command: 1, the next attempt starts
};

// The step's log lines (module AUTH); null: none. The send and read lines
// are written as they stand; the failure lines and the error line are
// formats that may print the result code or the gateway's code (%d).
struct gwStepTexts {
    const char *send = nullptr; // before each send, at send_level
    int send_level = LL_D;
    const char *read = nullptr; // before each read (debug)
    const char *send_fail = nullptr;
    const char *read_fail = nullptr;
    const char *send_disconnect = nullptr;
    const char *read_disconnect = nullptr;
    const char *error = nullptr;
};

struct gwStepRule {
    uint16_t request = 0;
    uint16_t reply = 0;
    gwCancelCheck cancel = gwCancelCheck::every_io;
    gwErrorReply error = gwErrorReply::ends_step;
    // Every path of the step, success included, ends with a cancel check.
    bool closing_cancel_check = false;
    gwStepTexts texts;
};

// What the step makes of a reply of its own command.
struct gwReplyVerdict {
    gatewayResult result;
    bool again = false; // the next attempt starts, with `result` so far
};
using gwReplyCheck = std::function<gwReplyVerdict(const uint8_t *reply, uint32_t length)>;

// The step's result: the check's when a reply was checked last, else the
// first ending outcome, else the last attempt's failure. The reply is read
// into buffer (capacity bytes).
gatewayResult gw_step_exchange(gwStepIo &io, const gwStepRule &rule, const uint8_t *payload, uint32_t length,
                               uint8_t *buffer, uint32_t capacity, const gwReplyCheck &check);
