// The getters of the control layer's process-wide objects. Each builds its
// object with what it uses, so that no class of the layer reaches another
// through a getter of its own; with the main loop's start (mainLoop.cpp:run),
// which builds the context adapters, this is the one place that does.
// cmake/instanceCalls.cmake keeps it so.
#include "control/Geoip.h"
#include "control/controlCenter.h"
#include "control/dataCenter.h"
#include "services/eventsCenter.h"
#include "services/upnp.h"

// The central state asks the control center for its links only when a device
// changes, so the control center is built then, on first use, as before.
template <>
dataCenter &singleton<dataCenter>::instance()
{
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
    static controlCenter object(dataCenter::instance(), eventsCenter::instance(),
                                connectedCondition::instance(), Geoip::instance(), &upnp::instance);
    return object;
}
