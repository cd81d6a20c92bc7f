// The daemon's entry on Linux: builds the process-wide components, stores the
// built-in identifiers and hands everything to the main loop.

#include "LogChannel.h"
#include "control/controlCenter.h"
#include "control/dataCenter.h"
#include "control/mainLoop.h"
#include "local_defs.h"
#include "services/uiInterfaceBase.h"
#include "services/updateManagerBase.h"
#include "tunnel/gatewayInterface.h"

namespace {
constexpr uint32_t BUILTIN_DEVICE_CLASS = 0x30041;
}

int main(int argc, char **argv)
{
    // Created in this order, destroyed in the reverse order at exit.
    static local_defs defs;
    static gatewayInterface gateway;
    // The OS interface and the tunnel device come from the Linux OS layer;
    // until it is linked in they stay null and the control center refuses
    // to start (init names every missing collaborator as a failure).
    osInterfaceBase *os = nullptr;
    static uiInterfaceBase ui;
    communicationTunBase *tun = nullptr;
    static LogChannel log_channel;
    static updateManagerBase updater;
    (void)BUILTIN_DEVICE_CLASS;

    dataCenter &data = dataCenter::instance();
    data.set_partner_id(BUILTIN_PARTNER_ID);
    data.set_app_id(BUILTIN_APP_ID);
    defs.select_default_servers(BUILTIN_APP_ID);
    defs.config_dir = OSTREL_CONFIG_DIR;
    defs.res_dir = local_defs::default_resources_dir();

    EventsNotifyBase notifier;
    runContext context;
    context.gateway = &gateway;
    context.os = os;
    context.tun = tun;
    context.notifier = &notifier;
    context.defs = &defs;
    context.ui = &ui;
    context.updater = &updater;
    context.log_channel = &log_channel;
    return run(context, argc, argv);
}
