#pragma once
// The daemon's answer to what the gateway interface asks: its central state
// and the OS interface's gateway field.

#include "tunnel/gatewayContext.h"

class controlGatewayContext : public gatewayContext {
public:
    void gateway(ipAddress &address, uint16_t &port) override;
    void set_mss(uint32_t mss) override;
    void set_progress(uint32_t step) override;
    const std::atomic<bool> *cancel_flag() override;
    void credentials(gwLinkInput &in) override;
    saTable &sas() override;
    bool add_sa(const gatewaySaParams &params) override;
    void set_local_port(uint16_t port) override;
    void apply_config(const gwVipConfig &config) override;
};
