// The two supervising workers of a tunnel: the speed worker (rates every
// 3 s, the flow file every 901 s and at exit) and the keepalive worker (a
// pass over every SA every 3 s: keepalives, missed counts, the gateway's
// delay and time-out, peer link-downs).
//
// Their timers (gatewayTimers.h): the keepalive pass, the speed sample and
// the flow-file save. Between them both workers sleep on the context's
// clock until their next step; the stop event ends the sleep at once, so an
// idle tunnel wakes them for their steps only.
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "foundation/connectionState.h"
#include "foundation/logger.h"
#include "foundation/trafficCounters.h"
#include "pevents.h"
#include "tunnel/CDLKConteroller.h"
#include "tunnel/gatewayInterface.h"
#include "tunnel/gatewayTimers.h"

namespace {

enum : int {
    LINK_DOWN_TX = 1,
    LINK_DOWN_RX = 2,
    LINK_DOWN_BOTH = 3,
};

uint64_t wall_ms()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}

} // namespace

void gatewayInterface::_speed_worker()
{
    OLOG(LL_I, LM_GW, "speed worker begin.");
    flowCounters &gw = context_->gateway_flow();
    flowCounters &peer = context_->peer_flow();
    uint64_t rx = 0, tx = 0, dlt_rx = 0, dlt_tx = 0;
    context_->load_flow_info(rx, tx, dlt_rx, dlt_tx);
    gw.set_bases(rx, tx);
    peer.set_bases(dlt_rx, dlt_tx);
    auto save = [&] {
        context_->save_flow_info(gw.rx_base() + gw.rx_bytes(), gw.tx_base() + gw.tx_bytes(),
                                 peer.rx_base() + peer.rx_bytes(), peer.tx_base() + peer.tx_bytes());
    };
    daemonClock &clock = context_->clock();
    uint64_t last_save = clock.now();
    while (!stop_flag_.load()) {
        const int32_t delay = gw.get_delay();
        const uint32_t shown = delay < 0 ? 0u : uint32_t(delay);
        const uint64_t now = wall_ms();
        context_->gateway_speed().add_sample(now, gw.rx_bytes(), gw.tx_bytes(), shown);
        context_->peer_speed().add_sample(now, peer.rx_bytes(), peer.tx_bytes(), shown);
        _wait_stop_until(gatewayTimers::sample_due(clock.now()));
        if (gatewayTimers::save_due(clock.now(), last_save)) {
            save();
            last_save = clock.now();
        }
    }
    if (gatewayTimers::save_at_exit(clock.now(), last_save))
        save();
    OLOG(LL_I, LM_GW, "speed worker end.");
}

void gatewayInterface::_keepalive_worker()
{
    OLOG(LL_I, LM_GW, "keepalive worker begin.");
    gatewayContext::tunnelParams tp;
    context_->tunnel_params(tp);
    const bool on_tun = context_->keepalive_on_tun();
    // The family of the server connections, which may differ from the
    // gateway's.
    if (!keepalive_socket_.create(tp.server_family, on_tun)) {
        OLOG(LL_E, LM_GW, "create keepalive interface fail");
        return;
    }
    if (on_tun) {
        wait_tun_Ready("gatewayInterface", 1);
        keepalive_socket_.bind_ip(tp.own_vip);
    }
    keepalive_local_port_ = keepalive_socket_.get_local_port();
    saTable &sas = context_->sas();
    flowCounters &gw = context_->gateway_flow();
    daemonClock &clock = context_->clock();
    const uint32_t timeout_passes = gatewayTimers::timeout_passes(tp.tuntimeout);
    std::vector<saRef> links;
    std::vector<ipAddress> sent_to;
    std::vector<std::pair<ipAddress, int>> downs;
    std::vector<ipAddress> echoes;
    bool first = true;
    uint64_t pass_start = clock.now();
    // Data sent to the gateway (its counter block; keepalives and ARP are
    // not counted there) as seen at the last pass, and the passes since the
    // gateway was last heard in which data went to it.
    uint64_t gateway_tx_seen = gw.tx_bytes();
    uint32_t busy_silent = 0;
    while (!stop_flag_.load()) {
        if (!first && clock.now() < gatewayTimers::pass_due(pass_start)) {
            _wait_stop_until(gatewayTimers::pass_due(pass_start));
            continue;
        }
        first = false;
        pass_start = clock.now();
        links.clear();
        sent_to.clear();
        downs.clear();
        echoes.clear();
        const uint64_t gateway_tx = gw.tx_bytes();
        const bool sent_data = gateway_tx != gateway_tx_seen;
        gateway_tx_seen = gateway_tx;
        {
            saTable::iteration it = sas.begin_iterate();
            saRef r;
            while (it.next(r))
                links.push_back(r);
        }
        for (saRef &sa : links) {
            if (stop_flag_.load())
                break;
            ipAddress vip{};
            uint8_t type = 0, gateway = 0;
            uint16_t missed = 0;
            bool received = false, mac_known = false;
            uint16_t idle = 0;
            {
                std::lock_guard<std::mutex> g(sa->mtx);
                vip = sa->vip;
                type = sa->sa_type;
                gateway = sa->is_gateway;
                // Two 16-bit counters: their difference wraps with them.
                missed = static_cast<uint16_t>(sa->ka_seq_sent - sa->ka_seq_answered);
                // The idle passes before this one: the receive side is
                // judged on them, then this pass is counted.
                idle = sa->rx_idle_checks;
                const uint64_t rx_packets = sa->rx_packets.load();
                received = rx_packets != sa->rx_packets_last;
                if (received) {
                    sa->rx_packets_last = rx_packets;
                    sa->rx_idle_checks = 0;
                } else {
                    ++sa->rx_idle_checks;
                }
                mac_known = !is_zero_mac(sa->peer_mac);
            }
            sent_to.push_back(vip);
            if (gateway) {
                if (missed >= 2)
                    gw.set_delay(gw.get_delay() + gatewayTimers::MISSED_DELAY_STEP_MS);
                busy_silent = gatewayTimers::busy_silent_after(busy_silent, received, sent_data);
                if (gatewayTimers::gateway_lost(missed, timeout_passes, received, busy_silent)) {
                    if (missed < timeout_passes)
                        OLOG(LL_W, LM_GW, "gateway silent for %u passes while data was sent to it",
                             unsigned(busy_silent));
                    OLOG(LL_W, LM_GW, "gateway tunnel timeout, delay = %u", unsigned(gw.get_delay() / 1000));
                    if (!stop_flag_.load() && broken_event_ != nullptr) {
                        context_->record_disconnect_reason(DR_NETWORK);
                        SetEvent(broken_event_);
                        OLOG(LL_I, LM_GW, "gateway send disconnect notify, disconnect reason %d",
                             int(DR_NETWORK));
                    }
                }
            } else {
                bool tx_down = false;
                if ((type & SA_TYPE_TX) && (missed == 2 || missed == 3)) {
                    OLOG(LL_D, LM_GW, "keepalive notity send keepalive echo : %s", ip_to_string(vip).c_str());
                    echoes.push_back(vip);
                }
                if ((type & SA_TYPE_TX) && missed >= 4) {
                    OLOG(LL_D, LM_GW, "keepalive notity TX link down : %s", ip_to_string(vip).c_str());
                    tx_down = true;
                }
                if ((type & SA_TYPE_RX) && idle >= 4) {
                    OLOG(LL_D, LM_GW, "keepalive notity RX link down : %s", ip_to_string(vip).c_str());
                    downs.emplace_back(vip, tx_down ? LINK_DOWN_BOTH : LINK_DOWN_RX);
                } else if (tx_down) {
                    downs.emplace_back(vip, LINK_DOWN_TX);
                }
            }
            if (mac_known)
                _send_keepalive_packet(sa);
            else
                _tx_request_arp(sa);
        }
        links.clear(); // the references go before the table is touched again
        for (const ipAddress &vip : sent_to)
            sas.update_keepalive_seq(vip, 0, false);
        if (CDLKConteroller *dlk = context_->dlk()) {
            for (const auto &[vip, kind] : downs)
                dlk->add_dlt_link_down_msg(vip, kind);
            for (const ipAddress &vip : echoes)
                dlk->add_dlt_keepalive_echo(vip);
        }
    }
    keepalive_socket_.close();
    OLOG(LL_I, LM_GW, "keepalive worker end.");
}
