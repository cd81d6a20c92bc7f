#pragma once
// The control socket's frame, shared by the daemon's server and the
// application's client: a 4-byte text length in host byte order, then that
// many bytes of JSON text (UTF-8, no terminating NUL), both directions.

#include <cstddef>
#include <cstdint>

constexpr size_t TUBE_HEADER_SIZE = 4;
// The daemon reads requests up to this many bytes of text and drops a client
// that announces more.
constexpr uint32_t TUBE_MAX_REQUEST = 1024;
