#pragma once
// The daemon's answer to what device registration asks: the central state's
// paths, OS interface, ids, account, cancel flag and connection state.

#include "services/registerContext.h"

class dataCenter;
class eventsCenter;

class controlRegisterContext : public registerContext {
public:
    controlRegisterContext(dataCenter &state, eventsCenter &events) : state_(state), events_(events) {}

    localtionDefsBase *paths() override;
    osInterfaceBase *os() override;
    std::string partner_id() override;
    std::string app_id() override;
    bool has_account() override;
    const std::atomic<bool> *cancel_flag() override;
    void set_status(uint32_t state) override;
    void store_account(const std::string &login, const authResult &result) override;
    void post_register_result(int32_t code) override;

private:
    dataCenter &state() const { return state_; }
    dataCenter &state_;
    eventsCenter &events_;
};
