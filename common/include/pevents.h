#pragma once

#include <cstdint>

// Events in the manner of the Windows event objects: manual-reset events stay
// set until reset and wake every waiter; auto-reset events wake one waiter and
// clear themselves. A thread waits for one event, or for any or all of several,
// with a time-out in milliseconds. Deadlines run on the monotonic clock, so a
// step of the wall clock neither stretches nor cuts a wait.

// Result of a wait that timed out, everywhere in the daemon.
constexpr int WAIT_TIMEOUT = 60;
// Time-out that never expires.
constexpr uint64_t WAIT_INFINITE = ~uint64_t(0);

struct pevent;

pevent *CreateEvent(bool manualReset = false, bool initialState = false);
// 0, or -1 when given no event.
int DestroyEvent(pevent *event);
// 0 when the event was set (consumed when auto-reset), WAIT_TIMEOUT otherwise.
// A time-out of 0 polls; it also gives WAIT_TIMEOUT while another thread holds
// the event's lock.
int WaitForEvent(pevent *event, uint64_t milliseconds = WAIT_INFINITE);
// 0, or -1 when given no event.
int SetEvent(pevent *event);
int ResetEvent(pevent *event);
// Waits for any (waitAll false) or all of `count` events. 0 when satisfied,
// WAIT_TIMEOUT otherwise; `index` is the event that satisfied a wait for any
// (-1 when none). A wait that timed out never consumes a later signal.
int WaitForMultipleEvents(pevent **events, int count, bool waitAll, uint64_t milliseconds, int &index);
int WaitForMultipleEvents(pevent **events, int count, bool waitAll, uint64_t milliseconds);
