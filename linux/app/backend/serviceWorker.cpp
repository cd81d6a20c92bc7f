#include "serviceWorker.h"

#include "appConstants.h"
#include "dataCenter.h"
#include "processor.h"
#include "serviceInterface.h"

namespace app {

namespace {
constexpr uint64_t CONNECT_RETRY_MS = 1000;
}

serviceWorker::serviceWorker() : stop_event_(CreateEvent(true, false))
{
    // Made before this object, so destroyed after it: the destructor closes
    // the command layer.
    serviceInterface::instance();
    processor::instance();
    dataCenter &dc = dataCenter::instance();
    // HTTPS: the sign-up and password recovery pages take a password and an
    // address, which must not cross the network in clear.
    std::string home = std::string("https://") + PRODUCT_WEB_HOST;
    dc.setConstant("URL_HOME", home);
    dc.setConstant("URL_SIGN_UP", home + "/member/signup");
    dc.setConstant("URL_FORGOT_PASS", home + "/member/passwordRecover");
}

serviceWorker::~serviceWorker()
{
    stop_ = true;
    SetEvent(stop_event_);
    processor::instance().close();
    if (thread_.joinable())
        thread_.join();
    DestroyEvent(stop_event_);
}

bool serviceWorker::start()
{
    if (thread_.joinable())
        return false;
    stop_ = false;
    ResetEvent(stop_event_);
    try {
        thread_ = std::thread(&serviceWorker::run, this);
    } catch (...) {
        return false;
    }
    return true;
}

void serviceWorker::stop()
{
    stop_ = true;
    SetEvent(stop_event_);
    processor::instance().close();
}

void serviceWorker::join()
{
    if (thread_.joinable())
        thread_.join();
}

// Refused by the daemon: its status (which it answers anyone) once a
// second, until it stops answering or the worker stops; then connecting
// starts again (the user may have joined the group meanwhile).
void serviceWorker::_watch()
{
    processor &p = processor::instance();
    dataCenter &dc = dataCenter::instance();
    while (!stop_ && p.watchStatus()) {
        dc.setWatching(true);
        if (WaitForEvent(stop_event_, CONNECT_RETRY_MS) == 0)
            break;
    }
    dc.setWatching(false);
    p.close();
}

void serviceWorker::run()
{
    processor &p = processor::instance();
    dataCenter &dc = dataCenter::instance();
    while (!stop_) {
        if (!p.connect()) {
            if (dc.notOperator())
                _watch();
            WaitForEvent(stop_event_, CONNECT_RETRY_MS);
            continue;
        }
        for (;;) {
            if (stop_)
                return;
            changeFlags flags;
            p.waitEvent(flags);
            dc.setStatusChanged(flags.status);
            dc.setNetworkChanged(flags.network);
            dc.setDeviceChanged(flags.device);
            dc.setCmdResultReady(flags.cmd_result);
            if (!p.getStatus())
                break;
        }
        dc.setConnected(false);
        p.close();
    }
}

} // namespace app
