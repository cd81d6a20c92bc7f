#pragma once
// The daemon's answer to what the LAN device commands ask: the path table and
// device table of the central state, the OS interface and the gateway tunnel.

#include "services/deviceDiscover.h"

class dataCenter;
class controlCenter;

class controlDiscoverContext : public discoverContext {
public:
    controlDiscoverContext(dataCenter &state, controlCenter &control) : state_(state), control_(control) {}

    std::string random_device() override;
    bool find_device(const ipAddress &vip, std::string &admin_token, uint32_t &feature) override;
    ipAddress own_vip() override;
    ipAddress local_ip() override;
    bool send_via_tunnel(const uint8_t *payload, uint32_t length, const ipAddress &destination,
                         uint16_t destination_port, uint16_t source_port) override;

private:
    dataCenter &state_;
    controlCenter &control_;
};
