#pragma once
// The control-socket commands the application sends ("cmd" of a request and
// of its reply).
#include <cstdint>

namespace app {

enum command : int32_t {
    CMD_STATUS = 1,
    CMD_INFORMATION = 2,
    CMD_CANCEL_LOGON = 3,
    CMD_BUILD_TUNNEL = 4,
    CMD_NETWORKS = 5,
    CMD_DEVICES = 6,
    CMD_SWITCH_NETWORK = 7,
    CMD_DISCONNECT = 8,
    CMD_OPTION = 9,
    CMD_SPEED_HISTORY = 10,
    CMD_CHECK_UPDATE = 11,
    CMD_SELECT_SUPERNODE = 12,
    CMD_INIT = 13,
    CMD_DELETE_ACCOUNT = 15,
    CMD_RELOGIN = 22,
    CMD_AUTO_REGISTER = 25,
};

} // namespace app
