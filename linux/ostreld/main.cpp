// The daemon's entry on Linux: builds the process-wide components, stores the
// built-in identifiers and hands everything to the main loop.

#include <curl/curl.h>

#include <cstdlib>

#include "LogChannel.h"
#include "communicationTun.h"
#include "osInterface.h"
#include "control/controlCenter.h"
#include "control/dataCenter.h"
#include "control/mainLoop.h"
#include "local_defs.h"
#include "productIdentity.h"
#include "services/uiInterfaceBase.h"
#include "services/updateManagerBase.h"
#include "tunnel/gatewayInterface.h"

int main(int argc, char **argv)
{
    curl_global_init(CURL_GLOBAL_ALL); // once, before any thread can make an HTTP session
    // Created in this order, destroyed in the reverse order at exit.
    static local_defs defs;
    static gatewayInterface gateway;
    static osInterface os;
    static uiInterfaceBase ui;
    static communicationTun tun;
    static LogChannel log_channel;
    static updateManagerBase updater;

    dataCenter &data = dataCenter::instance();
    data.set_partner_id(BUILTIN_PARTNER_ID);
    data.set_app_id(BUILTIN_APP_ID);
    os.set_device_class(PRODUCT_DEVICE_CLASS);
    defs.select_default_servers(BUILTIN_APP_ID);
    defs.config_dir = OSTREL_CONFIG_DIR;
    defs.res_dir = os.get_resources_dir();
    // The group whose members drive the daemon, when the service names one
    // other than the default.
    if (const char *group = std::getenv(UI_OPERATOR_GROUP_ENV); group && *group)
        ui.set_operator_group(group);

    EventsNotifyBase notifier;
    runContext context;
    context.gateway = &gateway;
    context.os = &os;
    context.tun = &tun;
    context.notifier = &notifier;
    context.defs = &defs;
    context.ui = &ui;
    context.updater = &updater;
    context.log_channel = &log_channel;
    return run(context, argc, argv);
}
