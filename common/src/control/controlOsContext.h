#pragma once
// The daemon's answer to what the OS layer asks: its central state and the
// control center's tunnel device and AS-broken event.

#include "os/osContext.h"

class dataCenter;
class controlCenter;
class communicationTunBase;

class controlOsContext : public osContext {
public:
    controlOsContext(dataCenter &state, controlCenter &control) : state_(state), control_(control) {}

    localtionDefsBase *paths() override;
    std::string tun_name() override;
    bool tun_open() override;
    ipAddress vip() override;
    ipAddress virtual_gateway() override;
    uint32_t as_family() override;
    ipAddress as_address(uint32_t family) override;
    ipAddress gateway_address() override;
    std::vector<ipAddress> upstream_dns() override;
    bool is_virtual_address(const ipAddress &a) override;
    bool dns_takeover() override;
    bool fixed_protect() override;
    bool exit_wanted() override;
    void set_dns_lists(const std::string &local, const std::string &usable) override;
    std::string local_dns() override;
    const std::atomic<bool> *cancel_flag() override;
    void network_changed() override;
    void set_ids(const std::string &partner, const std::string &app) override;

private:
    dataCenter &state() const { return state_; }
    // The tunnel device of the control center's gateway (null without one).
    communicationTunBase *tun_device() const;
    dataCenter &state_;
    controlCenter &control_;
};
