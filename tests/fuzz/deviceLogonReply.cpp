// The device log-on reply text: every member read with its type checked.
#include <cstdint>

#include "control/asDeviceLogon.h"
#include "control/asHandshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    deviceLogonReply reply;
    int r = parse_device_logon_reply(reinterpret_cast<const char *>(data), size, "as.example", reply);
    if (r != LR_OK && r != LR_BAD_REPLY)
        __builtin_trap();
    if (r == LR_OK && (reply.tuntimeout == 0 || (!reply.ticket.empty() && reply.ticket_md5.size() != 32)))
        __builtin_trap();
    return 0;
}
