#pragma once
// Every timer of the gateway link, in one place. The steps of establish and
// the close use only these.
//
// - step read window, 30 slices of 100 ms: armed by each send of a handshake,
//   configuration or build request; the reply must arrive within
//   (30 + 1) x 100 ms, stray datagrams do not shorten it.
// - step attempts, 3: a step sends its request again when the window ends
//   without a fitting reply (a silent gateway costs about 3 x 3.1 s a step).
// - close, no wait: the logout of the close goes out only if the socket
//   takes it at once; nothing waits for the gateway.
//
// Later timers go here too (gateway keepalive, traffic-rate sampling).

#include "os/communication.h"

namespace gatewayTimers {

constexpr waitTimeout STEP_WAIT{100, 30};
constexpr int STEP_ATTEMPTS = 3;
constexpr waitTimeout CLOSE_WAIT{0, 0};

} // namespace gatewayTimers
