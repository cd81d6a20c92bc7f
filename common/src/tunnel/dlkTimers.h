#pragma once
// Every timer of the peer links, in one place: what arms it, what runs when
// it is due. All run on the controller's worker, in milliseconds of the
// context's clock. The worker sleeps until the earliest deadline below or
// until its wake event (a queued message, the own addresses, the stop), and
// after every message and every wait runs what is due, so a steady stream
// of messages never starves them.
//
//   own addresses   armed: the worker's start. Due: when the context holds
//                   the own public address and UDP port (whoever sets them
//                   wakes the worker; no poll). Runs: the own link-address
//                   table is filled (_init_dlt_ips).
//   sweep           armed: the worker's start, then each sweep. Due: 5 s
//                   later, or earlier when a peer's attempt step below falls
//                   due. Runs: every peer's attempt step (_process_timeout,
//                   _process_timeout_old).
//   resend          armed: a notify or auth request sent (the peer's
//                   last_attempt). Due: 5 s later. Runs: the request again.
//   fall-back       armed: the same attempt. Due: 11 s after it. Runs: the
//                   attempt ends and the peer starts over; when its first
//                   attempt lies 301 s back it gives up instead.
//   reopen          armed: giving up. Due: 1501 s later. Runs: the peer may
//                   try again.
//   hole keepalive  armed: the worker's start, then each run. Due: 121 s
//                   later. Runs: hole packets to the peers whose TX link is
//                   built and RX link is not.
//
// The functions below decide; the controller acts. They take times and
// states only, so a test walks them through hours in microseconds.

#include <algorithm>
#include <cstdint>

#include "foundation/clock.h"

// The times (milliseconds of the context's clock).
enum : uint64_t {
    DLK_SWEEP_INTERVAL = 5000,
    DLK_RESEND_AFTER = 5000,
    DLK_FALLBACK_AFTER = 11000,
    DLK_GIVE_UP_AFTER = 301000,
    DLK_REOPEN_AFTER = 1501000,
    DLK_HOLE_KEEPALIVE_INTERVAL = 121000,
    // A notify within this time of the first attempt, while fewer than two
    // went out, makes the own notify go again.
    DLK_RENOTIFY_WINDOW = 2000,
};

// No deadline: a wait that only its event ends.
constexpr uint64_t DLK_NEVER = NO_DEADLINE;

// Where a peer's own attempt stands, as far as its timers go (the
// controller maps its TX states onto these).
enum class dlkAttempt {
    none,     // no attempt running, none given up
    running,  // a notify or auth request out, unanswered
    given_up, // waiting for the reopen
};

// What a sweep does with one peer's attempt.
enum class dlkAttemptStep {
    none,      // nothing due
    resend,    // the request again
    fall_back, // the attempt ends; the peer starts over
    give_up,   // the attempt ends for good, until the reopen
    reopen,    // a given-up peer may try again
};

namespace dlkTimers {

// The step of an attempt at time now; first_attempt is when the first of the
// peer's attempts began.
inline dlkAttemptStep attempt_step(dlkAttempt attempt, uint64_t now, uint64_t last_attempt,
                                   uint64_t first_attempt)
{
    const uint64_t since = now - last_attempt;
    if (attempt == dlkAttempt::given_up)
        return since >= DLK_REOPEN_AFTER ? dlkAttemptStep::reopen : dlkAttemptStep::none;
    if (attempt == dlkAttempt::none)
        return dlkAttemptStep::none;
    if (since >= DLK_FALLBACK_AFTER)
        return now - first_attempt >= DLK_GIVE_UP_AFTER ? dlkAttemptStep::give_up : dlkAttemptStep::fall_back;
    return since >= DLK_RESEND_AFTER ? dlkAttemptStep::resend : dlkAttemptStep::none;
}

// When a sweep must run for this peer: the resend is due until a sweep has
// run at or after its time, then the fall-back; DLK_NEVER when the peer has
// no step ahead.
inline uint64_t attempt_due(dlkAttempt attempt, uint64_t last_attempt, uint64_t last_sweep)
{
    if (attempt == dlkAttempt::given_up)
        return last_attempt + DLK_REOPEN_AFTER;
    if (attempt == dlkAttempt::none)
        return DLK_NEVER;
    return last_sweep < last_attempt + DLK_RESEND_AFTER ? last_attempt + DLK_RESEND_AFTER
                                                        : last_attempt + DLK_FALLBACK_AFTER;
}

// The sweep's own deadline, before any peer shortens it.
inline uint64_t sweep_due(uint64_t last_sweep)
{
    return last_sweep + DLK_SWEEP_INTERVAL;
}

inline bool hole_keepalive_due(uint64_t now, uint64_t last_run)
{
    return now - last_run >= DLK_HOLE_KEEPALIVE_INTERVAL;
}

// The end of the worker's wait at time now: the earliest of the next sweep
// (next_sweep: the sweep's deadline shortened by its peers) and the hole
// keepalive, and at most until the whole second 5 s on; never in the past.
inline uint64_t worker_deadline(uint64_t now, uint64_t next_sweep, uint64_t last_hole_keepalive)
{
    const uint64_t due = std::min({(now / 1000) * 1000 + DLK_SWEEP_INTERVAL, next_sweep,
                                   last_hole_keepalive + DLK_HOLE_KEEPALIVE_INTERVAL});
    return std::max(due, now);
}

} // namespace dlkTimers
