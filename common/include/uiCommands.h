#pragma once
// The control socket's command numbers and result codes: the one list the
// daemon's handlers answer by and the desktop application sends and reads
// (its back end, linux/app/backend). The connection states the handlers test
// are `connectionState` of the central state.

#include <cstdint>

enum uiCommand : uint32_t {
    UI_GET_STATUS = 1,
    UI_GET_INFORMATION = 2,
    UI_CANCEL = 3,
    UI_BUILD_TUNNEL = 4,
    UI_GET_NETWORKS = 5,
    UI_GET_DEVICES = 6,
    UI_SWITCH_NETWORK = 7,
    UI_DISCONNECT = 8,
    UI_OPTION = 9,
    UI_GET_SPEED = 10,
    UI_CHECK_UPDATE = 11,
    UI_SELECT_SN = 12,
    UI_INIT = 13,
    UI_GET_ROUTES = 14,
    UI_DELETE_ACCOUNT = 15,
    UI_SEARCH_DEVICES = 16,
    UI_GET_DEVICE_STATUS = 17,
    UI_EXPORT_LOG = 18,
    UI_REBOOT_DEVICE = 19,
    UI_REMOTE_MAINT = 20,
    UI_UPDATE_DEVICE = 21,
    UI_RELOGIN = 22,
    // 23 and 24 have no handler.
    UI_AUTO_REGISTER = 25,
    UI_SET_PAC = 26,
    UI_COMMAND_LIMIT = 27, // this and above: unknown
};

enum resultCode : int32_t {
    RC_OK = 0,
    RC_FAILED = 1,
    RC_UNKNOWN_COMMAND = 5, // set, never sent
    RC_UNKNOWN_NETWORK = 11,
    RC_INVALID_PARTNER_ID = 21,
    RC_INVALID_APP_ID = 22,
    RC_ACCEPTED = 23, // the outcome follows as events
    RC_NOT_ALLOWED = 24,
    RC_INVALID_DEVICE_CLASS = 28,
    RC_SN_MISMATCH = 29,
    RC_NO_ALL_TRAFFIC_ROUTE = 30,
    RC_NOT_PERMITTED = 31,
    RC_NOT_OPERATOR = 32, // not allowed for this user: not root, not in the operator group
};
