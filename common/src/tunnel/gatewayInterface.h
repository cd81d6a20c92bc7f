#pragma once

#include <cstdint>

#include "foundation/ipAddress.h"
#include "os/communicationTunBase.h" // TUN_OPEN_FAILED

struct pevent;
class communicationTunBase;

// Connect result of a gateway tunnel that cannot be built yet.
constexpr int GATEWAY_NOT_BUILT = 1;

// The gateway tunnel. So far it carries what the start-up wiring and the
// control worker need: its tunnel device, the event its workers set when the
// tunnel breaks, and the calls of the connect and stop sequences. The tunnel
// itself (handshake, workers, packet paths) is not built yet: establish and
// open_tun fail, the stop calls have nothing to stop.
class gatewayInterface {
public:
    gatewayInterface() = default;
    virtual ~gatewayInterface() = default;
    gatewayInterface(const gatewayInterface &) = delete;
    gatewayInterface &operator=(const gatewayInterface &) = delete;

    void set_tun(communicationTunBase *tun) { tun_ = tun; }
    communicationTunBase *get_tun() const { return tun_; }
    // The gateway-broken event, owned by the control center.
    void set_broken_event(pevent *event) { broken_event_ = event; }
    pevent *get_broken_event() const { return broken_event_; }

    // Builds the tunnel on the calling thread: 0, or a connect result code.
    virtual int establish() { return GATEWAY_NOT_BUILT; }
    // Opens the tunnel device: 0, or TUN_OPEN_FAILED.
    virtual int open_tun() { return TUN_OPEN_FAILED; }
    // Wakes a transmit worker blocked in a read of the tunnel device.
    virtual void tun_read_return_help() {}
    // Requests the stop of every gateway worker; does not wait.
    virtual void stop() {}
    // Joins every gateway worker.
    virtual void wait_stop() {}
    // Sends a UDP payload to a device of the virtual network through the
    // tunnel (ports in network byte order): true when routed and sent. No
    // tunnel is built yet, so nothing is sent.
    virtual bool send_udp_message_via_tunnel(const uint8_t * /*payload*/, uint32_t /*length*/,
                                             const ipAddress & /*destination*/, uint16_t /*destination_port*/,
                                             uint16_t /*source_port*/)
    {
        return false;
    }
    virtual void create_upnp() {}
    virtual void destroy_upnp() {}

private:
    communicationTunBase *tun_ = nullptr;
    pevent *broken_event_ = nullptr;
};
