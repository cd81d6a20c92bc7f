// One message the AS pushes during a session, as the handler thread takes it:
// byte 0 the command, byte 1 the result code (0 or a refusal), the rest the
// data. Whatever comes, the message is applied, dropped or ends the session;
// it never ends the process.
#include <cstdint>
#include <cstdlib>

#include "control/dataCenter.h"
#include "control/serverInterface.h"
#include "controlParts.h"

namespace {

struct fuzzSession : processSession {};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static fuzzSession session;
    if (size < 2 || size > 70000)
        return 0;
    const uint16_t command = data[0] % 20;
    const uint16_t result = data[1] < 128 ? 0 : data[1];
    session.set_first_switch((data[1] & 1) != 0);
    uint32_t reason = 0;
    const bool go_on = session._process_message(command, result, data + 2, uint32_t(size - 2), reason);
    if (go_on && reason != 0 && command != 8)
        std::abort(); // a reason without the session's end
    dataCenter::instance().set_disconnect_reason(0);
    return 0;
}
