#pragma once
// The daemon's answer to what the updater asks: the central state's paths,
// ids, update record and check request, and the control center's OS
// interface.

#include "services/updateContext.h"

class dataCenter;
class controlCenter;
class eventsCenter;

class controlUpdateContext : public updateContext {
public:
    controlUpdateContext(dataCenter &state, controlCenter &control, eventsCenter &events)
        : state_(state), control_(control), events_(events)
    {}

    localtionDefsBase *paths() override;
    osInterfaceBase *os() override;
    void ids(std::string &partner_id, std::string &app_id) override;
    bool check_now() override;
    void clear_check_now() override;
    std::string account_devid() override;
    void set_new_version(const std::string &version) override;
    void set_weburl(const std::string &weburl) override;

    void post_update_event(const std::string &version, const std::string &changelog,
                           const std::string &weburl, updateOutcome outcome) override;

private:
    dataCenter &state() const { return state_; }
    dataCenter &state_;
    controlCenter &control_;
    eventsCenter &events_;
};
