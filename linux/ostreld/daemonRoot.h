#pragma once
// The daemon's root, the one place that reaches its process-wide objects
// (cmake/instanceCalls.cmake keeps it so): the getters that build the central
// state, the connection's step flags and the control center, each with what
// it uses; the platform's components and the built-in identifiers
// (assemble_daemon, shared by the entry, main.cpp, and the test daemon,
// tests/e2e/register.cpp); and `daemonRoot`, which hands every component the
// adapters it reads the rest of the daemon through, then starts and stops
// them in order. The main loop (mainLoop.cpp:run) builds one root once the
// process is the daemon.

#include <optional>

#include "LogChannel.h"
#include "communicationTun.h"
#include "control/controlCenter.h"
#include "control/controlDiscoverContext.h"
#include "control/controlDnsProxyContext.h"
#include "control/controlGatewayContext.h"
#include "control/controlLogChannelContext.h"
#include "control/controlOsContext.h"
#include "control/controlRegisterContext.h"
#include "control/controlUpdateContext.h"
#include "control/controlUpnpContext.h"
#include "ctlsocket/uiInterfaceBase.h"
#include "local_defs.h"
#include "mainLoop.h"
#include "osInterface.h"
#include "services/updateManagerBase.h"
#include "tunnel/gatewayInterface.h"

class Geoip;
class dataCenter;
class deviceAutoRegister;
class eventsCenter;

// Built in this order, destroyed in the reverse order at exit.
struct daemonParts {
    local_defs defs;
    gatewayInterface gateway;
    osInterface os;
    communicationTun tun;
    LogChannel log_channel;
    updateManagerBase updater;
    EventsNotifyBase notifier;
    runContext context; // every component above handed over
};

// The one set of components of this process (an entry calls this once): the
// central state given the built-in partner and application ids, the path
// table its default servers and folders. An entry may change the parts
// (its features in `context`) before it hands `context` to run().
daemonParts &assemble_daemon();

// The daemon's objects and their order. Built after the process became the
// daemon (its inherited descriptors closed), used by one run.
class daemonRoot {
public:
    // Obtains the process-wide objects and builds the adapters over them.
    explicit daemonRoot(runContext &context);
    daemonRoot(const daemonRoot &) = delete;
    daemonRoot &operator=(const daemonRoot &) = delete;

    // Hands every component of `context` the objects and adapters it uses:
    // the OS layer, the gateway (its UPnP client and DNS proxy), the
    // notifier, the control socket (built here when the context asks for
    // it), registration, the log channel and the updater.
    void wire();
    // Starts what runs before the connection: the log channel as the log's
    // sink, the updater, the repair of a tunnel a crash left up, the control
    // center's init and the central state's. False when the control center
    // could not init (the updater stopped again).
    bool start_services();
    // Whether the device registers before the connection starts (asked for,
    // possible on this machine, and no account to log on with).
    bool wants_registration();
    // Starts the control socket, then the control worker.
    void start_connection();
    // The ordered stop: the control socket, the updater, the control worker,
    // the log channel.
    void stop();

    dataCenter &state() { return data_; }
    deviceAutoRegister &registrar() { return registrar_; }

private:
    runContext &context_;
    dataCenter &data_;
    controlCenter &control_;
    eventsCenter &events_;
    deviceAutoRegister &registrar_;
    Geoip &geo_;
    controlOsContext os_context_;
    controlGatewayContext gateway_context_;
    controlUpnpContext upnp_context_;
    controlDnsProxyContext dns_context_;
    controlDiscoverContext lan_context_;
    controlRegisterContext register_context_;
    controlLogChannelContext log_channel_context_;
    controlUpdateContext update_context_;
    std::optional<uiInterfaceBase> ui_;
};
