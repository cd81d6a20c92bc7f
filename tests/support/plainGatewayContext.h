/*
 * Answers the data path's calls from the fields of one object, so a test sets the inputs by
 * writing fields and reads the outcome from others. Tables, counters and rings go out by
 * reference, so the caller and the test work on the same objects, while the tunnel parameters are
 * copied at each call. Flow totals make a round trip through one array.
 */
#pragma once
// The data path's part of a gateway context for tests: plain fields in place
// of the daemon's central state (tables, counters, flags). A test derives
// from it and answers the handshake's part itself.

#include <atomic>
#include <cstring>
#include <vector>

#include "foundation/ipPrefixTable.h"
#include "foundation/trafficCounters.h"
#include "foundation/vnetworks.h"
#include "tunnel/CDLKConteroller.h"
#include "tunnel/gatewayContext.h"
#include "tunnel/tunnelTables.h"

struct plainDataPathContext : gatewayContext {
    tunnelParams params;
    ipPrefixTable routes{ipPrefixTable::READ_MOSTLY};
    tunnelTables tables;
    flowCounters gw_flow, peer_flow_block;
    speedRing gw_ring, peer_ring;
    // In the order rx, tx, dlt_rx, dlt_tx, which load and save must share.
    uint64_t saved[4] = {};
    std::atomic<int> saves{0};
    std::atomic<bool> tun_ip_ready{false};
    std::atomic<int> tun_ready_notes{0};
    std::atomic<uint32_t> reason{0};
    CDLKConteroller controller;

    void tunnel_params(tunnelParams &out) override { out = params; }
    const ipPrefixTable &eroute() override { return routes; }
    tunnelTables &tunnel_tables() override { return tables; }
    flowCounters &gateway_flow() override { return gw_flow; }
    flowCounters &peer_flow() override { return peer_flow_block; }
    speedRing &gateway_speed() override { return gw_ring; }
    speedRing &peer_speed() override { return peer_ring; }
    void load_flow_info(uint64_t &rx, uint64_t &tx, uint64_t &dlt_rx, uint64_t &dlt_tx) override
    {
        rx = saved[0], tx = saved[1], dlt_rx = saved[2], dlt_tx = saved[3];
    }
    void save_flow_info(uint64_t rx, uint64_t tx, uint64_t dlt_rx, uint64_t dlt_tx) override
    {
        saved[0] = rx, saved[1] = tx, saved[2] = dlt_rx, saved[3] = dlt_tx;
        ++saves;
    }
    bool is_tun_ip_ready() override { return tun_ip_ready.load(); }
    bool keepalive_on_tun() override { return false; }
    void notify_tun_ready() override { ++tun_ready_notes; }
    void record_disconnect_reason(uint32_t r) override
    {
        // The exchange succeeds only while the field is 0, so the first reason stays: 3 and then 5
        // leaves 3.
        uint32_t none = 0;
        reason.compare_exchange_strong(none, r);
    }
    CDLKConteroller *dlk() override { return &controller; }
};
