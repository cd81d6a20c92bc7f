/*
 * Declares a thin adapter that holds two references and no data of its own. The objects it returns
 * by reference belong to the central state, so the state and the control center must outlive this
 * adapter and its users.
 */
#pragma once
// The daemon's answer to what the gateway interface asks: its central state
// and the OS interface's gateway field.

#include "tunnel/gatewayContext.h"

class dataCenter;
class controlCenter;

class controlGatewayContext : public gatewayContext {
public:
    controlGatewayContext(dataCenter &state, controlCenter &control) : state_(state), control_(control) {}

    void gateway(ipAddress &address, uint16_t &port) override;
    void set_mss(uint32_t mss) override;
    void set_progress(uint32_t step) override;
    const std::atomic<bool> *cancel_flag() override;
    void credentials(gwLinkInput &in) override;
    saTable &sas() override;
    bool add_sa(const gatewaySaParams &params) override;
    void set_local_port(uint16_t port) override;
    void apply_config(const gwVipConfig &config) override;

    void tunnel_params(tunnelParams &out) override;
    const ipPrefixTable &eroute() override;
    tunnelTables &tunnel_tables() override;
    flowCounters &gateway_flow() override;
    flowCounters &peer_flow() override;
    speedRing &gateway_speed() override;
    speedRing &peer_speed() override;
    // Load and save take the four counts in the same order. As they share one type, a swapped pair
    // would still compile and mix up the totals.
    void load_flow_info(uint64_t &rx, uint64_t &tx, uint64_t &dlt_rx, uint64_t &dlt_tx) override;
    void save_flow_info(uint64_t rx, uint64_t tx, uint64_t dlt_rx, uint64_t dlt_tx) override;
    bool is_tun_ip_ready() override;
    bool keepalive_on_tun() override;
    void notify_tun_ready() override;
    void record_disconnect_reason(uint32_t reason) override;
    // Callers must allow for null, as set_local_port does.
    CDLKConteroller *dlk() override;

private:
    dataCenter &state() const { return state_; }
    dataCenter &state_;
    controlCenter &control_;
};
