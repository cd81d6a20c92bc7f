#pragma once
// Milliseconds on the monotonic clock, for waits, deadlines and round trips:
// a change of the wall clock (a time sync, a resume) neither shortens nor
// stretches them. Shared by the daemon and the application.

#include <chrono>
#include <cstdint>

inline uint64_t monotonic_ms()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
