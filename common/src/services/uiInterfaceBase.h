#pragma once

// The control socket server. Not built yet: start reports that no control
// socket was created, stop has nothing to end.
class uiInterfaceBase {
public:
    uiInterfaceBase() = default;
    virtual ~uiInterfaceBase() = default;
    uiInterfaceBase(const uiInterfaceBase &) = delete;
    uiInterfaceBase &operator=(const uiInterfaceBase &) = delete;

    // False: no control socket and no threads were started.
    virtual bool start() { return false; }
    virtual void stop() {}
};
