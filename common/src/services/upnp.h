#pragma once

#include <mutex>

// The UPnP port-mapping client, allocated on first use. Not built yet: it
// holds no gateway device and no mapping, so initialising it clears nothing.
class upnp {
public:
    static upnp *instance()
    {
        std::lock_guard<std::mutex> g(lock());
        if (!object())
            object() = new upnp;
        return object();
    }
    static void release()
    {
        std::lock_guard<std::mutex> g(lock());
        delete object();
        object() = nullptr;
    }
    // Clears the gateway-device data and the mapping list (none are kept).
    int initialize() { return 0; }

private:
    upnp() = default;
    static upnp *&object()
    {
        static upnp *p = nullptr;
        return p;
    }
    static std::mutex &lock()
    {
        static std::mutex m;
        return m;
    }
};
