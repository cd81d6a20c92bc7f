#pragma once
// AS command numbers: the command field of the AS packet header (the framing
// itself is os/asFraming.h). A request and its reply carry the same number; a
// push is sent by the AS on its own while the session runs.

#include <cstdint>

enum asCommand : uint16_t {
    CNC_AUTH1 = 1,              // I1 / R1, tarv.astoc.ACMessage
    CNC_AUTH2 = 2,              // I2 / R2, tarv.astoc.ACMessage
    CNC_DEVICE = 3,             // device log-on, JSON both ways
    CNC_KEEPALIVE = 4,          // no data; replies are dropped
    CNC_NETWORKS = 5,           // request without data; reply and push JSON {"networks"}
    CNC_SWITCH_NETWORK = 6,     // JSON {"netid"}; reply JSON (also as a push)
    CNC_DEVICE_ONLINE = 7,      // push
    CNC_KICKOUT = 8,            // push {"reason"}
    CNC_LOCAL_INFO = 9,         // request {"lanip", "lanport"}, no reply awaited
    CNC_PUBINFO = 10,           // push {"wanip", "wanport"}
    CNC_UPDATE = 11,            // request without data; push
    CNC_SERVERS_INFO = 12,      // request without data; reply: the AS server list
    CNC_CHANGE_DTYPE = 13,      // push {"dtype"}
    CNC_SET_TYPE = 14,          // push {"type"}
    CNC_UPDATE_INFO = 15,       // request (caller's text) and push
    CNC_RESTART_SESSION = 16,   // push
    CNC_START_LOG_CHANNEL = 17, // push
};

constexpr uint16_t CNC_FIRST = CNC_AUTH1;
constexpr uint16_t CNC_LAST = CNC_START_LOG_CHANNEL;

// The AS port used with the AS host name of the path table.
constexpr uint16_t AS_DEFAULT_PORT = 8100;
