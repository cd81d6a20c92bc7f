// Command 25: device auto-registration. The outcome comes later as event 6.

#include "FJson.h"
#include "services/deviceAutoRegister.h"
#include "services/uiCommands.h"
#include "services/uiContext.h"
#include "services/uiInterfaceBase.h"

// Decides from the daemon's status alone: a registration already running is accepted without a
// second start, a waiting daemon answers with what start_register returns, and other states are
// refused.
void uiInterfaceBase::_process_message_auto_register(FJson &message)
{
    int32_t result;
    switch (context().get_status()) {
    case CS_REGISTERING:
        result = RC_ACCEPTED; // already running
        break;
    case CS_WAIT_REGISTER:
        result = context().start_register();
        break;
    default:
        result = RC_NOT_ALLOWED;
        break;
    }
    message["result"] = result;
}
