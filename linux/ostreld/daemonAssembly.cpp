/*
 * Fills one static set of platform components and a context of pointers to them, which the entry
 * passes to the main loop.
 */
#include "daemonAssembly.h"

#include "control/dataCenter.h"
#include "productIdentity.h"

daemonParts &assemble_daemon()
{
    // Built once, but the assignments below run on every call and would overwrite changes an entry
    // made to those fields.
    static daemonParts parts;
    dataCenter &data = dataCenter::instance();
    data.set_partner_id(BUILTIN_PARTNER_ID);
    data.set_app_id(BUILTIN_APP_ID);
    parts.os.set_device_class(PRODUCT_DEVICE_CLASS);
    parts.defs.select_default_servers(BUILTIN_APP_ID);
    parts.defs.config_dir = OSTREL_CONFIG_DIR;
    parts.defs.res_dir = parts.os.get_resources_dir();

    runContext &context = parts.context;
    context.gateway = &parts.gateway;
    context.os = &parts.os;
    context.tun = &parts.tun;
    context.notifier = &parts.notifier;
    context.defs = &parts.defs;
    context.control_socket = true;
    context.updater = &parts.updater;
    context.log_channel = &parts.log_channel;
    return parts;
}
