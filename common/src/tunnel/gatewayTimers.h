#pragma once
// Every timer of the gateway tunnel, in one place: what arms it, what runs
// when it is due. The workers only sleep until a deadline given here (or an
// event); the functions below decide, on times alone, so a test walks them
// without a thread.
//
// Establish and close:
//   step read window  armed: each send of a handshake, configuration or
//                     build request. Due: (30 + 1) x 100 ms later; stray
//                     datagrams do not shorten it. Runs: the step's next
//                     attempt, 3 in all (a silent gateway costs about
//                     3 x 3.1 s a step).
//   close             no wait: the logout goes out only if the socket takes
//                     it at once; nothing waits for the gateway.
// Running tunnel (gwLinkWorkers.cpp):
//   keepalive pass    armed: the keepalive worker's start (the first pass at
//                     once), then each pass. Due: 3 s after the pass began.
//                     Runs: a keepalive or ARP request to every SA, the
//                     missed counts (the gateway's delay grows 3 s a pass
//                     from two missed; "tuntimeout" / 3 silent passes end the
//                     tunnel, and so do BUSY_SILENT_PASSES passes without
//                     a datagram from the gateway while data was sent to it),
//                     the peer links' echo and link-down notices.
//   speed sample      armed: the speed worker's start, then each sample.
//                     Due: 3 s later. Runs: a rate sample of both flows.
//   flow-file save    armed: the speed worker's start, then each save. Due:
//                     901 s later, and at the worker's end when 4 s have
//                     passed since the last. Runs: the traffic totals saved.
// Data path (gwDataPath.cpp), waits rather than timers:
//   readiness wait    the rx and tx workers' wait for the socket or the
//                     device: 2 s in one poll; the stop ends it at once (the
//                     socket is shut down, the device's read is woken), so an
//                     idle tunnel costs each one wake-up in 2 s.
//   device failure    100 ms between attempts on a failing tunnel device;
//                     50 failures in a row count as a broken tunnel.
//   cancel            the rx worker's look at its stop flag every 20 ms
//                     while the session's cancel flag is set.
//   device ready      wait_tun_Ready: a look every 200 ms, then the settle
//                     seconds in 200-ms steps.
//   read wake-up      tun_read_return_help: 50 ms for its datagrams to reach
//                     the blocked device read.

#include <chrono>
#include <cstdint>

#include "os/communication.h"

namespace gatewayTimers {

// ---- establish and close ----
constexpr waitTimeout STEP_WAIT{100, 30};
constexpr int STEP_ATTEMPTS = 3;
constexpr waitTimeout CLOSE_WAIT{0, 0};

// ---- running tunnel (milliseconds of the context's clock) ----
constexpr uint64_t PASS_INTERVAL_MS = 3000;
constexpr uint64_t SAMPLE_INTERVAL_MS = 3000;
constexpr uint64_t SAVE_INTERVAL_MS = 901000;
constexpr uint64_t SAVE_AT_EXIT_AFTER_MS = 4000;
constexpr int32_t MISSED_DELAY_STEP_MS = 3000;
// A gateway that takes data and answers nothing, not even the keepalives,
// has lost the session (restarted, or its address moved): after this many
// such passes (12-15 s of silence) the tunnel is built again rather than
// left for the full "tuntimeout". A link that is merely quiet (nothing sent
// but the keepalives) keeps the "tuntimeout" rule.
constexpr uint32_t BUSY_SILENT_PASSES = 4;

// ---- data path ----
constexpr waitTimeout READY_WAIT{2000, 1};
// The readers' wait where their stop wakes them: the gateway socket's close
// shuts it down, the tunnel device's end_waits ends its waits. No time-out:
// an idle tunnel does not wake them.
constexpr waitTimeout READER_WAIT{WAIT_INTERVAL_FOREVER, 1};
constexpr auto TUN_FAIL_PAUSE = std::chrono::milliseconds(100);
constexpr uint32_t TUN_FAIL_LIMIT = 50;
constexpr auto CANCEL_POLL = std::chrono::milliseconds(20);
constexpr auto TUN_READY_STEP = std::chrono::milliseconds(200);
constexpr auto WAKE_PAUSE = std::chrono::milliseconds(50);

// The next keepalive pass, for a pass begun at pass_start.
constexpr uint64_t pass_due(uint64_t pass_start)
{
    return pass_start + PASS_INTERVAL_MS;
}

// The silent passes after which the gateway counts as gone: "tuntimeout"
// (seconds) in passes of 3 s; under 3 s gives 0, so the first silent pass
// ends the tunnel.
constexpr uint32_t timeout_passes(uint32_t tuntimeout_seconds)
{
    return tuntimeout_seconds / 3;
}

// The busy silent passes after a pass: none once the gateway was heard in
// it; one more when it was not and data went to it; as they were after a
// pass with neither (a pause in the traffic neither clears nor adds).
constexpr uint32_t busy_silent_after(uint32_t before, bool received, bool sent_data)
{
    return received ? 0 : sent_data ? before + 1 : before;
}

// Whether the gateway counts as gone at a pass: the "tuntimeout" rule (at
// least timeout_passes unanswered keepalives, nothing received in the
// pass), or the busy silence.
constexpr bool gateway_lost(uint32_t missed, uint32_t limit, bool received, uint32_t busy_silent)
{
    return !received && (missed >= limit || busy_silent >= BUSY_SILENT_PASSES);
}

// The next speed sample, for one taken at sample.
constexpr uint64_t sample_due(uint64_t sample)
{
    return sample + SAMPLE_INTERVAL_MS;
}

// Whether the flow file is saved now: on the way (every 901 s) or at the
// worker's end (when 4 s have passed since the last save).
constexpr bool save_due(uint64_t now, uint64_t last_save)
{
    return now - last_save >= SAVE_INTERVAL_MS;
}
constexpr bool save_at_exit(uint64_t now, uint64_t last_save)
{
    return now - last_save >= SAVE_AT_EXIT_AFTER_MS;
}

} // namespace gatewayTimers
