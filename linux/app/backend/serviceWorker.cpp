#include "serviceWorker.h"

#include "appConstants.h"
#include "dataCenter.h"
#include "processor.h"
#include "serviceInterface.h"

namespace app {

namespace {
constexpr uint64_t CONNECT_RETRY_MS = 1000;
// A refused window asks to be an operator again every this many status
// reads (seconds).
constexpr unsigned OPERATOR_RETRY_WATCHES = 5;
} // namespace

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
// second, until it stops answering or the worker stops. Every few seconds
// the log-on as an operator is tried again on a new connection, the last
// state read staying on show meanwhile: a daemon that did not know its
// operator group yet when this process connected (the group made a moment
// later) takes it then. True once it did (connected as after connect()).
bool serviceWorker::_watch()
{
    processor &p = processor::instance();
    dataCenter &dc = dataCenter::instance();
    for (unsigned watched = 1; !stop_ && p.watchStatus(); ++watched) {
        dc.setWatching(true);
        if (WaitForEvent(stop_event_, CONNECT_RETRY_MS) == 0)
            break;
        if (watched % OPERATOR_RETRY_WATCHES != 0)
            continue;
        p.close();
        if (p.connect()) {
            dc.setWatching(false);
            return true;
        }
        if (!dc.notOperator())
            break; // not refused but not answered: connect again as usual
    }
    dc.setWatching(false);
    p.close();
    return false;
}

void serviceWorker::run()
{
    processor &p = processor::instance();
    dataCenter &dc = dataCenter::instance();
    while (!stop_) {
        if (!p.connect() && !(dc.notOperator() && _watch())) {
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
