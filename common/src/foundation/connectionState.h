#pragma once
// The connection's state and why it last ended: kept by the central state,
// reported to the application by the status command and its events, and
// recorded by the layers below it (the gateway tunnel records a broken link
// as DR_NETWORK), so the codes live here, below all of them.

#include <cstdint>

// Connection state (the "status" reported to the application). 0 is never set.
enum connectionState : uint32_t {
    CS_INIT = 1,
    CS_CONNECTING = 2,
    CS_CONNECTED = 3,
    CS_DISCONNECTED = 4,
    CS_TUNNEL_BUILT = 5,
    CS_WAIT_REGISTER = 6,
    CS_REGISTERING = 7,
    CS_DISCONNECTING = 8,
    CS_RECONNECT_WAIT = 9,
};

// Why the last connection ended (0: none recorded).
enum disconnectReason : uint32_t {
    DR_NONE = 0,
    DR_USER = 1,
    DR_LOGON_4 = 2,
    DR_NETWORK = 3,
    DR_NO_ACCOUNT = 4,
    DR_LOGON_7 = 5,
    DR_LOGON_8 = 6,
    DR_LOGON_12 = 7,
    DR_DUPLICATE_DEVICE = 8,
    DR_LOGON_14 = 9,
    DR_LOGON_9 = 10,
    DR_LOGON_11 = 11,
    DR_USER_REMOVED = 12,
    DR_DEVICE_REMOVED = 13,
    DR_DEVICE_DELETED = 14,
    DR_TUN_FAILED = 15,
    DR_DTYPE_CHANGED = 16,
    DR_LOGON_10 = 17,
    DR_RELOGIN = 18,
    DR_RESERVED_19 = 19,
    DR_REGISTER_FAILED = 20,
    DR_LOGON_21 = 21,
};
