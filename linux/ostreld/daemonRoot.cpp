/*
 * Builds the control layer's shared objects on first use, fills the platform's components and
 * joins the two for one run of the daemon. The main loop constructs the root, then calls wire,
 * start_services, the optional registration, start_connection and finally stop. Components reach
 * the control layer through adapters that the root owns, so the root must outlive their use of it.
 * Optional components are null pointers in the context and are tested before use.
 */
#include "daemonRoot.h"

#include "control/Geoip.h"
#include "control/dataCenter.h"
#include "foundation/logger.h"
#include "os/osInterfaceBase.h"
#include "productIdentity.h"
#include "services/deviceAutoRegister.h"
#include "services/eventsCenter.h"
#include "services/logChannelBase.h"
#include "services/upnp.h"

// ---- the getters of the control layer's process-wide objects ----

// The central state asks the control center for its links only when a device
// changes, so the control center is built then, on first use, as before.
template <>
dataCenter &singleton<dataCenter>::instance()
{
    // The links are lambdas because the control center's getter calls this one: asking for it here
    // would re-enter a static still being initialised, which is undefined behaviour.
    static dataCenter object(eventsCenter::instance(),
                             connectionLinks{[] { return controlCenter::instance().get_dlk(); },
                                             [] { return controlCenter::instance().get_gateway(); }});
    return object;
}

template <>
connectedCondition &singleton<connectedCondition>::instance()
{
    static connectedCondition object(dataCenter::instance());
    return object;
}

template <>
controlCenter &singleton<controlCenter>::instance()
{
    // The arguments are evaluated first, so the central state and the connection flags are
    // complete before this object and, as statics, are destroyed after it.
    static controlCenter object(dataCenter::instance(), eventsCenter::instance(),
                                connectedCondition::instance(), Geoip::instance(), &upnp::instance);
    return object;
}

// ---- the platform's components ----

daemonParts &assemble_daemon()
{
    static daemonParts parts;
    dataCenter &data = dataCenter::instance();
    data.set_partner_id(BUILTIN_PARTNER_ID);
    data.set_app_id(BUILTIN_APP_ID);
    parts.os.set_device_class(PRODUCT_DEVICE_CLASS);
    parts.defs.select_default_servers(BUILTIN_APP_ID);
    parts.defs.config_dir = OSTREL_CONFIG_DIR;
    // The certificate's path is built from res_dir, so this has to be set before get_cert_file is
    // called.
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

// ---- the root ----

daemonRoot::daemonRoot(runContext &context)
    : context_(context),
      data_(dataCenter::instance()),
      control_(controlCenter::instance()),
      events_(eventsCenter::instance()),
      registrar_(deviceAutoRegister::instance()),
      geo_(Geoip::instance()),
      os_context_(data_, control_),
      gateway_context_(data_, control_),
      upnp_context_(data_, control_, &upnp::instance),
      dns_context_(data_, geo_),
      lan_context_(data_, control_),
      register_context_(data_, events_),
      log_channel_context_(data_, control_, events_),
      update_context_(data_, control_, events_)
{
    // Done in the constructor, so the path table is in place before start_services runs the init
    // calls.
    data_.set_local_defs(context_.defs);
}

void daemonRoot::wire()
{
    runContext &ctx = context_;
    control_.set_gateway(ctx.gateway);
    control_.set_os(ctx.os);
    if (ctx.os)
        ctx.os->set_context(&os_context_);
    data_.set_os_interface(ctx.os);
    if (ctx.gateway) {
        ctx.gateway->set_tun(ctx.tun);
        ctx.gateway->set_context(&gateway_context_);
        ctx.gateway->set_upnp_context(&upnp_context_);
        ctx.gateway->dns_proxy().set_context(&dns_context_);
    }
    control_.set_notifier(ctx.notifier);
    if (ctx.control_socket) {
        // Without control_socket the optional stays empty, which start_connection and stop test.
        // As the last member it is destroyed before the LAN adapter it is given.
        ui_.emplace(data_, control_, events_, registrar_, ctx.defs);
        ui_->set_lan_context(&lan_context_);
        if (!ctx.operator_group.empty())
            ui_->set_operator_group(ctx.operator_group);
    }
    registrar_.set_context(&register_context_);
    upnp::set_paths(ctx.defs);
    if (ctx.log_channel)
        ctx.log_channel->set_context(&log_channel_context_);
    if (ctx.updater)
        ctx.updater->set_context(&update_context_);
    if (!ctx.device_info_file.empty() && ctx.os)
        ctx.os->load_device_info(ctx.device_info_file);
}

bool daemonRoot::start_services()
{
    runContext &ctx = context_;
    if (ctx.log_channel) {
        control_.set_log_channel(ctx.log_channel);
        // Set ahead of the other steps, so a failing init below is logged with this sink already
        // in place.
        logger_instance().set_sink(ctx.log_channel);
    }
    if (ctx.updater) {
        control_.set_updater(ctx.updater);
        // The lambda holds a plain pointer to the updater, so both the failure path below and
        // stop() clear it once the updater has ended.
        data_.set_update_check_wake([updater = ctx.updater] { updater->check_now_wake(); });
        ctx.updater->start();
    }

    // A tunnel left up by a crash: give the machine its routes and resolver
    // file back before anything else runs (a no-op without a pending backup).
    if (ctx.os)
        ctx.os->restore_network_info();

    if (!control_.init()) {
        OLOG(LL_E, LM_CTL, "init controlModel fail");
        // The main loop returns without calling stop() when this function fails, so the updater
        // started above has to be ended here.
        if (ctx.updater) {
            ctx.updater->stop();
            ctx.updater->wait_stop();
            data_.set_update_check_wake(nullptr);
        }
        return false;
    }

    data_.init();
    if (ctx.autologin)
        data_.set_auto_logon(true);
    return true;
}

bool daemonRoot::wants_registration()
{
    // The context's flag is tested first, so without it neither the registrar nor the account is
    // consulted.
    return context_.auto_register && registrar_.can_register(context_.os) && !data_.has_login_account();
}

void daemonRoot::start_connection()
{
    if (ui_)
        ui_->start();
    control_.start();
}

void daemonRoot::stop()
{
    runContext &ctx = context_;
    if (ui_)
        ui_->stop();
    if (ctx.updater) {
        // The request to stop comes before the wait; the control worker is stopped only after the
        // updater has ended.
        ctx.updater->stop();
        ctx.updater->wait_stop();
    }
    control_.stop();
    // A log channel worker must not outlive the objects it uses.
    if (ctx.log_channel)
        ctx.log_channel->stop();
    data_.set_update_check_wake(nullptr);
}
