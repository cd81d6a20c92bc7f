// Command 25: device auto-registration. The outcome comes later as event 6.

#include "FJson.h"
#include "control/dataCenter.h"
#include "ctlsocket/uiInterfaceBase.h"
#include "services/deviceAutoRegister.h"
#include "uiCommands.h"

// A registration starts only from the waiting state; a request that finds one running is accepted
// without starting a second.
void uiInterfaceBase::_process_message_auto_register(FJson &message)
{
    int32_t result;
    switch (state_.get_status()) {
    case CS_REGISTERING:
        result = RC_ACCEPTED; // already running
        break;
    case CS_WAIT_REGISTER:
        // Its return value goes to the client unchanged as the result.
        result = registrar_.start_register(false);
        break;
    default:
        result = RC_NOT_ALLOWED;
        break;
    }
    message["result"] = result;
}
