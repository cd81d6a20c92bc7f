// The registration reply: header fields and the protobuf body, as the
// registration run reads them.
#include <cstdint>
#include <string>

#include "services/daregPacket.h"
#include "services/deviceAutoRegister.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size >= DAREG_HEADER_LEN) {
        daregHeader h = dareg_parse_header(data);
        if (h.length > 0xFFFFFF)
            __builtin_trap();
    }
    uint32_t mode = 0, level = 0;
    std::string devid, account, password;
    deviceAutoRegister::parse_auth_response(data, uint32_t(size), mode, devid, account, password, level);
    return 0;
}
