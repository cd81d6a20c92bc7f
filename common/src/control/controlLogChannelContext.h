#pragma once
// The daemon's answer to what the log upload channel asks: the central
// state's OS interface, addresses, account and flags, and the control
// center's connect.

#include "services/logChannelContext.h"

class dataCenter;
class controlCenter;
class eventsCenter;

class controlLogChannelContext : public logChannelContext {
public:
    controlLogChannelContext(dataCenter &state, controlCenter &control, eventsCenter &events)
        : state_(state), control_(control), events_(events)
    {}

    osInterfaceBase *os() override;
    ipAddress as_address(uint32_t family) override;
    std::string local_dns() override;
    bool account_st() override;
    bool protect_route() override;
    bool routes_handed_over() override;
    bool has_selected_supernode() override;
    std::string account_devname() override;
    std::string account_devid() override;
    std::string partner_id() override;
    std::string app_id() override;
    uint32_t status() override;
    void connect() override;
    void post_rebuild_tunnel() override;

private:
    dataCenter &state() const { return state_; }
    dataCenter &state_;
    controlCenter &control_;
    eventsCenter &events_;
};
