#pragma once
// The control socket's frame (`tubeMessage`), the same in both directions:
//
//   offset 0, 4 bytes: length L of the text, unsigned, host byte order
//   offset 4, L bytes: the JSON text, UTF-8, no terminating NUL
//
// Requests are accepted up to TUBE_MAX_REQUEST bytes of text; replies and
// events are not bounded. The decoder below is fed the bytes as they arrive
// and the time they arrived, so the framing rules can be checked without a
// socket.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tubeFrame.h"

// A frame whose first byte has arrived must be complete within this time, or
// the client is closed: the rest of a cut frame would otherwise be read as
// the next length and the stream never finds its frames again.
constexpr uint64_t TUBE_BODY_WAIT_MS = 100;
// A send waits this long for the client to take anything at all...
constexpr uint64_t TUBE_SEND_WAIT_MS = 100;
// ...and this long for the whole frame; a client slower than that is closed.
constexpr uint64_t TUBE_SEND_TOTAL_MS = 1000;
// Command 6 lists at most this many devices a reply: 2,000 records are about
// 700 KB, built and sent well inside TUBE_SEND_TOTAL_MS, so the list of a
// network of any size is read in pages ("after" the last id of the previous
// page, or an "offset", in the request; "after", "next" and "version" in
// every reply but the last) and no client's read holds the request thread
// long enough to stall the others. A client that asks without either gets
// the first page in the same form as ever.
constexpr size_t TUBE_DEVICE_PAGE = 2000;
// The request loop's longest wait when it has no wake pipe (a pipe it could
// not make); with one, it waits for a descriptor or a client's frame deadline
// only: the stop, the end of a LAN command and a broken client all wake it.
constexpr int TUBE_POLL_MS = 1000;
constexpr int TUBE_CLIENT_SLOTS = 5;
// With every slot taken, a new client takes the slot of the one idle longest,
// once that one has sent no request for this long (the application asks
// every second, so it is never the one closed).
constexpr uint64_t TUBE_IDLE_MS = 30000;
// LAN commands waiting for the LAN worker; one a connection at a time, and
// the queue refuses more than this (the commands of connections gone are
// skipped).
constexpr size_t TUBE_LAN_QUEUE_MAX = 2 * TUBE_CLIENT_SLOTS;
// Requests of one client read while its LAN command runs; a client that
// piles up more is closed.
constexpr size_t TUBE_HELD_MAX = 256;
// Connections that may wait to be accepted: room for every client of a
// desktop and a flood of one user's besides (the queue is emptied each pass).
constexpr int TUBE_LISTEN_BACKLOG = 64;
// Connections accepted in one pass at most, so that a flood still lets the
// clients be read between passes.
constexpr int TUBE_ACCEPT_PER_PASS = 2 * TUBE_LISTEN_BACKLOG;
// The socket file's mode: any local user may connect (the application runs
// as the logged-in user).
constexpr unsigned TUBE_SOCKET_MODE = 0777;
// The mode of the socket's folder when the daemon creates it.
constexpr unsigned TUBE_DIR_MODE = 0755;
// sockaddr_un.sun_path takes at most this many bytes of the path.
constexpr size_t TUBE_PATH_MAX = 103;

// The frame of `text`: its length in host order, then the text.
std::string tube_encode(const std::string &text);

// Splits one client's byte stream into request texts.
class tubeDecoder {
public:
    enum status {
        TD_OK,       // every complete frame was handed out; the rest waits
        TD_TOO_LONG, // a declared length above TUBE_MAX_REQUEST: close the client
    };

    // Takes the bytes received at `now_ms` (any clock in milliseconds) and
    // appends every frame they complete to `frames`. After TD_TOO_LONG the
    // decoder takes nothing more.
    status feed(const uint8_t *data, size_t length, uint64_t now_ms, std::vector<std::string> &frames);

    // True when part of a frame has waited TUBE_BODY_WAIT_MS or longer.
    bool expired(uint64_t now_ms) const
    {
        return !buffer_.empty() && now_ms >= started_ms_ + TUBE_BODY_WAIT_MS;
    }
    // The time at which the partial frame expires; 0 when none is held.
    uint64_t deadline() const { return buffer_.empty() ? 0 : started_ms_ + TUBE_BODY_WAIT_MS; }
    // Bytes of a partial frame held.
    size_t held() const { return buffer_.size(); }
    void reset();

private:
    std::string buffer_;      // the partial frame, header included
    uint64_t started_ms_ = 0; // when its first byte arrived
    bool broken_ = false;
};
