#pragma once
// The process-wide objects the daemon's root hands the control layer's
// classes, for tests that build those classes themselves.

#include "control/Geoip.h"
#include "control/controlCenter.h"
#include "control/dataCenter.h"
#include "control/serverInterface.h"
#include "services/deviceAutoRegister.h"
#include "services/eventsCenter.h"
#include "services/upnp.h"

// An AS session on the process-wide objects, as the control center builds
// its own.
class processSession : public serverInterface {
public:
    processSession()
        : serverInterface(dataCenter::instance(), eventsCenter::instance(), connectedCondition::instance(),
                          Geoip::instance())
    {}
};

// A control center of a test's own on the process-wide objects.
class processCenter : public controlCenter {
public:
    processCenter()
        : controlCenter(dataCenter::instance(), eventsCenter::instance(), connectedCondition::instance(),
                        Geoip::instance(), &upnp::instance)
    {}
};
