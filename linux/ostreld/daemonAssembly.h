#pragma once
// The daemon's assembly on Linux, shared by its entry (main.cpp) and the
// test daemon (tests/e2e/register.cpp): the platform's components, the
// built-in identifiers and the main loop's context that hands them over.

#include "LogChannel.h"
#include "communicationTun.h"
#include "control/controlCenter.h"
#include "local_defs.h"
#include "mainLoop.h"
#include "osInterface.h"
#include "services/updateManagerBase.h"
#include "tunnel/gatewayInterface.h"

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
