#pragma once
// Every timer of the daemon's control plane, in one place. Each takes `now`
// (milliseconds on the daemon clock, foundation/clock.h) and returns its
// next deadline or whether it is due; the threads that own them call only
// these and wait on the clock they were handed.
//
// Control worker (controlCenter):
// - idle slice, 10 s: armed on every wait for a connect request; at its end
//   the settings file is read again.
// - idle auto-connect, 300 s: armed when the idle wait begins; once due, a
//   slice that ends connects by itself when auto-logon is on, an account
//   exists and the last reason is not a user action (also after a refused
//   log-on).
// - connected slice, 5 s: armed on every wait of the connected phase.
// - hibernation, 61 s: armed at the start of every connected slice; a slice
//   that ends 61 s or more after it began means the machine slept: tear down
//   and reconnect at once.
// - reconnect back-off, 1, 3, 5, ... 59, 61, 61, ... s: armed by
//   set_status_reconnet; grows by 2 after each wait up to 61; back to 1 after
//   a connection, a user cancel or a disconnect that does not reconnect.
//   A wait that began or went on without a default route (or with one only
//   on a link without carrier) ends at the tick that finds one again.
// - back-off tick, 1 s: inside a back-off wait the stop and cancel requests
//   are looked at once a second.
//
// AS log-on (serverInterface, asAuthLoop):
// - retry pause, 1 s: after a pass that connected nowhere, a failed connect
//   to a redirect target, and step-1 results 2, 3 and 6.
// - step-1 back-off, 1, 3, 5, ... 19, 21, 21, ... s: after step-1 result 5
//   (a bad R1); grows by 2 after each wait up to 21; the cancel and stop
//   flags, and the uplink, are looked at once a second: a wait that began or
//   went on without an uplink ends at the tick that finds it back.
// - the waits of single AS exchanges are slices of the socket layer
//   ({interval ms, slices}): sends 100 x 30, reads of R1, R2 and the device
//   log-on 100 x 100, of the other replies 100 x 30, the TCP connect 100 x 50,
//   name resolution 100 x 10 per DNS try, the gateway name 100 x 50.
//
// AS session (serverInterface's reader):
// - silence count: restarted by every packet received (a keepalive reply
//   too). From 30 s on, every read that ends empty (3 s in one poll) sends
//   a keepalive (command 4); at 90 s the session ends with reason 3.
//
// The tunnel's timers are listed in tunnel/gatewayTimers.h, the peer links'
// in tunnel/dlkTimers.h.

#include <cstdint>

namespace controlTimers {

constexpr uint64_t IDLE_SLICE_MS = 10000;
constexpr uint64_t IDLE_AUTO_CONNECT_MS = 300000;
constexpr uint64_t CONNECTED_SLICE_MS = 5000;
constexpr uint64_t HIBERNATION_MS = 61000;
constexpr uint64_t BACKOFF_TICK_MS = 1000;
constexpr uint32_t BACKOFF_FIRST_S = 1;
constexpr uint32_t BACKOFF_STEP_S = 2;
constexpr uint32_t BACKOFF_MAX_S = 61;
// A pause after a wait ended by an event outside the wait's set.
constexpr uint64_t STRAY_EVENT_PAUSE_MS = 1000;

constexpr uint64_t AS_RETRY_PAUSE_MS = 1000;
constexpr uint64_t AS_BACKOFF_TICK_MS = 1000;
constexpr uint32_t AS_BACKOFF_FIRST_S = 1;
constexpr uint32_t AS_BACKOFF_STEP_S = 2;
constexpr uint32_t AS_BACKOFF_MAX_S = 21;

// The end of a step-1 back-off of `seconds` that began at `start`.
inline uint64_t as_backoff_deadline(uint64_t start, uint32_t seconds)
{
    return start + uint64_t(seconds) * 1000;
}
// The back-off after one of `seconds`: 1, 3, 5, ... 19, 21, 21, ...
inline uint32_t as_next_backoff(uint32_t seconds)
{
    return seconds <= AS_BACKOFF_MAX_S - AS_BACKOFF_STEP_S ? seconds + AS_BACKOFF_STEP_S : seconds;
}

constexpr uint32_t AS_KEEPALIVE_AFTER_S = 30;
constexpr uint32_t AS_SILENCE_LIMIT_S = 90;

// What an empty read of the AS reader does after the last packet received
// at `last_received`.
enum class asSilence {
    none,
    keepalive,
    dead
};

// The end of an idle or connected slice that begins at `now`.
inline uint64_t idle_slice_deadline(uint64_t now)
{
    return now + IDLE_SLICE_MS;
}
inline uint64_t connected_slice_deadline(uint64_t now)
{
    return now + CONNECTED_SLICE_MS;
}

// Time differences are taken on 32-bit unsigned seconds, as the worker
// keeps its marks.
inline uint32_t seconds_since(uint64_t mark, uint64_t now)
{
    return uint32_t(now / 1000) - uint32_t(mark / 1000);
}

inline asSilence as_silence(uint64_t last_received, uint64_t now)
{
    const uint32_t quiet = seconds_since(last_received, now);
    if (quiet >= AS_SILENCE_LIMIT_S)
        return asSilence::dead;
    return quiet >= AS_KEEPALIVE_AFTER_S ? asSilence::keepalive : asSilence::none;
}

inline uint64_t idle_auto_connect_deadline(uint64_t idle_start)
{
    return idle_start + IDLE_AUTO_CONNECT_MS;
}
inline bool idle_auto_connect_due(uint64_t idle_start, uint64_t now)
{
    return seconds_since(idle_start, now) >= IDLE_AUTO_CONNECT_MS / 1000;
}

inline uint64_t hibernation_deadline(uint64_t slice_start)
{
    return slice_start + HIBERNATION_MS;
}
inline bool hibernated(uint64_t slice_start, uint64_t now)
{
    return seconds_since(slice_start, now) >= HIBERNATION_MS / 1000;
}

// The reconnect delay of the worker.
struct reconnectBackoff {
    uint32_t delay = BACKOFF_FIRST_S; // seconds

    // The end of a wait of the current delay that begins at `now`; 0 and
    // anything above the maximum wait not at all.
    uint64_t deadline(uint64_t now) const
    {
        return (delay == 0 || delay > BACKOFF_MAX_S) ? now : now + uint64_t(delay) * 1000;
    }
    // After each wait: 1, 3, 5, ... 59, 61, 61, ...
    void waited()
    {
        if (delay <= BACKOFF_MAX_S - BACKOFF_STEP_S)
            delay += BACKOFF_STEP_S;
    }
    void reset() { delay = BACKOFF_FIRST_S; }
};

} // namespace controlTimers
