/*
 * Brings up the link to the gateway and takes it down again. establish runs handshake,
 * configuration, build and start in turn over one socket, going on only while the result is ok; a
 * failure once the socket exists ends in _close, which sends a logout before closing it. The
 * context supplies the gateway address, credentials and tables, so it must be set first. Shutdown
 * rests on a stop flag, which running code tests, and a stop event, which ends timed waits; they
 * are raised together, and _wait_threads_stop clears them after its joins.
 */
#include "tunnel/gatewayInterface.h"

#include "foundation/logger.h"
#include "foundation/saTable.h"
#include "pevents.h"
#include "tunnel/gatewayContext.h"
#include "tunnel/gatewayTimers.h"
#include "tunnel/gwConfig.h"
#include "tunnel/gwLinkIo.h"
#include "tunnel/gwPacket.h"

namespace {

// The progress value stored before each step of establish.
enum gwProgress : uint32_t {
    // Nothing is stored on failure here, so the last value tells which step did not complete: a
    // failing process_R2 leaves 10.
    GW_PROGRESS_HELO = 8,
    GW_PROGRESS_R1 = 9,
    GW_PROGRESS_R2 = 10,
    GW_PROGRESS_R3 = 11,
    GW_PROGRESS_CONFIG = 12,
    GW_PROGRESS_BUILD = 13,
    GW_PROGRESS_START = 14,
};

// The MSS cap of the tunnel by the gateway's address family.
constexpr uint32_t GW_MSS_IPV4 = 1350;
constexpr uint32_t GW_MSS_IPV6 = 1300;

// The log names of the workers, in gwWorker order.
constexpr const char *WORKER_NAME[GW_WORKER_COUNT] = {
    "rx worker",      "tx worker",    "rx_send worker",    "tx_send worker", "handle1 worker",
    "handle2 worker", "speed worker", "keep alive worker", "upnp worker",
};

} // namespace

// The event is manual-reset and starts unset: one SetEvent releases every waiter, and it stays set
// until ResetEvent.
gatewayInterface::gatewayInterface() : stop_event_(CreateEvent(true, false))
{
    _clean();
}

// Apart from dlk_ these are plain pointers that the frame path reads without a lock, so the
// context may change only while no worker runs.
void gatewayInterface::set_context(gatewayContext *context)
{
    context_ = context;
    if (context == nullptr) {
        sas_ = nullptr, eroute_ = nullptr, tables_ = nullptr;
        gateway_flow_ = peer_flow_ = nullptr;
        dlk_.store(nullptr);
        clock_ = nullptr;
        return;
    }
    sas_ = &context->sas();
    eroute_ = &context->eroute();
    tables_ = &context->tunnel_tables();
    gateway_flow_ = &context->gateway_flow();
    peer_flow_ = &context->peer_flow();
    dlk_.store(context->dlk());
    clock_ = &context->clock();
}

gatewayInterface::~gatewayInterface()
{
    // A worker still running here would outlive its object.
    _raise_stop();
    for (gwThreadRecord &w : workers_)
        if (w.started && w.thread.joinable())
            w.thread.join();
    // The socket and the event go only after the joins, since a worker may use either until it
    // ends.
    gateway_socket_.close();
    DestroyEvent(stop_event_);
}

void gatewayInterface::_raise_stop()
{
    stop_flag_ = true;
    SetEvent(stop_event_);
}

void gatewayInterface::_clear_stop()
{
    // The event is reset first; until the flag follows, it still keeps _wait_stop_until from
    // sleeping.
    ResetEvent(stop_event_);
    stop_flag_ = false;
}

void gatewayInterface::_wait_stop_until(uint64_t deadline)
{
    int index = 0;
    // A stop raised between this test and the wait is not lost: the event is then set and the wait
    // ends at once.
    if (!stop_flag_.load())
        context_->clock().wait_any_until(&stop_event_, 1, deadline, index);
}

int gatewayInterface::rx_pre_process(tunnelMsg *)
{
    return 0;
}

int gatewayInterface::tx_pre_process(tunnelMsg *)
{
    return 0;
}

bool gatewayInterface::send_peer_datagram(const ipAddress &address, uint16_t port, const uint8_t *data,
                                          uint32_t length, int ttl)
{
    const waitTimeout wait{100, 10};
    const commResult r = ttl != 0 ? gateway_socket_.send_message_ttl(data, length, address, port, wait, ttl)
                                  : gateway_socket_.send_message(address, port, data, length, wait);
    return r == commResult::ok;
}

gatewayResult gatewayInterface::establish()
{
    if (context_ == nullptr) {
        OLOG(LL_E, LM_GW, "gateway interface has no context.");
        return gatewayResult::fail;
    }
    gatewayContext &ctx = *context_;
    ipAddress gw{};
    uint16_t port = 0;
    ctx.gateway(gw, port);
    if (!gateway_socket_.create(gw.family)) {
        OLOG(LL_E, LM_GW, "can not create socket for gateway.");
        // Returns without _close, as there is no socket to send a logout through.
        return gatewayResult::no_socket;
    }
    ctx.set_mss(gw.family == IP_FAMILY_V4 ? GW_MSS_IPV4 : GW_MSS_IPV6);

    gwLinkInput in;
    ctx.credentials(in);
    in.gw_addr = gw;
    in.gw_port = port;
    gwLinkIo io(gateway_socket_, ctx.sas(), gw, port, ctx.cancel_flag(), &stop_flag_);
    gwHandshake hs(io, in, keys_);
    gwVipConfig config;

    ctx.set_progress(GW_PROGRESS_HELO);
    gatewayResult result = hs.process_hello();
    if (result == gatewayResult::ok) {
        ctx.set_local_port(gateway_socket_.get_local_port());
        ctx.set_progress(GW_PROGRESS_R1);
        result = hs.process_R1();
    }
    if (result == gatewayResult::ok) {
        ctx.set_progress(GW_PROGRESS_R2);
        result = hs.process_R2();
    }
    if (result == gatewayResult::ok) {
        ctx.set_progress(GW_PROGRESS_R3);
        // The callback lets the handshake enter its SA without knowing the context; capturing ctx
        // by reference holds because hs ends with this call.
        result = hs.process_R3([&ctx](const gatewaySaParams &p) { return ctx.add_sa(p); });
    }
    if (result == gatewayResult::ok) {
        ctx.set_progress(GW_PROGRESS_CONFIG);
        result = gw_get_config(io, config);
        if (result == gatewayResult::ok) {
            // The gateway SA is found by the gateway's vip from now on.
            ctx.sas().set_sa_vip(gw, port, config.gateway_vip);
            ctx.apply_config(config);
        }
    }
    if (result == gatewayResult::ok) {
        ctx.set_progress(GW_PROGRESS_BUILD);
        result = gw_build_tunnel(io);
        if (result == gatewayResult::ok)
            tunnel_built_ = true; // before any worker starts
    }
    if (result == gatewayResult::ok) {
        ctx.set_progress(GW_PROGRESS_START);
        if (!_start())
            result = gatewayResult::fail;
    }
    if (result != gatewayResult::ok)
        _close();
    return result;
}

int gatewayInterface::open_tun()
{
    return tun_ != nullptr ? tun_->open() : TUN_OPEN_FAILED;
}

gatewayResult gatewayInterface::_send_message(uint16_t command, const uint8_t *payload, uint32_t length,
                                              waitTimeout wait, const ipAddress &address, uint16_t port,
                                              const ipAddress *header_vip)
{
    if (context_ == nullptr)
        return gatewayResult::fail;
    // Unlike in establish, neither the cancel flag nor the stop flag is passed, so the logout from
    // _close is not tied to a stop already raised.
    gwLinkIo io(gateway_socket_, context_->sas(), address, port, nullptr, nullptr);
    io.built = tunnel_built_.load();
    return io.send_with(command, payload, length, wait, header_vip);
}

void gatewayInterface::_close()
{
    // A closed socket has a negative descriptor, so a repeated call sends no second logout.
    if (gateway_socket_.get_socket() < 0)
        return;
    if (context_ != nullptr) {
        ipAddress gw{};
        uint16_t port = 0;
        context_->gateway(gw, port);
        // Best effort: the gateway forgets this client at once.
        _send_message(GW_CMD_LOGOUT, nullptr, 0, gatewayTimers::CLOSE_WAIT, gw, port, nullptr);
    }
    OLOG(LL_I, LM_GW, "close gateway interface.");
    gateway_socket_.close();
}

void gatewayInterface::_wait_threads_stop()
{
    // The UPnP worker is joined by destroy_upnp.
    for (int i = GW_WORKER_RX; i < GW_WORKER_UPNP; ++i) {
        gwThreadRecord &w = workers_[i];
        if (!w.started)
            continue; // never started (a failed start): nothing to join
        OLOG(LL_I, LM_GW, "waiting %s thread end.", WORKER_NAME[i]);
        if (w.thread.joinable())
            w.thread.join();
        // Marks the record as joined, so another call passes over it.
        w.started = false;
        OLOG(LL_I, LM_GW, "%s thread end.", WORKER_NAME[i]);
    }
    OLOG(LL_I, LM_AS, "gatewayinterface stopped.");
    // Must follow the joins: a worker that had not yet seen the flag could otherwise run on, and
    // its join might never return.
    _clear_stop();
}
